// KNXnet/IP on the UDP link: the gateway's endpoints become the listener's own on the
// way to the local tool, the tool's datagrams pass as they are, and a close frees the
// tunnels the tool left open at the gateway first.
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "KnxFrames.h"
#include "RelayHarness.h"
#include "platform/PeerOwner.h"
#include "platform/SocketError.h"
#include "relay/KnxNetIp.h"
#include "relay/RelayWire.h"

using namespace knxframes;

namespace {

const std::string kLan = hpai(192, 168, 1, 50, 3671);
std::string connectResponse(int ch) {
    return packet(0x0206, bytes({ch, 0}) + kLan + kCrd);
}
std::string disconnectResponse(int ch) {
    return packet(0x020A, bytes({ch, 0}));
}

class RelayKnxTest : public RelayHarness {
  protected:
    // A UDP listener whose relay link has been accepted, and a local tool beside it.
    TRemoteConnection* open(RelayServerFixture& relay, int devid) {
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openUdp(devid, 1, relay.port());
        EXPECT_TRUE(
            waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
        EXPECT_TRUE(settleUntil([&] { return listener->UDPcon->clconnected.load(); }));
        return listener;
    }
    // The gateway's datagram as the tool gets it.
    static std::string viaLink(RelayServerFixture& relay, LoopbackUdp& tool, const std::string& d) {
        relay.send(0, relaywire::BuildFrame(d));
        std::string got;
        EXPECT_TRUE(tool.recv(got, 3000));
        return got;
    }
    void close(int devid) {
        RemoteConnections()->DisConnect(devid, 1, true);
        RemoteConnections()->DisConnect(devid, 1, false);
    }
};

TEST_F(RelayKnxTest, GatewayEndpointsNameTheListenerAndToolDatagramsPassAsTheyAre) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 60);
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    ASSERT_NE(port, 3671) << "the test maps the port, so a fixed 3671 would show";
    const std::string self = hpai(127, 0, 0, 1, port);

    // A tool that is not in NAT mode names its own endpoint; the gateway gets it so.
    LoopbackUdp tool;
    const std::string own = hpai(127, 0, 0, 1, tool.port());
    const std::string search = packet(0x0201, own);
    const std::string connect = packet(0x0205, own + own + bytes({4, 4, 2, 0}));
    tool.sendTo(port, search);
    tool.sendTo(port, connect);
    const std::string sent = relaywire::BuildFrame(search) + relaywire::BuildFrame(connect);
    ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() >= sent.size(); }));
    EXPECT_EQ(relay.record(0).received, sent);

    const std::string dibs = std::string(54, 'D') + bytes({8, 2, 2, 1, 3, 1, 4, 1});
    EXPECT_EQ(viaLink(relay, tool, packet(0x0202, kLan + dibs)), packet(0x0202, self + dibs));
    EXPECT_EQ(viaLink(relay, tool, packet(0x020C, kLan + dibs)), packet(0x020C, self + dibs));
    EXPECT_EQ(viaLink(relay, tool, connectResponse(3)),
              packet(0x0206, bytes({3, 0}) + self + kCrd));
    // Everything else byte for byte.
    for (const std::string& d : {packet(0x0206, bytes({0, 0x24})), packet(0x0204, dibs),
                                 packet(0x0202, kLan + dibs) + "x", std::string("not knx")})
        EXPECT_EQ(viaLink(relay, tool, d), d);
}

// A second site's link listens on an address of its own: the gateway's endpoints become
// that address, which is where the tool must send.
TEST_F(RelayKnxTest, GatewayEndpointsNameTheAddressTheListenerHolds) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = nullptr;
    try {
        listener =
            RemoteConnections()->Listen(62, 1, false, 3671, recorder(), nullptr, "127.0.0.2");
    } catch (const platform::SocketError& e) {
#ifndef _WIN32
        throw;
#endif
        // Wine would listen on every address for it, so the platform refuses the bind there.
        GTEST_SKIP() << e.what();
    }
    listener->SetRelay("127.0.0.1", relay.port(), "tok-1");
    ASSERT_TRUE(waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
    ASSERT_TRUE(settleUntil([&] { return listener->UDPcon->clconnected.load(); }));
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());

    LoopbackUdp tool;
    tool.sendTo(port, packet(0x0201, hpai(0, 0, 0, 0, 0)), "127.0.0.2");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
    EXPECT_EQ(viaLink(relay, tool, connectResponse(5)),
              packet(0x0206, bytes({5, 0}) + hpai(127, 0, 0, 2, port) + kCrd));
    // The first site's address stays free for the first site.
    const int first = rztest::holdLoopbackPort(port, true);
    EXPECT_GE(first, 0);
    if (first >= 0) ::close(first);
    close(62);
}

TEST_F(RelayKnxTest, ReaderSwitchedOffPassesGatewayAnswersBlind) {
    TRelayLimits limits;
    limits.knxReader = false;
    SetRelayLimitsForTests(limits);
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 61);
    LoopbackUdp tool;
    tool.sendTo(static_cast<uint16_t>(listener->boundPort()), packet(0x0201, hpai(0, 0, 0, 0, 0)));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
    EXPECT_EQ(viaLink(relay, tool, connectResponse(4)), connectResponse(4));
}

TEST_F(RelayKnxTest, CloseDisconnectsTheTunnelsStillOpenBeforeTheRelayConnectionEnds) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 62);
    LoopbackUdp tool;
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    tool.sendTo(port, "hello");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() == 9; }));
    // Three tunnels; the tool closes one itself, the gateway another. Other answers and a
    // refusal open none.
    for (int ch : {7, 8, 9}) viaLink(relay, tool, connectResponse(ch));
    viaLink(relay, tool, packet(0x020C, kLan));
    viaLink(relay, tool, packet(0x0206, bytes({10, 0x24})));
    const std::string toolBye = packet(0x0209, bytes({9, 0}) + hpai(0, 0, 0, 0, 0));
    tool.sendTo(port, toolBye);
    const size_t before = 9 + relaywire::BuildFrame(toolBye).size();
    ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() == before; }));
    viaLink(relay, tool, packet(0x0209, bytes({8, 0}) + kLan));

    // The gateway answers what it is asked, a little later.
    const std::string ask = relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(7));
    std::atomic<bool> closedBeforeAnswer{false};
    std::atomic<bool> answered{false};
    std::thread gateway([&] {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < until) {
            if (relay.record(0).received.size() >= before + ask.size()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                closedBeforeAnswer = relay.record(0).sawEof;
                relay.send(0, relaywire::BuildFrame(disconnectResponse(7)));
                answered = true;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    close(62);
    EXPECT_FALSE(answered) << "the close returned only after the gateway's answer";
    ASSERT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
    gateway.join();
    EXPECT_TRUE(answered);
    EXPECT_FALSE(closedBeforeAnswer) << "the relay connection must wait for the answer";
    EXPECT_EQ(relay.record(0).received.substr(before), ask)
        << "one request, for the one tunnel left";
    EXPECT_TRUE(waitFor([&] { return count(2) == 1; }));
}

// The gateway's answer is awaited off the thread that closes: a tool's datagrams and the
// window's events would otherwise stand still for as long as a silent gateway takes. The
// port is free when the close returns, and a link opened on it at once works while the
// old one still waits.
TEST_F(RelayKnxTest, CloseReturnsAtOnceWhileTheRelayConnectionWaitsBoundedForASilentGateway) {
    const uint16_t port = rztest::freeListenerPort();
    SetLocalPortMapForTests([port](int) { return port; });
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 63);
    ASSERT_EQ(listener->boundPort(), port);
    LoopbackUdp tool;
    tool.sendTo(port, "hello");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
    viaLink(relay, tool, connectResponse(5));
    const size_t before = relay.record(0).received.size();

    MainThreadProbe probe;
    const auto t0 = std::chrono::steady_clock::now();
    close(63);
    const double tookMs = msSince(t0);
    // Far below the second the gateway is given: a fault check, not a speed goal.
    EXPECT_LT(tookMs, 500.0) << "the close waited for the gateway on the calling thread";
    // Its receiver hears of the close within it, as of any close: the link opened again
    // below must not be taken for this one when its relay connection ends later.
    ASSERT_EQ(count(2), 1);
    EXPECT_TRUE(events().back().onMain);

    const std::string ask = relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(5));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() >= before + ask.size(); }));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(relay.record(0).sawEof)
        << "the relay connection ended before the answer could come";
    EXPECT_EQ(relay.record(0).received.substr(before), ask);

    // Opened again at once on the same port, with its own relay connection.
    TRemoteConnection* again = openUdp(63, 1, relay.port());
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->boundPort(), port);
    tool.sendTo(port, "again");
    ASSERT_TRUE(waitFor([&] {
        return relay.connections() == 2 &&
               relay.record(1).received == relaywire::BuildFrame("again");
    }));
    relay.send(1, relaywire::BuildFrame("back"));
    std::string back;
    EXPECT_TRUE(tool.recv(back, 3000));
    EXPECT_EQ(back, "back");

    // The old relay connection ends by itself once the answer's time is up.
    ASSERT_TRUE(waitFor([&] { return relay.record(0).sawEof; }, 5000));
    EXPECT_GE(msSince(asked), 500.0) << "the gateway was not given its time to answer";
    EXPECT_EQ(count(2), 1) << "the end of its relay connection is not a second event";
    EXPECT_FALSE(relay.record(1).sawEof) << "the new link ended with the old one";
    EXPECT_LT(probe.stop(), 500.0) << "hand-offs wait while the close waits";
    close(63);
}

// Quitting with tunnels open (the links closed just before, or still open) asks every
// gateway, and the waits for silent gateways run side by side: the window's last moment is
// bounded by one wait, however many sites were open.
TEST_F(RelayKnxTest, QuittingAsksEveryGatewayAndWaitsForThemSideBySide) {
    const std::string ask = relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(5));
    for (bool closedFirst : {true, false}) {
        SCOPED_TRACE(closedFirst ? "links closed, then quit" : "quit with the links open");
        if (!RemoteConnections()) CreateRemoteConnections();
        events_.clear();
        std::vector<std::unique_ptr<RelayServerFixture>> relays;
        std::vector<std::unique_ptr<LoopbackUdp>> tools;
        for (int devid : {67, 68, 69}) {
            relays.push_back(std::make_unique<RelayServerFixture>(relayOpts(Mode::Sink)));
            RelayServerFixture& relay = *relays.back();
            TRemoteConnection* listener = open(relay, devid);
            ASSERT_NE(listener, nullptr);
            tools.push_back(std::make_unique<LoopbackUdp>());
            tools.back()->sendTo(static_cast<uint16_t>(listener->boundPort()), "hello");
            ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
            viaLink(relay, *tools.back(), connectResponse(5));
        }
        const auto t0 = std::chrono::steady_clock::now();
        if (closedFirst)
            for (int devid : {67, 68, 69}) close(devid);
        DestroyRemoteConnections();
        // One after the other would take three seconds: a fault check, not a speed goal.
        EXPECT_LT(msSince(t0), 2500.0);
        EXPECT_EQ(count(2), 3);
        for (const auto& e : events())
            if (e.code == 2) EXPECT_TRUE(e.onMain);
        for (auto& relay : relays) {
            EXPECT_TRUE(waitFor([&] { return relay->record(0).sawEof; }));
            const std::string got = relay->record(0).received;
            ASSERT_GE(got.size(), ask.size());
            EXPECT_EQ(got.substr(got.size() - ask.size()), ask);
        }
    }
}

TEST_F(RelayKnxTest, ALinkThatReplacesALostOneEndsTheTunnelsItLeftOpenFirst) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 66);
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    LoopbackUdp tool;
    tool.sendTo(port, "hello");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
    viaLink(relay, tool, connectResponse(5));
    viaLink(relay, tool, connectResponse(6));
    viaLink(relay, tool, disconnectResponse(6));

    relay.close(0);  // lost: nothing can be asked of the gateway on it
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    tool.sendTo(port, "after");
    ASSERT_TRUE(RemoteConnections()->Reconnect(66, 1));
    const std::string ask = relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(5));
    ASSERT_TRUE(waitFor([&] {
        return relay.connections() == 2 && relay.record(1).received.size() >= ask.size() + 9;
    }));
    const std::string got = relay.record(1).received;
    EXPECT_EQ(got.substr(0, ask.size()), ask) << "the tunnel left open goes first, once";
    EXPECT_EQ(got.substr(ask.size()), relaywire::BuildFrame("after"));

    // Once the gateway has confirmed, a close has nothing left to ask.
    relay.send(1, relaywire::BuildFrame(disconnectResponse(5)));
    std::string back;
    ASSERT_TRUE(tool.recv(back, 3000));
    close(66);
    EXPECT_EQ(relay.record(1).received, got) << "nothing left to release";
}

TEST_F(RelayKnxTest, NoRequestWhenTheGatewayClosedEveryTunnel) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    TRemoteConnection* listener = open(relay, 64);
    LoopbackUdp tool;
    tool.sendTo(static_cast<uint16_t>(listener->boundPort()), "hello");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount > 0; }));
    viaLink(relay, tool, connectResponse(5));
    viaLink(relay, tool, disconnectResponse(5));
    const size_t before = relay.record(0).received.size();
    close(64);
    EXPECT_EQ(relay.record(0).received.size(), before);
}

}  // namespace

// A tool that ends without closing its tunnel (knxd stopped with Ctrl-C or killed) leaves
// the gateway's slot taken for minutes. The link knows which tool opened each channel and
// releases the channel as soon as that tool's socket is gone: when another tool talks,
// ahead of its first datagram, or when the gateway's next datagram to the gone tool has
// nobody to go to. The gateway's answer to that release reaches no tool.
TEST_F(RelayKnxTest, AChannelOfAToolThatEndedWithoutClosingIsReleasedAtOnce) {
    // Under Wine nothing tells which sockets exist: closing and opening the link frees it.
    if (!platform::peerOwnersKnown(nullptr)) GTEST_SKIP() << "the system names no socket's owner here";
    struct Case {
        const char* name;
        bool anotherToolTalks;  // else the gateway sends to the gone tool
    } cases[] = {{"another tool connects", true}, {"the gateway sends to the gone tool", false}};
    int devid = 66;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RelayServerFixture relay(relayOpts(Mode::Sink));
        TRemoteConnection* listener = open(relay, devid);
        const uint16_t port = static_cast<uint16_t>(listener->boundPort());
        const std::string connect = packet(0x0205, hpai(0, 0, 0, 0, 0) + hpai(0, 0, 0, 0, 0) + bytes({4, 4, 2, 0}));
        auto first = std::make_unique<LoopbackUdp>();
        first->sendTo(port, connect);
        ASSERT_TRUE(waitFor([&] { return relay.record(0).received == relaywire::BuildFrame(connect); }));
        viaLink(relay, *first, connectResponse(7));
        size_t seen = relay.record(0).received.size();
        first.reset();  // ends without a DISCONNECT_REQUEST

        const std::string release = relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(7));
        LoopbackUdp second;
        if (c.anotherToolTalks) {
            second.sendTo(port, connect);
            const std::string expected = release + relaywire::BuildFrame(connect);
            ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() >= seen + expected.size(); }));
            EXPECT_EQ(relay.record(0).received.substr(seen), expected) << "the slot is not freed first";
        } else {
            relay.send(0, relaywire::BuildFrame(packet(0x0420, bytes({4, 7, 0, 0}) + "bus")));
            ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() >= seen + release.size(); }));
            EXPECT_EQ(relay.record(0).received.substr(seen), release);
            seen += release.size();
            second.sendTo(port, connect);
            ASSERT_TRUE(waitFor([&] { return relay.record(0).received.size() > seen; }));
        }
        // The gateway confirms; no tool hears of a channel it never had.
        relay.send(0, relaywire::BuildFrame(disconnectResponse(7)));
        const std::string fresh = connectResponse(8);
        EXPECT_EQ(viaLink(relay, second, fresh).substr(0, 8), fresh.substr(0, 8));
        close(devid++);
    }
}
