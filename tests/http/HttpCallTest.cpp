// The request worker and the call object against the scripted server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "http/HTTPcall.h"
#include "http/HTTPcallThread.h"
#include "http/HttpWire.h"
#include "platform/Handoff.h"
#include "tests/http/CallOutcome.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestEnv.h"

using testsupport::ScriptedReply;
using testsupport::ScriptedServer;

namespace {

const std::string kForm = "Content-Type: application/x-www-form-urlencoded\r\n";

ScriptedReply Reply(std::string bytes) {
    ScriptedReply r;
    r.bytes = std::move(bytes);
    return r;
}

struct WorkerRun {
    std::unique_ptr<THTTPcallThread> w = std::make_unique<THTTPcallThread>();
    bool noticeOnMain = false;
    int notices = 0;

    WorkerRun() {
        w->FreeOnTerminate = false;
        w->OnTerminate = [this](platform::Thread*) {
            ++notices;
            noticeOnMain = platform::isMainThread();
        };
    }
    void Run(uint16_t port, const std::string& uri = "/p", bool https = false) {
        w->Connect("127.0.0.1", port, uri, https);
        Start();
    }
    void Start() {
        w->Start();
        w->WaitFor();
    }
    std::string Body() const {
        return w->BodyStream ? std::string(w->BodyStream->begin(), w->BodyStream->end()) : "";
    }
};

// Waits on the main thread, running hand-offs, until every worker has freed itself.
bool AllWorkersGone() {
    return platform::waitWhileServicing([] { return THTTPcallThread::LiveCount() == 0; }, 10000);
}

// --- the worker ----------------------------------------------------------------------

TEST(HttpWorker, WritesExactRequestAndReadsHead) {
    ScriptedServer server({Reply("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n")});
    WorkerRun run;
    run.w->postbody = "abc";
    run.Run(server.port(), "/hc2/getZEMDeviceList.php?v=2");
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_EQ(server.Requests().at(0),
              "POST /hc2/getZEMDeviceList.php?v=2 HTTP/1.1\r\n" + kForm +
                  "Content-Length: 3\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n\r\nabc\r\n\r\n");
    EXPECT_EQ(run.w->StatusCode, 1);
    EXPECT_EQ(run.w->HTTPcode, 200);
    EXPECT_EQ(run.w->BodyStream, nullptr);
    EXPECT_FALSE(run.w->Active());
    EXPECT_EQ(run.notices, 1);
    EXPECT_TRUE(run.noticeOnMain);
}

TEST(HttpWorker, ResponsesOverTheWire) {
    struct Case {
        const char* label;
        ScriptedReply reply;
        int status;
        int httpCode;
        int cLength;
        std::string body;  // what the stream holds after success; else only its size counts
        std::string contentType;
        std::string redirect;
    };
    const std::string head5 =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\n";
    ScriptedReply drip = Reply(head5 + "hello");
    drip.dripBytes = 1;
    drip.dripDelayMs = 2;
    ScriptedReply cut = Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
    const std::string longLine(16385, 'x');
    const Case cases[] = {
        {"body read", Reply(head5 + "hello"), 1, 200, 5, "hello", "text/plain", ""},
        {"head and body dripped byte by byte", drip, 1, 200, 5, "hello", "text/plain", ""},
        {"bytes past the length are not read", Reply(head5 + "hello, and more"), 1, 200, 5, "hello",
         "text/plain", ""},
        {"early close in the body", cut, -7, 200, 10, "", "", ""},
        {"close before any byte", Reply(""), -1, 0, 0, "", "", ""},
        {"close inside the head", Reply("HTTP/1.1 200 OK\r\nContent-Le"), -1, 0, 0, "", "", ""},
        {"first line empty", Reply("\r\nHTTP/1.1 200 OK\r\n\r\n"), -1, 0, 0, "", "", ""},
        {"line over 16384 characters", Reply("HTTP/1.1 200 OK\r\nX: " + longLine + "\r\n\r\n"), -1,
         0, 0, "", "", ""},
        {"302", Reply("HTTP/1.1 302 Found\r\nLocation: http://x/y\r\nContent-Length: 3\r\n\r\nabc"),
         -5, 302, 0, "", "", " http://x/y"},
        {"404 with a body", Reply("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc"), -4,
         404, 0, "", "", ""},
        {"not HTTP/1: not judged", Reply("ICY 200 OK\r\nContent-Length: 2\r\n\r\nhi"), 1, 0, 2,
         "hi", "", ""},
        {"chunked: no body read",
         Reply("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n"), 1,
         200, 0, "", "", ""},
        {"bare LF line ends, bytes above 127 in the head",
         Reply("HTTP/1.0 201 Cr\xC3\xA9\xC3\xA9\nContent-Length: 2\nContent-Type: a/\xFF\n\nok"), 1,
         201, 2, "ok", "a/?", ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.reply});
        WorkerRun run;
        run.Run(server.port());
        EXPECT_EQ(run.w->StatusCode, c.status) << c.label;
        EXPECT_EQ(run.w->HTTPcode, c.httpCode) << c.label;
        EXPECT_EQ(run.w->CLength, c.cLength) << c.label;
        if (c.status == 1) {
            EXPECT_EQ(run.Body(), c.body) << c.label;
        } else {
            // The stream exists, sized once, only when the body was being read.
            EXPECT_EQ(run.w->BodyStream ? run.w->BodyStream->size() : 0u,
                      c.status == -7 ? size_t(c.cLength) : 0u)
                << c.label;
        }
        EXPECT_EQ(run.w->ContentType, c.contentType) << c.label;
        EXPECT_EQ(run.w->RedirectURI, c.redirect) << c.label;
        EXPECT_EQ(run.w->Terminated(), c.status != 1 && c.status != -1) << c.label;
        EXPECT_EQ(server.Accepted(), 1u) << c.label;
    }
}

// The buffer is sized once to the announced length, but its pages are only used as the
// bytes arrive: the largest Content-Length taken, followed by a few bytes, costs a few
// bytes of memory. A first small call pays the process's one-time costs (a thread's stack,
// the system's socket libraries: some hundred KiB under Wine) before the measure; a buffer
// filled in advance would still add its whole 16 MiB.
TEST(HttpWorker, AnnouncedLengthIsNotFilledInAdvance) {
    {
        ScriptedServer warm({Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
        WorkerRun run;
        run.Run(warm.port());
        ASSERT_EQ(run.w->StatusCode, 1);
    }
    const int most = THTTPcallThread::kMaxBody;
    ScriptedServer server(
        {Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(most) + "\r\n\r\nabcd")});
    const long before = rztest::peakMemoryKiB();
    WorkerRun run;
    run.Run(server.port());
    const long after = rztest::peakMemoryKiB();
    EXPECT_EQ(run.w->CLength, most);
    EXPECT_EQ(run.w->StatusCode, -7);
    ASSERT_TRUE(run.w->BodyStream);
    EXPECT_EQ(run.w->BodyStream->size(), size_t(most));
    EXPECT_LT(after - before, most / 1024 / 2) << "peak KiB grew";
}

TEST(HttpWorker, ConnectFailuresAndCancel) {
    // Each failure keeps its outcome code and says which kind it was, with the system's
    // own words where it has some: a user is told what to check.
    {
        WorkerRun run;
        run.w->Connect("", 80, "/", false);
        run.Start();
        EXPECT_EQ(run.w->StatusCode, -2);
        EXPECT_EQ(run.w->Failure, HttpFailure::NoHost);
    }
    {
        WorkerRun run;
        run.Run(rztest::freeLoopbackPort());  // nobody listens
        EXPECT_EQ(run.w->StatusCode, -3);
        EXPECT_EQ(run.w->Failure, HttpFailure::Refused);
        EXPECT_NE(run.w->FailureText.find("refused"), std::string::npos) << run.w->FailureText;
    }
    {
        WorkerRun run;
        run.Run(0);
        EXPECT_EQ(run.w->StatusCode, -3);
        EXPECT_EQ(run.w->Failure, HttpFailure::Unreachable);
    }
    {
        WorkerRun run;
        run.w->Connect("no-such-host.invalid", 80, "/", false);
        run.Start();
        EXPECT_EQ(run.w->StatusCode, -3);
        EXPECT_EQ(run.w->Failure, HttpFailure::NameUnknown);
        EXPECT_NE(run.w->FailureText.find("no-such-host.invalid"), std::string::npos);
    }
    {
        // The port is taken modulo 65536.
        ScriptedServer server({Reply("HTTP/1.1 204 No Content\r\n\r\n")});
        WorkerRun run;
        run.Run(server.port() + 65536);
        EXPECT_EQ(run.w->StatusCode, 1);
    }
    {
        // Cancelled before the connection is made: nothing is sent.
        ScriptedServer server({Reply("HTTP/1.1 200 OK\r\n\r\n")});
        WorkerRun run;
        run.w->postbody = "secret";
        run.w->Connect("127.0.0.1", server.port(), "/", false);
        run.w->Disconnect();
        run.Start();
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Requests().at(0), "");
        EXPECT_EQ(run.w->StatusCode, -1);
        EXPECT_EQ(run.w->HTTPcode, 0);
        EXPECT_EQ(run.w->Failure, HttpFailure::Cancelled);
    }
}

TEST(HttpWorker, TimeOutsEndTheAttempt) {
    ScriptedReply silent;
    silent.hold = true;
    {
        ScriptedServer server({silent});
        WorkerRun run;
        run.w->ReadTimeoutMs = 200;
        run.Run(server.port());
        EXPECT_EQ(run.w->StatusCode, -1) << "no answer at all";
        EXPECT_EQ(run.w->Failure, HttpFailure::TimedOut);
    }
    {
        ScriptedReply stall = Reply("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabcd");
        stall.hold = true;
        ScriptedServer server({stall});
        WorkerRun run;
        run.w->ReadTimeoutMs = 200;
        run.Run(server.port());
        EXPECT_EQ(run.w->StatusCode, -7) << "body stalls";
        EXPECT_EQ(run.w->Failure, HttpFailure::TimedOut);
    }
    {
        // A peer that accepts but never answers the TLS handshake.
        ScriptedServer server({silent});
        WorkerRun run;
        run.w->HandshakeTimeoutMs = 200;
        run.Run(server.port(), "/", true);
        EXPECT_EQ(run.w->StatusCode, -3);
        EXPECT_EQ(run.w->Failure, HttpFailure::TimedOut);
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Requests().at(0).find("HTTP/1.1"), std::string::npos);
    }
}

// A peer that keeps every single step within its time-out but never ends: the whole
// exchange still ends at its own deadline, and the worker with it. Without that bound
// 64 KiB every 25 s would hold a worker and a connection for hours.
TEST(HttpWorker, WholeExchangeDeadlineBoundsATrickle) {
    std::string head;
    for (int i = 0; i < 40; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
    struct Case {
        const char* label;
        ScriptedReply reply;
        int status;
    };
    ScriptedReply slowBody =
        Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 100000\r\n\r\n" +
              std::string(100000, 'x'));
    slowBody.dripBytes = 64;
    slowBody.dripDelayMs = 50;
    ScriptedReply slowHead = Reply("HTTP/1.1 200 OK\r\n" + head + "\r\n");
    slowHead.dripBytes = 8;
    slowHead.dripDelayMs = 50;
    ScriptedReply slowRequestTaker;  // answers nothing, holds the connection
    slowRequestTaker.hold = true;
    const Case cases[] = {
        {"body trickled", slowBody, -7},
        {"head trickled", slowHead, -1},
        {"nothing at all", slowRequestTaker, -1},
    };
    for (const Case& c : cases) {
        ScriptedServer server({c.reply});
        WorkerRun run;
        run.w->ReadTimeoutMs = 400;  // each piece arrives well within this
        run.w->TotalTimeoutMs = 700;
        const auto t0 = std::chrono::steady_clock::now();
        run.Run(server.port());
        const auto took = std::chrono::steady_clock::now() - t0;
        EXPECT_EQ(run.w->StatusCode, c.status) << c.label;
        EXPECT_EQ(run.w->Failure, HttpFailure::TimedOut) << c.label;
        // Generous: the point is minutes against a second, not the milliseconds.
        EXPECT_LT(took, std::chrono::seconds(5)) << c.label;
        EXPECT_TRUE(server.WaitForClosed(1)) << c.label;
    }
}

// A peer that floods the head, or trickles it one line shortly before each line's
// time-out, or announces more body than this program ever needs: the exchange ends as a
// read failure once past the bound, and no more of it is kept.
TEST(HttpWorker, HeadAndBodyBounds) {
    struct Case {
        const char* label;
        ScriptedReply reply;
        int status;
        bool bodyStream;  // whether a body buffer was made
    };
    const auto head = [](size_t lines, size_t lineLen) {
        std::string h = "HTTP/1.1 200 OK\r\n";
        for (size_t i = 1; i < lines; ++i) h += "X-" + std::to_string(i) + ": " + std::string(lineLen, 'v') + "\r\n";
        return h;
    };
    const std::string maxLines = head(THTTPcallThread::kMaxHeadLines, 10);
    // Lines of about 1 KiB each: 70 of them pass 64 KiB long before 100 lines.
    const std::string bigHead = head(70, 1000);
    ScriptedReply slowHead = Reply(head(10, 10) + "\r\n");
    slowHead.dripBytes = 18;  // about one line per drip
    slowHead.dripDelayMs = 150;
    const std::string over = std::to_string(THTTPcallThread::kMaxBody + 1);
    ScriptedReply hugeBody = Reply("HTTP/1.1 200 OK\r\nContent-Length: " + over + "\r\n\r\nabcd");
    hugeBody.hold = true;
    const Case cases[] = {
        {"100 lines, the status line included", Reply(maxLines + "\r\n"), 1, false},
        {"101 lines", Reply(maxLines + "X-last: v\r\n\r\n"), -1, false},
        {"over 64 KiB in 70 lines", Reply(bigHead + "\r\n"), -1, false},
        {"every line in time, the head not", slowHead, -1, false},
        {"body over 16 MiB announced", hugeBody, -7, false},
    };
    for (const auto& c : cases) {
        ScriptedServer server({c.reply});
        WorkerRun run;
        run.w->ReadTimeoutMs = 400;
        run.w->HeadTimeoutMs = 700;
        run.Run(server.port());
        EXPECT_EQ(run.w->StatusCode, c.status) << c.label;
        EXPECT_EQ(run.w->BodyStream != nullptr, c.bodyStream) << c.label;
        // The worker closed the connection: the server's run of this one ends.
        EXPECT_TRUE(server.WaitForClosed(1)) << c.label;
    }
}

TEST(HttpWorker, BasicCredentials) {
    {
        ScriptedServer server(
            {Reply("HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"r\"\r\n\r\n")});
        WorkerRun run;
        run.w->SetAuth("Aladdin", "open sesame");
        run.Run(server.port(), "/a");
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Requests().at(0),
                  "GET /a HTTP/1.1\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n"
                  "Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
        EXPECT_EQ(run.w->StatusCode, -4) << "Basic never causes a retry";
        EXPECT_EQ(run.w->HTTPcode, 401);
        EXPECT_EQ(server.Accepted(), 1u);
    }
    {
        ScriptedServer server({Reply("HTTP/1.1 200 OK\r\n\r\n")});
        WorkerRun run;
        run.w->SetAuth("user", "");
        run.Run(server.port(), "/a");
        ASSERT_TRUE(server.WaitForClosed(1));
        EXPECT_EQ(server.Requests().at(0),
                  "GET /a HTTP/1.1\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n\r\n");
        EXPECT_EQ(run.w->BasicAuthString, "");
    }
}

TEST(HttpWorker, DigestRetryOnANewConnection) {
    const std::string challenge =
        "WWW-Authenticate: Digest realm=\"test realm\", nonce=\"bm9uY2U=\", qop=\"auth\", "
        "opaque=\"op\"";
    ScriptedServer server(
        {Reply("HTTP/1.1 401 Unauthorized\r\n" + challenge + "\r\nContent-Length: 4\r\n\r\nnope"),
         Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")});
    SeedHttpRandom(1234);
    uint8_t rnd[4];
    for (auto& b : rnd) b = HttpRandomByte();
    const std::string cnonce = httpwire::CnonceFrom(rnd);
    SeedHttpRandom(1234);

    WorkerRun run;
    run.w->SetAuth("Mufasa", "Circle Of Life");
    run.w->postbody = "k=v";  // no method: POST, also inside the hash
    run.Run(server.port(), "/dir/index.html?x=1");
    ASSERT_TRUE(server.WaitForClosed(2));
    EXPECT_EQ(run.w->StatusCode, 1);
    EXPECT_EQ(run.Body(), "ok");
    EXPECT_EQ(run.w->authline, challenge);

    const std::string expected = httpwire::BuildDigestAnswer(
        {"test realm", "bm9uY2U=", "auth", "", "op"},
        {"Mufasa", "Circle Of Life", "POST", "/dir/index.html?x=1", "k=v", cnonce});
    ASSERT_EQ(cnonce.size(), 8u);
    EXPECT_EQ(cnonce.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    const auto reqs = server.Requests();
    const std::string first = "POST /dir/index.html?x=1 HTTP/1.1\r\n" + kForm +
                              "Content-Length: 3\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n";
    // The Digest line takes the place of the Basic one.
    EXPECT_EQ(reqs.at(0),
              first + "Authorization: Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n\r\nk=v\r\n\r\n");
    EXPECT_EQ(reqs.at(1), first + expected + "\r\n\r\nk=v\r\n\r\n");
}

TEST(HttpWorker, DigestAnsweredOnceOnly) {
    const std::string r401 =
        "HTTP/1.1 401 Unauthorized\r\nwww-authenticate: DIGEST realm=\"r\", nonce=\"n\"\r\n\r\n";
    {
        ScriptedServer server({Reply(r401), Reply(r401), Reply(r401)});
        WorkerRun run;
        run.Run(server.port(), "/x");
        ASSERT_TRUE(server.WaitForClosed(2));
        EXPECT_EQ(run.w->StatusCode, -4);
        EXPECT_EQ(run.w->HTTPcode, 401);
        EXPECT_EQ(server.Accepted(), 2u);
        // Empty credentials are answered with empty texts.
        EXPECT_NE(server.Requests().at(1).find("Authorization: Digest username=\"\", realm=\"r\""),
                  std::string::npos);
    }
    {
        // A challenge it cannot answer: the retry goes out without Authorization.
        const std::string list =
            "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"r\", nonce=\"n\", "
            "qop=\"auth,auth-int\"\r\n\r\n";
        ScriptedServer server({Reply(list), Reply(list)});
        WorkerRun run;
        run.Run(server.port(), "/x");
        ASSERT_TRUE(server.WaitForClosed(2));
        EXPECT_EQ(run.w->StatusCode, -4);
        EXPECT_EQ(server.Requests().at(1),
                  "GET /x HTTP/1.1\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n\r\n");
    }
}

// --- the call object -----------------------------------------------------------------


using httptest::Outcome;
using httptest::Settled;
using httptest::Watch;

std::string Url(uint16_t port, const std::string& path = "/") {
    return "http://127.0.0.1:" + std::to_string(port) + path;
}

TEST(HttpCall, BodiesByMediaType) {
    struct Case {
        const char* label;
        std::string contentType;
        std::string body;
        bool text;
        std::string decoded;
    };
    const Case cases[] = {
        {"text/plain", "text/plain", "hello", true, "hello"},
        {"charset ignored", "text/plain; charset=utf-8", "hello", true, "hello"},
        {"application/xml", "application/xml", "<a/>", true, "<a/>"},
        {"application/json", "application/json", "[1,2]", false, ""},
        {"capitals", "Text/Plain", "hello", false, ""},
        {"UTF-8 kept as it is", "text/plain", "\xC3\xA9", true, "\xC3\xA9"},
        {"a byte that is no UTF-8 read as Latin-1", "text/plain", "caf\xE9", true, "caf\xC3\xA9"},
        {"no body", "text/plain", "", false, ""},
    };
    for (const auto& c : cases) {
        ScriptedServer server(
            {Reply("HTTP/1.1 200 OK\r\nContent-Type: " + c.contentType +
                   "\r\nContent-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body)});
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect(Url(server.port(), "/b"), "GET");
        ASSERT_TRUE(Settled(o)) << c.label;
        EXPECT_EQ(o.finished, 1) << c.label;
        EXPECT_EQ(o.failed, 0) << c.label;
        EXPECT_EQ(o.status, 1) << c.label;
        EXPECT_EQ(o.httpCode, 200) << c.label;
        EXPECT_EQ(o.bodyText, c.text) << c.label;
        EXPECT_EQ(o.body, c.decoded) << c.label;
        EXPECT_TRUE(o.onMain) << c.label;
        ASSERT_EQ(call.BodyStream != nullptr, !c.body.empty()) << c.label;
        if (call.BodyStream) {
            EXPECT_EQ(std::string(call.BodyStream->begin(), call.BodyStream->end()), c.body);
        }
    }
}

TEST(HttpCall, FailuresRaiseOnFailedOnly) {
    struct Case {
        const char* label;
        std::string reply;
        int status;
        int httpCode;
    };
    const Case cases[] = {
        {"404", "HTTP/1.1 404 Not Found\r\n\r\n", -4, 404},
        {"303 is not followed", "HTTP/1.1 303 See Other\r\nLocation: http://127.0.0.1:1/\r\n\r\n",
         -4, 303},
        {"body cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", -7, 200},
        {"closed before the head", "", -1, 0},
        // A relative location keeps its blank as host name: another origin, not followed.
        {"relative location", "HTTP/1.1 302 Found\r\nLocation: /next\r\n\r\n", -5, 302},
    };
    for (const auto& c : cases) {
        ScriptedServer server({Reply(c.reply)});
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect(Url(server.port()), "GET");
        ASSERT_TRUE(Settled(o)) << c.label;
        EXPECT_EQ(o.finished, 0) << c.label;
        EXPECT_EQ(o.failed, 1) << c.label;
        EXPECT_EQ(o.status, c.status) << c.label;
        EXPECT_EQ(o.httpCode, c.httpCode) << c.label;
        EXPECT_TRUE(o.onMain) << c.label;
    }
    {
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect(Url(rztest::freeLoopbackPort()), "POST");
        ASSERT_TRUE(Settled(o));
        EXPECT_EQ(o.failed, 1);
        EXPECT_EQ(o.status, -3);
    }
    {
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect("http:///nohost", "GET");
        ASSERT_TRUE(Settled(o));
        EXPECT_EQ(o.status, -2);
    }
    {
        // Without OnFailed a failure passes silently; the call stays usable for freeing.
        ScriptedServer server({Reply("HTTP/1.1 500 X\r\n\r\n")});
        auto* call = new THTTPcall;
        int finished = 0;
        call->OnFinished = [&](THTTPcall*, int, int, bool, const std::string&) { ++finished; };
        call->Connect(Url(server.port()), "GET");
        ASSERT_TRUE(server.WaitForClosed(1));
        platform::waitWhileServicing([] { return false; }, 100);
        delete call;
        EXPECT_TRUE(AllWorkersGone());
        EXPECT_EQ(finished, 0);
    }
}

TEST(HttpCall, RedirectRepeatsMethodAndBody) {
    ScriptedServer server(
        {Reply("HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:@PORT@/next?a=1\r\n\r\n"),
         Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 4\r\n\r\ndone")});
    THTTPcall call;
    Outcome o;
    Watch(call, o);
    call.post = "user=a%26b";
    call.SetAuth("u", "p");
    call.Connect(Url(server.port(), "/start"), "POST");
    ASSERT_TRUE(Settled(o));
    EXPECT_EQ(o.finished, 1);
    EXPECT_EQ(o.failed, 0);
    EXPECT_EQ(o.body, "done");
    ASSERT_TRUE(server.WaitForClosed(2));
    EXPECT_NE(server.Requests().at(0).find("Authorization: Basic dTpw\r\n"), std::string::npos);
    // Same method and body; the credentials stayed with the first worker.
    EXPECT_EQ(server.Requests().at(1),
              "POST /next?a=1 HTTP/1.1\r\n" + kForm +
                  "Content-Length: 10\r\nACCEPT: */*\r\nHOST: 127.0.0.1\r\n\r\nuser=a%26b\r\n\r\n");
}

// The body carries the password: a redirect to another scheme, host or port ends the
// request as a failure, and the other end never sees a connection.
TEST(HttpCall, RedirectToAnotherOriginFails) {
    ScriptedServer elsewhere({Reply("HTTP/1.1 200 OK\r\n\r\n")});
    const std::string other = std::to_string(elsewhere.port());
    struct Case {
        const char* label;
        std::string location;  // "@PORT@": the first server's own port
        bool followed;
    };
    const Case cases[] = {
        {"another port", "http://127.0.0.1:" + other + "/login", false},
        {"another host, same port", "http://localhost:@PORT@/login", false},
        {"another scheme, same host and port", "https://127.0.0.1:@PORT@/login", false},
        {"same origin, port written out", "http://127.0.0.1:@PORT@/login", true},
        {"same origin, scheme in capitals", "HTTP://127.0.0.1:@PORT@/login", true},
    };
    for (const Case& c : cases) {
        ScriptedServer first({Reply("HTTP/1.1 302 Found\r\nLocation: " + c.location + "\r\n\r\n"),
                              Reply("HTTP/1.1 200 OK\r\n\r\n")});
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.post = "username=u&password=secret";
        call.Connect(Url(first.port(), "/start"), "POST");
        ASSERT_TRUE(Settled(o)) << c.label;
        EXPECT_EQ(o.finished, c.followed ? 1 : 0) << c.label;
        EXPECT_EQ(o.failed, c.followed ? 0 : 1) << c.label;
        if (!c.followed) {
            EXPECT_EQ(o.status, -5) << c.label;
            EXPECT_EQ(o.httpCode, 302) << c.label;
        }
        ASSERT_TRUE(first.WaitForClosed(1)) << c.label;
        EXPECT_EQ(first.Accepted(), c.followed ? 2u : 1u) << c.label;
    }
    EXPECT_EQ(elsewhere.Accepted(), 0u);
}

TEST(HttpCall, RedirectsAreBounded) {
    const std::string again =
        "HTTP/1.1 301 Moved\r\nLocation: http://127.0.0.1:@PORT@/again\r\n\r\n";
    {
        std::vector<ScriptedReply> script(THTTPcall::kMaxRedirects, Reply(again));
        script.push_back(Reply("HTTP/1.1 200 OK\r\n\r\n"));
        ScriptedServer server(script);
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect(Url(server.port(), "/start"), "GET");
        ASSERT_TRUE(Settled(o));
        EXPECT_EQ(o.finished, 1) << "the last redirect within the bound is followed";
        EXPECT_EQ(server.Accepted(), THTTPcall::kMaxRedirects + 1u);
    }
    {
        std::vector<ScriptedReply> script(THTTPcall::kMaxRedirects + 5, Reply(again));
        ScriptedServer server(script);
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.Connect(Url(server.port(), "/start"), "GET");
        ASSERT_TRUE(Settled(o));
        EXPECT_EQ(o.finished, 0);
        EXPECT_EQ(o.failed, 1);
        EXPECT_EQ(o.status, -5);
        EXPECT_EQ(o.httpCode, 301);
        ASSERT_TRUE(server.WaitForClosed(THTTPcall::kMaxRedirects + 1u));
        EXPECT_EQ(server.Accepted(), THTTPcall::kMaxRedirects + 1u);
    }
}

TEST(HttpCall, FreeingInsideTheEventsIsSafe) {
    {
        ScriptedServer server({Reply("HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc")});
        auto* call = new THTTPcall;
        bool done = false;
        call->OnFinished = [&](THTTPcall* sender, int, int, bool, const std::string&) {
            EXPECT_EQ(sender->BodyStream->size(), 3u);
            delete sender;
            done = true;
        };
        call->Connect(Url(server.port()), "GET");
        ASSERT_TRUE(platform::waitWhileServicing([&] { return done; }, 10000));
        EXPECT_TRUE(AllWorkersGone());
    }
    {
        ScriptedServer server({Reply("HTTP/1.1 403 No\r\n\r\n")});
        auto* call = new THTTPcall;
        bool done = false;
        call->OnFailed = [&](THTTPcall* sender, int, int) {
            delete sender;
            done = true;
        };
        call->Connect(Url(server.port()), "GET");
        ASSERT_TRUE(platform::waitWhileServicing([&] { return done; }, 10000));
        EXPECT_TRUE(AllWorkersGone());
    }
}

TEST(HttpCall, DestroyedWhileTheWorkerRuns) {
    ScriptedReply late = Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    late.delayMs = 300;
    ScriptedServer server({late});
    int events = 0;
    {
        auto* call = new THTTPcall;
        call->OnFinished = [&](THTTPcall*, int, int, bool, const std::string&) { ++events; };
        call->OnFailed = [&](THTTPcall*, int, int) { ++events; };
        call->Connect(Url(server.port()), "GET");
        ASSERT_TRUE(server.WaitForRequest(0));
        delete call;  // the worker is waiting for the answer
    }
    EXPECT_TRUE(AllWorkersGone());
    EXPECT_EQ(events, 0);
    ASSERT_TRUE(server.WaitForClosed(1));
    EXPECT_NE(server.Requests().at(0).find("GET / HTTP/1.1"), std::string::npos);

    // Freed before it was ever started.
    delete new THTTPcall;
    EXPECT_EQ(THTTPcallThread::LiveCount(), 0);
}

}  // namespace
