// Tables for the byte-level parts of the HTTP client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/HTTPcall.h"
#include "http/HttpWire.h"

using namespace httpwire;

namespace {

// --- request bytes -------------------------------------------------------------------

struct RequestCase {
    // Printed when a row fails, since the bytes alone do not say which rule was broken.
    const char* label;
    // In the order of the rows: method, path, host, body and a ready-made authorization line
    // without its line end.
    RequestParts parts;
    std::string bytes;
};

// Whole requests are compared, so the order of the header lines, their capitals and the blank line
// at the end are all fixed by this table. A missing method is filled in from the body: GET without
// one, POST with one.
TEST(HttpWire, RequestBytes) {
    // Goes out whenever there is a body, whatever the method, and is left out together with
    // Content-Length when there is none.
    const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
    const RequestCase cases[] = {
        {"GET without body or method",
         {"", "/a?b=1", "h", "", ""},
         "GET /a?b=1 HTTP/1.1\r\nACCEPT: */*\r\nHOST: h\r\n\r\n"},
        {"POST by default with a body; 3 body bytes then CR LF CR LF",
         {"", "/p", "h", "abc", ""},
         "POST /p HTTP/1.1\r\n" + form +
             "Content-Length: 3\r\nACCEPT: */*\r\nHOST: h\r\n\r\nabc\r\n\r\n"},
        {"PUT named with a body",
         {"PUT", "/x", "h", "k=v", ""},
         "PUT /x HTTP/1.1\r\n" + form +
             "Content-Length: 3\r\nACCEPT: */*\r\nHOST: h\r\n\r\nk=v\r\n\r\n"},
        {"method named without body",
         {"DELETE", "/x", "h", "", ""},
         "DELETE /x HTTP/1.1\r\nACCEPT: */*\r\nHOST: h\r\n\r\n"},
        {"authorization line after HOST",
         {"", "/", "h", "", "Authorization: Basic QTpC"},
         "GET / HTTP/1.1\r\nACCEPT: */*\r\nHOST: h\r\nAuthorization: Basic QTpC\r\n\r\n"},
        {"characters above 127 go out as one '?' each and are counted so",
         {"", "/\xC3\xA9", "h\xC3\xA9", "a=\xC3\xA9\xE2\x82\xAC", ""},
         "POST /? HTTP/1.1\r\n" + form +
             "Content-Length: 4\r\nACCEPT: */*\r\nHOST: h?\r\n\r\na=??\r\n\r\n"},
        {"the log-in request",
         {"POST", "/hc2/getZEMDeviceList.php?v=2", "api.example", "username=u&password=p", ""},
         "POST /hc2/getZEMDeviceList.php?v=2 HTTP/1.1\r\n" + form +
             "Content-Length: 21\r\nACCEPT: */*\r\nHOST: api.example\r\n\r\n"
             "username=u&password=p\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(BuildRequest(c.parts), c.bytes) << c.label;
}

// --- status judgement ----------------------------------------------------------------

struct JudgeCase {
    const char* label;
    // The response head as separate lines without their line ends, the status line first.
    std::vector<std::string> lines;
    // True once a Digest answer has been sent. A further Digest challenge is then final, which
    // keeps a server that refuses the answer from causing an endless loop.
    bool digestHeld;
    // Tells the caller whether the exchange is over, a body has to be read, or the request must be
    // repeated with a Digest answer.
    Verdict::Next next;
    // 1 is success, -4 a refused status and -5 a redirect. -1 means not settled yet: the body or
    // the retry still has to decide.
    int status;
    // The number read from the status text, or 0 if that text is not a number or the line was not
    // judged.
    int httpCode;
    // 0 for a length that is missing, unreadable or too large; a negative one is passed on as it
    // stands but asks for no body.
    int cLength;
    std::string contentType;
    // Taken as HeaderValue gives it, with the blank after the colon, and filled for 301 and 302
    // but not for 303 or 307.
    std::string redirect;
};

// Success is decided by the text and not by the number. "20x" is no number, so its code is 0, yet
// it begins with 20 and passes; "0200" reads as 200 but begins with 02 and fails with -4. A first
// line that does not start like HTTP/1.x skips this judgement and goes straight to the question of
// a body.
TEST(HttpWire, StatusJudgement) {
    const auto D = Verdict::Done;
    const auto R = Verdict::ReadBody;
    // A body is asked for when the status has passed or was not judged and the length is above 0.
    // The 404 row shows the other side: its 9 bytes are not read. A chunked response carries no
    // length here, so it ends as a success without a body.
    const JudgeCase cases[] = {
        {"200 without length", {"HTTP/1.1 200 OK"}, false, D, 1, 200, 0, "", ""},
        {"200 length 0", {"HTTP/1.1 200 OK", "Content-Length: 0"}, false, D, 1, 200, 0, "", ""},
        {"204", {"HTTP/1.1 204 No Content"}, false, D, 1, 204, 0, "", ""},
        {"200 with a body",
         {"HTTP/1.1 200 OK", "Content-Type: text/plain", "Content-Length: 5"},
         false,
         R,
         -1,
         200,
         5,
         "text/plain",
         ""},
        {"209 passes", {"HTTP/1.0 209 X"}, false, D, 1, 209, 0, "", ""},
        {"210 fails", {"HTTP/1.1 210 X"}, false, D, -4, 210, 0, "", ""},
        {"a status text beginning 20 passes", {"HTTP/1.1 20x odd"}, false, D, 1, 0, 0, "", ""},
        {"no reason phrase", {"HTTP/1.1 200"}, false, D, 1, 200, 0, "", ""},
        {"leading zero: a number, but the text does not begin with 20",
         {"HTTP/1.1 0200 OK"}, false, D, -4, 200, 0, "", ""},
        {"signed status: a number, but not 20x by its text",
         {"HTTP/1.1 +200 OK"}, false, D, -4, 200, 0, "", ""},
        {"status not a number", {"HTTP/1.1 2OO OK"}, false, D, -4, 0, 0, "", ""},
        {"no blank at all: the whole line is the status", {"HTTP/1.1"}, false, D, -4, 0, 0, "", ""},
        {"404", {"HTTP/1.1 404 Not Found", "Content-Length: 9"}, false, D, -4, 404, 0, "", ""},
        {"303 is not a redirect",
         {"HTTP/1.1 303 See Other", "Location: /x"},
         false,
         D,
         -4,
         303,
         0,
         "",
         ""},
        {"307 is not a redirect",
         {"HTTP/1.1 307 Temporary", "Location: /x"},
         false,
         D,
         -4,
         307,
         0,
         "",
         ""},
        {"301 keeps the blank after the colon",
         {"HTTP/1.1 301 Moved", "Location: https://n/x"},
         false,
         D,
         -5,
         301,
         0,
         "",
         " https://n/x"},
        {"302 without Location", {"HTTP/1.1 302 Found"}, false, D, -5, 302, 0, "", ""},
        {"HTTP/2 status line is not judged", {"HTTP/2 500 X"}, false, D, 1, 0, 0, "", ""},
        {"any other first line is not judged, its body is read",
         {"hello", "Content-Length: 4"},
         false,
         R,
         -1,
         0,
         4,
         "",
         ""},
        {"401 with Basic only",
         {"HTTP/1.1 401 No", "WWW-Authenticate: Basic realm=\"r\""},
         false,
         D,
         -4,
         401,
         0,
         "",
         ""},
        {"401 with Digest after the retry",
         {"HTTP/1.1 401 No", "WWW-Authenticate: Digest realm=\"r\""},
         true,
         D,
         -4,
         401,
         0,
         "",
         ""},
        {"Content-Length in lower case with blanks",
         {"HTTP/1.1 200 OK", "content-length:   12  "},
         false,
         R,
         -1,
         200,
         12,
         "",
         ""},
        {"Content-Length not a number",
         {"HTTP/1.1 200 OK", "Content-Length: 1e3"},
         false,
         D,
         1,
         200,
         0,
         "",
         ""},
        {"Content-Length beyond 32 bits",
         {"HTTP/1.1 200 OK", "Content-Length: 4294967296"},
         false,
         D,
         1,
         200,
         0,
         "",
         ""},
        {"negative Content-Length: no body",
         {"HTTP/1.1 200 OK", "Content-Length: -5"},
         false,
         D,
         1,
         200,
         -5,
         "",
         ""},
        {"chunked: no body read",
         {"HTTP/1.1 200 OK", "Transfer-Encoding: chunked", "Content-Type: application/json"},
         false,
         D,
         1,
         200,
         0,
         "application/json",
         ""},
        {"charset parameter cut",
         {"HTTP/1.1 200 OK", "Content-Type:  text/plain; charset=utf-8"},
         false,
         D,
         1,
         200,
         0,
         "text/plain",
         ""},
        {"capitals kept",
         {"HTTP/1.1 200 OK", "Content-Type: Text/Plain"},
         false,
         D,
         1,
         200,
         0,
         "Text/Plain",
         ""},
        {"blank before ';' kept",
         {"HTTP/1.1 200 OK", "Content-Type: text/xml ;q"},
         false,
         D,
         1,
         200,
         0,
         "text/xml ",
         ""},
    };
    for (const auto& c : cases) {
        // One pure call on the lines and the flag; no connection is needed, which lets odd
        // responses be tried as plain rows.
        const Verdict v = JudgeResponse(c.lines, c.digestHeld);
        EXPECT_EQ(v.next, c.next) << c.label;
        EXPECT_EQ(v.StatusCode, c.status) << c.label;
        EXPECT_EQ(v.HTTPcode, c.httpCode) << c.label;
        EXPECT_EQ(v.CLength, c.cLength) << c.label;
        EXPECT_EQ(v.ContentType, c.contentType) << c.label;
        EXPECT_EQ(v.RedirectURI, c.redirect) << c.label;
        // Holds for the 401 rows too: a Basic challenge, or a Digest one after the retry, hands no
        // challenge line back.
        EXPECT_EQ(v.authline, "") << c.label;
    }
}

// The header name and the word Digest are found in any mix of capitals, and of two challenges the
// first is taken.
TEST(HttpWire, DigestChallengeTriggersOneRetry) {
    const std::vector<std::string> lines = {"HTTP/1.1 401 Unauthorized", "Server: x",
                                            "www-AUTHENTICATE: dIgEsT realm=\"r\", nonce=\"n\"",
                                            "WWW-Authenticate: Digest second"};
    // False: no Digest answer has been sent yet, so the challenge may be answered.
    const Verdict v = JudgeResponse(lines, false);
    EXPECT_EQ(v.next, Verdict::DigestRetry);
    // The entire header line is handed on, name included, which is the form ReadDigestChallenge
    // takes.
    EXPECT_EQ(v.authline, lines[2]);
    // A retry is not an outcome, so the status stays undecided although the code 401 is already
    // known.
    EXPECT_EQ(v.StatusCode, -1);
    EXPECT_EQ(v.HTTPcode, 401);
    // A response without a single line is no success either; the function must cope with the empty
    // list and not reach for a first line.
    EXPECT_EQ(JudgeResponse({}, false).StatusCode, -1);
}

// --- header lookup -------------------------------------------------------------------

TEST(HttpWire, HeaderLookup) {
    // Lookup by name: a line is cut at its first colon, and the part before it must equal the name
    // apart from capitals.
    struct Case {
        const char* label;
        std::vector<std::string> lines;
        const char* name;
        // Everything after the first colon, not trimmed. Empty stands both for a header without a
        // value and for one that is missing, so callers cannot tell these two apart.
        std::string value;
    };
    const Case cases[] = {
        {"value keeps its leading blank", {"HTTP/1.1 200 OK", "Location: x"}, "Location", " x"},
        {"name compared without case", {"LOCATION:x"}, "Location", "x"},
        {"colons inside the value kept", {"Location: http://h:1/a"}, "location", " http://h:1/a"},
        {"first match wins", {"A: 1", "a: 2"}, "A", " 1"},
        {"longer name does not match", {"X-Location: a"}, "Location", ""},
        {"blank before the colon is part of the name", {"Location : a"}, "Location", ""},
        {"status line without a colon is skipped", {"Location", "Location:z"}, "Location", "z"},
        {"missing", {"HTTP/1.1 200 OK"}, "Content-Type", ""},
        {"empty value", {"Content-Type:"}, "Content-Type", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(HeaderValue(c.lines, c.name), c.value) << c.label;
}

// Each value goes through both readers, as they share the trimming at the ends but differ in what
// follows.
TEST(HttpWire, ContentLengthAndType) {
    struct Case {
        const char* value;
        // Anything that is not a whole decimal within a signed 32-bit int gives 0, the same as no
        // header at all.
        int length;
        const char* type;
    };
    // 2147483647 is the largest length that passes; one more gives 0 and does not wrap to a
    // negative number. The smallest is written as -2147483647 - 1 because the literal 2147483648
    // does not fit an int.
    const Case cases[] = {
        {"", 0, ""},
        {" 5", 5, "5"},
        {"\t7\r", 7, "7"},
        {"+3", 3, "+3"},
        {"0x10", 0, "0x10"},
        {"12 34", 0, "12 34"},
        {"2147483647", 2147483647, "2147483647"},
        {"2147483648", 0, "2147483648"},
        // A decimal as the classic string-to-integer-with-default conversion reads it:
        // one optional sign, any number of leading zeros, nothing else.
        {" 5 ", 5, "5"},
        {"05", 5, "05"},
        {"+5", 5, "+5"},
        {"000000000000000000007", 7, "000000000000000000007"},
        {"-0", 0, "-0"},
        {"-2147483648", -2147483647 - 1, "-2147483648"},
        {"+", 0, "+"},
        {"-", 0, "-"},
        {"+-5", 0, "+-5"},
        {"$10", 0, "$10"},
        {"5abc", 0, "5abc"},
        {"5.0", 0, "5.0"},
        {" a/b ; c", 0, "a/b "},
        {";x", 0, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ContentLength(c.value), c.length) << c.value;
        // Trimming comes before the cut at the semicolon: " a/b ; c" loses its first blank, then
        // is cut to "a/b " and keeps the blank that was inside.
        EXPECT_EQ(MediaType(c.value), c.type) << c.value;
    }
}

// --- URL split -----------------------------------------------------------------------

TEST(HttpWire, SplitURL) {
    // What a URL is split into; the four results feed Connect, which takes host, port, path and
    // the TLS flag separately.
    struct Case {
        const char* uri;
        const char* host;
        // Not limited to 65535: 70000 comes through unchanged, so the caller cannot rely on the
        // range.
        int port;
        // Begins with a slash in each row, and is a lone slash when the URL has none after the
        // host.
        const char* path;
        bool https;
    };
    const Case cases[] = {
        {"https://h/a/b?v=2", "h", 443, "/a/b?v=2", true},
        {"https://h:8443/a", "h", 8443, "/a", true},
        {"https://h", "h", 443, "/", true},
        {"http://h:81", "h", 81, "/", false},
        {"h/x:y", "h", 80, "/x:y", false},
        {"https://h:abc/x", "h", 80, "/x", true},
        {"http://h", "h", 80, "/", false},
        {"https://h:/x", "h", 80, "/x", true},
        {"http://h/p?next=https://x", "h", 443, "/p?next=https://x", true},
        {" https://n:9/x", "n", 9, "/x", true},
        {" /relative", " ", 80, "/relative", false},
        {"", "", 80, "/", false},
        {"http://h:70000/", "h", 70000, "/", false},
        {"http://h:+81/", "h", 81, "/", false},
        {"http://h:081/", "h", 81, "/", false},
        {"http://h: 81/", "h", 80, "/", false},
        {"http://h:0x51/", "h", 80, "/", false},
        {"https://h:8443?x=1", "h", 80, "/", true},
        {"http://h/a?b=%20c", "h", 80, "/a?b=%20c", false},
    };
    // The URL itself serves as the label, since each row has a different one.
    for (const auto& c : cases) {
        const UrlParts u = SplitURL(c.uri);
        EXPECT_EQ(u.host, c.host) << c.uri;
        EXPECT_EQ(u.port, c.port) << c.uri;
        EXPECT_EQ(u.path, c.path) << c.uri;
        EXPECT_EQ(u.https, c.https) << c.uri;
    }
}

// --- form encoder --------------------------------------------------------------------

TEST(HttpWire, URLEncode) {
    // std::string and not a C string, because one row holds a NUL byte, which would end a C string
    // early.
    struct Case {
        std::string in;
        std::string out;
    };
    // Works on bytes, not characters: the two UTF-8 bytes C3 A9 become two escapes. The hex digits
    // are capitals, and a blank becomes a plus, so a real plus has to be escaped as %2B.
    const Case cases[] = {
        {"", ""},
        {" ", "+"},
        {"a&b=c", "a%26b%3Dc"},
        {"~*!'()", "~*!'()"},
        {"-._", "-._"},
        {"+%/:", "%2B%25%2F%3A"},
        {"\xC3\xA9", "%C3%A9"},
        {std::string("\0\x7F\xFF", 3), "%00%7F%FF"},
        {"Az09 x", "Az09+x"},
    };
    for (const auto& c : cases) EXPECT_EQ(::URLEncode(c.in), c.out) << c.in;
    int unreserved = 0;
    // Going through all 256 values catches a byte that is let through by mistake and appears in no
    // row above.
    for (int b = 0; b < 256; ++b) unreserved += ::IsUnreserved(static_cast<uint8_t>(b));
    // Capitals, small letters, digits, and the nine signs - . _ ~ * ! ' ( ) from the rows above:
    // 71 bytes that stay as they are.
    EXPECT_EQ(unreserved, 26 + 26 + 10 + 9);
}

// --- Digest --------------------------------------------------------------------------

TEST(HttpWire, DigestChallengeReading) {
    // One challenge line and the five values expected from it.
    struct Case {
        const char* label;
        const char* line;
        // In the order realm, nonce, qop, algorithm, opaque. A value the line does not give stays
        // empty.
        DigestChallenge want;
    };
    // A comma is read as a blank even inside quotes. So "auth,auth-int" becomes "auth auth-int",
    // and "a, b" becomes a and b with two blanks between them: one from the comma, one its own.
    // Parameter names must match in small letters, unlike the header name and the scheme in
    // JudgeResponse.
    const Case cases[] = {
        {"RFC 2617 3.5 challenge: the qop list is kept joined",
         "WWW-Authenticate: Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
         "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
         "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"",
         {"testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "auth auth-int", "",
          "5ccc069c403ebaf9f0171e9517f40e41"}},
        {"unquoted values",
         "WWW-Authenticate: Digest realm=r,nonce=n,qop=auth,algorithm=MD5-sess",
         {"r", "n", "auth", "MD5-sess", ""}},
        {"realm with a blank",
         "WWW-Authenticate: Digest realm=\"two words\", nonce=\"n\"",
         {"two words", "n", "", "", ""}},
        {"realm with a comma and a blank",
         "WWW-Authenticate: Digest realm=\"a, b\", nonce=\"n\"",
         {"a  b", "n", "", "", ""}},
        {"value containing '='",
         "WWW-Authenticate: Digest nonce=\"bm9uY2U=\", realm=\"r\"",
         {"r", "bm9uY2U=", "", "", ""}},
        {"lower-case algorithm kept",
         "WWW-Authenticate: Digest realm=\"r\", algorithm=md5",
         {"r", "", "", "md5", ""}},
        {"a piece without '=' repeats the value before it",
         "WWW-Authenticate: Digest realm=\"my nonce\"",
         {"my nonce", "my nonce", "", "", ""}},
        {"names are case-sensitive",
         "WWW-Authenticate: Digest Realm=\"r\", NONCE=\"n\"",
         {"", "", "", "", ""}},
        {"an unclosed quote takes the rest",
         "WWW-Authenticate: Digest realm=\"x, nonce=n",
         {"x  nonce=n", "n", "", "", ""}},
        {"a lone quote", "WWW-Authenticate: Digest realm=\"", {"", "", "", "", ""}},
    };
    // Compared field by field, so a failure names the value that went wrong.
    for (const auto& c : cases) {
        const DigestChallenge d = ReadDigestChallenge(c.line);
        EXPECT_EQ(d.realm, c.want.realm) << c.label;
        EXPECT_EQ(d.nonce, c.want.nonce) << c.label;
        EXPECT_EQ(d.qop, c.want.qop) << c.label;
        EXPECT_EQ(d.algorithm, c.want.algorithm) << c.label;
        EXPECT_EQ(d.opaque, c.want.opaque) << c.label;
    }
}

// Checks complete Authorization lines, so the order of the parameters and their quoting count as
// much as the hash.
TEST(HttpWire, DigestAnswer) {
    const std::string realm = "testrealm@host.com";
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    const std::string opaque = "5ccc069c403ebaf9f0171e9517f40e41";
    const std::string uri = "/dir/index.html";
    // The part that answered rows have in common. qop, nc and cnonce follow only if the challenge
    // named a qop, then the response, then opaque if the server sent one.
    const std::string head = "Authorization: Digest username=\"Mufasa\", realm=\"" + realm +
                             "\", nonce=\"" + nonce + "\", uri=\"" + uri + "\", ";
    struct Case {
        const char* label;
        DigestChallenge c;
        DigestRequest r;
        // Empty means that the challenge is not answered at all.
        std::string line;
    };
    // Expected responses worked out independently of this code (RFC 2617 3.2.2).
    const Case cases[] = {
        {"RFC 2617 3.5 example",
         {realm, nonce, "auth", "", opaque},
         {"Mufasa", "Circle Of Life", "GET", uri, "", "0a4f113b"},
         head +
             "qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
             "response=\"6629fae49393a05397450978507c4ef1\", opaque=\"" +
             opaque + "\""},
        {"RFC 2069 example: no qop, no opaque",
         {realm, nonce, "", "MD5", ""},
         {"Mufasa", "CircleOfLife", "GET", uri, "", "ignored1"},
         head + "response=\"1949323746fe6a43ef61f9606e7febea\""},
        {"auth-int hashes the entity body",
         {realm, nonce, "auth-int", "", ""},
         {"Mufasa", "Circle Of Life", "POST", uri, "a=1&b=2", "0a4f113b"},
         head + "qop=\"auth-int\", nc=00000001, cnonce=\"0a4f113b\", "
                "response=\"3d78e823e1d6f158751dc9888331c4f5\""},
        {"MD5-sess",
         {realm, nonce, "auth", "MD5-sess", ""},
         {"Mufasa", "Circle Of Life", "GET", uri, "", "0a4f113b"},
         head + "qop=\"auth\", nc=00000001, cnonce=\"0a4f113b\", "
                "response=\"8e3825c57e897f5a0dec6c2d4e5059d0\""},
        {"no qop, POST",
         {realm, nonce, "", "", ""},
         {"Mufasa", "Circle Of Life", "POST", uri, "x", "-"},
         head + "response=\"606b58711e1cc9535f12f39968f07304\""},
        {"qop list",
         {realm, nonce, "auth auth-int", "", ""},
         {"Mufasa", "", "GET", uri, "", "-"},
         ""},
        {"lower-case algorithm",
         {realm, nonce, "auth", "md5", ""},
         {"Mufasa", "", "GET", uri, "", "-"},
         ""},
        {"unknown algorithm",
         {realm, nonce, "", "SHA-256", ""},
         {"Mufasa", "", "GET", uri, "", "-"},
         ""},
    };
    // The three rows with an empty line are the refusals: a qop that is still a list, "md5" in
    // small letters and SHA-256. The counter is 00000001 in each row with a qop. Without a qop the
    // client nonce has no part in the hash, so the values "ignored1" and "-" leave no trace in the
    // line.
    for (const auto& c : cases) EXPECT_EQ(BuildDigestAnswer(c.c, c.r), c.line) << c.label;

    // Empty credentials are answered, not refused.
    const std::string empty =
        BuildDigestAnswer({realm, nonce, "", "", ""}, {"", "", "GET", uri, "", "-"});
    // The parameter is still written, with nothing between its quotes.
    EXPECT_NE(empty.find("username=\"\""), std::string::npos);
    EXPECT_NE(empty.find("response=\"a82dac59291ebc65cb1e0b24e7e77902\""), std::string::npos);
}

// The hashes and encodings the log-in headers are built from, then the conversions between UTF-8,
// Latin-1 and ASCII.
TEST(HttpWire, HashesAndEncodings) {
    EXPECT_EQ(httpwire::MD5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // The version in httpwire turns the text into ASCII first: the two bytes of the accented
    // letter become one question mark before hashing, as they do in the request itself. The global
    // function on the next line fixes the value for that question mark.
    EXPECT_EQ(httpwire::MD5Hex("\xC3\xA9"), httpwire::MD5Hex("?"));
    EXPECT_EQ(::MD5Hex("?"), "d1457b72c3fb323a2671125aef3eab5d");
    // RFC 7617 2
    EXPECT_EQ(BasicCredentials("Aladdin", "open sesame"), "QWgmTVQrizupeAZnTFYvy4DjXS==");
    // If either half is empty there are no credentials: the result is empty and not the encoding
    // of "user:".
    EXPECT_EQ(BasicCredentials("user", ""), "");
    EXPECT_EQ(BasicCredentials("", "pw"), "");
    EXPECT_EQ(BasicCredentials("\xC3\xA9", "x"), "w6k6eA==");  // UTF-8 bytes, not '?'
    // Two bytes are 16 bits, which take three characters, and one equals sign fills the group of
    // four.
    EXPECT_EQ(Base64("ab"), "YWI=");

    // A well-formed character of any length becomes one question mark, but bytes that form no
    // valid character are replaced one by one: C0 AF gives two, ED A0 80 three.
    struct Ascii {
        std::string in;
        std::string out;
    };
    const Ascii ascii[] = {
        {"plain", "plain"},        {"\xC3\xA9", "?"},  {"\xE2\x82\xAC!", "?!"},
        {"\xF0\x9F\x98\x80", "?"}, {"\xFF\xC3", "??"}, {"\xC0\xAF", "??"},  // overlong
        {"\xED\xA0\x80", "???"},                                            // surrogate
    };
    for (const auto& a : ascii) EXPECT_EQ(ToAscii7(a.in), a.out) << a.in;
    // Each byte is taken as a character of its own, so text that is already UTF-8 is encoded
    // again: C3 becomes C3 83 and A9 becomes C2 A9. This is why TextBodyToUtf8 below tests for
    // UTF-8 first.
    EXPECT_EQ(Latin1ToUtf8("\xC3\xA9"), "\xC3\x83\xC2\xA9");
    // The lengths 3 and 4 are needed because the text contains a NUL, which must be carried
    // through and not end it.
    EXPECT_EQ(Latin1ToUtf8(std::string("a\0\xFF", 3)), std::string("a\0\xC3\xBF", 4));

    // Text bodies are UTF-8; only what is not well-formed UTF-8 is read one byte each.
    const struct {
        // The choice is made piece by piece and not for the whole text: in C3 A4 A4 the first two
        // bytes form a character and are kept, while the third stands alone and becomes C2 A4.
        std::string in, out;
    } body[] = {
        {"W\xC3\xA4rmepumpe", "W\xC3\xA4rmepumpe"},                // UTF-8 kept
        {"W\xE4rmepumpe", "W\xC3\xA4rmepumpe"},                     // Latin-1 byte
        {"\xE6\x9D\xB1\xF0\x9F\x8F\xA0", "\xE6\x9D\xB1\xF0\x9F\x8F\xA0"},  // 3 and 4 bytes
        {"\xC3", "\xC3\x83"},                                         // cut sequence
        {"\xC0\xAF", "\xC3\x80\xC2\xAF"},                            // overlong
        {"\xED\xA0\x80", "\xC3\xAD\xC2\xA0\xC2\x80"},               // surrogate
        {"\xC3\xA4\xA4", "\xC3\xA4\xC2\xA4"},                       // stray continuation
        {std::string("a\0b", 3), std::string("a\0b", 3)},
    };
    // The text under test is printed as the label, since the rows have none of their own.
    for (const auto& b : body) EXPECT_EQ(TextBodyToUtf8(b.in), b.out) << b.in;

    const uint8_t n[4] = {0x0a, 0x4f, 0x11, 0xff};
    // Two capital hex digits for each byte, with the leading zero kept: 0x0a gives "0A", so four
    // bytes always make eight characters.
    EXPECT_EQ(CnonceFrom(n), "0A4F11FF");
}

}  // namespace
