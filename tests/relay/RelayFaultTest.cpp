// Relay links and listeners against relay servers that misbehave: one that stops reading,
// one that never answers, one whose host cannot be reached or looked up, and another
// local user who wants the listeners' ports. Also what open and close cycles leave behind.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <fstream>
#include <future>
#include <sstream>

#include "RelayHarness.h"
#include "relay/RelayWire.h"
#include "tests/support/MisbehavingRelays.h"

namespace {

class RelayFaultTest : public RelayHarness {
protected:
    static TRelayLimits limits(int verdictMs, int stallMs, size_t queueBytes) {
        TRelayLimits l;
        l.verdictMs = verdictMs;
        l.stallMs = stallMs;
        l.udpQueueBytes = queueBytes;
        return l;
    }
};

// --- a relay server that stops reading ------------------------------------------------------

TEST_F(RelayFaultTest, StalledRelayNeverHoldsTheMainThreadDropsTheNewestAndEndsTheUdpLink) {
    SetRelayLimitsForTests(limits(10000, 1500, 64 * 1024));
    std::atomic<int> dropLines{0};
    std::string lastDropLine;
    SetLogSink([&](const std::string& line) {
        if (line.rfind("UDP queue full, datagrams dropped: ", 0) == 0) {
            ++dropLines;
            lastDropLine = line;
        }
    });
    rztest::StalledRelay relay(kHandshake);
    TRemoteConnection* listener = openUdp(50, 1, relay.port());
    ASSERT_TRUE(settleUntil([&] { return count(1) == 1 && relay.answered() == 1; }));
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());

    Watchdog watchdog(8000, [&] { relay.releaseAll(); });
    MainThreadProbe probe;
    std::atomic<bool> stop{false};
    std::thread knx([&] {
        LoopbackUdp peer;
        const std::string datagram(1400, 'k');
        for (int i = 0; !stop && i < 200000; ++i) {
            peer.sendTo(port, datagram);
            if (i % 32 == 31) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The path fills, the queue fills, and from then on the newest datagrams go.
    const bool dropped = waitFor([&] { return dropLines > 0; }, 10000);
    // Nothing taken for the stall limit: the link ends as closed by this side.
    const bool ended = waitFor([&] { return count(2) == 1; }, 10000);
    stop = true;
    knx.join();
    const double heldMs = probe.stop();
    EXPECT_TRUE(dropped);
    EXPECT_TRUE(ended);
    // A send blocked on the relay socket would hold the main thread until the stall limit
    // (1.5 s) ends the link; a loaded machine alone stays well below it.
    EXPECT_LT(heldMs, 1000.0) << "the main thread was held by the relay socket";
    if (ended) {
        EXPECT_EQ(events().back().sender, listener->UDPcon);
        EXPECT_FALSE(events().back().onMain);
        // Event 2 is raised on the link's thread just before it marks itself done.
        EXPECT_TRUE(waitFor([&] { return listener->UDPcon->done.load(); }, 2000));
    }
    EXPECT_FALSE(listener->done);  // the listener stays; its datagrams are lost now

    const auto t0 = Clock::now();
    RemoteConnections()->DisConnect(50, 1, true);
    RemoteConnections()->DisConnect(50, 1, false);
    EXPECT_LT(msSince(t0), 1000.0);
}

TEST_F(RelayFaultTest, TcpLinkBlockedByAStalledRelayStillClosesAtOnce) {
    struct Case {
        const char* name;
        bool destroyRegistry;  // closing the window rather than the link
    } cases[] = {{"link closed", false}, {"window closed", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        if (!RemoteConnections()) CreateRemoteConnections();
        rztest::StalledRelay relay(kHandshake);
        TRemoteConnection* listener = openTcp(51, 2, relay.port());
        int browser = connectClient(listener);
        ASSERT_TRUE(settleUntil([&] { return count(1) == 1 && relay.answered() == 1; }));
        ASSERT_TRUE(settleUntil([&] { return events()[0].sender->clconnected.load(); }));
        // Back-pressure: the browser can write only until the whole path is full.
        Watchdog watchdog(8000, [&] { relay.releaseAll(); });
        const size_t written = fillPath(browser);
        EXPECT_LT(written, size_t(64) << 20);  // it stopped: the relay link holds back

        const auto t0 = Clock::now();
        if (c.destroyRegistry)
            DestroyRemoteConnections();
        else
            RemoteConnections()->DisConnect(51, 2, true);
        EXPECT_LT(msSince(t0), 1500.0);
        EXPECT_EQ(count(2), 1);
        EXPECT_TRUE(rztest::waitForClose(browser, 2000));
        ::close(browser);
    }
}

// --- a browser that stops reading, or vanishes mid-stream ------------------------------------

// The relay pushes a page as fast as it can at a browser connection. A browser that stops
// reading holds back only its own connection's data: nothing piles up in this program, the
// main thread and the other browser connections go on, and closing the link still ends at
// once. A browser that vanishes mid-stream ends only its own relay connection.
TEST_F(RelayFaultTest, ABrowserThatStallsOrVanishesMidStreamHoldsOnlyItsOwnConnection) {
    struct Case {
        const char* name;
        bool vanish;  // resets its connection once part of the page came, instead of stalling
    } cases[] = {{"stalls", false}, {"vanishes", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        RelayServerFixture relay(relayOpts(Mode::Echo));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(52, 2, relay.port());
        const int browser = connectClient(listener);
        ASSERT_TRUE(waitFor([&] { return relay.connections() == 1 && relay.record(0).handshakeOk; }));
        ASSERT_TRUE(settleUntil([&] { return count(1) == 1 && events()[0].sender->clconnected.load(); }));

        std::atomic<uint64_t> pushed{0};
        std::thread page([&] {
            const std::string block(64 * 1024, 'p');
            while (relay.send(0, block)) pushed += block.size();
        });
        // Should the link never let go of the browser, the browser lets go.
        std::atomic<bool> browserOpen{true};
        Watchdog watchdog(10000, [&] {
            if (browserOpen) ::shutdown(browser, SHUT_RDWR);
        });
        MainThreadProbe probe;
        if (c.vanish) {
            char buf[4096];
            size_t got = 0;
            while (got < (size_t(1) << 20)) {
                const ssize_t n = ::recv(browser, buf, sizeof buf, 0);
                ASSERT_GT(n, 0);
                got += size_t(n);
            }
            linger l{1, 0};
            ::setsockopt(browser, SOL_SOCKET, SO_LINGER, &l, sizeof l);
            browserOpen = false;
            ::close(browser);
            EXPECT_TRUE(settleUntil([&] { return relay.record(0).closed; }, 3000));
            EXPECT_EQ(count(2), 0);  // a browser going away leaves the link as it is
        } else {
            // The page fills the path and stops: the link holds back instead of buffering.
            EXPECT_LT(waitUntilStill(pushed), uint64_t(64) << 20);
        }

        // Another browser on the same listener is served as ever.
        const int other = connectClient(listener);
        ASSERT_GE(other, 0);
        ASSERT_TRUE(waitFor([&] { return relay.connections() == 2 && relay.record(1).handshakeOk; }));
        rztest::sendAll(other, "GET / HTTP/1.1\r\n\r\n");
        std::string echoed;
        EXPECT_TRUE(settleUntil([&] {
            char buf[256];
            const ssize_t n = ::recv(other, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) echoed.append(buf, size_t(n));
            return echoed.size() >= 18;
        }));
        EXPECT_EQ(echoed, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_LT(probe.stop(), 1000.0) << "the main thread was held";

        const auto t0 = Clock::now();
        RemoteConnections()->DisConnect(52, 2, true);
        EXPECT_LT(msSince(t0), 1500.0);
        EXPECT_TRUE(settleUntil([&] { return relay.record(0).closed && relay.record(1).closed; }));
        page.join();
        EXPECT_TRUE(rztest::waitForClose(other, 2000));
        ::close(other);
        if (!c.vanish) {
            // Cut off after the drain time, without the page it never read.
            EXPECT_TRUE(rztest::waitForClose(browser, 5000));
            browserOpen = false;
            ::close(browser);
        }
        EXPECT_TRUE(settleUntil([] { return RemoteConnections()->connectionCount() == 0; }, 5000));
    }
}

// --- a relay server that gives no verdict ----------------------------------------------------

TEST_F(RelayFaultTest, NoVerdictInTimeClosesTheLinkAsARefusalAndTheLocalClientWithIt) {
    SetRelayLimitsForTests(limits(300, 30000, 256 * 1024));
    struct Case {
        const char* name;
        bool udp;
        std::string partialReply;
    } cases[] = {
        {"TCP link, no reply", false, ""},
        {"TCP link, reply stops half-way", false, "V1C"},
        {"UDP link, no reply", true, ""},
        {"UDP link, reply stops half-way", true, "V1CCR20"},
    };
    int devid = 52;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        rztest::SilentRelay relay(kHandshake, c.partialReply);
        int browser = -1;
        if (c.udp) {
            openUdp(devid, 1, relay.port());
        } else {
            browser = connectClient(openTcp(devid, 2, relay.port()));
            rztest::sendAll(browser, "held until the verdict");
        }
        ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
        ASSERT_TRUE(waitFor([&] { return count(2) == 1; }, 5000));
        auto ev = events();
        EXPECT_EQ(ev[1].sender, ev[0].sender);
        EXPECT_FALSE(ev[1].onMain);  // its worker gave up, as on a refusal
        EXPECT_TRUE(settleUntil([&] { return relay.ended() == 1; }));  // relay connection closed
        if (browser >= 0) {
            EXPECT_TRUE(rztest::waitForClose(browser, 2000));
            ::close(browser);
        }
        ++devid;
    }
}

// --- a relay host that cannot be reached or looked up ----------------------------------------

TEST_F(RelayFaultTest, UdpListenerReturnsAtOnceWhileTheRelayHostStalls) {
    std::promise<void> lookupReleased;
    std::shared_future<void> released = lookupReleased.get_future().share();
    SetHostResolverForTests([released](const std::string& host) {
        if (host != "stalls.example") return host;
        released.wait();  // a name server that does not answer
        return std::string("127.0.0.1");
    });
    rztest::NeverAcceptingRelay neverAccepts;
    struct Case {
        const char* name;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"name lookup stalls", "stalls.example", 1},
        {"connect stalls", "127.0.0.1", neverAccepts.port()},
    };
    int devid = 56;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto t0 = Clock::now();
        RemoteConnections()->Connect(devid, 1, c.host, c.port, false, kToken, 3671, recorder());
        EXPECT_LT(msSince(t0), 500.0);
        TRemoteConnection* listener = RemoteConnections()->findContextByDevProto(devid, 1, true, 0);
        ASSERT_NE(listener, nullptr);
        LoopbackUdp knx;
        knx.sendTo(static_cast<uint16_t>(listener->boundPort()), "waits");
        settleUntil([] { return false; }, 100);
        const auto t1 = Clock::now();
        RemoteConnections()->DisConnect(devid, 1, true);
        RemoteConnections()->DisConnect(devid, 1, false);
        EXPECT_LT(msSince(t1), 500.0);
        EXPECT_TRUE(events().empty());  // nothing was open: nothing to report
        ++devid;
    }
    lookupReleased.set_value();
    // The closed links let go of everything once their threads are over.
    EXPECT_TRUE(settleUntil([] { return RemoteConnections()->connectionCount() == 0; }, 5000));
    EXPECT_TRUE(events().empty());
}

// A browser opens several connections at once: the relay host is looked up for the first
// of a listener's links only, and again once a connect to the address it gave has failed.
TEST_F(RelayFaultTest, TheRelayHostIsLookedUpOncePerListenerUntilAConnectFails) {
    std::atomic<int> lookups{0};
    SetHostResolverForTests([&lookups](const std::string&) {
        ++lookups;
        return std::string("127.0.0.1");
    });
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(59, 2, relay.port(), kToken);
    std::vector<int> browsers;
    for (size_t i = 1; i <= 3; ++i) {
        browsers.push_back(connectClient(listener));
        ASSERT_TRUE(waitFor([&] { return relay.connections() == i && relay.record(i - 1).handshakeOk; }));
    }
    EXPECT_EQ(lookups, 1);

    relay.stopAccepting();
    browsers.push_back(connectClient(listener));
    ASSERT_TRUE(settleUntil([&] { return count(2) == 1; }));  // that link could not connect
    EXPECT_EQ(lookups, 1);
    browsers.push_back(connectClient(listener));
    ASSERT_TRUE(settleUntil([&] { return count(2) == 2; }));
    EXPECT_EQ(lookups, 2);  // the failed address was dropped

    for (int b : browsers) ::close(b);
    RemoteConnections()->DisConnect(59, 2, true);
}

TEST_F(RelayFaultTest, DatagramsOfBeforeTheConnectionFollowTheHandshakeInOrderWithinTheBound) {
    const std::string a(40, 'a'), b(40, 'b'), c(40, 'c'), d(40, 'd');
    // Room for three frames of 44 bytes, not four.
    SetRelayLimitsForTests(limits(10000, 30000, 3 * 44));
    std::promise<void> answer;
    std::shared_future<void> answered = answer.get_future().share();
    SetHostResolverForTests([answered](const std::string&) {
        answered.wait();
        return std::string("127.0.0.1");
    });
    std::vector<std::string> lines;
    SetLogSink([&](const std::string& line) { lines.push_back(line); });
    RelayServerFixture relay(relayOpts(Mode::Sink, kToken));
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openUdp(58, 1, relay.port());
    // Connect returned before the lookup: the relay link is there, not yet open.
    EXPECT_EQ(relay.connections(), 0u);
    LoopbackUdp knx;
    const uint16_t port = static_cast<uint16_t>(listener->boundPort());
    for (const std::string* p : {&a, &b, &c, &d}) knx.sendTo(port, *p);
    auto handled = [&] {
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l == "from UDP bytes to server: 40"; });
    };
    ASSERT_TRUE(settleUntil([&] { return handled() == 4; }));
    EXPECT_EQ(count(1), 0);
    answer.set_value();
    const std::string want = relaywire::BuildFrame(a) + relaywire::BuildFrame(b) + relaywire::BuildFrame(c);
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount >= want.size(); }));
    EXPECT_TRUE(relay.record(0).handshakeOk);
    EXPECT_EQ(relay.record(0).received, want);
    EXPECT_NE(std::find(lines.begin(), lines.end(), "UDP queue full, datagrams dropped: 1"), lines.end());
    ASSERT_EQ(count(1), 1);
    EXPECT_FALSE(events()[0].onMain);
    EXPECT_EQ(events()[0].sender, listener->UDPcon);
    // Once open, datagrams go straight on.
    knx.sendTo(port, d);
    ASSERT_TRUE(waitFor([&] { return relay.record(0).receivedCount == want.size() + 44; }));
    EXPECT_EQ(relay.record(0).received, want + relaywire::BuildFrame(d));
}

TEST_F(RelayFaultTest, ACloseWhileEventOneIsHandledIsReportedAfterIt) {
    slowEventOneMs_ = 300;  // the window's handler waits for the main thread
    RelayServerFixture relay(relayOpts(Mode::Sink, kToken));
    relay.setOnChange(platform::notifyMainThread);
    openUdp(59, 1, relay.port());
    ASSERT_TRUE(settleUntil([&] { return eventOneEntered_ == 1; }));
    RemoteConnections()->DisConnect(59, 1, false);  // while event 1 is under way
    ASSERT_TRUE(waitFor([&] { return count(2) == 1; }));
    auto ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0].code, 1);
    EXPECT_EQ(ev[1].code, 2);
    EXPECT_TRUE(ev[1].onMain);  // where the close happened, once event 1 was through
    settleUntil([] { return false; }, 50);
    EXPECT_EQ(events().size(), 2u);
}

// --- another local user and the listeners' ports --------------------------------------------

TEST_F(RelayFaultTest, NoOtherSocketCanBindAListenersAddressWhileItIsOpen) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    struct Option {
        const char* name;
        bool reuseAddr, reusePort;
    } options[] = {{"plain", false, false}, {"SO_REUSEADDR", true, false}, {"SO_REUSEADDR + SO_REUSEPORT", true, true}};
    auto bindsToo = [](bool udp, uint16_t port, const Option& o) {
        int fd = ::socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
        int one = 1;
        if (o.reuseAddr) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (o.reusePort) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        sockaddr_in sa = rztest::loopbackAddress(port);
        const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        return ok;
    };
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP listener" : "TCP listener");
        const uint16_t port = rztest::freeListenerPort();
        SetLocalPortMapForTests([port](int) { return port; });
        TRemoteConnection* listener = udp ? openUdp(60, 1, relay.port()) : openTcp(60, 1, relay.port());
        ASSERT_EQ(listener->boundPort(), port);
        for (const auto& o : options) EXPECT_FALSE(bindsToo(udp, port, o)) << o.name;
        // A second listener of our own on the port fails the same way.
        EXPECT_THROW(RemoteConnections()->Connect(61, 1, "127.0.0.1", relay.port(), !udp, kToken, 3671, recorder()),
                     platform::SocketError);
        if (udp) {
            // The listener still gets the KNX tool's datagrams.
            LoopbackUdp knx;
            knx.sendTo(port, "mine");
            std::string back;
            EXPECT_TRUE(settleUntil([&] { return knx.recv(back, 0); }));
            EXPECT_EQ(back, "mine");
        }
        RemoteConnections()->DisConnect(60, 1, true);
        RemoteConnections()->DisConnect(60, 1, false);
        RemoteConnections()->DisConnect(61, 1, true);
        EXPECT_TRUE(bindsToo(udp, port, options[0]));  // closed: the port is free again
    }
}

// Users of the KNX multicast group on the loopback interface, from /proc/net/igmp.
int loopbackKnxGroupUsers() {
    std::ifstream f("/proc/net/igmp");
    std::string line;
    bool onLo = false;
    while (std::getline(f, line)) {
        if (!line.empty() && line[0] != '\t' && line[0] != ' ') {
            onLo = line.find("\tlo") != std::string::npos || line.find(" lo ") != std::string::npos;
            continue;
        }
        std::istringstream in(line);
        std::string group;
        int users = 0;
        if (onLo && in >> group >> users && group == "0C1700E0") return users;  // 224.0.23.12
    }
    return 0;
}

TEST_F(RelayFaultTest, TheUdpListenerJoinsTheKnxGroupOnLoopbackWithoutAddressReuse) {
    RelayServerFixture relay(relayOpts(Mode::Sink, kToken));
    relay.setOnChange(platform::notifyMainThread);
    const int before = loopbackKnxGroupUsers();
    openUdp(62, 1, relay.port());
    EXPECT_GE(loopbackKnxGroupUsers(), before + 1);
    RemoteConnections()->DisConnect(62, 1, true);
    RemoteConnections()->DisConnect(62, 1, false);
    EXPECT_TRUE(settleUntil([&] { return loopbackKnxGroupUsers() <= before; }));
}

TEST_F(RelayFaultTest, AClosedTcpListenerOpensAgainOnItsPortAtOnce) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    const uint16_t port = rztest::freeListenerPort();
    SetLocalPortMapForTests([port](int) { return port; });
    TRemoteConnection* listener = openTcp(63, 2, relay.port());
    int browser = connectClient(listener);
    rztest::sendAll(browser, "x");
    ASSERT_EQ(recvServing(browser, 1), "x");
    // This side ends the connection first, so its end of it waits in TIME_WAIT.
    RemoteConnections()->DisConnect(63, 2, true);
    ASSERT_TRUE(rztest::waitForClose(browser, 2000));
    ::close(browser);
    EXPECT_NO_THROW(openTcp(63, 2, relay.port()));
    RemoteConnections()->DisConnect(63, 2, true);
}

// --- what open and close cycles leave behind -------------------------------------------------

TEST_F(RelayFaultTest, TwoHundredKnxLinkCyclesLeaveNoEntryDescriptorOrThreadBehind) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    LoopbackUdp knx;
    int opened = 0;
    int cycles = 0;
    auto cycle = [&]() -> bool {
        TRemoteConnection* udp = openUdp(64, 1, relay.port());
        // Every tenth cycle the TCP listener too, with a local client.
        const bool withTcp = cycles++ % 10 == 0;
        TRemoteConnection* tcp = withTcp ? openTcp(64, 1, relay.port()) : nullptr;
        ++opened;
        if (!waitFor([&] { return count(1) == opened; })) return false;
        knx.sendTo(static_cast<uint16_t>(udp->boundPort()), "knx");
        std::string back;
        if (!settleUntil([&] { return knx.recv(back, 0); }, 3000, 1) || back != "knx") return false;
        if (withTcp) {
            int tool = connectClient(tcp);
            ++opened;
            if (!waitFor([&] { return count(1) == opened; })) return false;
            rztest::sendAll(tool, "t");
            if (recvServing(tool, 1) != "t") return false;
            ::close(tool);
        }
        RemoteConnections()->DisConnect(64, 1, true);
        RemoteConnections()->DisConnect(64, 1, false);
        return true;
    };
    auto allClosed = [&] {
        for (size_t i = 0; i < relay.connections(); ++i)
            if (!relay.record(i).closed) return false;
        return RemoteConnections()->connectionCount() == 0;
    };
    ASSERT_TRUE(cycle());  // lazily made process state is not counted
    ASSERT_TRUE(settleUntil(allClosed, 5000));
    settleUntil([] { return false; }, 1200);  // parked threads of the warm-up time out
    const int fds = rztest::openFdCount();
    const int threads = rztest::threadCount();
    for (int i = 0; i < 200; ++i) ASSERT_TRUE(cycle()) << i;
    EXPECT_TRUE(settleUntil(allClosed, 10000)) << RemoteConnections()->connectionCount() << " entries left";
    EXPECT_TRUE(settleUntil([&] { return rztest::openFdCount() <= fds && rztest::threadCount() <= threads; },
                            10000))
        << "fds " << rztest::openFdCount() << " vs " << fds << ", threads " << rztest::threadCount() << " vs "
        << threads;
}

}  // namespace
