// A listener that holds its port before the service has named a relay server, and a UDP
// listener whose relay connection the relay ends: its end is reported, and a new relay link
// serves the same local port.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "RelayHarness.h"

namespace {

class RelayHealTest : public RelayHarness {
  protected:
    TRemoteConnection* listen(int devid, bool tcp) {
        return RemoteConnections()->Listen(devid, 1, tcp, tcp ? 443 : 3671, recorder(),
                                           [this](TRemoteConnection*, int rtt) {
                                               accepted_ = rtt;
                                               platform::notifyMainThread();
                                           });
    }
    std::atomic<int> accepted_{-1};
};

// Today's fault: the relay closing the UDP link's connection went unnoticed, so the link
// stayed shown open while its datagrams went nowhere.
TEST_F(RelayHealTest, RelayEndingAnAcceptedUdpLinkIsReportedAsItsEnd) {
    const std::pair<const char*, std::function<void(RelayServerFixture&)>> cases[] = {
        {"closed", [](RelayServerFixture& r) { r.close(0); }},
        {"reset", [](RelayServerFixture& r) { r.reset(0); }},
    };
    for (const auto& [what, end] : cases) {
        SCOPED_TRACE(what);
        TearDown();
        SetUp();
        {
            std::lock_guard<std::mutex> g(m_);
            events_.clear();
        }
        RelayServerFixture relay(relayOpts(Mode::FrameEcho));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openUdp(30, 1, relay.port());
        ASSERT_TRUE(settleUntil([&] { return listener->UDPcon->clconnected.load(); }));
        TRemoteConnection* link = listener->UDPcon;
        end(relay);
        ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
        EXPECT_EQ(events().back().sender, link);
        EXPECT_FALSE(events().back().error.empty());
        EXPECT_TRUE(settleUntil([&] { return link->done.load(); }));  // set right after the event
        // The local port stays ours for the next relay link.
        EXPECT_EQ(rztest::holdLoopbackPort(static_cast<uint16_t>(listener->boundPort()), true), -1);
    }
}

TEST_F(RelayHealTest, ListenerHoldsItsPortAndServesOnceTheEndpointComes) {
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* udp = listen(31, false);
    ASSERT_NE(udp, nullptr);
    LoopbackUdp knx;
    knx.sendTo(static_cast<uint16_t>(udp->boundPort()), "early");
    platform::waitWhileServicing([] { return false; }, 100);
    EXPECT_EQ(relay.connections(), 0u);  // nothing is asked of a relay before the grant
    EXPECT_EQ(RemoteConnections()->findListener(31, 1, false), udp);
    ASSERT_TRUE(RemoteConnections()->SetRelay(31, 1, false, "127.0.0.1", relay.port(), "tok-1"));
    std::string back;
    ASSERT_TRUE(settleUntil([&] { return knx.recv(back, 0); }));
    EXPECT_EQ(back, "early");  // the datagram of before the grant waited in the queue
    ASSERT_TRUE(settleUntil([&] { return accepted_ >= 0; }));
    EXPECT_EQ(udp->rttMs, accepted_.load());

    // A TCP client that connects before the grant is served once the grant is in.
    auto o = relayOpts(Mode::Echo);
    RelayServerFixture echo(o);
    echo.setOnChange(platform::notifyMainThread);
    TRemoteConnection* tcp = listen(31, true);
    const int fd = connectClient(tcp);
    ASSERT_GE(fd, 0);
    rztest::sendAll(fd, "GET /");
    platform::waitWhileServicing([] { return false; }, 100);
    EXPECT_EQ(echo.connections(), 0u);
    ASSERT_TRUE(RemoteConnections()->SetRelay(31, 1, true, "127.0.0.1", echo.port(), "tok-1"));
    EXPECT_EQ(recvServing(fd, 5), "GET /");
    rztest::closeSocket(fd);
}

TEST_F(RelayHealTest, ClientThatNeverGetsAnEndpointIsLetGo) {
    TRelayLimits limits;
    limits.verdictMs = 300;
    SetRelayLimitsForTests(limits);
    TRemoteConnection* tcp = listen(32, true);
    const int fd = connectClient(tcp);
    ASSERT_GE(fd, 0);
    bool closed = false;
    ASSERT_TRUE(settleUntil([&] { return closed = closed || rztest::waitForClose(fd, 0); }, 3000));
    rztest::closeSocket(fd);
    EXPECT_TRUE(events().empty());  // no relay link was ever made for it
}

TEST_F(RelayHealTest, ReconnectGivesTheUdpListenerANewLinkOnTheSamePort) {
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(33, 1, relay.port());
    const int port = listener->boundPort();
    ASSERT_TRUE(settleUntil([&] { return listener->UDPcon->clconnected.load(); }));
    LoopbackUdp knx;
    EXPECT_FALSE(RemoteConnections()->Reconnect(33, 1));  // alive: nothing to do
    TRemoteConnection* first = listener->UDPcon;
    relay.close(0);
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    // A datagram of the gap goes with the next link or is dropped: in order, once at most.
    knx.sendTo(static_cast<uint16_t>(port), "lost");
    ASSERT_TRUE(RemoteConnections()->Reconnect(33, 1));
    EXPECT_NE(listener->UDPcon, first);
    ASSERT_TRUE(settleUntil([&] { return listener->UDPcon->clconnected.load(); }));
    EXPECT_EQ(listener->boundPort(), port);
    knx.sendTo(static_cast<uint16_t>(port), "again");
    std::vector<std::string> got;
    ASSERT_TRUE(settleUntil([&] {
        std::string back;
        while (knx.recv(back, 0)) got.push_back(back);
        return !got.empty() && got.back() == "again";
    }));
    EXPECT_TRUE(got == std::vector<std::string>{"again"} ||
                (got == std::vector<std::string>{"lost", "again"}));
    EXPECT_EQ(relay.connections(), 2u);
    EXPECT_EQ(count(1), 2);
}

}  // namespace
