// Relay connections through an HTTP proxy (the proxy twin): the KNX link's UDP relay
// connection and a WWW client's TCP one each go through "CONNECT relayhost:port" with the
// proxy's credentials, carry their bytes, and heal through it; a proxy that says no ends
// the link with the proxy's kind of failure.
#include "RelayHarness.h"
#include "http/ProxyConnect.h"
#include "tests/support/MisbehavingProxy.h"

using rztest::LoopbackUdp;
using rztest::RelayServerFixture;
using testsupport::MisbehavingProxy;
using Mode = RelayServerFixture::Mode;

namespace {

class RelayProxyTest : public RelayHarness {
  protected:
    // The proxy setting belongs to the process, not to the test object. It is emptied after each
    // test, because the next one would otherwise be sent to a twin that went away with the test
    // body.
    void TearDown() override {
        RelayHarness::TearDown();
        proxy::SetSetting({});
    }
    static void through(const MisbehavingProxy& twin, const std::string& userinfo = {}) {
        proxy::SetSetting(*proxy::ParseSetting("http://" + userinfo +
                                               "127.0.0.1:" + std::to_string(twin.port())));
    }
    // The text after the port makes a prefix match exact: a request for port 8080 does not match
    // the line for port 808.
    static std::string connectLine(uint16_t relayPort) {
        return "CONNECT 127.0.0.1:" + std::to_string(relayPort) + " HTTP/1.1\r\n";
    }
};

TEST_F(RelayProxyTest, BothLinksCarryTheirBytesThroughTheProxy) {
    MisbehavingProxy::Options o;
    o.user = "relayuser";
    o.password = "pw";
    MisbehavingProxy twin(o);
    through(twin, "relayuser:pw@");
    RelayServerFixture knxRelay(relayOpts(Mode::FrameEcho));
    knxRelay.setOnChange(platform::notifyMainThread);
    RelayServerFixture wwwRelay(relayOpts(Mode::Echo));
    wwwRelay.setOnChange(platform::notifyMainThread);

    // The KNX link connects to its relay as soon as it is opened, so the connected event comes
    // before any datagram. The WWW listener below connects only once a browser does.
    TRemoteConnection* udp = openUdp(60, 1, knxRelay.port());
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }, 5000));
    LoopbackUdp knx;
    knx.sendTo(static_cast<uint16_t>(udp->boundPort()), "search");
    std::string back;
    ASSERT_TRUE(settleUntil([&] { return knx.recv(back, 0); }, 5000));
    EXPECT_EQ(back, "search");
    // The round trip is the relay's, taken once the tunnel stands.
    EXPECT_GE(udp->UDPcon->rttMs.load(), 0);

    TRemoteConnection* tcp = openTcp(61, 2, wwwRelay.port());
    const int browser = connectClient(tcp);
    ASSERT_GE(browser, 0);
    rztest::sendAll(browser, "GET / HTTP/1.1\r\n\r\n");
    // 18 is the length of the whole request, 14 characters and two line ends, so the echo is
    // compared complete.
    EXPECT_EQ(recvServing(browser, 18, 5000), "GET / HTTP/1.1\r\n\r\n");
    rztest::closeSocket(browser);

    const std::vector<std::string> reqs = twin.requests();
    // Both conditions must hold for the same request, so credentials sent for one link do not
    // count for the other.
    auto answered = [&](uint16_t port) {
        for (const auto& r : reqs)
            if (r.rfind(connectLine(port), 0) == 0 &&
                r.find("Proxy-Authorization: Basic ") != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(answered(knxRelay.port()));
    EXPECT_TRUE(answered(wwwRelay.port()));
    RemoteConnections()->DisConnect(60, 1, true);
    RemoteConnections()->DisConnect(61, 2, true);
}

TEST_F(RelayProxyTest, AProxyThatSaysNoEndsTheLinkWithItsKindOfFailure) {
    struct Case {
        const char* name;
        MisbehavingProxy::Mode mode;
        const char* user;
        platform::SocketFailure kind;
    } cases[] = {
        {"relay port refused", MisbehavingProxy::Mode::Forbidden, "",
         platform::SocketFailure::ProxyRefused},
        {"credentials wanted", MisbehavingProxy::Mode::Forward, "someone",
         platform::SocketFailure::ProxyAuthNeeded},
        {"stalls", MisbehavingProxy::Mode::Stall, "", platform::SocketFailure::ProxyNoAnswer},
    };
    int devid = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        MisbehavingProxy::Options o;
        o.mode = c.mode;
        // In the "credentials wanted" case the twin expects "someone", while through() below
        // passes no user info, so the request arrives without credentials.
        o.user = c.user;
        MisbehavingProxy twin(o);
        through(twin);
        RelayServerFixture relay(relayOpts(Mode::FrameEcho));
        TRemoteConnection* udp = openUdp(devid, 1, relay.port());
        // The failure is recorded on the relay connection, not on the listener that openUdp
        // returns. It is read before DisConnect ends the pair.
        TRemoteConnection* link = udp->UDPcon;
        // Within the relay's connect deadline (2 s), whatever the proxy does.
        ASSERT_TRUE(waitFor([&] { return count(2) == 1; }, 6000));
        EXPECT_EQ(count(1), 0);
        // Compared as integers so that a mismatch prints readable numbers.
        EXPECT_EQ(static_cast<int>(link->relayFailure), static_cast<int>(c.kind))
            << link->relayError;
        EXPECT_NE(link->relayError.find("the proxy 127.0.0.1:"), std::string::npos)
            << link->relayError;
        EXPECT_FALSE(link->relayReached);
        EXPECT_EQ(relay.connections(), 0u) << "the relay server never saw it";
        // Each case takes a device id of its own (70, 71, 72), so no lookup can meet an entry of
        // the case before.
        RemoteConnections()->DisConnect(devid++, 1, true);
    }
}

}  // namespace
