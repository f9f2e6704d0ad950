// The tunnel through an HTTP proxy on a TcpClient, against a proxy twin that works or
// misbehaves: the credentials go as asked, every refusal is told apart, and a proxy that
// stalls, floods or vanishes ends the connect within its deadline.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http/ProxyConnect.h"
#include "platform/TcpClient.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/MisbehavingProxy.h"

using platform::SocketError;
using platform::SocketFailure;
using testsupport::MisbehavingProxy;
using Clock = std::chrono::steady_clock;

namespace {

proxy::ProxyUrl twinUrl(const MisbehavingProxy& p, const std::string& userinfo = {}) {
    return *proxy::ParseProxyUrl("http://" + userinfo + "127.0.0.1:" + std::to_string(p.port()));
}

// A client for 127.0.0.1:targetPort through the twin, the connect within timeoutMs.
std::unique_ptr<platform::TcpClient> client(const proxy::ProxyUrl& via, uint16_t targetPort,
                                            int timeoutMs = 3000) {
    auto c = std::make_unique<platform::TcpClient>();
    c->Host = "127.0.0.1";
    c->Port = targetPort;
    c->ConnectTimeoutMs = timeoutMs;
    proxy::Route(*c, via, via.host);
    return c;
}

}  // namespace

// Through a working proxy that asks for Basic: the first CONNECT goes without, the 407
// is answered with the URL's credentials (on the same connection when the proxy keeps
// it, on a new one when it closes), and the bytes then pass end to end.
TEST(ProxyConnect, BasicCredentialsAnswerThe407ThenBytesPassBothWays) {
    for (const bool closeOn407 : {false, true}) {
        SCOPED_TRACE(closeOn407 ? "407 closes" : "407 keeps the connection");
        rztest::LoopbackListener target;
        MisbehavingProxy::Options o;
        o.user = "alice";
        o.password = "p@ss:w\xC3\xB6rd";
        o.closeOn407 = closeOn407;
        MisbehavingProxy twin(o);
        auto c = client(twinUrl(twin, "alice:p%40ss%3Aw%C3%B6rd@"), target.port());
        std::thread peer([&] {
            const int fd = target.accept(5000);
            if (fd < 0) return;
            const std::string got = rztest::recvExact(fd, 5, 5000);
            rztest::sendAll(fd, "back:" + got);
            rztest::waitForClose(fd, 5000);
            rztest::closeSocket(fd);
        });
        ASSERT_NO_THROW(c->Connect());
        c->Write("hello");
        c->ReadTimeoutMs = 5000;
        EXPECT_EQ(c->ReadExact(10), "back:hello");
        c->Disconnect();
        peer.join();

        const std::vector<std::string> reqs = twin.requests();
        ASSERT_EQ(reqs.size(), 2u);
        const std::string target0 =
            "CONNECT 127.0.0.1:" + std::to_string(target.port()) + " HTTP/1.1\r\n";
        EXPECT_EQ(reqs[0].rfind(target0, 0), 0u) << reqs[0];
        EXPECT_EQ(reqs[0].find("Proxy-Authorization"), std::string::npos)
            << "nothing sent before the proxy asks";
        // Digest with a qop it cannot answer is passed over for Basic.
        EXPECT_NE(reqs[1].find("Proxy-Authorization: Basic YWxpY2U6cEBzczp3w7ZyZA==\r\n"),
                  std::string::npos)
            << reqs[1];
        EXPECT_EQ(twin.connections(), closeOn407 ? 2 : 1);
    }
}

// Each way a proxy says no is its own kind of failure, with the proxy named and, for a
// 407, the schemes it offered; a proxy that stalls, floods or is not there at all ends
// the connect within its deadline.
TEST(ProxyConnect, RefusalsAndMisbehaviourAreToldApartWithinTheDeadline) {
    using Mode = MisbehavingProxy::Mode;
    struct Case {
        const char* name;
        Mode mode;
        const char* user;      // the twin asks for Basic credentials of this user
        const char* userinfo;  // what the URL gives
        SocketFailure kind;
        const char* words;
    } cases[] = {
        {"no credentials given", Mode::Forward, "alice", "", SocketFailure::ProxyAuthNeeded,
         "asks for credentials (Digest, Basic) and none were given"},
        {"wrong password", Mode::Forward, "alice", "alice:wrong@", SocketFailure::ProxyAuthRefused,
         "refuses the credentials given"},
        {"destination refused", Mode::Forbidden, "", "", SocketFailure::ProxyRefused,
         "does not let connections through"},
        {"destination unreachable", Mode::BadGateway, "", "", SocketFailure::Unreachable,
         "could not reach"},
        {"stalls after CONNECT", Mode::Stall, "", "", SocketFailure::ProxyNoAnswer,
         "did not answer in time"},
        {"endless head", Mode::EndlessHead, "", "", SocketFailure::ProxyNoAnswer,
         "over its bounds"},
        {"not HTTP", Mode::NotHttp, "", "", SocketFailure::ProxyNoAnswer,
         "does not answer as an HTTP proxy"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MisbehavingProxy::Options o;
        o.mode = c.mode;
        o.user = c.user;
        o.password = "secret";
        MisbehavingProxy twin(o);
        auto cl = client(twinUrl(twin, c.userinfo), 9, 1500);
        const auto t0 = Clock::now();
        try {
            cl->Connect();
            ADD_FAILURE() << "connected";
        } catch (const SocketError& e) {
            EXPECT_EQ(static_cast<int>(e.Kind()), static_cast<int>(c.kind)) << e.what();
            EXPECT_NE(std::string(e.what()).find(c.words), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("127.0.0.1:" + std::to_string(twin.port())),
                      std::string::npos)
                << e.what();
            // Neither the password nor the user's name.
            EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
            EXPECT_EQ(std::string(e.what()).find("alice"), std::string::npos);
            const auto* pe = dynamic_cast<const proxy::ProxyError*>(&e);
            if (c.kind == SocketFailure::ProxyAuthNeeded) {
                ASSERT_NE(pe, nullptr);
                EXPECT_EQ(pe->Schemes(), "Digest, Basic");
            }
        }
        // The 1.5 s deadline holds whatever the proxy does (a loaded machine adds some).
        EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count(),
                  5000);
        EXPECT_FALSE(cl->Connected());
        if (c.mode == Mode::EndlessHead) {
            EXPECT_LT(twin.headBytesSent(), 4u * 1024 * 1024) << "read no further than its bound";
        }
    }
}

// A proxy that is not there, and one that opens the tunnel and closes it at once.
TEST(ProxyConnect, AProxyThatIsGoneOrClosesAfterItsYes) {
    const uint16_t nothing = rztest::freeLoopbackPort();
    auto gone =
        client(*proxy::ParseProxyUrl("http://127.0.0.1:" + std::to_string(nothing)), 9, 1500);
    try {
        gone->Connect();
        ADD_FAILURE() << "connected";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.Kind(), SocketFailure::ProxyNoAnswer) << e.what();
        EXPECT_NE(std::string(e.what()).find("the proxy 127.0.0.1"), std::string::npos) << e.what();
    }

    MisbehavingProxy::Options o;
    o.mode = MisbehavingProxy::Mode::OkThenClose;
    {
        // Plain (the relay): connected, and the first read meets the end.
        MisbehavingProxy twin(o);
        auto c = client(twinUrl(twin), 9, 1500);
        ASSERT_NO_THROW(c->Connect());
        c->ReadTimeoutMs = 3000;
        EXPECT_THROW(c->ReadExact(1), SocketError);
    }
    {
        // TLS (the service): the handshake meets the end and fails, within the deadline.
        MisbehavingProxy twin(o);
        auto c = client(twinUrl(twin), 9, 1500);
        c->Tls.enabled = true;
        c->HandshakeTimeoutMs = 1500;
        EXPECT_THROW(c->Connect(), SocketError);
        EXPECT_FALSE(c->Connected());
    }
}

// The request carries exactly the target, Host and the answer; nothing else of ours.
TEST(ProxyConnect, RequestBytes) {
    EXPECT_EQ(proxy::ConnectRequest("relay.example.com:8443", ""),
              "CONNECT relay.example.com:8443 HTTP/1.1\r\nHost: relay.example.com:8443\r\n\r\n");
    EXPECT_EQ(proxy::ConnectRequest("h:1", "Proxy-Authorization: Basic eA=="),
              "CONNECT h:1 HTTP/1.1\r\nHost: h:1\r\nProxy-Authorization: Basic eA==\r\n\r\n");
}
