// The registry: lookups, numbering, failures that reach the caller, destruction with
// open links, and the log hook.

#include <algorithm>
#include <atomic>
#include <chrono>

#include "RelayHarness.h"
#include "platform/PeerOwner.h"
#include "relay/RelayWire.h"

namespace {

class RelayRegistryTest : public RelayHarness {};

// The lookup's third argument true selects entries whose isUDP is false, and false selects those
// where it is true. Among several matches the one added last wins.
TEST_F(RelayRegistryTest, LookupsKeepTheLastMatchAndSkipClosedEntries) {
    TRemoteConnections* reg = RemoteConnections();
    // A new registry numbers from 2, so the five entries below get 4 to 8.
    EXPECT_EQ(reg->getNextNid(), 2u);
    EXPECT_EQ(reg->getNextNid(), 3u);
    struct Case {
        int devid, proto;
        bool isUDP;
        int udpport;
    } cases[] = {{1, 1, false, 0}, {1, 1, true, 0}, {1, 1, false, 0}, {1, 1, true, 5}, {2, 1, false, 0}};
    std::vector<TRemoteConnection*> e;
    for (const auto& s : cases) {
        auto* c = new TRemoteConnection(nullptr);
        c->devid = s.devid;
        c->proto = s.proto;
        c->isUDP = s.isUDP;
        c->udpport = s.udpport;
        c->iid = reg->getNextNid();
        reg->addConnection(c);
        reg->addConnection(c);  // not added twice
        e.push_back(c);
    }
    EXPECT_EQ(reg->findContextByDevProto(1, 1, true, 0), e[2]);
    // Port 0 matches any port: e[1] (port 0) and e[3] (port 5) both qualify, and the later one is
    // returned.
    EXPECT_EQ(reg->findContextByDevProto(1, 1, false, 0), e[3]);
    // A port other than 0 must be equal. The entry e[1], whose own port is 0, is no wildcard for
    // 7.
    EXPECT_EQ(reg->findContextByDevProto(1, 1, false, 7), nullptr);
    EXPECT_EQ(reg->findContextByDevProto(1, 1, false, 5), e[3]);
    EXPECT_EQ(reg->findContextByDevProto(1, 2, true, 0), nullptr);
    EXPECT_EQ(reg->findContextById(e[4]->iid), e[4]);
    // A finished entry stays in the registry but is passed over, so the lookup falls back to the
    // older match e[0].
    e[2]->done = true;
    EXPECT_EQ(reg->findContextByDevProto(1, 1, true, 0), e[0]);
    reg->removeConnection(e[0]);
    reg->removeConnection(e[0]);  // nothing happens
    EXPECT_EQ(reg->findContextByDevProto(1, 1, true, 0), nullptr);
    // Removing an entry only takes it out of the registry; whoever removed it still has to delete
    // it.
    delete e[0];
}

TEST_F(RelayRegistryTest, PortInUseReachesTheCallerAndTheListenerStays) {
    rztest::LoopbackListener holder;  // listening: nobody else may bind the TCP port
    // Whatever local port is asked for, the listener is led to the one already held, so the bind
    // fails without needing port 443.
    SetLocalPortMapForTests([&](int) { return holder.port(); });
    // No relay has to answer at port 1: a TCP listener contacts the relay only for a client, and
    // here it fails before it can have one.
    EXPECT_THROW(RemoteConnections()->Connect(30, 2, "127.0.0.1", 1, true, "t", 443, recorder()),
                 platform::SocketError);
    // The entry outlives the exception, with port 0 to show that nothing is bound.
    TRemoteConnection* l = RemoteConnections()->findContextByDevProto(30, 2, true, 0);
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->boundPort(), 0);

    rztest::LoopbackUdp udpHolder;  // bound without address reuse
    SetLocalPortMapForTests([&](int) { return udpHolder.port(); });
    RelayServerFixture relay(relayOpts(Mode::Sink));
    EXPECT_THROW(RemoteConnections()->Connect(31, 1, "127.0.0.1", relay.port(), false, "t", 3671, recorder()),
                 platform::SocketError);
    // The lookup takes true although Connect was given false for UDP: it asks for the listener's
    // entry, not for the relay link that belongs to it.
    EXPECT_NE(RemoteConnections()->findContextByDevProto(31, 1, true, 0), nullptr);
    EXPECT_EQ(relay.connections(), 0u);  // no relay link without a local port
    // The exception is the only report of the failure; a caller that waits for an event would wait
    // in vain.
    EXPECT_TRUE(events().empty());
}

TEST_F(RelayRegistryTest, ListenersAnswerOnTheLoopbackAddressOnly) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* www = openTcp(43, 2, relay.port());
    TRemoteConnection* knx = openUdp(43, 1, relay.port());
    // 127.0.0.2 reaches this machine as well, but not a socket bound to 127.0.0.1.
    int fd = rztest::openSocket(SOCK_STREAM);
    sockaddr_in other{};
    other.sin_family = AF_INET;
    other.sin_port = htons(static_cast<uint16_t>(www->boundPort()));
    ::inet_pton(AF_INET, "127.0.0.2", &other.sin_addr);
    // The connection has to fail, because nothing listens on that address at this port.
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&other), sizeof other), 0);
    rztest::closeSocket(fd);
    rztest::LoopbackUdp peer;
    const uint16_t udpPort = static_cast<uint16_t>(knx->boundPort());
    // The datagram to the wrong address goes first. Had the listener taken it, its frame would
    // stand ahead of "loopback" in the relay's record, and the comparison below would fail.
    peer.sendTo(udpPort, "other address", "127.0.0.2");
    peer.sendTo(udpPort, "loopback");
    const std::string want = relaywire::BuildFrame("loopback");
    // Waits for at least the expected bytes and then compares the whole record, so surplus bytes
    // fail the test instead of ending the wait unnoticed.
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount >= want.size(); }));
    EXPECT_EQ(relay.record(0).received, want);
    EXPECT_EQ(relay.connections(), 1u);  // the UDP listener's link only
}

TEST_F(RelayRegistryTest, DestroyingWithOpenLinksRaisesOneEventTwoEachOnTheMainThread) {
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* www = openTcp(40, 2, relay.port());
    int a = connectClient(www);
    int b = connectClient(www);
    openUdp(40, 1, relay.port());
    // Three links: one for each of the two browsers and one for the UDP listener, which needs no
    // client.
    ASSERT_TRUE(waitFor([&] { return count(1) == 3; }));
    DestroyRemoteConnections();
    EXPECT_EQ(RemoteConnections(), nullptr);
    // Checked without waiting: every link's end has been raised by the time
    // DestroyRemoteConnections returns.
    EXPECT_EQ(count(2), 3);
    for (const auto& e : events()) {
        if (e.code == 2) {
            EXPECT_TRUE(e.onMain);
        }
    }
    EXPECT_TRUE(rztest::waitForClose(a, 2000));
    EXPECT_TRUE(rztest::waitForClose(b, 2000));
    // The relay server sees the ends on its own side and a little later, so this is polled.
    EXPECT_TRUE(settleUntil([&] {
        for (size_t i = 0; i < relay.connections(); ++i)
            if (!relay.record(i).closed) return false;
        return true;
    }));
    rztest::closeSocket(a);
    rztest::closeSocket(b);
}

TEST_F(RelayRegistryTest, LogLinesAreExactlyTheKnownTextsOnTheMainThreadAndNoSinkIsHarmless) {
    std::vector<std::string> lines;
    bool allOnMain = true;
    ResetOwnerCheckForTests();  // found out again at this test's first link, whatever ran before
    // The lines are collected without a lock, which holds only while the sink is called on the
    // main thread. The flag gathered here is checked once all links are through.
    SetLogSink([&](const std::string& s) {
        allOnMain = allOnMain && platform::isMainThread();
        lines.push_back(s);
    });
    auto logged = [&](const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };
    // Lines of different threads may interleave: compared as sets with their counts.
    auto expectLines = [&](std::vector<std::string> want) {
        // Clears the collected lines after comparing, so each step lists only what was logged
        // since the step before.
        std::vector<std::string> got = lines;
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        lines.clear();
    };

    {
        SCOPED_TRACE("TCP link relays, then its local client leaves");
        RelayServerFixture relay(relayOpts(Mode::Echo));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* www = openTcp(41, 2, relay.port());
        int a = connectClient(www);
        ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
        rztest::sendAll(a, "hey");
        ASSERT_EQ(recvServing(a, 3), "hey");
        rztest::closeSocket(a);
        ASSERT_TRUE(settleUntil([&] { return logged("server disconnect"); }));
        // The number in "init to" and "connected" is the link's id. The TCP listener takes none,
        // so the first client gets 2, the second 3 and the UDP link 4. The byte counts are the
        // three of "hey".
        std::vector<std::string> first{"Start Listening",    "Server connect",     "IdTCPClientConnected",
                                       "writing init to 2",  "connected 2",        "bytes to server: 3",
                                       "bytes from server: 3", "server disconnect"};
        // Said once, at the process's first link, where the system names no socket's owner (Wine).
        std::string why;
        if (!platform::peerOwnersKnown(&why))
            first.push_back("local programs of other users cannot be told apart here (" + why +
                            "): links serve every local program");
        expectLines(first);

        SCOPED_TRACE("TCP link closed by DisConnect: its client's end is not logged");
        // The same listener serves the second client, so "Start Listening" does not come again.
        int b = connectClient(www);
        ASSERT_TRUE(waitFor([&] { return logged("connected 3"); }));
        RemoteConnections()->DisConnect(41, 2, true);
        // Windows ends the client's connection once the main thread has let the link go.
        EXPECT_TRUE(closedServing(b, 2000));
        rztest::closeSocket(b);
        // The condition is never true, so this simply serves for 100 ms. A line that arrives late,
        // such as a "server disconnect" that should not be there, is then still caught.
        settleUntil([] { return false; }, 100);
        expectLines({"Server connect", "IdTCPClientConnected", "writing init to 3", "connected 3",
                     "IdTCPClientDisConnected", "finished 3"});
    }
    {
        SCOPED_TRACE("UDP link: a datagram each way, then misaligned bytes close it");
        RelayServerFixture relay(relayOpts(Mode::Sink));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* knx = openUdp(42, 1, relay.port());
        rztest::LoopbackUdp peer;
        peer.sendTo(static_cast<uint16_t>(knx->boundPort()), "hello");
        // "hello" travels to the relay as a frame: 4 bytes of header and 5 of payload make 9. The
        // log line further down counts the payload alone, hence 5.
        ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 9; }));
        // The length is given because the text holds a zero byte, which would cut it short. The
        // first six bytes are one frame carrying "ok"; the last two begin no frame, and the link
        // ends on them.
        relay.send(0, std::string("\xAA\x40\x00\x02ok\x01\x02", 8));
        ASSERT_TRUE(waitFor([&] { return logged("finished 4"); }));
        std::string got;
        // The good frame ahead of the misaligned bytes is still delivered, although the link
        // closes right after it.
        EXPECT_TRUE(peer.recv(got, 3000));
        // How the relay server's bytes were cut into reads is up to TCP.
        lines.erase(std::remove_if(lines.begin(), lines.end(),
                                   [](const std::string& l) { return l.rfind("bytes from server: ", 0) == 0; }),
                    lines.end());
        // Replies go to the port the last datagram came from, so both log lines name the peer's
        // own port.
        const std::string port = std::to_string(peer.port());
        expectLines({"IdTCPClientConnected", "writing init to 4", "connected 4", "lastUDPreceivedPort " + port,
                     "from UDP bytes to server: 5", "returning to UDP: 2", "returning to UDP port: " + port,
                     "IdTCPClientDisConnected", "finished 4"});
    }
    EXPECT_TRUE(allOnMain);

    // With the sink gone, four threads log at once. Nothing is compared: the test passes if the
    // calls return and the threads can be joined.
    SetLogSink(nullptr);
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i)
        ts.emplace_back([] {
            for (int k = 0; k < 100; ++k) Log("quiet");
        });
    for (auto& t : ts) t.join();
}

// The default diagnostics: a busy link adds no line, while the end of a relay connection
// that failed is told with its reason.
TEST_F(RelayRegistryTest, LogAtTheEventsLevelTellsEndsAndNoPacket) {
    std::vector<std::string> lines;
    SetLogSink([&](const std::string& s) { lines.push_back(s); }, TLogLevel::Events);
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* knx = openUdp(44, 1, relay.port());
    rztest::LoopbackUdp peer;
    size_t sent = 0;
    for (int i = 0; i < 20; ++i) {
        const std::string datagram = "ping" + std::to_string(i % 10);
        peer.sendTo(static_cast<uint16_t>(knx->boundPort()), datagram);
        // Adds up the framed sizes: "ping0" to "ping9" are 5 bytes each and 9 with the header, so
        // twenty datagrams make 180.
        sent += relaywire::BuildFrame(datagram).size();
    }
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == sent; }));
    for (int i = 0; i < 20; ++i) relay.send(0, relaywire::BuildFrame("pong"));
    // TCP may join several frames in one read, yet each "pong" must come out as a datagram of its
    // own, so twenty separate receives have to succeed.
    for (int i = 0; i < 20; ++i) {
        std::string got;
        ASSERT_TRUE(waitFor([&] { return peer.recv(got, 10); })) << i;
    }
    RelayServerFixture web(relayOpts(Mode::Echo));
    web.setOnChange(platform::notifyMainThread);
    TRemoteConnection* www = openTcp(44, 2, web.port());
    int a = connectClient(www);
    rztest::sendAll(a, "hey");
    ASSERT_EQ(recvServing(a, 3), "hey");
    rztest::closeSocket(a);
    settleUntil([] { return false; }, 200);
    // Nothing but, where the system names no socket's owner (Wine), the one line that says so.
    std::vector<std::string> quiet;
    std::string why;
    if (!platform::peerOwnersKnown(&why))
        quiet.push_back("local programs of other users cannot be told apart here (" + why +
                        "): links serve every local program");
    EXPECT_EQ(lines, quiet);
    lines.clear();

    // A reset is a failure, not an orderly end, so this is the one event of the test that must be
    // told.
    relay.reset(0);  // the UDP link's relay connection
    ASSERT_TRUE(settleUntil([&] { return !lines.empty(); }));
    // The first line has arrived; the further wait would reveal a second one for the same end.
    settleUntil([] { return false; }, 200);
    ASSERT_EQ(lines.size(), 1u) << lines.back();
    EXPECT_EQ(lines[0].rfind("relay ended ", 0), 0u) << lines[0];
    // The sink holds a reference to the local list and has to be removed before that list goes out
    // of scope.
    SetLogSink(nullptr);
}

}  // namespace
