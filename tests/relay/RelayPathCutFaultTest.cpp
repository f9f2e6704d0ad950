// A relay path that dies without a close (a laptop that slept, an expired NAT entry):
// the relay connection notices it by itself, idle or not, and the link ends as closed by
// this side. The path is cut with nftables inside a network namespace of the test's own,
// so the test needs root; elsewhere it is skipped.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "RelayHarness.h"
#include "tests/support/MisbehavingRelays.h"

namespace {

const char* const kInsideVar = "RZ_TEST_IN_CUT_NAMESPACE";

int intOpt(int fd, int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    if (::getsockopt(fd, level, name, &v, &len) != 0) return -1;
    return v;
}

// The descriptor of this process's TCP connection to 127.0.0.1:port (-1 if none).
int connectionTo(uint16_t port) {
    for (int fd = 3; fd < 4096; ++fd) {
        if (intOpt(fd, SOL_SOCKET, SO_TYPE) != SOCK_STREAM) continue;
        sockaddr_in peer{};
        socklen_t len = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
        if (peer.sin_family == AF_INET && ntohs(peer.sin_port) == port) return fd;
    }
    return -1;
}

// Runs a shell command; its output, and whether it exited 0.
bool run(const std::string& cmd, std::string* out = nullptr) {
    FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return false;
    char buf[4096];
    size_t n;
    std::string got;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) got.append(buf, n);
    const int status = ::pclose(p);
    if (out) *out = got;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags |= IFF_UP;
    ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    ::close(fd);
    return ok;
}

class RelayPathCutFaultTest : public RelayHarness {};

// The times a relay connection is made with: probes after 10 s idle, every 5 s, three
// unanswered end it, and so do sent bytes unacknowledged for 25 s. Read back from the
// socket of a real relay link.
TEST_F(RelayPathCutFaultTest, RelayConnectionsCarryTheKeepAliveTimes) {
    RelayServerFixture relay(relayOpts(Mode::Echo, kToken));
    relay.setOnChange(platform::notifyMainThread);
    openUdp(80, 1, relay.port());
    ASSERT_TRUE(waitFor([&] { return count(1) == 1; }));
    const int fd = connectionTo(relay.port());
    ASSERT_GE(fd, 0) << "no relay connection found";
    EXPECT_EQ(intOpt(fd, SOL_SOCKET, SO_KEEPALIVE), 1);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPIDLE), 10);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPINTVL), 5);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(intOpt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT), 25000);
    RemoteConnections()->DisConnect(80, 1, true);
    RemoteConnections()->DisConnect(80, 1, false);
}

// A relay connection reset under an open link (a relay server that crashed, a middlebox
// that gave up on it) is no orderly end: the link ends as closed by this side, with the
// system's reason, and a local client is let go.
TEST_F(RelayPathCutFaultTest, ARelayResetEndsTheLinkAsClosedByThisSide) {
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "KNX link" : "WWW connection");
        events_.clear();
        rztest::StalledRelay relay(kHandshake);
        int browser = -1;
        if (udp)
            openUdp(79, 1, relay.port());
        else
            browser = connectClient(openTcp(79, 2, relay.port()));
        ASSERT_TRUE(settleUntil([&] { return count(1) == 1 && relay.answered() == 1; }));
        ASSERT_TRUE(settleUntil([&] { return events()[0].sender->clconnected.load(); }));
        relay.releaseAll();  // resets every connection
        ASSERT_TRUE(settleUntil([&] { return count(2) == 1; }));
        EXPECT_FALSE(events().back().onMain);
        EXPECT_FALSE(events().back().error.empty());
        if (browser >= 0) {
            EXPECT_TRUE(rztest::waitForClose(browser, 3000));
            ::close(browser);
        }
        RemoteConnections()->DisConnect(79, udp ? 1 : 2, true);
        RemoteConnections()->DisConnect(79, udp ? 1 : 2, false);
    }
}

// The relay's packets are dropped in both directions, with no reset and no end: an idle
// KNX link, a KNX link whose datagrams go unacknowledged, and an idle WWW connection each
// end within the (shortened) keep-alive bound, as closed by this side with a reason.
TEST_F(RelayPathCutFaultTest, ACutPathEndsTheLinkIdleOrNot) {
    if (!std::getenv(kInsideVar)) {
        // Runs itself again inside a network namespace of its own, where it may change
        // the firewall without touching the machine's.
        if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace and nftables";
        if (!run("command -v unshare && command -v nft"))
            GTEST_SKIP() << "unshare or nft (Debian util-linux, nftables) missing";
        if (!run("unshare -n true")) GTEST_SKIP() << "cannot make a network namespace here";
        char self[PATH_MAX] = {};
        ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
        const std::string name = std::string(::testing::UnitTest::GetInstance()->current_test_suite()->name()) +
                                 "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::string out;
        const bool ok = run(std::string(kInsideVar) + "=1 unshare -n '" + self + "' --gtest_filter=" + name, &out);
        EXPECT_TRUE(ok) << out;
        return;
    }
    ASSERT_TRUE(loopbackUp());
    TRelayLimits l;
    l.keepAliveIdleMs = 1000;
    l.keepAliveIntervalMs = 1000;
    l.keepAliveProbes = 2;
    l.unackedMs = 2000;
    SetRelayLimitsForTests(l);  // the stall limit stays at 30 s: it is not what ends these
    struct Case {
        const char* name;
        bool udp;
        bool sending;  // datagrams keep going out after the cut
    } cases[] = {
        {"KNX link, idle", true, false},
        {"KNX link, sending", true, true},
        {"WWW connection, idle", false, false},
    };
    int devid = 81;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        events_.clear();
        RelayServerFixture relay(relayOpts(c.udp ? Mode::FrameEcho : Mode::Echo, kToken));
        relay.setOnChange(platform::notifyMainThread);
        LoopbackUdp knx;
        int browser = -1;
        uint16_t localPort = 0;
        if (c.udp) {
            localPort = static_cast<uint16_t>(openUdp(devid, 1, relay.port())->boundPort());
            knx.sendTo(localPort, "before");
            std::string back;
            ASSERT_TRUE(settleUntil([&] { return knx.recv(back, 0); }));
        } else {
            browser = connectClient(openTcp(devid, 2, relay.port()));
            rztest::sendAll(browser, "before");
            ASSERT_EQ(recvServing(browser, 6), "before");
        }
        ASSERT_EQ(count(1), 1);
        const std::string port = std::to_string(relay.port());
        ASSERT_TRUE(run("nft add table inet rzcut && nft add chain inet rzcut out '{ type filter hook output "
                        "priority 0; }' && nft add rule inet rzcut out tcp dport " +
                        port + " drop && nft add rule inet rzcut out tcp sport " + port + " drop"));
        const auto t0 = Clock::now();
        const bool ended = settleUntil(
            [&] {
                if (c.sending) knx.sendTo(localPort, "lost");
                return count(2) >= 1;
            },
            12000, 100);
        const double ms = msSince(t0);
        run("nft delete table inet rzcut");
        EXPECT_TRUE(ended);
        EXPECT_LE(count(2), 1);
        // Idle 1 s, then two probes 1 s apart; unacknowledged bytes 2 s. A loaded machine
        // adds some, a path nobody watches never ends.
        EXPECT_LT(ms, 8000.0);
        // On whichever thread met the failure first: the worker's read, or the main
        // thread's write of a datagram.
        if (ended) {
            EXPECT_FALSE(events().back().error.empty());
        }
        if (browser >= 0) {
            EXPECT_TRUE(rztest::waitForClose(browser, 3000));
            ::close(browser);
        }
        RemoteConnections()->DisConnect(devid, c.udp ? 1 : 2, true);
        RemoteConnections()->DisConnect(devid, c.udp ? 1 : 2, false);
        ++devid;
    }
}

}  // namespace
