// The UDP listener's relay link: framing both ways, reply routing, reassembly under
// arbitrary TCP segmentation, and the protocol error.
#include <chrono>
#include <thread>

#include "RelayHarness.h"
#include "relay/RelayWire.h"

namespace {

class RelayUdpTest : public RelayHarness {
protected:
    static std::string frame(const std::string& payload) {
        std::string f;
        f.push_back(char(0xAA));
        f.push_back(char(0x40));
        f.push_back(char(payload.size() >> 8));
        f.push_back(char(payload.size() & 0xFF));
        return f + payload;
    }
};

TEST_F(RelayUdpTest, OpensItsLinkOffTheMainThreadAndFramesDatagramsBothWays) {
    RelayServerFixture relay(relayOpts(Mode::FrameEcho));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(20, 1, relay.port());
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(listener->UDPcon, nullptr);
    EXPECT_FALSE(listener->isUDP);
    EXPECT_TRUE(listener->UDPcon->isUDP);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    EXPECT_FALSE(events()[0].onMain);  // the link's own thread opened it
    EXPECT_EQ(events()[0].sender, listener->UDPcon);
    EXPECT_EQ(events()[0].iid, 2u);

    LoopbackUdp knx;
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    knx.sendTo(port, std::string(300, 'k'));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 304; }));
    const std::string got = relay.record(0).received;
    EXPECT_EQ(got.substr(0, 4), std::string("\xAA\x40\x01\x2C", 4));  // 170, 64, 1, 44
    std::string back;
    ASSERT_TRUE(knx.recv(back, 3000));
    EXPECT_EQ(back, std::string(300, 'k'));
}

TEST_F(RelayUdpTest, DatagramsBeforeTheVerdictAreFramedAtOnce) {
    auto o = relayOpts(Mode::Sink);
    o.sendReply = false;
    RelayServerFixture relay(o);
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(21, 1, relay.port());
    LoopbackUdp knx;
    knx.sendTo(static_cast<uint16_t>(listener->boundPort()), "search");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 10; }));
    EXPECT_EQ(relay.record(0).received, frame("search"));
}

TEST_F(RelayUdpTest, EachDatagramGoesOutInAWriteOfItsOwnBeforeTheNextIsHandled) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(29, 1, relay.port());
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));
    // When the third datagram is handled, the frames of the two before it must be on
    // their way: the relay server gets them without anything more from this side.
    bool earlierFramesOut = false;
    SetLogSink([&](const std::string& line) {
        if (line != "from UDP bytes to server: 2") return;
        for (int i = 0; i < 500 && relay.record(0).receivedCount < 7 + 5; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        earlierFramesOut = relay.record(0).receivedCount >= 7 + 5;
    });
    LoopbackUdp knx;
    knx.sendTo(port, "zzz");
    // This thread does not serve hand-offs yet: the first datagram waits in its
    // hand-off, and the next two queue up behind it and reach the listener together.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    knx.sendTo(port, "a");
    knx.sendTo(port, "bb");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 18; }));
    EXPECT_TRUE(earlierFramesOut);
    EXPECT_EQ(relay.record(0).received, frame("zzz") + frame("a") + frame("bb"));
}

TEST_F(RelayUdpTest, RepliesGoToTheLastSenderAndAnEmptyDatagramChoosesIt) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(22, 1, relay.port());
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));

    // A frame before any local datagram has nobody to go to: dropped.
    relay.send(0, frame("orphan"));
    LoopbackUdp a, b;
    settleUntil([] { return false; }, 50);
    a.sendTo(port, "from a");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).received == frame("from a"); }));
    relay.send(0, frame("to a"));
    std::string got;
    ASSERT_TRUE(a.recv(got, 3000));
    EXPECT_EQ(got, "to a");  // not "orphan"

    b.sendTo(port, "");  // not forwarded, but b is now the target
    std::string host;
    int lastPort = 0;
    ASSERT_TRUE(settleUntil([&] {
        listener->lastUDPreceived(host, lastPort);
        return lastPort == b.port();
    }));
    EXPECT_EQ(host, "127.0.0.1");
    relay.send(0, frame("to b"));
    ASSERT_TRUE(b.recv(got, 3000));
    EXPECT_EQ(got, "to b");
    EXPECT_FALSE(a.recv(got, 50));
    EXPECT_EQ(relay.record(0).received, frame("from a"));
}

TEST_F(RelayUdpTest, FramesCutAndMergedByTcpComeOutAsTheSameDatagrams) {
    struct Case {
        const char* name;
        std::vector<size_t> segments;
        size_t batch;
    } cases[] = {
        {"one byte at a time", {1}, 1},
        {"odd cuts", {3, 7, 2, 1100}, 1},
        {"merged frames, cut", {5, 300, 1}, 4},
        {"merged frames whole", {}, 6},
    };
    std::vector<std::string> sent;
    for (size_t n : {1u, 40u, 0u, 700u, 2u, 1400u, 8188u, 64u, 3u, 513u, 9u, 250u})
        if (n) sent.push_back(std::string(n, char('a' + n % 26)) + std::to_string(n));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto o = relayOpts(Mode::FrameEcho);
        o.segments = c.segments;
        o.batch = c.batch;
        o.segmentPauseMs = c.segments == std::vector<size_t>{1} ? 0 : 1;
        RelayServerFixture relay(o);
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openUdp(23, 1, relay.port());
        LoopbackUdp knx;
        const uint16_t port = static_cast<uint16_t>(listener->boundPort());
        for (const auto& d : sent) knx.sendTo(port, d);
        // A batch not yet full stays with the relay server: only whole batches return.
        const size_t expect = sent.size() - sent.size() % c.batch;
        std::vector<std::string> back;
        std::string got;
        // Datagrams reach the listener through the main thread: keep serving it.
        settleUntil([&] {
            while (knx.recv(got, 0)) back.push_back(got);
            return back.size() >= expect;
        }, 30000);  // a bound for a failure only: a byte per segment is slow under Wine
        EXPECT_EQ(back.size(), sent.size() - sent.size() % c.batch);
        for (size_t i = 0; i < back.size(); ++i) EXPECT_EQ(back[i], sent[i]) << i;
        RemoteConnections()->DisConnect(23, 1, true);
        RemoteConnections()->DisConnect(23, 1, false);
    }
}

TEST_F(RelayUdpTest, MisalignedBytesCloseTheLinkWithoutEmittingAnything) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(24, 1, relay.port());
    LoopbackUdp knx;
    knx.sendTo(static_cast<uint16_t>(listener->boundPort()), "hello");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 9; }));
    relay.send(0, frame("ok") + "\x01\x02" + frame("never"));
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    auto ev = events();
    EXPECT_FALSE(ev.back().onMain);  // closed by its worker
    EXPECT_EQ(ev.back().sender, listener->UDPcon);
    // Event 2 comes before the flags change; done follows right after it.
    EXPECT_TRUE(settleUntil([&] { return listener->UDPcon->done.load(); }));
    std::string got;
    ASSERT_TRUE(knx.recv(got, 3000));
    EXPECT_EQ(got, "ok");  // the aligned frame before the error
    EXPECT_FALSE(knx.recv(got, 100));
    EXPECT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
}

TEST_F(RelayUdpTest, RefusedHandshakeClosesTheLinkOnItsWorkerAfterEventOne) {
    slowEventOneMs_ = 50;
    auto o = relayOpts(Mode::Sink);
    o.reply = "V1CCR403";
    RelayServerFixture relay(o);
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(28, 1, relay.port());
    ASSERT_NE(listener, nullptr);
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 1);
    EXPECT_FALSE(ev[0].onMain);
    EXPECT_EQ(ev[1].sender, listener->UDPcon);
    EXPECT_FALSE(ev[1].onMain);  // the worker closed it
    EXPECT_NE(ev[1].thread, ev[0].thread);
    EXPECT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
    // The listener stays open; its datagrams have nowhere to go.
    EXPECT_EQ(RemoteConnections()->findContextByDevProto(28, 1, true, 0), listener);
}

TEST_F(RelayUdpTest, UnreachableRelayEndsTheLinkWithEventTwoAndTheListenerDropsDatagrams) {
    const uint16_t nobody = rztest::freeLoopbackPort();
    // The relay connection opens on the link's thread: its failure does not reach the
    // caller, but the receiver hears of it as the end of a link never accepted.
    RemoteConnections()->Connect(25, 1, "127.0.0.1", nobody, false, "t", 3671, recorder());
    TRemoteConnection* listener = RemoteConnections()->findContextByDevProto(25, 1, true, 0);
    ASSERT_NE(listener, nullptr);
    ASSERT_NE(listener->UDPcon, nullptr);
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);  // no event 1: it never opened
    EXPECT_EQ(ev[0].sender, listener->UDPcon);
    EXPECT_FALSE(ev[0].onMain);
    EXPECT_TRUE(settleUntil([&] { return listener->UDPcon->done.load(); }));
    LoopbackUdp knx;
    knx.sendTo(static_cast<uint16_t>(listener->boundPort()), "dropped");
    settleUntil([] { return false; }, 50);
    EXPECT_EQ(listener, RemoteConnections()->findContextByDevProto(25, 1, true, 0));  // the listener stays
    RemoteConnections()->DisConnect(25, 1, false);
    EXPECT_EQ(count(2), 1);
}

TEST_F(RelayUdpTest, DisConnectTrueClosesThePortAndFalseThenClosesTheLink) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(26, 1, relay.port());
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    RemoteConnections()->DisConnect(26, 1, true);
    EXPECT_EQ(count(2), 0);  // the relay link is still open
    LoopbackUdp knx;
    knx.sendTo(port, "late");
    settleUntil([] { return false; }, 50);
    EXPECT_EQ(relay.record(0).receivedCount, 0u);
    EXPECT_FALSE(relay.record(0).sawEof);
    RemoteConnections()->DisConnect(26, 1, false);
    ASSERT_EQ(count(2), 1);
    EXPECT_TRUE(events().back().onMain);
    EXPECT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
    RemoteConnections()->DisConnect(26, 1, false);
    EXPECT_EQ(count(2), 1);
}

TEST_F(RelayUdpTest, DisConnectFalseAloneLeavesTheListenerOpen) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(27, 1, relay.port());
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    RemoteConnections()->DisConnect(27, 1, false);
    EXPECT_EQ(count(2), 1);
    EXPECT_FALSE(listener->done);
    EXPECT_EQ(RemoteConnections()->findContextByDevProto(27, 1, true, 0), listener);
}

}  // namespace
