// Who owns the other end of a local connection: the matching of the system's socket rows
// to the peer, the verdict over several sockets, and (where the system can tell) lookups
// of this process's own sockets. The rows are as recorded from GetExtendedTcpTable /
// GetExtendedUdpTable on Windows and sock_diag on Linux: a browser's connection to a
// WWW link, our own accepted end of it, a listener, a KNX tool's UDP socket and
// another account's socket on the same port.
#include <gtest/gtest.h>

#include "platform/PeerOwner.h"
#include "tests/support/LoopbackPeer.h"

#ifdef _WIN32
#include <windows.h>
#endif

using platform::PeerOwner;
using namespace platform::peerowner;

namespace {

uint32_t ip(const char* text) {
    uint32_t a = 0;
    EXPECT_TRUE(parseIPv4(text, a)) << text;
    return a;
}

TEST(PeerOwner, FindsThePeersSocketAmongTheRecordedRows) {
    const uint32_t lo1 = ip("127.0.0.1"), lo2 = ip("127.0.0.2"), any = 0;
    // Recorded: a WWW link on 127.0.0.2:443 with one browser connection from
    // 127.0.0.1:50312 (pid 4120, both ends listed), a KNX link on 127.0.0.2:3671, a tool
    // on 127.0.0.1:50400, another tool on 0.0.0.0:50401, a socket connected elsewhere
    // from 50402, and a second account's socket sharing 50400 (pid 7788).
    const std::vector<SocketRow> tcp = {
        {lo2, 443, any, 0, 3000},            // our listener
        {lo1, 50312, lo2, 443, 4120},        // the browser's end
        {lo2, 443, lo1, 50312, 3000},        // our accepted end
        {lo1, 50313, lo2, 8443, 4120},       // the browser, elsewhere
    };
    const std::vector<SocketRow> udp = {
        {lo2, 3671, any, 0, 3000},  {lo1, 50400, any, 0, 5100}, {any, 50401, any, 0, 5200},
        {lo1, 50402, ip("192.168.1.9"), 3671, 5300}, {lo1, 50400, any, 0, 7788},
    };
    struct Case {
        const char* name;
        bool udp;
        uint16_t ourPort;
        const char* peer;
        uint16_t peerPort;
        std::vector<uint32_t> pids;
    } cases[] = {
        {"the browser's connection", false, 443, "127.0.0.1", 50312, {4120}},
        {"not our end of it", false, 443, "127.0.0.2", 443, {}},
        {"a connection to another port", false, 443, "127.0.0.1", 50313, {}},
        {"a tool on its loopback address, shared with another account", true, 3671, "127.0.0.1", 50400, {5100, 7788}},
        {"a tool on the wildcard address", true, 3671, "127.0.0.1", 50401, {5200}},
        {"a socket connected elsewhere", true, 3671, "127.0.0.1", 50402, {}},
        {"a port nobody holds", true, 3671, "127.0.0.1", 50499, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint32_t> pids;
        for (const SocketRow& r : peerRows(c.udp ? udp : tcp, c.udp, lo2, c.ourPort, ip(c.peer), c.peerPort))
            pids.push_back(r.pid);
        EXPECT_EQ(pids, c.pids);
    }
}

TEST(PeerOwner, JudgesEverySocketThatMayBeThePeers) {
    const Owner mine{true, true, "", 100, ""};
    const Owner alices{true, false, "alice", 200, ""};
    const Owner sealed{false, false, "", 300, "OpenProcess failed (5)"};
    struct Case {
        const char* name;
        std::vector<Owner> owners;
        PeerOwner::Verdict verdict;
        std::string account;
    } cases[] = {
        {"nothing found", {}, PeerOwner::Verdict::Unknown, ""},
        {"ours", {mine}, PeerOwner::Verdict::Same, ""},
        {"another account's", {alices}, PeerOwner::Verdict::Other, "alice"},
        {"a port shared with another account", {mine, alices}, PeerOwner::Verdict::Other, "alice"},
        {"a process we may not look into", {mine, sealed}, PeerOwner::Verdict::Unknown, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const PeerOwner p = judge(c.owners);
        EXPECT_EQ(p.verdict, c.verdict);
        EXPECT_EQ(p.account, c.account);
        if (p.verdict == PeerOwner::Verdict::Unknown) {
            EXPECT_FALSE(p.why.empty());
        }
    }
}

#ifdef _WIN32
// The SIDs as a terminal server shows them: this program's user, the system account,
// another user of a domain this computer does not know, and text that is no SID.
TEST(PeerOwner, MatchesUserSidsAgainstThisProgramsUser) {
    const std::string mine = ourSidText();
    ASSERT_EQ(mine.rfind("S-1-", 0), 0u) << mine;
    struct Case {
        const char* name;
        std::string sid;
        bool known, same;
        std::string account;  // "" : not checked
    } cases[] = {
        {"this program's user", mine, true, true, ""},
        {"the system account", "S-1-5-18", true, false, ""},
        {"an account the system cannot name", "S-1-5-21-1111111111-2222222222-3333333333-1001", true, false,
         "S-1-5-21-1111111111-2222222222-3333333333-1001"},
        {"no SID at all", "alice", false, false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Owner o = ownerOfSidText(c.sid);
        EXPECT_EQ(o.known, c.known) << o.why;
        EXPECT_EQ(o.same, c.same);
        if (c.known && !c.same) {
            EXPECT_FALSE(o.account.empty());
        }
        if (!c.account.empty()) {
            EXPECT_EQ(o.account, c.account);
        }
    }
}
#endif

bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleA("ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Wine names no owner for any socket, ours included: that must be found out, not taken for
// "another user" (which would refuse everything) nor for "ours".
TEST(PeerOwner, OwnSocketsAreOursWhereTheSystemTells) {
    std::string why;
    const bool known = platform::peerOwnersKnown(&why);
    if (underWine()) {
        EXPECT_FALSE(known) << "Wine names socket owners now: the check can run there";
        EXPECT_FALSE(why.empty());
        return;
    }
    ASSERT_TRUE(known) << why;
    rztest::LoopbackListener listener;
    const int client = rztest::loopbackConnect(listener.port());
    const int served = listener.accept(2000);
    sockaddr_in mine{};
    socklen_t len = sizeof mine;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &len);
    const PeerOwner tcp = platform::tcpPeerOwner("127.0.0.1", listener.port(), "127.0.0.1", ntohs(mine.sin_port));
    EXPECT_EQ(tcp.verdict, PeerOwner::Verdict::Same) << tcp.why;
    rztest::LoopbackUdp tool;
    EXPECT_EQ(platform::udpPeerOwner("127.0.0.1", 3671, "127.0.0.1", tool.port()).verdict, PeerOwner::Verdict::Same);
    // A port nobody holds: refused, with the reason.
    const uint16_t free = rztest::freeLoopbackPort(true);
    const PeerOwner none = platform::udpPeerOwner("127.0.0.1", 3671, "127.0.0.1", free);
    EXPECT_EQ(none.verdict, PeerOwner::Verdict::Unknown);
    EXPECT_FALSE(none.why.empty());
    rztest::closeSocket(served);
    rztest::closeSocket(client);
}

}  // namespace
