// TCP relay links: handshake, verdict, relaying both ways, and how each side's end
// reaches the other.

#include <cerrno>
#include <cstring>
#include <thread>

#include "RelayHarness.h"

namespace {

class RelayLinkTest : public RelayHarness {};

TEST_F(RelayLinkTest, HandshakeThenBytesBothWaysWithEventOneOnTheClientThread) {
    auto o = relayOpts(Mode::Echo, "t?ken");
    RelayServerFixture relay(o);
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(7, 2, relay.port(), "t\xC3\xB6ken");
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(listener->iid, 0u);
    EXPECT_FALSE(listener->isUDP);

    int a = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));
    EXPECT_EQ(relay.record(0).handshake, "V1CCT1t?ken");  // one '?' per non-ASCII character
    rztest::sendAll(a, "GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(rztest::recvExact(a, 18, 3000), "GET / HTTP/1.1\r\n\r\n");

    int b = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 2; }));
    auto ev = events();
    EXPECT_EQ(ev[0].iid, 2u);  // relay links are numbered from 2
    EXPECT_EQ(ev[1].iid, 3u);
    for (const auto& e : ev) {
        EXPECT_FALSE(e.onMain);  // raised on the local client's server thread
        EXPECT_FALSE(e.isUDP);
        EXPECT_EQ(e.sender->devid, 7);
        EXPECT_EQ(e.sender->proto, 2);
        EXPECT_EQ(e.sender->token, "t\xC3\xB6ken");
    }
    EXPECT_NE(ev[0].thread, ev[1].thread);
    rztest::closeSocket(a);
    rztest::closeSocket(b);
}

TEST_F(RelayLinkTest, BytesBeforeTheVerdictWaitAndGoOutInOneWrite) {
    auto o = relayOpts(Mode::Sink);
    o.sendReply = false;  // the test gives the verdict itself, when the bytes are in
    RelayServerFixture relay(o);
    // Each write to the relay server is logged with its size: TCP may merge two writes
    // on the way, the log does not.
    std::vector<std::string> writes;
    SetLogSink([&](const std::string& line) {
        if (line.rfind("bytes to server: ", 0) == 0) writes.push_back(line);
    });
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(1, 2, relay.port());
    int a = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));
    rztest::sendAll(a, "abc");
    settleUntil([] { return false; }, 40);
    rztest::sendAll(a, "def");
    settleUntil([] { return false; }, 40);
    EXPECT_EQ(relay.record(0).receivedCount, 0u);  // nothing before the verdict
    // The reply in two pieces, with payload right behind it.
    relay.send(0, "V1C");
    settleUntil([] { return false; }, 20);
    relay.send(0, "CR200early payload");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 6; }));
    settleUntil([] { return false; }, 30);
    auto rec = relay.record(0);
    EXPECT_EQ(rec.received, "abcdef");
    EXPECT_EQ(writes, std::vector<std::string>{"bytes to server: 6"});  // one write after the verdict
    // The bytes behind the reply are the first relayed data, none lost.
    EXPECT_EQ(rztest::recvExact(a, 13, 3000), "early payload");
    rztest::closeSocket(a);
}

// Bulk both ways at once, in pieces of every size the socket happens to give, past the
// size of the link's own forwarding buffers many times: every byte arrives once, in order.
TEST_F(RelayLinkTest, MegabytesBothWaysAtOnceArriveByteForByte) {
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(6, 2, relay.port());
    const int a = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));

    std::string sent(24u << 20, '\0');
    uint32_t x = 12345;
    for (char& c : sent) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 23);
    }
    std::thread writer([&] {
        for (size_t off = 0; off < sent.size();) {
            const size_t n = std::min<size_t>(sent.size() - off, 1 + (off * 7919) % 300000);
            if (!rztest::sendAll(a, sent.data() + off, n)) return;
            off += n;
        }
    });
    const std::string back = rztest::recvExact(a, sent.size(), 20000);
    writer.join();
    ASSERT_EQ(back.size(), sent.size());
    EXPECT_TRUE(back == sent);  // not EXPECT_EQ: a mismatch would print 24 MiB
    rztest::closeSocket(a);
}

TEST_F(RelayLinkTest, RefusedHandshakeRaisesEventTwoOnTheWorkerAfterEventOneAndEndsTheLocalClient) {
    slowEventOneMs_ = 50;
    for (const char* refusal : {"v1CCR200", "V1CCR201", "XXXXXXXX"}) {
        SCOPED_TRACE(refusal);
        events_.clear();
        auto o = relayOpts(Mode::Sink);
        o.reply = refusal;
        RelayServerFixture relay(o);
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(3, 2, relay.port());
        int a = connectClient(listener);
        rztest::sendAll(a, "must not pass");
        ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
        auto ev = events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].code, 1);  // the refusal comes at once, but never before event 1
        EXPECT_EQ(ev[1].sender, ev[0].sender);
        EXPECT_FALSE(ev[1].onMain);
        EXPECT_NE(ev[1].thread, ev[0].thread);  // the worker, not the client's thread
        EXPECT_TRUE(rztest::waitForClose(a, 2000));  // the browser sees the end

        EXPECT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));  // relay connection closed
        EXPECT_EQ(relay.record(0).receivedCount, 0u);
        rztest::closeSocket(a);
        RemoteConnections()->DisConnect(3, 2, true);
    }
}

// The relay server's end reaches the local client as the end of what it receives, after
// every byte; the link is freed once the client lets go too.
TEST_F(RelayLinkTest,
       RelayServerCloseEndsTheLocalClientsReceivingAfterItsLastBytesAndFreesTheLink) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(4, 2, relay.port());
    int a = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    const uint32_t iid = events()[0].iid;
    rztest::sendAll(a, "ping");
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 4; }));
    std::string big(300000, 'q');
    relay.send(0, big);
    relay.close(0);
    std::string rest;
    EXPECT_TRUE(rztest::waitForClose(a, 3000, &rest));
    EXPECT_EQ(rest.size(), big.size());  // everything that came was written first
    EXPECT_EQ(rest, big);
    rztest::closeSocket(a);
    EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->findContextById(iid) == nullptr; }));
    EXPECT_EQ(count(2), 0);  // the relay server's close raises no event
}

TEST_F(RelayLinkTest, HalfCloseIsPassedOnAndTheReplyStillArrives) {
    for (bool beforeVerdict : {false, true}) {
        SCOPED_TRACE(beforeVerdict ? "client ends before the verdict" : "client ends after the verdict");
        events_.clear();
        auto o = relayOpts(Mode::Sink);
        o.sendReply = !beforeVerdict;  // else the test gives the verdict itself
        RelayServerFixture relay(o);
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(5, 2, relay.port());
        int a = connectClient(listener);
        ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
        ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));
        rztest::sendAll(a, "request");
        rztest::shutdownSocket(a, SHUT_WR);
        if (beforeVerdict) {
            settleUntil([] { return false; }, 40);
            EXPECT_EQ(relay.record(0).receivedCount, 0u);
            EXPECT_FALSE(relay.record(0).sawEof);  // the end waits for the verdict too
            relay.send(0, "V1CCR200");
        }
        ASSERT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
        EXPECT_EQ(relay.record(0).received, "request");  // the held bytes go ahead of the end
        relay.send(0, "late answer");  // the relay server answers after our end of stream
        EXPECT_EQ(rztest::recvExact(a, 11, 3000), "late answer");
        relay.close(0);
        EXPECT_TRUE(rztest::waitForClose(a, 3000));
        EXPECT_EQ(count(2), 0);
        rztest::closeSocket(a);
        RemoteConnections()->DisConnect(5, 2, true);
    }
}

TEST_F(RelayLinkTest, LocalClientGoneClosesTheRelayConnectionAfterForwardingItsBytes) {
    struct Case {
        const char* name;
        bool reset;  // abortive close (RST) instead of an orderly one
    } cases[] = {{"orderly close", false}, {"reset", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        auto o = relayOpts(Mode::Echo);
        RelayServerFixture relay(o);
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(6, 2, relay.port());
        int a = connectClient(listener);
        ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
        ASSERT_TRUE(waitFor([&] { return relay.record(0).handshakeOk; }));
        settleUntil([] { return false; }, 30);  // verdict in
        if (!c.reset) rztest::sendAll(a, "last words");
        if (c.reset) {
            linger l{1, 0};
            setsockopt(a, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
        }
        rztest::closeSocket(a);
        ASSERT_TRUE(waitFor([&] { return relay.record(0).closed; }));
        if (!c.reset) {
            EXPECT_EQ(relay.record(0).received, "last words");
        }
        EXPECT_EQ(count(2), 0);  // a browser closing must not change the link's state
        EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->findContextByDevProto(6, 2, true, 0) == listener; }));
        RemoteConnections()->DisConnect(6, 2, true);
    }
}

TEST_F(RelayLinkTest, DisConnectClosesLinksWithEventTwoOnMainAndEndsLocalClients) {
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(8, 2, relay.port());
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    int a = connectClient(listener);
    int b = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 2; }));
    RemoteConnections()->DisConnect(8, 2, true);
    auto ev = events();
    ASSERT_EQ(count(2), 2);
    for (const auto& e : ev) {
        if (e.code == 2) {
            EXPECT_TRUE(e.onMain);
        }
    }
    EXPECT_TRUE(closedServing(a, 2000));
    EXPECT_TRUE(closedServing(b, 2000));
    EXPECT_LT(rztest::loopbackConnect(port), 0);  // nothing listens any more
    RemoteConnections()->DisConnect(8, 2, true);  // finds nothing the second time
    EXPECT_EQ(count(2), 2);
    rztest::closeSocket(a);
    rztest::closeSocket(b);
}

TEST_F(RelayLinkTest, EleventhClientIsClosedAtOnceWithoutARelayLink) {
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(9, 2, relay.port());
    std::vector<int> clients;
    for (int i = 0; i < 10; ++i) clients.push_back(connectClient(listener));
    ASSERT_TRUE(waitFor([&] { return count(1) == 10; }));
    int extra = connectClient(listener);
    ASSERT_GE(extra, 0);
    EXPECT_TRUE(rztest::waitForClose(extra, 2000));
    // The relay server may register the last links after their event 1 (slowly under Wine).
    EXPECT_TRUE(settleUntil([&] { return relay.connections() >= 10u; }));
    settleUntil([] { return false; }, 50);
    EXPECT_EQ(relay.connections(), 10u);
    EXPECT_EQ(count(1), 10);
    rztest::closeSocket(extra);
    for (int fd : clients) rztest::closeSocket(fd);
}

TEST_F(RelayLinkTest, UnreachableRelayDropsTheLocalClientAndReportsTheEnd) {
    const uint16_t nobody = rztest::freeLoopbackPort();
    TRemoteConnection* listener = openTcp(10, 2, nobody);
    int a = connectClient(listener);
    EXPECT_TRUE(rztest::waitForClose(a, 3000));
    EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->findContextById(2) == nullptr; }));
    // The link's owner hears of the end, and that the relay was never reached, and why.
    const auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].code, 2);
    EXPECT_FALSE(ev[0].reached);
#ifdef _WIN32
    EXPECT_FALSE(ev[0].error.empty());  // the Winsock text, not strerror's
#else
    EXPECT_NE(ev[0].error.find(std::strerror(ECONNREFUSED)), std::string::npos) << ev[0].error;
#endif
    rztest::closeSocket(a);
}

// The link's worker sits in a read of the relay connection (the relay sends nothing after
// its verdict) when the link is closed: the close must wake that read, which shutting the
// socket down does not do on every system. The local client is let go only once the
// worker has ended.
TEST_F(RelayLinkTest, LinkClosedWhileItsWorkerWaitsForTheRelayEndsWithinASecond) {
    RelayServerFixture relay(relayOpts(Mode::Sink));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(12, 2, relay.port());
    int a = connectClient(listener);
    ASSERT_TRUE(waitFor([&] { return count(1) == 1 && relay.record(0).handshakeOk; }));
    settleUntil([] { return false; }, 100);  // the worker is now waiting for relay bytes
    RemoteConnections()->DisConnect(12, 2, true);
    EXPECT_EQ(count(2), 1);
    EXPECT_TRUE(settleUntil([&] { return rztest::waitForClose(a, 0); }, 1000));
    rztest::closeSocket(a);
}

TEST_F(RelayLinkTest, TwoHundredConnectionsLeaveNoDescriptorOrThreadBehind) {
    RelayServerFixture relay(relayOpts(Mode::Echo));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(11, 2, relay.port());
    // Warm up once so lazily created process state is not counted.
    int w = connectClient(listener);
    rztest::sendAll(w, "w");
    ASSERT_EQ(rztest::recvExact(w, 1, 3000), "w");
    rztest::closeSocket(w);
    auto relayDone = [&](size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (!relay.record(i).closed) return false;
        return true;
    };
    ASSERT_TRUE(settleUntil([&] { return relayDone(1); }));
    settleUntil([] { return false; }, 100);
    const int fds = rztest::openFdCount();
    const int threads = rztest::threadCount();
    for (int i = 0; i < 200; ++i) {
        int a = connectClient(listener);
        ASSERT_GE(a, 0);
        rztest::sendAll(a, "x");
        ASSERT_EQ(rztest::recvExact(a, 1, 3000), "x") << i;
        rztest::closeSocket(a);
        platform::runQueuedHandoffs();
    }
    EXPECT_TRUE(settleUntil([&] { return relayDone(201); }, 10000));
    // Relay connections and the fixture's own sockets have closed; so must ours.
    EXPECT_TRUE(settleUntil([&] {
        return rztest::openFdCount() <= fds + 0 && rztest::threadCount() <= threads + 0;
    }, 10000)) << "fds " << rztest::openFdCount() << " vs " << fds << ", threads " << rztest::threadCount()
               << " vs " << threads;
    EXPECT_EQ(count(2), 0);
}

}  // namespace
