#pragma once
// Byte-level pieces of the HTTP client, as pure functions: no sockets, no threads, no
// clock. The worker (HTTPcallThread) and the call object (HTTPcall) only glue them to
// the connection; every rule about the bytes on the wire lives here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace httpwire {

/// Text (UTF-8) to 7-bit ASCII bytes: every character above 127 becomes one '?'.
/// A byte that does not belong to a well-formed UTF-8 sequence counts as one character.
std::string ToAscii7(std::string_view text);

/// Latin-1 decoding, one character per byte, into UTF-8. This is the "ANSI code page"
/// of text bodies on platforms that have none.
std::string Latin1ToUtf8(std::string_view bytes);

/// A text body into UTF-8: well-formed UTF-8 sequences as they are (the service sends
/// UTF-8), every other byte read as Latin-1, one character per byte.
std::string TextBodyToUtf8(std::string_view bytes);

/// Strict decimal integer: optional sign, digits only, fits 32 bits; nothing otherwise.
std::optional<int> ParseDecimal(std::string_view text);
/// The same, with fallback for a text that is no such integer.
int ParseDecimal(std::string_view text, int fallback);

/// Trims white space and control characters (everything up to and including the blank)
/// at both ends.
std::string TrimControl(std::string_view text);

/// What the request writer needs from the worker.
struct RequestParts {
    std::string method;         // empty: POST with a body, GET without
    std::string uri;            // request target, path plus query
    std::string host;           // sent in HOST, never with a port
    std::string postbody;       // empty: no body
    std::string authorization;  // complete Authorization line, or empty for none
};

/// The method sent: the given one, else POST with a body and GET without.
std::string RequestMethod(const std::string& method, bool hasBody);

/// The request line by method and body, as written on the wire.
std::string RequestLine(const RequestParts& r);

/// The complete request bytes, every line ending in CR LF, every character above 127
/// sent as '?'. With a body: the form Content-Type and a Content-Length counting the
/// body bytes, and after the body one CR LF and one more empty line that the length
/// does not count.
std::string BuildRequest(const RequestParts& r);

/// Value of header `name` in the response lines (status line first): the first line
/// whose text before its first ':' equals name regardless of case; everything after that
/// colon unchanged (a leading blank included). Missing: empty.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name);

/// Media type of a Content-Type value: trimmed, then cut before the first ';' (not
/// trimmed again, case kept).
std::string MediaType(std::string_view contentTypeValue);

/// Content-Length value as a number: empty, not a number or out of range give 0.
int ContentLength(std::string_view value);

/// What the worker does after reading the header block of one response.
struct Verdict {
    enum Next {
        Done,         // the attempt ends with StatusCode
        DigestRetry,  // answer the challenge in `authline` on a new connection
        ReadBody,     // read exactly CLength bytes; success when they all arrive
    };
    Next next = Done;
    int StatusCode = -1;
    int HTTPcode = 0;
    int CLength = 0;
    std::string ContentType;
    std::string RedirectURI;
    std::string authline;
};

/// Judges a response head. `lines` holds the non-empty lines read before the empty
/// one, status line first (must not be empty); `digestHeld` tells whether a Digest
/// challenge was answered already. A first line not beginning with "HTTP/1" is not
/// judged: it passes as a success with HTTPcode 0.
Verdict JudgeResponse(const std::vector<std::string>& lines, bool digestHeld);

/// Where a URL points, split the simple way the call object does it.
struct UrlParts {
    std::string host;
    int port = 80;  // not yet reduced to 16 bits
    std::string path;
    bool https = false;
};

/// TLS when "https" occurs anywhere; the scheme and "://" dropped; host, port text and
/// path split at the first ':' and '/'; a port text that is no number gives 80.
UrlParts SplitURL(std::string_view uri);

/// Whether two split URLs name the same origin: the same TLS flag, the same host
/// regardless of case, and the same port as connected to (modulo 65536).
bool SameOrigin(const UrlParts& a, const UrlParts& b);

/// A Digest challenge as read from the header line that carried it (RFC 2617 3.2.1).
struct DigestChallenge {
    std::string realm;
    std::string nonce;
    std::string qop;
    std::string algorithm;
    std::string opaque;
};

/// Reads the challenge the way the request worker always has: pieces split at every ','
/// and blank, a quoted value re-joined with blanks, names matched by containment.
DigestChallenge ReadDigestChallenge(std::string_view authline);

/// What an answer needs besides the challenge.
struct DigestRequest {
    std::string username;
    std::string password;
    std::string method;  // the request's method, already defaulted (GET/POST)
    std::string uri;
    std::string body;    // entity body, for qop auth-int
    std::string cnonce;  // 8 characters
};

/// Whether the challenge can be answered: qop none, exactly "auth" or "auth-int";
/// algorithm none, exactly "MD5" or "MD5-sess".
bool DigestAnswerable(const DigestChallenge& c);

/// The complete "Authorization: Digest ..." line, or empty when the challenge cannot be
/// answered (qop other than none/"auth"/"auth-int", algorithm other than none/"MD5"/
/// "MD5-sess", both compared exactly).
std::string BuildDigestAnswer(const DigestChallenge& c, const DigestRequest& r);

/// MD5 of the text's 7-bit ASCII bytes (ToAscii7) as 32 lower-case hexadecimal digits.
std::string MD5Hex(std::string_view text);

/// Standard Base64 (RFC 4648 alphabet, padding, no line breaks).
std::string Base64(std::string_view bytes);

/// Basic credentials for SetAuth: Base64 of "user:password" (UTF-8), empty unless both
/// texts are non-empty.
std::string BasicCredentials(std::string_view username, std::string_view password);

/// Whether a byte passes the form encoder unchanged (RFC 2396 unreserved).
bool IsUnreserved(uint8_t b);

/// Form-value encoding: unreserved bytes kept, blank as '+', the rest %XX upper-case.
std::string URLEncode(std::string_view value);

/// Client nonce from four numbers 0..255, each as two upper-case hex digits.
std::string CnonceFrom(const uint8_t bytes[4]);

}  // namespace httpwire

/// The program's one shared pseudo-random generator, used for Digest client nonces.
/// Seeded once from the system on first use unless seeded before; tests seed it.
void SeedHttpRandom(uint32_t seed);
/// A number from 0 to 255.
uint8_t HttpRandomByte();
