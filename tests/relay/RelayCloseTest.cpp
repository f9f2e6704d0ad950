// Closing and reopening the listeners on Linux and on Windows: closing a link or the window
// never waits on a peer that stopped reading; a listener's port is ours alone while it is
// open; and a closed link opens again on its port at once. Portable (the Windows suites run
// it under Wine): the peers here are plain loopback sockets of the test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "RelayHarness.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/MisbehavingRelays.h"
#include "tests/support/Sockets.h"

namespace {

using NativeSocket = decltype(::socket(0, 0, 0));

class RelayCloseTest : public RelayHarness {};

// Windows wakes no send that waits on a socket when another thread shuts it down (Linux
// does): every send wait of the program also watches the close's own signal. Before that,
// on Windows, these closes waited for ever.
TEST_F(RelayCloseTest, ClosingNeverWaitsForAPeerThatStoppedReading) {
    struct Case {
        const char* name;
        bool relayStops;       // the relay server stops reading; else the browser does
        bool destroyRegistry;  // the window closes rather than the link
    } cases[] = {{"relay stops reading, link closed", true, false},
                 {"relay stops reading, window closed", true, true},
                 {"browser stops reading, link closed", false, false},
                 {"browser stops reading, window closed", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        if (!RemoteConnections()) CreateRemoteConnections();
        std::unique_ptr<rztest::StalledRelay> stalled;
        std::unique_ptr<RelayServerFixture> pushing;
        uint16_t relayPort = 0;
        if (c.relayStops) {
            stalled = std::make_unique<rztest::StalledRelay>(kHandshake);
            relayPort = stalled->port();
        } else {
            pushing = std::make_unique<RelayServerFixture>(relayOpts(Mode::Sink, kToken));
            pushing->setOnChange(platform::notifyMainThread);
            relayPort = pushing->port();
        }
        TRemoteConnection* listener = openTcp(70, 2, relayPort);
        ASSERT_NE(listener, nullptr);
        const int browser = connectClient(listener);
        ASSERT_GE(browser, 0);
        ASSERT_TRUE(settleUntil(
            [&] { return count(1) == 1 && events()[0].sender->clconnected.load(); }, 5000));

        std::atomic<bool> stop{false};
        std::thread filler;
        std::atomic<bool> fillerDone{false};
        Watchdog watchdog(10000, [&] {
            stop = true;
            if (stalled) stalled->releaseAll();
            rztest::shutdownSocket(browser, SHUT_RDWR);
        });
        if (c.relayStops) {
            // The browser sends until nothing more is taken: the link's send to the relay waits.
            fillPath(browser, 4096, &stop);
        } else {
            // The relay pushes until nothing more is taken: the link's send to the browser waits.
            std::atomic<uint64_t> pushed{0};
            filler = std::thread([&] {
                const std::string block(64 * 1024, 'p');
                while (!stop && pushing->send(0, block)) pushed += block.size();
                fillerDone = true;
                platform::notifyMainThread();
            });
            waitUntilStill(pushed);
        }

        const auto t0 = Clock::now();
        if (c.destroyRegistry)
            DestroyRemoteConnections();
        else
            RemoteConnections()->DisConnect(70, 2, true);
        EXPECT_LT(msSince(t0), 2000.0);
        stop = true;
        if (stalled) stalled->releaseAll();
        // The relay's send, stuck behind the stopped browser, ends with the relay connection.
        if (filler.joinable()) {
            EXPECT_TRUE(settleUntil([&] { return fillerDone.load(); }, 8000));
            filler.join();
        }
        rztest::closeSocket(browser);
        if (!c.destroyRegistry) {
            EXPECT_TRUE(
                settleUntil([] { return RemoteConnections()->connectionCount() == 0; }, 5000));
        }
    }
}

// Another program must neither bind a listener's port nor receive its traffic, whatever
// address options it asks for. On Windows the UDP listeners bind with SO_EXCLUSIVEADDRUSE;
// a TCP listener sets no option, which refuses another user's SO_REUSEADDR but not one of
// the same user (Microsoft's tables), the price of reopening beside TIME_WAIT. (Under Wine,
// which maps both options to Linux sockets, this shows the Linux side of the rule; a
// second user's socket is a check for real Windows, see the README.)
TEST_F(RelayCloseTest, AnotherSocketCannotTakeAListenersPort) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    auto bindsToo = [](bool udp, uint16_t port, bool reuse) {
        const int fd = rztest::openSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
        int one = 1;
        if (reuse)
            ::setsockopt(static_cast<NativeSocket>(fd), SOL_SOCKET, SO_REUSEADDR,
                         reinterpret_cast<const char*>(&one), sizeof one);
        sockaddr_in sa = rztest::loopbackAddress(port);
        const bool ok =
            ::bind(static_cast<NativeSocket>(fd), reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        rztest::closeSocket(fd);
        return ok;
    };
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP listener" : "TCP listener");
        const uint16_t port = rztest::freeListenerPort();
        SetLocalPortMapForTests([port](int) { return port; });
        TRemoteConnection* listener =
            udp ? openUdp(71, 1, relay.port()) : openTcp(71, 1, relay.port());
        ASSERT_NE(listener, nullptr);
        ASSERT_EQ(listener->boundPort(), port);
        EXPECT_FALSE(bindsToo(udp, port, false)) << "plain";
        EXPECT_FALSE(bindsToo(udp, port, true)) << "SO_REUSEADDR";
        RemoteConnections()->DisConnect(71, 1, true);
        RemoteConnections()->DisConnect(71, 1, false);
        EXPECT_TRUE(settleUntil([&] { return bindsToo(udp, port, false); }));  // closed: free again
    }
}

// Closing a WWW link and opening it again at once must find its port free, also while a
// browser still holds its end of an earlier connection open, and after the device's web
// server ended a keep-alive connection while the link was open (this side closed that
// connection first, so its end waits in TIME_WAIT). On Windows a listener with
// SO_EXCLUSIVEADDRUSE cannot bind while a connection of the port lives on, TIME_WAIT
// included, so the listener there is not exclusive.
TEST_F(RelayCloseTest, AClosedLinkOpensAgainOnItsPortAtOnce) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    struct Case {
        const char* name;
        bool browserKeepsItsEnd;
        bool serverClosedFirst;
    } cases[] = {{"browser closed its end", false, false},
                 {"browser keeps its end open", true, false},
                 {"the device's server closed the connection first", false, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = rztest::freeListenerPort();
        SetLocalPortMapForTests([port](int) { return port; });
        TRemoteConnection* listener = openTcp(72, 2, relay.port());
        ASSERT_NE(listener, nullptr);
        const int browser = connectClient(listener);
        ASSERT_GE(browser, 0);
        rztest::sendAll(browser, "x");
        ASSERT_EQ(recvServing(browser, 1), "x");
        if (c.serverClosedFirst) {
            relay.close(relay.connections() - 1);
            ASSERT_TRUE(closedServing(browser));
            rztest::closeSocket(browser);
        }
        RemoteConnections()->DisConnect(72, 2, true);
        if (!c.browserKeepsItsEnd && !c.serverClosedFirst) {
            ASSERT_TRUE(closedServing(browser));
            rztest::closeSocket(browser);
        }
        EXPECT_NO_THROW(openTcp(72, 2, relay.port()));
        RemoteConnections()->DisConnect(72, 2, true);
        if (c.browserKeepsItsEnd) rztest::closeSocket(browser);
    }
}

// Closing a link runs on the window's thread, which must never stand still: the close of a
// TCP listener and its open links returns without pausing, and its port is free when it
// does. The fastest of a few closes keeps a busy machine from failing the check.
TEST_F(RelayCloseTest, ClosingATcpListenerWithOpenLinksReturnsAtOnceWithItsPortFree) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    double fastestMs = 1e9;
    for (int round = 0; round < 5; ++round) {
        SCOPED_TRACE(round);
        const uint16_t port = rztest::freeListenerPort();
        SetLocalPortMapForTests([port](int) { return port; });
        TRemoteConnection* listener = openTcp(73, 2, relay.port());
        ASSERT_NE(listener, nullptr);
        const int browser = connectClient(listener);
        ASSERT_GE(browser, 0);
        rztest::sendAll(browser, "x");
        ASSERT_EQ(recvServing(browser, 1), "x");
        const auto t0 = Clock::now();
        RemoteConnections()->DisConnect(73, 2, true);
        fastestMs = std::min(fastestMs, msSince(t0));
        EXPECT_NO_THROW(openTcp(73, 2, relay.port())) << "the port is not free after the close";
        RemoteConnections()->DisConnect(73, 2, true);
        EXPECT_TRUE(closedServing(browser));
        rztest::closeSocket(browser);
    }
    // A fault check against a pause on the closing thread, not a speed goal.
    EXPECT_LT(fastestMs, 50.0);
}

}  // namespace
