// TCP links against relay servers that stall, write without reading, or end one direction
// only: no link may lock up, every slot comes free again, and a half-close is passed on
// as a half-close.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "RelayHarness.h"
#include "tests/support/MisbehavingRelays.h"

namespace {

class RelayStallFaultTest : public RelayHarness {
  protected:
    static TRelayLimits limits(int stallMs, int halfCloseIdleMs) {
        TRelayLimits l;
        l.stallMs = stallMs;
        l.halfCloseIdleMs = halfCloseIdleMs;
        return l;
    }

    // True once the peer has ended the connection entirely: a write to it fails.
    static bool writeFails(int fd, int ms) {
        return settleUntil(
            [fd] {
                const ssize_t n = ::send(fd, "x", 1, MSG_DONTWAIT | MSG_NOSIGNAL);
                return n < 0 && errno != EAGAIN;
            },
            ms, 50);
    }
};

// Ten local uploads into a relay server that takes nothing: each relay link ends within
// the stall limit, as closed by this side (the window and tarnway hear of it), every
// local client is let go, and a later client gets a slot and its relay link.
TEST_F(RelayStallFaultTest, ARelayThatTakesNothingEndsEveryUploadAndTheSlotsComeFree) {
    SetRelayLimitsForTests(limits(1000, 60000));
    rztest::StalledRelay relay(kHandshake);
    TRemoteConnection* listener = openTcp(70, 2, relay.port());
    std::vector<int> uploads;
    for (int i = 0; i < 10; ++i) uploads.push_back(connectClient(listener));
    ASSERT_TRUE(settleUntil([&] { return count(1) == 10 && relay.answered() == 10; }, 5000));
    // Once the verdict is in, every client fills its path and stays blocked.
    ASSERT_TRUE(settleUntil([&] {
        for (const auto& e : events())
            if (!e.sender->clconnected) return false;
        return true;
    }));
    MainThreadProbe probe;
    for (int fd : uploads) fillPath(fd);

    const auto t0 = Clock::now();
    ASSERT_TRUE(settleUntil([&] { return count(2) == 10; }, 8000)) << count(2) << " of 10 ended";
    EXPECT_LT(msSince(t0), 6000.0);
    for (const auto& e : events())
        if (e.code == 2) {
            EXPECT_FALSE(e.onMain);
            EXPECT_NE(e.error.find("took no data"), std::string::npos) << e.error;
        }
    for (int fd : uploads) {
        EXPECT_TRUE(writeFails(fd, 3000));
        ::close(fd);
    }
    EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->connectionCount() == 1; }, 5000))
        << RemoteConnections()->connectionCount() << " entries";

    // The slots are free again: the next client gets its relay link and verdict.
    const int next = connectClient(listener);
    EXPECT_TRUE(settleUntil([&] { return count(1) == 11 && relay.answered() == 11; }, 5000));
    EXPECT_LT(probe.stop(), 1000.0) << "the main thread was held";
    ::close(next);
    const auto t1 = Clock::now();
    RemoteConnections()->DisConnect(70, 2, true);
    EXPECT_LT(msSince(t1), 1500.0);
}

// A relay server that floods this side and reads nothing, while the local client has
// more held for the relay than the path takes before the verdict: the held bytes must not
// keep the relay's bytes from the local client, and the link still ends at the stall
// limit. Both sides flood, so any write that waits while holding the other direction
// shows as a lock-up.
TEST_F(RelayStallFaultTest, ARelayThatWritesWithoutReadingCannotLockTheHeldBytesOrTheLinkUp) {
    SetRelayLimitsForTests(limits(3000, 60000));
    rztest::FloodingRelay relay(kHandshake, 300);
    TRemoteConnection* listener = openTcp(71, 2, relay.port());
    const int local = connectClient(listener);
    ASSERT_GE(local, 0);
    std::atomic<uint64_t> received{0};
    std::atomic<bool> stop{false};
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        char buf[65536];
        while (!stop) {
            pollfd p{local, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = ::recv(local, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                received += uint64_t(n);
            } else if (n == 0 || errno != EAGAIN) {
                ended = true;
                return;
            }
        }
    });
    std::thread writer([&] {
        const std::string block(64 * 1024, 'l');
        while (!stop && !ended) {
            pollfd p{local, POLLOUT, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            if (::send(local, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) < 0 &&
                errno != EAGAIN)
                return;
        }
    });
    MainThreadProbe probe;
    // The relay's bytes reach the local client while nothing of ours is taken.
    const bool flowed = settleUntil([&] { return received >= (uint64_t(2) << 20); }, 2500);
    const bool endedInTime = settleUntil([&] { return count(2) == 1; }, 8000);
    const bool localLetGo = settleUntil([&] { return ended.load(); }, 4000);
    stop = true;
    writer.join();
    reader.join();
    EXPECT_TRUE(flowed) << "the local client got only " << received
                        << " bytes of the relay's flood";
    EXPECT_TRUE(endedInTime);
    EXPECT_TRUE(localLetGo);
    if (endedInTime) {
        EXPECT_NE(events().back().error.find("took no data"), std::string::npos);
    }
    EXPECT_LT(probe.stop(), 1000.0) << "the main thread was held";
    ::close(local);
    const auto t0 = Clock::now();
    RemoteConnections()->DisConnect(71, 2, true);
    EXPECT_LT(msSince(t0), 1500.0);
    EXPECT_TRUE(settleUntil([&] { return relay.ended() == 1; }));
}

// The relay server answers, ends its sending and keeps reading: the local client gets the
// answer and the end of it, and everything it sends afterwards still reaches the relay
// server, until it closes, which then ends the link without an event.
TEST_F(RelayStallFaultTest, ARelaysHalfCloseLeavesTheLocalClientsSendingOpen) {
    RelayServerFixture::Options o = relayOpts(Mode::Sink, kToken);
    RelayServerFixture relay(o);
    relay.setOnChange(platform::notifyMainThread);
    TRemoteConnection* listener = openTcp(72, 2, relay.port());
    const int local = connectClient(listener);
    rztest::sendAll(local, "request");
    ASSERT_TRUE(
        waitFor([&] { return relay.connections() == 1 && relay.record(0).receivedCount == 7; }));
    relay.send(0, "answer");
    relay.shutdownSend(0);
    std::string answer;
    ASSERT_TRUE(rztest::waitForClose(local, 3000, &answer)) << "no end of the answer";
    EXPECT_EQ(answer, "answer");

    std::string upload(1 << 20, '\0');
    for (size_t i = 0; i < upload.size(); ++i) upload[i] = char('a' + (i * 7919) % 26);
    ASSERT_TRUE(rztest::sendAll(local, upload));
    EXPECT_TRUE(waitFor([&] { return relay.record(0).receivedCount == 7 + upload.size(); }, 5000))
        << relay.record(0).receivedCount - 7 << " of " << upload.size() << " bytes arrived";
    EXPECT_TRUE(relay.record(0).received == "request" + upload);
    EXPECT_FALSE(relay.record(0).sawEof);

    ::shutdown(local, SHUT_WR);
    EXPECT_TRUE(waitFor([&] { return relay.record(0).sawEof; }));
    ::close(local);
    EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->connectionCount() == 1; }));
    EXPECT_EQ(count(2), 0);
    RemoteConnections()->DisConnect(72, 2, true);
}

// One side has ended its sending and the other then stays silent: after the limit the
// link ends and both connections are let go. A relay server that never answers ends the
// link as closed by this side (event 2, with the reason); a local client that neither
// sends nor closes after the relay's answer is let go as if it had gone (no event: the
// relay did its part).
TEST_F(RelayStallFaultTest, AHalfClosedLinkWhoseOtherSideStaysSilentEnds) {
    SetRelayLimitsForTests(limits(30000, 800));
    {
        SCOPED_TRACE("local client ended its request, relay server silent");
        rztest::SilentRelay relay(kHandshake, "V1CCR200");
        TRemoteConnection* listener = openTcp(73, 2, relay.port());
        const int local = connectClient(listener);
        rztest::sendAll(local, "GET / HTTP/1.0\r\n\r\n");
        ::shutdown(local, SHUT_WR);
        ASSERT_TRUE(settleUntil([&] { return relay.handshakes() == 1; }));
        const auto t0 = Clock::now();
        EXPECT_TRUE(settleUntil([&] { return count(2) == 1; }, 5000));
        EXPECT_GT(msSince(t0), 300.0);  // not before the limit
        if (count(2) == 1) {
            EXPECT_NE(events().back().error.find("no answer"), std::string::npos);
        }
        EXPECT_TRUE(settleUntil([&] { return relay.ended() == 1; }));
        EXPECT_TRUE(rztest::waitForClose(local, 3000));
        ::close(local);
        RemoteConnections()->DisConnect(73, 2, true);
    }
    events_.clear();
    {
        SCOPED_TRACE("relay server ended its answer, local client silent");
        RelayServerFixture relay(relayOpts(Mode::Sink, kToken));
        relay.setOnChange(platform::notifyMainThread);
        TRemoteConnection* listener = openTcp(74, 2, relay.port());
        const int local = connectClient(listener);
        rztest::sendAll(local, "x");
        ASSERT_TRUE(waitFor(
            [&] { return relay.connections() == 1 && relay.record(0).receivedCount == 1; }));
        relay.send(0, "done");
        relay.shutdownSend(0);
        ASSERT_TRUE(rztest::waitForClose(local, 3000));
        const auto t0 = Clock::now();
        EXPECT_TRUE(settleUntil([&] { return relay.record(0).sawEof; }, 5000));
        EXPECT_GT(msSince(t0), 300.0);
        EXPECT_TRUE(writeFails(local, 3000));
        EXPECT_EQ(count(2), 0);
        EXPECT_TRUE(settleUntil([&] { return RemoteConnections()->connectionCount() == 1; }));
        ::close(local);
        RemoteConnections()->DisConnect(74, 2, true);
    }
}

}  // namespace
