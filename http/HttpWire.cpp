/*
 * Turns request fields into the bytes to send, and the header lines of a response into a verdict:
 * stop, answer a Digest challenge or read a body. A Digest retry passes through in a fixed order:
 * JudgeResponse hands out the challenge line, ReadDigestChallenge takes it apart,
 * BuildDigestAnswer hashes it into an Authorization line, and BuildRequest places that line in the
 * next request. Request text goes through ToAscii7 both when it is written and when it is hashed,
 * so lengths and digests refer to the bytes really sent. The only mutable shared state is the
 * random generator near the end, guarded by a mutex.
 */
#include "http/HttpWire.h"

#include <openssl/evp.h>

#include <cctype>
#include <climits>
#include <mutex>
#include <random>

#include "http/HTTPcall.h"
#include "http/HTTPcallThread.h"

namespace httpwire {

namespace {

bool StartsWith(std::string_view s, std::string_view prefix) {
    // substr clamps the count to what is there, so a text shorter than the prefix compares unequal
    // instead of throwing.
    return s.substr(0, prefix.size()) == prefix;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // The casts matter: std::tolower is undefined for negative values other than EOF, and a
        // plain char above 127 may be negative.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string LowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool IsCont(unsigned char c) {
    // Continuation bytes carry the top bits 10, which is the range 0x80 to 0xBF.
    return (c & 0xC0) == 0x80;
}

// Length of the well-formed UTF-8 sequence starting at s[i] (RFC 3629 section 4), or 0.
size_t Utf8SeqLen(std::string_view s, size_t i) {
    // b does not check bounds. Each use with k > 0 comes after left has been tested, and that
    // order must stay.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char c = b(0);
    const size_t left = s.size() - i;
    // 0xC0 and 0xC1 could only begin overlong forms of ASCII, so they reach the final 0 together
    // with stray continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) return left >= 2 && IsCont(b(1)) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (left < 3 || !IsCont(b(1)) || !IsCont(b(2))) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
        if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (left < 4 || !IsCont(b(1)) || !IsCont(b(2)) || !IsCont(b(3))) return 0;
        // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one above 0x8F would
        // pass U+10FFFF, the last code point.
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

void AppendLine(std::string& out, std::string_view text) {
    // The request line and the header lines are reduced to ASCII here. The body does not come this
    // way, because its length must be known before its header is written.
    out += ToAscii7(text);
    out += "\r\n";
}

}  // namespace

std::string ToAscii7(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        const size_t n = Utf8SeqLen(text, i);
        out += '?';
        // A length of 0 marks a malformed byte, and stepping by 1 then keeps the loop moving. C3
        // A9 gives a single '?', while C3 41 gives "?A".
        i += n ? n : 1;
    }
    return out;
}

std::string Latin1ToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // The code points 0x80 to 0xFF take two bytes: 0xE9 becomes 0xC0 | 3 = 0xC3 and 0x80 |
            // 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string TextBodyToUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // Utf8SeqLen knows multi-byte sequences only and returns 0 for ASCII, so the length 1 is
        // set here.
        const size_t n = c < 0x80 ? 1 : Utf8SeqLen(bytes, i);
        if (n > 0) {
            out.append(bytes.substr(i, n));
            i += n;
        } else {
            out += Latin1ToUtf8(bytes.substr(i, 1));
            ++i;
        }
    }
    return out;
}

std::optional<int> ParseDecimal(std::string_view text) {
    size_t i = 0;
    bool neg = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        neg = text[i] == '-';
        ++i;
    }
    // Catches the empty text and a lone sign, which would otherwise come out as 0.
    if (i == text.size()) return std::nullopt;
    long long v = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
        // Stopping just past INT_MAX keeps v from overflowing however many digits follow.
        // 2147483648 still gets through, because with a minus sign it is INT_MIN; without one the
        // range check after the loop turns it down.
        if (v > static_cast<long long>(INT_MAX) + 1) return std::nullopt;
    }
    if (neg) v = -v;
    if (v > INT_MAX || v < INT_MIN) return std::nullopt;
    return static_cast<int>(v);
}

int ParseDecimal(std::string_view text, int fallback) {
    return ParseDecimal(text).value_or(fallback);
}

std::string TrimControl(std::string_view text) {
    // The range from b up to but excluding e shrinks from both ends; a text of blanks only ends
    // with b == e and gives an empty string. The unsigned casts keep bytes above 127 from
    // comparing as negative and being trimmed.
    size_t b = 0, e = text.size();
    while (b < e && static_cast<unsigned char>(text[b]) <= ' ') ++b;
    while (e > b && static_cast<unsigned char>(text[e - 1]) <= ' ') --e;
    return std::string(text.substr(b, e - b));
}

std::string RequestMethod(const std::string& method, bool hasBody) {
    if (!method.empty()) return method;
    return hasBody ? "POST" : "GET";
}

std::string RequestLine(const RequestParts& r) {
    // The result is not yet reduced to ASCII; BuildRequest does that when it appends the line.
    return RequestMethod(r.method, !r.postbody.empty()) + " " + r.uri + " HTTP/1.1";
}

std::string BuildRequest(const RequestParts& r) {
    const bool hasBody = !r.postbody.empty();
    // Content-Length must count what is sent, so the body is converted before it is measured:
    // "é=1" has 4 bytes in UTF-8 but goes out as the 3 bytes "?=1".
    const std::string body = ToAscii7(r.postbody);
    std::string out;
    out.reserve(256 + body.size() + r.uri.size());
    AppendLine(out, RequestLine(r));
    if (hasBody) {
        AppendLine(out, "Content-Type: application/x-www-form-urlencoded");
        AppendLine(out, "Content-Length: " + std::to_string(body.size()));
    }
    AppendLine(out, "ACCEPT: */*");
    AppendLine(out, "HOST: " + r.host);
    // The caller supplies the whole line with its header name, in the form BuildDigestAnswer
    // returns.
    if (!r.authorization.empty()) AppendLine(out, r.authorization);
    out += "\r\n";
    if (hasBody) {
        out += body;
        out += "\r\n\r\n";
    }
    return out;
}

std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
    for (const auto& line : lines) {
        const size_t colon = line.find(':');
        // A line without a colon, such as an ordinary status line, names no header.
        if (colon == std::string::npos) continue;
        if (EqualsNoCase(std::string_view(line).substr(0, colon), name))
            return line.substr(colon + 1);
    }
    return {};
}

std::string MediaType(std::string_view contentTypeValue) {
    std::string t = TrimControl(contentTypeValue);
    const size_t semi = t.find(';');
    // The trim came before the cut, so " text/html ; charset=utf-8" gives "text/html " with the
    // inner blank still at its end.
    if (semi != std::string::npos) t.resize(semi);
    return t;
}

int ContentLength(std::string_view value) {
    if (value.empty()) return 0;
    return ParseDecimal(TrimControl(value), 0);
}

Verdict JudgeResponse(const std::vector<std::string>& lines, bool digestHeld) {
    Verdict v;
    if (lines.empty()) return v;  // no status line: the attempt ends unfinished
    const std::string& first = lines.front();
    // A first line without this prefix skips the status tests, and Content-Length alone decides
    // between ending and reading a body.
    if (StartsWith(first, "HTTP/1")) {
        std::string status = first;
        // Cuts out the second word: "HTTP/1.1 404 Not Found" gives "404". With no blank the whole
        // line stays in status, which parses to 0 and ends as -4 below.
        const size_t b1 = first.find(' ');
        if (b1 != std::string::npos) {
            status = first.substr(b1 + 1);
            const size_t b2 = status.find(' ');
            if (b2 != std::string::npos) status.resize(b2);
        }
        v.HTTPcode = ParseDecimal(status, 0);
        // Only 301 and 302 redirect; 303 and 307 end as failures like any non-20x.
        if (StartsWith(status, "301") || StartsWith(status, "302")) {
            v.RedirectURI = HeaderValue(lines, "Location");
            v.StatusCode = -5;
            return v;
        }
        // With a challenge already answered, another 401 falls through to -4, so refused
        // credentials cannot cause endless retries.
        if (StartsWith(status, "401") && !digestHeld) {
            for (const auto& line : lines) {
                // Only the search runs on the lowered copy. The verdict keeps the original line,
                // because realm and nonce enter the hash with their case.
                const std::string low = LowerAscii(line);
                if (low.find("www-authenticate") != std::string::npos &&
                    low.find("digest") != std::string::npos) {
                    v.authline = line;
                    v.next = Verdict::DigestRetry;
                    return v;
                }
            }
        }
        // A prefix test, so 206 passes like 200. A 401 without a Digest offer ends here too.
        if (!StartsWith(status, "20")) {
            v.StatusCode = -4;
            return v;
        }
    }
    v.ContentType = MediaType(HeaderValue(lines, "Content-Type"));
    v.CLength = ContentLength(HeaderValue(lines, "Content-Length"));
    // A missing header, an unreadable value and a negative number all count as no body, and the
    // attempt ends as a success.
    if (v.CLength <= 0) {
        v.StatusCode = 1;
        return v;
    }
    // StatusCode stays at -1 here, since success is not known until the body has arrived.
    v.next = Verdict::ReadBody;
    return v;
}

UrlParts SplitURL(std::string_view uri) {
    UrlParts u;
    u.https = uri.find("https") != std::string_view::npos;
    std::string_view r = uri;
    const size_t scheme = r.find("://");
    if (scheme != std::string_view::npos) r = r.substr(scheme + 3);
    const std::string_view defPort = u.https ? "443" : "80";
    std::string_view portText;
    // Whichever of the two comes first decides, because a ':' behind the first '/' belongs to the
    // path. "h:8080/a" gives h, 8080 and "/a"; "h/a:b" gives h, the default port and "/a:b".
    const size_t c = r.find(':');
    const size_t s = r.find('/');
    if (c == std::string_view::npos) {
        portText = defPort;
        if (s == std::string_view::npos) {
            u.host = r;
            u.path = "/";
        } else {
            u.host = r.substr(0, s);
            u.path = r.substr(s);
        }
    } else if (s == std::string_view::npos) {
        u.host = r.substr(0, c);
        portText = r.substr(c + 1);
        u.path = "/";
    } else if (c < s) {
        u.host = r.substr(0, c);
        const std::string_view rest = r.substr(c + 1);
        const size_t s2 = rest.find('/');
        portText = rest.substr(0, s2);
        // s lies behind c in this branch, so rest contains a '/' and s2 cannot be npos.
        u.path = rest.substr(s2);
    } else {
        portText = defPort;
        u.host = r.substr(0, s);
        u.path = r.substr(s);
    }
    // A URL without a port has its default in portText by now; the fallback serves a port text
    // that is empty or no number.
    u.port = ParseDecimal(portText, 80);
    return u;
}

bool SameOrigin(const UrlParts& a, const UrlParts& b) {
    // The masks compare the ports as 16-bit values: 65616 equals 80, since 65616 - 65536 = 80.
    return a.https == b.https && EqualsNoCase(a.host, b.host) &&
           (a.port & 0xFFFF) == (b.port & 0xFFFF);
}

DigestChallenge ReadDigestChallenge(std::string_view authline) {
    DigestChallenge d;
    std::vector<std::string> pieces;
    {
        std::string cur;
        for (char ch : authline) {
            // Quotes are not looked at here, so realm="a b" falls into the pieces realm="a and b".
            // The next loop joins them.
            if (ch == ',' || ch == ' ') {
                pieces.push_back(cur);
                cur.clear();
            } else {
                cur += ch;
            }
        }
        pieces.push_back(cur);
    }
    std::string v;
    for (size_t i = 0; i < pieces.size(); ++i) {
        const std::string& p = pieces[i];
        // Only the first '=' separates name and value, so a nonce that ends in Base64 padding
        // keeps its own '='.
        const size_t eq = p.find('=');
        if (eq != std::string::npos) v = p.substr(eq + 1);
        const auto quoted = [&] { return !v.empty() && v.front() == '"'; };
        const auto closed = [&] { return !v.empty() && v.back() == '"'; };
        // Adds pieces until the closing quote appears or the pieces run out. i does not move, so
        // the joined pieces are visited again on their own.
        for (size_t j = i + 1; quoted() && !closed() && j < pieces.size(); ++j)
            v += " " + pieces[j];
        // If v is a lone quote, this empties it, and the emptiness test inside quoted() then
        // prevents the erase.
        if (closed()) v.pop_back();
        if (quoted()) v.erase(0, 1);
        if (p.find("realm") != std::string::npos) d.realm = v;
        if (p.find("qop") != std::string::npos) d.qop = v;
        if (p.find("nonce") != std::string::npos) d.nonce = v;
        if (p.find("algorithm") != std::string::npos) d.algorithm = v;
        if (p.find("opaque") != std::string::npos) d.opaque = v;
    }
    return d;
}

bool DigestAnswerable(const DigestChallenge& c) {
    // Must accept the same values as BuildDigestAnswer, which returns an empty line for the rest.
    return (c.qop.empty() || c.qop == "auth" || c.qop == "auth-int") &&
           (c.algorithm.empty() || c.algorithm == "MD5" || c.algorithm == "MD5-sess");
}

std::string BuildDigestAnswer(const DigestChallenge& c, const DigestRequest& r) {
    enum { NoQop, Auth, AuthInt } qop;
    if (c.qop.empty())
        qop = NoQop;
    else if (c.qop == "auth")
        qop = Auth;
    else if (c.qop == "auth-int")
        qop = AuthInt;
    else
        return {};
    bool sess;
    if (c.algorithm.empty() || c.algorithm == "MD5")
        sess = false;
    else if (c.algorithm == "MD5-sess")
        sess = true;
    else
        return {};

    // RFC 2617 3.2.2.2 and 3.2.2.3
    std::string ha1 = MD5Hex(r.username + ":" + c.realm + ":" + r.password);
    // The session variant hashes both nonces into the first hash, so ha1 differs from one exchange
    // to the next.
    if (sess) ha1 = MD5Hex(ha1 + ":" + c.nonce + ":" + r.cnonce);
    std::string a2 = r.method + ":" + r.uri;
    // auth-int covers the body as well. MD5Hex reduces it to ASCII first, which matches the bytes
    // BuildRequest sends.
    if (qop == AuthInt) a2 += ":" + MD5Hex(r.body);
    const std::string ha2 = MD5Hex(a2);
    // Without a qop this holds "auth", but the value is not used then.
    const std::string qopText = qop == AuthInt ? "auth-int" : "auth";
    // Each answer is the first and only one for its nonce.
    const std::string nc = "00000001";
    // The server recomputes the hash by the form the answer shows, so this choice and the fields
    // written below must agree: qop, nc and cnonce are either both hashed and sent, or neither.
    const std::string response =
        qop == NoQop
            ? MD5Hex(ha1 + ":" + c.nonce + ":" + ha2)
            : MD5Hex(ha1 + ":" + c.nonce + ":" + nc + ":" + r.cnonce + ":" + qopText + ":" + ha2);

    const auto q = [](const std::string& s) { return "\"" + s + "\""; };
    std::string line = "Authorization: Digest username=" + q(r.username) + ", realm=" + q(c.realm) +
                       ", nonce=" + q(c.nonce) + ", uri=" + q(r.uri);
    if (qop != NoQop) line += ", qop=" + q(qopText) + ", nc=" + nc + ", cnonce=" + q(r.cnonce);
    line += ", response=" + q(response);
    if (!c.opaque.empty()) line += ", opaque=" + q(c.opaque);
    return line;
}

std::string MD5Hex(std::string_view text) {
    const std::string bytes = ToAscii7(text);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // MD5 writes 16 bytes into the larger general buffer and reports that count in len, which
    // makes 32 digits.
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_md5(), nullptr);
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[md[i] >> 4];
        out += hex[md[i] & 15];
    }
    return out;
}

std::string Base64(std::string_view bytes) {
    // EVP_EncodeBlock ends its output with a zero byte, for which the extra 1 makes room: 5 bytes
    // need 4 * ((5 + 2) / 3) = 8 characters, so 9 are allocated. The resize below drops the
    // terminator.
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(bytes.data()),
                                  static_cast<int>(bytes.size()));
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
}

std::string BasicCredentials(std::string_view username, std::string_view password) {
    if (username.empty() || password.empty()) return {};
    std::string plain(username);
    plain += ':';
    plain += password;
    return Base64(plain);
}

bool IsUnreserved(uint8_t b) {
    // Explicit ranges keep the result independent of the locale, unlike isalnum.
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9')) return true;
    switch (b) {
        case '!':
        case '\'':
        case '(':
        case ')':
        case '*':
        case '-':
        case '.':
        case '_':
        case '~':
            return true;
        default:
            return false;
    }
}

std::string URLEncode(std::string_view value) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size() * 3);
    for (char ch : value) {
        const auto b = static_cast<uint8_t>(ch);
        if (IsUnreserved(b)) {
            out += static_cast<char>(b);
        } else if (b == ' ') {
            // A '+' in the value itself becomes %2B, so a decoder can tell it from a blank: "a
            // b+c" gives "a+b%2Bc".
            out += '+';
        } else {
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 15];
        }
    }
    return out;
}

std::string CnonceFrom(const uint8_t bytes[4]) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    // Small values keep their leading zero, so the length is fixed at 8: the bytes 10, 255, 0, 1
    // give "0AFF0001".
    for (int i = 0; i < 4; ++i) {
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 15];
    }
    return out;
}

}  // namespace httpwire

namespace {
// Guards both variables below; each draw changes the generator's state.
std::mutex g_randomMutex;
std::mt19937 g_random;
bool g_randomSeeded = false;
}  // namespace

void SeedHttpRandom(uint32_t seed) {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    g_random.seed(seed);
    // Set under the same lock as the seed, so the first draw keeps this seed instead of replacing
    // it with one from the system.
    g_randomSeeded = true;
}

uint8_t HttpRandomByte() {
    std::lock_guard<std::mutex> lock(g_randomMutex);
    if (!g_randomSeeded) {
        g_random.seed(std::random_device{}());
        g_randomSeeded = true;
    }
    // Takes the top 8 of the generator's 32 bits: 0xAB123456 gives 0xAB.
    return static_cast<uint8_t>(g_random() >> 24);
}

// The global functions from here on only forward, so a change to a rule belongs in the httpwire
// version.
std::string URLEncode(const std::string& value) {
    return httpwire::URLEncode(value);
}
bool IsUnreserved(uint8_t b) {
    return httpwire::IsUnreserved(b);
}
std::string MD5Hex(const std::string& text) {
    return httpwire::MD5Hex(text);
}
