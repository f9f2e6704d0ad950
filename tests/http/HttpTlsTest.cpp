// HTTPS: certificates from a test CA made at test time, served by our TLS fixture and by
// `openssl s_server`. Only the good certificate may see a single request byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

#include "http/HTTPcall.h"
#include "http/HTTPcallThread.h"
#include "platform/Handoff.h"
#include "tests/http/CallOutcome.h"
#ifndef _WIN32
#include "tests/http/ChildProcess.h"
#endif
#include "tests/support/ScriptedServer.h"
#include "tests/support/TestCA.h"
#include "tests/support/TestEnv.h"
#include "tests/support/TricklingTlsServer.h"

using testsupport::ScriptedReply;
using testsupport::ScriptedServer;
using testsupport::TestCA;
using testsupport::TestCertFiles;
using testsupport::TestCertOptions;

namespace {

// The fixture makes its certificates once for the whole suite and shares them through a static
// pointer. Each test starts its own server on one of those certificate pairs, runs a client
// against it to the end, and then compares what both sides report.
class HttpTls : public ::testing::Test {
  protected:
    // The folder is declared first: it must exist before the CAs write into it, and as members go
    // in reverse order it is destroyed after them.
    struct Certs {
        testsupport::TestTempDir dir;
        std::unique_ptr<TestCA> root, other;
        TestCertFiles good, expired, wrongHost, selfSigned, untrusted;
    };
    // Null before SetUpTestSuite and after TearDownTestSuite. Cases() reads it without a check, so
    // it may be called from a test body but not while the tests are being registered.
    static inline Certs* certs = nullptr;

    static void SetUpTestSuite() {
        certs = new Certs;
        Certs& c = *certs;
        c.root = std::make_unique<TestCA>(c.dir.path(), "test-root");
        c.other = std::make_unique<TestCA>(c.dir.path(), "other-root");
        c.good = c.root->Issue("good");
        TestCertOptions old;
        // Offsets from now in seconds: valid from 172800 s ago until 86400 s ago. The end lies a
        // full day back, so a small clock difference cannot make it valid again.
        old.validFromSec = -2 * 24 * 3600;
        old.validToSec = -24 * 3600;
        c.expired = c.root->Issue("expired", old);
        TestCertOptions elsewhere;
        elsewhere.commonName = "wrong.example";
        elsewhere.dnsNames = {"wrong.example"};
        elsewhere.ipAddresses = {"10.9.9.9"};
        c.wrongHost = c.root->Issue("wrong-host", elsewhere);
        c.selfSigned = TestCA::SelfSigned(c.dir.path(), "self-signed");
        // Properly issued, but by a root that is not in the trust file. The self-signed one, in
        // contrast, has no issuer above it.
        c.untrusted = c.other->Issue("untrusted");
        // Only the test root is trusted: the system's roots are left out of these runs.
        rztest::setEnv("SSL_CERT_FILE", c.root->CertFile().c_str());
        // The second CA was given this same folder and must stay unknown. OpenSSL looks up roots
        // in a folder by subject-hash file names, so a root is not trusted just for lying there.
        rztest::setEnv("SSL_CERT_DIR", c.dir.path().c_str());
    }
    static void TearDownTestSuite() {
        delete certs;
        certs = nullptr;
    }

    // The file pointer leads into the shared certificates, so a Case must not outlive the suite.
    struct Case {
        const char* label;
        const TestCertFiles* files;
        bool accepted;
    };
    // One accepted certificate and four refused ones, each refused for a different reason, so a
    // check that is switched off shows up under its own label.
    static std::vector<Case> Cases() {
        return {{"good", &certs->good, true},
                {"expired", &certs->expired, false},
                {"wrong host", &certs->wrongHost, false},
                {"self-signed", &certs->selfSigned, false},
                {"untrusted root", &certs->untrusted, false}};
    }

    // Runs one request over TLS and returns the worker after its thread has ended, so the caller
    // can read the result fields without a lock.
    static std::unique_ptr<THTTPcallThread> Get(const std::string& host, uint16_t port,
                                                const std::string& path) {
        auto w = std::make_unique<THTTPcallThread>();
        // Must be set before Start: the unique_ptr owns the worker, and a thread that freed itself
        // would be deleted twice.
        w->FreeOnTerminate = false;
        // A body on a GET is deliberate: it is the marker the tests look for on the server's side
        // to see whether anything was sent.
        w->postbody = "password=secret";
        w->method = "GET";
        w->Connect(host, port, path, true);
        w->Start();
        w->WaitFor();
        return w;
    }
};

ScriptedReply Reply(std::string bytes) {
    ScriptedReply r;
    r.bytes = std::move(bytes);
    return r;
}

TEST_F(HttpTls, OnlyTheGoodCertificateGetsTheRequest) {
    for (const auto& c : Cases()) {
        // A DNS name and an IP address are matched against different entries of the certificate,
        // so both ways are tried: 5 certificates by 2 hosts make 10 runs.
        for (const char* host : {"localhost", "127.0.0.1"}) {
            // A new server for each run keeps the request list and the failure count down to this
            // one connection.
            ScriptedServer server({Reply("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok")},
                                  c.files->cert, c.files->key);
            const auto w = Get(host, server.port(), "/x");
            // Without this wait an empty request could simply mean that the bytes had not arrived
            // yet.
            ASSERT_TRUE(server.WaitForClosed(1)) << c.label;
            const std::string sent = server.Requests().at(0);
            if (c.accepted) {
                EXPECT_EQ(w->StatusCode, 1) << c.label << " " << host;
                EXPECT_EQ(w->HTTPcode, 200);
                EXPECT_NE(sent.find("password=secret"), std::string::npos);
            } else {
                // -3 is the outcome of the handshake step. No response was read, so the HTTP code
                // stays 0.
                EXPECT_EQ(w->StatusCode, -3) << c.label << " " << host;
                EXPECT_EQ(w->HTTPcode, 0);
                // Told apart from a host that does not answer, with the library's words.
                EXPECT_EQ(w->Failure, HttpFailure::TlsUntrusted) << c.label << " " << host;
                EXPECT_NE(w->FailureText.find("TLS"), std::string::npos) << w->FailureText;
                EXPECT_EQ(sent, "") << c.label;
                // Exactly one failure also shows that the worker did not try a second time.
                EXPECT_EQ(server.HandshakeFailures(), 1u) << c.label;
            }
        }
    }
}

#ifndef _WIN32  // openssl s_server is started with fork/exec
TEST_F(HttpTls, OpensslServerAsThePeer) {
    {
        // The temporary stream closes at the end of the statement, so the file is complete before
        // the server starts. With -WWW the server reads files relative to its working folder,
        // hence the folder passed to the child.
        std::ofstream(certs->dir.file("hello.txt")) << "hello";
        httptest::ChildProcess s_server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         certs->good.cert, "-key", certs->good.key, "-WWW"},
                                        certs->dir.path());
        ASSERT_TRUE(s_server.WaitForOutput("ACCEPT 127.0.0.1:")) << s_server.Output();
        const std::string out = s_server.Output();
        // The searched text is 17 characters long, and adding 17 lands on the first digit of the
        // port the system chose for port 0. atoi stops at the first character that is not a digit.
        const int port = std::atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + 17);
        auto w = std::make_unique<THTTPcallThread>();
        w->FreeOnTerminate = false;
        w->Connect("localhost", port, "/hello.txt", true);
        w->Start();
        w->WaitFor();
        EXPECT_EQ(w->StatusCode, 1) << s_server.Output();
        EXPECT_EQ(w->HTTPcode, 200);
        EXPECT_EQ(w->ContentType, "text/plain");
    }
    for (const auto& c : Cases()) {
        // The good certificate was served above, and without -WWW this server would not answer the
        // request by itself.
        if (c.accepted) continue;
        // Without -WWW the server prints every byte it receives.
        httptest::ChildProcess s_server({"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert",
                                         c.files->cert, "-key", c.files->key});
        ASSERT_TRUE(s_server.WaitForOutput("ACCEPT 127.0.0.1:")) << s_server.Output();
        const std::string out = s_server.Output();
        const int port = std::atoi(out.c_str() + out.find("ACCEPT 127.0.0.1:") + 17);
        const auto w = Get("localhost", static_cast<uint16_t>(port), "/x");
        EXPECT_EQ(w->StatusCode, -3) << c.label;
        // The server saw the handshake fail (the client's alert), then nothing more.
        EXPECT_TRUE(s_server.WaitForOutput("alert", 5000)) << c.label << "\n" << s_server.Output();
        const std::string log = s_server.Output();
        // The absence means something because the alert was awaited first: by then the handshake
        // is over.
        EXPECT_EQ(log.find("GET /x"), std::string::npos) << c.label << "\n" << log;
        EXPECT_EQ(log.find("password"), std::string::npos) << c.label;
    }
}
#endif

using httptest::Outcome;
using httptest::Watch;

// The plain and the second TLS server are traps: both would answer 200, so a redirect followed by
// mistake would succeed and be noticed, also by their counts of accepted connections.
TEST_F(HttpTls, RedirectsNeverLeaveTheOrigin) {
    ScriptedServer plain({Reply("HTTP/1.1 200 OK\r\n\r\n")});
    ScriptedServer otherTls({Reply("HTTP/1.1 200 OK\r\n\r\n")}, certs->good.cert, certs->good.key);
    struct Case {
        const char* label;
        // The port is unknown until the server exists, yet its replies are passed to its
        // constructor, so the text carries a placeholder.
        std::string location;  // "@PORT@": the first server's own port
        bool followed;
    };
    const Case cases[] = {
        {"to plain http", "http://127.0.0.1:" + std::to_string(plain.port()) + "/there", false},
        // The certificate is good for it, and it is another origin all the same.
        {"to another TLS server", "https://localhost:" + std::to_string(otherTls.port()) + "/there",
         false},
        {"within the origin", "https://localhost:@PORT@/there", true},
    };
    for (const Case& c : cases) {
        // The second reply is used just when the redirect is followed.
        ScriptedServer first({Reply("HTTP/1.1 301 Moved\r\nLocation: " + c.location + "\r\n\r\n"),
                              Reply("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n"
                                    "Content-Length: 2\r\n\r\nok")},
                             certs->good.cert, certs->good.key);
        THTTPcall call;
        Outcome o;
        Watch(call, o);
        call.post = "username=u&password=secret";
        call.Connect("https://localhost:" + std::to_string(first.port()) + "/here", "POST");
        // The call reports through events that arrive while this thread services its queue, so a
        // plain sleep would never see them. The wait ends at the first outcome or after 10 s.
        ASSERT_TRUE(platform::waitWhileServicing([&] { return o.finished + o.failed > 0; }, 10000));
        if (c.followed) {
            EXPECT_EQ(o.finished, 1) << c.label;
            EXPECT_EQ(o.body, "ok") << c.label;
            ASSERT_TRUE(first.WaitForClosed(2)) << c.label;
            // rfind with position 0 tests the beginning of the request: the method is still POST
            // after the 301.
            EXPECT_EQ(first.Requests().at(1).rfind("POST /there HTTP/1.1\r\n", 0), 0u) << c.label;
        } else {
            EXPECT_EQ(o.failed, 1) << c.label;
            EXPECT_EQ(o.status, -5) << c.label;
            EXPECT_EQ(o.httpCode, 301) << c.label;
            EXPECT_EQ(first.Accepted(), 1u) << c.label;
        }
    }
    EXPECT_EQ(plain.Accepted(), 0u);
    EXPECT_EQ(otherTls.Accepted(), 0u);
}

// Peers that hold back TLS bytes: each stall ends at the worker's own deadline (the peer
// would let go only after 5 s), with the outcome of the step it stalled in.
TEST_F(HttpTls, StallingTlsPeersEndAtTheDeadlines) {
    using Behaviour = testsupport::TricklingTlsServer::Behaviour;
    struct Case {
        const char* label;
        Behaviour peer;
        int status;
    };
    Behaviour trickle;
    // At one byte every 20 ms about 20 bytes pass in the 400 ms allowed. Bytes keep coming, so the
    // limit has to cover the handshake as a whole.
    trickle.handshakeByteMs = 20;
    Behaviour headCut;
    // A TLS record can be decrypted only once it is complete, so the worker sees no byte of this
    // head although part of it has arrived.
    headCut.cut = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    Behaviour bodyCut;
    // The head goes out in a full record and promises 10 bytes; the stall then falls in the body
    // step.
    bodyCut.whole = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n";
    bodyCut.cut = "0123456789";
    const Case cases[] = {
        {"handshake trickled byte by byte", trickle, -3},
        {"head in a record sent in part", headCut, -1},
        {"body in a record sent in part", bodyCut, -7},
    };
    for (const Case& c : cases) {
        testsupport::TricklingTlsServer server(c.peer, certs->good.cert, certs->good.key);
        auto w = std::make_unique<THTTPcallThread>();
        w->FreeOnTerminate = false;
        w->HandshakeTimeoutMs = 400;
        w->ReadTimeoutMs = 300;
        w->postbody = "password=secret";
        w->Connect("localhost", server.port(), "/x", true);
        w->Start();
        w->WaitFor();
        // The status names the step and Failure the reason: -3 stands for a refused certificate as
        // well, so both are needed to tell them apart.
        EXPECT_EQ(w->StatusCode, c.status) << c.label;
        EXPECT_EQ(w->Failure, HttpFailure::TimedOut) << c.label;
        // One second is well below the 5 s the peer holds on, so the client must have been the one
        // to leave.
        EXPECT_TRUE(server.WaitForClientGone(1000)) << c.label << ": the worker gave up first";
    }
}

// The second request to a server resumes the first one's TLS session; another host name
// for the same server, or trusted roots read anew, get a full handshake.
TEST_F(HttpTls, SessionsResumeOnlyForTheSameHostAndTrust) {
    // One server for all six steps, since a session can be resumed only with a server that knows
    // it.
    ScriptedServer server(std::vector<ScriptedReply>(6, Reply("HTTP/1.1 200 OK\r\n\r\n")),
                          certs->good.cert, certs->good.key);
    // The same bytes under another path: the roots do not differ, yet the change of file alone
    // must end the reuse.
    const std::string copy = certs->dir.file("root-copy.pem");
    {
        std::ifstream in(certs->root->CertFile(), std::ios::binary);
        std::ofstream(copy, std::ios::binary) << in.rdbuf();
    }
    struct Step {
        const char* label;
        const char* host;
        const std::string* trustFile;
        bool resumed;
    };
    const Step steps[] = {
        {"first", "localhost", &certs->root->CertFile(), false},
        {"again", "localhost", &certs->root->CertFile(), true},
        {"same server, another host name", "127.0.0.1", &certs->root->CertFile(), false},
        {"first host again", "localhost", &certs->root->CertFile(), true},
        {"trust file changed", "localhost", &copy, false},
        {"again after the change", "localhost", &copy, true},
    };
    for (const Step& s : steps) {
        rztest::setEnv("SSL_CERT_FILE", s.trustFile->c_str());
        const auto w = Get(s.host, server.port(), "/x");
        EXPECT_EQ(w->StatusCode, 1) << s.label;
    }
    // The environment belongs to the whole process, so the suite's trust file is put back for
    // tests that run later.
    rztest::setEnv("SSL_CERT_FILE", certs->root->CertFile().c_str());
    ASSERT_TRUE(server.WaitForClosed(6));
    const std::vector<bool> resumed = server.Resumed();
    ASSERT_EQ(resumed.size(), 6u);
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(resumed[i], steps[i].resumed) << steps[i].label;
}

}  // namespace
