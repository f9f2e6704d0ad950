// Digest authentication against a real peer: Apache httpd with mod_auth_digest, started
// on loopback from the stand-alone configuration beside this file.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "http/HTTPcall.h"
#include "http/HttpWire.h"
#include "platform/Handoff.h"
#include "tests/http/CallOutcome.h"
#include "tests/http/ChildProcess.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestCA.h"

#ifndef RZ_APACHE_CONF
#error "RZ_APACHE_CONF names the configuration template"
#endif

namespace {

// The realm is part of the hash stored in digest.pw, so it must match the realm the server sends
// in its challenge. With a different one, even the right password would be refused.
const char* kRealm = "rz test realm";

class HttpDigestApache : public ::testing::Test {
  protected:
    // Members are destroyed in reverse order, so httpd goes before dir, which holds its
    // configuration and the files it serves.
    struct Peer {
        testsupport::TestTempDir dir;
        uint16_t port = 0;
        std::unique_ptr<httptest::ChildProcess> httpd;
    };
    // Shared by the whole suite. Null means no server is running, and SetUp then skips the test.
    static inline Peer* peer = nullptr;

    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode changes. Mode 0644 keeps the file readable for www-data whatever the umask.
    static void Write(const std::string& file, const std::string& text) {
        std::ofstream(file) << text;
        ::chmod(file.c_str(), 0644);
    }

    static void SetUpTestSuite() {
        if (::access("/usr/sbin/apache2", X_OK) != 0) return;
        peer = new Peer;
        const std::string root = peer->dir.path();
        // The server drops root for www-data, which must read the tree.
        ::chmod(root.c_str(), 0755);
        std::filesystem::create_directories(root + "/htdocs");
        ::chmod((root + "/htdocs").c_str(), 0755);
        Write(root + "/htdocs/hello.txt", "hello digest");
        // htdigest format: user:realm:MD5(user:realm:password)
        Write(root + "/digest.pw",
              std::string("Mufasa:") + kRealm + ":" +
                  httpwire::MD5Hex(std::string("Mufasa:") + kRealm + ":Circle Of Life") + "\n");

        std::stringstream in;
        in << std::ifstream(RZ_APACHE_CONF).rdbuf();
        std::string conf = in.str();
        peer->port = rztest::freeLoopbackPort();
        // Replaces every occurrence of key. Each search restarts at the beginning of conf, so a
        // value must not contain its own key or the loop would never end.
        const auto fill = [&](const std::string& key, const std::string& value) {
            for (size_t at; (at = conf.find(key)) != std::string::npos;)
                conf.replace(at, key.size(), value);
        };
        fill("@ROOT@", root);
        fill("@PORT@", std::to_string(peer->port));
        // Only root can switch to another user, so for an ordinary user the placeholder becomes
        // empty.
        fill("@USERLINES@", ::geteuid() == 0 ? "User www-data\nGroup www-data" : "");
        Write(root + "/httpd.conf", conf);
        peer->httpd = std::make_unique<httptest::ChildProcess>(
            std::vector<std::string>{"/usr/sbin/apache2", "-X", "-f", root + "/httpd.conf"});
        // In its one-process mode the server announces nothing: ask until it answers.
        bool up = false;
        // Refused connections cost 50 ms each, so 300 of them give the server about 15 seconds to
        // open its port.
        for (int i = 0; i < 300 && !up; ++i) {
            const int fd = rztest::loopbackConnect(peer->port);
            if (fd < 0) {
                ::usleep(50 * 1000);
                continue;
            }
            rztest::sendAll(fd, "GET /ready HTTP/1.0\r\n\r\n");
            rztest::recvSome(fd, 5000);
            ::close(fd);
            // The probe carries no credentials, so a logged 401 shows that authentication is
            // active. Waiting for that line also keeps it out of the log slice Exchange takes for
            // the first test.
            up = peer->httpd->WaitForOutput("request GET /ready 401", 5000);
        }
        // The output must be read before peer is deleted. The failure is recorded here, and the
        // null pointer makes the tests skip instead of using a dead server.
        if (!up) {
            ADD_FAILURE() << "apache2 did not start:\n" << peer->httpd->Output();
            delete peer;
            peer = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete peer;
        peer = nullptr;
    }

    void SetUp() override {
        if (!peer) GTEST_SKIP() << "apache2 not available";
    }

    using Outcome = httptest::Outcome;

    // One call through the peer; returns the access-log lines it caused.
    static std::string Exchange(const std::string& path, const std::string& user,
                                const std::string& password, const std::string& method,
                                const std::string& body, Outcome& o) {
        // Output accumulates over the suite; this offset leaves out the lines of earlier calls.
        const size_t logStart = peer->httpd->Output().size();
        THTTPcall call;
        // The outcome belongs to the caller and so outlives call, which is destroyed on return.
        httptest::Watch(call, o);
        call.post = body;
        call.SetAuth(user, password);
        call.Connect("http://127.0.0.1:" + std::to_string(peer->port) + path, method);
        platform::waitWhileServicing([&] { return o.finished + o.failed > 0; }, 15000);
        // The server logs each request once it has answered it: wait for the challenge
        // and the retry (a client that made fewer requests fails the comparison).
        for (size_t from = logStart, n = 0; n < 2; ++n) {
            if (!peer->httpd->WaitForOutput("request ", 5000, from)) break;
            // Moves one character past the start of the match, so a line found at 100 gives 101
            // and the next round cannot count it again.
            from = peer->httpd->Output().find("request ", from) + 1;
        }
        std::string log = peer->httpd->Output().substr(logStart);
        std::string lines;
        std::istringstream ls(log);
        for (std::string l; std::getline(ls, l);)
            if (l.rfind("request ", 0) == 0) lines += l + "\n";
        return lines;
    }
};

TEST_F(HttpDigestApache, RightCredentialsSucceedAfterOneRetry) {
    struct Case {
        const char* path;
        const char* method;
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {"/hello.txt", "GET", "", "hello digest"},
        {"/hello.txt?v=2", "", "", "hello digest"},  // the uri parameter carries the query
    };
    for (const auto& c : cases) {
        Outcome o;
        const std::string log = Exchange(c.path, "Mufasa", "Circle Of Life", c.method, c.body, o);
        EXPECT_EQ(o.finished, 1) << c.path << "\n" << peer->httpd->Output();
        EXPECT_EQ(o.failed, 0) << c.path;
        EXPECT_EQ(o.httpCode, 200) << c.path;
        EXPECT_EQ(o.body, c.text) << c.path;
        // The exact match proves one unauthenticated request and one retry, both with the full
        // path: for the second case, "request GET /hello.txt?v=2 401" and then the same with 200.
        EXPECT_EQ(log,
                  std::string("request GET ") + c.path + " 401\nrequest GET " + c.path + " 200\n");
    }
}

// The method goes into the digest hash. With an empty method and the body "a=1" the request goes
// out as POST, and a hash made for GET would bring a second 401.
TEST_F(HttpDigestApache, PostWithoutMethodIsHashedAsPost) {
    // Apache answers a POST to a static file only after the Digest check passed; the
    // status then tells the check passed (anything but 401).
    Outcome o;
    const std::string log = Exchange("/hello.txt", "Mufasa", "Circle Of Life", "", "a=1", o);
    ASSERT_EQ(o.finished + o.failed, 1);
    EXPECT_NE(o.httpCode, 401) << log;
    // A prefix test that leaves the second status open. It also proves the retry reached the
    // server, which a status other than 401 alone would not.
    EXPECT_EQ(log.rfind("request POST /hello.txt 401\nrequest POST /hello.txt ", 0), 0u) << log;
}

TEST_F(HttpDigestApache, WrongCredentialsRaiseNoFinished) {
    // The empty password must still lead to a retry with credentials, hence two 401 lines for both
    // passwords.
    for (const char* password : {"wrong", ""}) {
        Outcome o;
        const std::string log = Exchange("/hello.txt", "Mufasa", password, "GET", "", o);
        EXPECT_EQ(o.finished, 0) << password;
        EXPECT_EQ(o.failed, 1) << password;
        EXPECT_EQ(o.status, -4) << password;
        EXPECT_EQ(o.httpCode, 401) << password;
        EXPECT_EQ(log, "request GET /hello.txt 401\nrequest GET /hello.txt 401\n") << password;
    }
}

}  // namespace
