// A listener's port that cannot be had: the failure says why by the system's error code
// (its wording differs between systems and languages) and names the program that holds
// the port where the system tells.
#ifdef _WIN32
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "platform/PortHolder.h"
#include "platform/TcpServer.h"
#include "platform/UdpServer.h"
#include "tests/support/LoopbackPeer.h"

using namespace platform;

namespace {

long ownProcessId() {
#ifdef _WIN32
    return static_cast<long>(::GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

bool underWine() {
#ifdef _WIN32
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll && ::GetProcAddress(ntdll, "wine_get_version");
#else
    return false;
#endif
}

// Binds a listener of the given kind on port; the failure it raises, if any.
std::optional<SocketError> bindListener(bool udp, uint16_t port) {
    try {
        if (udp) {
            UdpServer s;
            s.BindPort = port;
            s.Bind();
        } else {
            TcpServer s;
            s.Bindings = {{"127.0.0.1", port}};
            s.StartListening();
        }
    } catch (const SocketError& e) {
        return e;
    }
    return std::nullopt;
}

TEST(PortFailure, APortHeldByAnotherSocketIsInUseAndItsHolderNamed) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        const uint16_t port = rztest::freeLoopbackPort(udp);
        const int holder = rztest::holdLoopbackPort(port, udp);
        ASSERT_GE(holder, 0);
        const auto failure = bindListener(udp, port);
        rztest::closeSocket(holder);
        ASSERT_TRUE(failure.has_value()) << "bound a port another socket holds";
        const std::string what = failure->what();
#ifdef _WIN32
        // Windows refuses an exclusive bind beside another socket with either code.
        EXPECT_TRUE(failure->Bind() == BindFailure::AddressInUse ||
                    failure->Bind() == BindFailure::AccessDenied)
            << what;
#else
        EXPECT_EQ(failure->Bind(), BindFailure::AddressInUse) << what;
#endif
        EXPECT_EQ(what.rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << what;
        // This very process holds it. Wine's socket tables name no owning process (their
        // process ids are 0), so there only real Windows can show it.
        if (!underWine())
            EXPECT_NE(what.find("(process " + std::to_string(ownProcessId()) + ")"),
                      std::string::npos)
                << what;
        EXPECT_FALSE(bindListener(udp, port).has_value())
            << "the port stays taken after its holder closed";
    }
}

// A second site's UDP listener binds an address of its own and no other: where the system
// would make it listen on every address (Wine does), the bind is refused instead, and not
// as a port in use, which would send the caller on to the next address.
TEST(PortFailure, AUdpListenerOnAnotherLoopbackAddressListensThereAlone) {
    const uint16_t port = rztest::freeLoopbackPort(true);
    UdpServer second;
    second.BindIP = "127.0.0.2";
    second.BindPort = port;
    try {
        second.Bind();
    } catch (const SocketError& e) {
        ASSERT_TRUE(underWine()) << e.what();
        EXPECT_EQ(e.Bind(), BindFailure::Other) << e.what();
        return;
    }
    EXPECT_FALSE(underWine()) << "bound where Wine listens on every address";
    // The first site's address stays free beside it.
    EXPECT_FALSE(bindListener(true, port).has_value());
}

TEST(PortFailure, OtherFailuresAreNoBindFailures) {
    UdpServer s;
    try {
        s.JoinMulticast("224.0.23.12", "127.0.0.1");  // not bound yet
        FAIL() << "joined without a socket";
    } catch (const SocketError& e) {
        EXPECT_EQ(e.Bind(), BindFailure::None);
    }
}

// --- which socket holds the port: rows of the system's tables --------------------------

uint32_t ip4(const char* dotted) {
    unsigned a, b, c, d;
    if (std::sscanf(dotted, "%u.%u.%u.%u", &a, &b, &c, &d) != 4) return 0;
    return a << 24 | b << 16 | c << 8 | d;
}

detail::PortRow row(const char* ip, uint16_t port, long pid, bool listening = true) {
    detail::PortRow r;
    r.addr = ip4(ip);
    r.port = port;
    r.pid = pid;
    r.listening = listening;
    return r;
}

std::vector<long> pids(const std::vector<detail::PortRow>& rows) {
    std::vector<long> out;
    for (const auto& r : rows) out.push_back(r.pid);
    return out;
}

// Rows as the tables hold them beside a failed bind: only the socket on the same address,
// or on every address, keeps the port from us; a neighbour on another loopback address
// never does.
TEST(PortFailure, TheHolderIsTheSocketOnTheSameAddressOrOnEveryAddress) {
    const long self = 100;
    struct Case {
        const char* name;
        std::vector<detail::PortRow> rows;
        const char* bindIp;
        bool udp;
        std::vector<long> holders;  // in the order they are named
    } cases[] = {
        {"UDP: this program on .1, another on .2; the device on .2",
         {row("127.0.0.1", 3671, self), row("127.0.0.2", 3671, 200)}, "127.0.0.2", true, {200}},
        {"TCP: socat on .1, .3, .4, .5, python3 on .2; the device on .2",
         {row("127.0.0.1", 443, 300), row("127.0.0.3", 443, 300), row("127.0.0.4", 443, 300),
          row("127.0.0.5", 443, 300), row("127.0.0.2", 443, 400)},
         "127.0.0.2", false, {400}},
        {"every address holds it for all", {row("0.0.0.0", 3671, 500)}, "127.0.0.1", true, {500}},
        {"the same address before every address",
         {row("0.0.0.0", 3671, 500), row("127.0.0.1", 3671, 600)}, "127.0.0.1", true, {600, 500}},
        {"TCP: listeners before a connection of the port",
         {row("127.0.0.1", 443, 700, false), row("0.0.0.0", 443, 800)}, "127.0.0.1", false,
         {800, 700}},
        {"a bind of every address meets every address",
         {row("127.0.0.3", 443, 300), row("127.0.0.2", 443, 400)}, "0.0.0.0", false, {300, 400}},
        {"other ports and neighbours are nobody",
         {row("127.0.0.1", 3672, 200), row("0.0.0.0", 3670, 200), row("127.0.0.3", 3671, 200)},
         "127.0.0.2", true, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const uint16_t port = c.udp ? 3671 : 443;
        EXPECT_EQ(pids(detail::rowsHolding(c.rows, ip4(c.bindIp), port, c.udp)), c.holders);
    }
}

// The look-up before a bind, on captured rows: another process on every address (Windows
// would let the bind succeed beside it) or on the same address takes the port; this
// program's own sockets, neighbours, owners the system does not name (Wine: process 0) and
// IPv6 sockets (maybe for IPv6 alone) are left to the bind.
TEST(PortFailure, ThePortIsTakenBeforeTheBindByAnotherProcessOnItsAddressOrOnEveryAddress) {
    const long self = 100;
    detail::PortRow v6any = row("0.0.0.0", 3671, 900);
    v6any.v6 = true;
    struct Case {
        const char* name;
        std::vector<detail::PortRow> rows;
        const char* bindIp;
        bool udp;
        long taker;  // 0: nobody
    } cases[] = {
        {"0.0.0.0:3671 under another process", {row("0.0.0.0", 3671, 4242)}, "127.0.0.1", true, 4242},
        {"same address, TCP listener", {row("127.0.0.2", 443, 4242)}, "127.0.0.2", false, 4242},
        {"HTTP.sys on every address", {row("0.0.0.0", 443, 4)}, "127.0.0.1", false, 4},
        {"another user's process, not named", {row("0.0.0.0", 3671, -1)}, "127.0.0.1", true, -1},
        {"this program's own socket", {row("127.0.0.1", 3671, self)}, "127.0.0.1", true, 0},
        {"a neighbour", {row("127.0.0.1", 3671, 4242)}, "127.0.0.2", true, 0},
        {"owner not named (Wine)", {row("0.0.0.0", 3671, 0)}, "127.0.0.1", true, 0},
        {"a TCP connection, no listener", {row("0.0.0.0", 443, 4242, false)}, "127.0.0.1", false, 0},
        {"IPv6 on every address", {v6any}, "127.0.0.1", true, 0},
        {"own on the address, another on every address",
         {row("127.0.0.1", 3671, self), row("0.0.0.0", 3671, 4242)}, "127.0.0.1", true, 4242},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto taken =
            detail::takenByOther(c.rows, ip4(c.bindIp), c.rows.front().port, c.udp, self);
        EXPECT_EQ(taken ? taken->pid : 0, c.taker);
    }
}

// /proc/net tables as Linux prints them (captured on x86-64, where the addresses' words
// are read little-endian).
TEST(PortFailure, LinuxSocketTablesAreReadWithTheirAddresses) {
    const std::string udp =
        "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops\n"
        "  121: 0100007F:0E57 00000000:0000 07 00000000:00000000 00:00000000 00000000     0        0 41001 2 0000000000000000 0\n"
        "  122: 0200007F:0E57 00000000:0000 07 00000000:00000000 00:00000000 00000000  1000        0 41002 2 0000000000000000 0\n"
        "  300: 00000000:0E57 00000000:0000 07 00000000:00000000 00:00000000 00000000    65534        0 41003 2 0000000000000000 0\n"
        "garbage\n";
    const auto u = detail::parseProcNetTable(udp, false, true);
    ASSERT_EQ(u.size(), 3u);
    EXPECT_EQ(u[0].addr, ip4("127.0.0.1"));
    EXPECT_EQ(u[1].addr, ip4("127.0.0.2"));
    EXPECT_EQ(u[1].uid, 1000u);
    EXPECT_EQ(u[2].addr, 0u);
    EXPECT_EQ(u[2].inode, 41003u);
    for (const auto& r : u) {
        EXPECT_EQ(r.port, 3671);
        EXPECT_TRUE(r.listening);
    }
    const std::string tcp6 =
        "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 00000000000000000000000000000000:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51001 1 0000000000000000 100 0 0 10 0\n"
        "   1: 0000000000000000FFFF00000200007F:01BB 0000000000000000FFFF00000100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 51002 1 0000000000000000 100 0 0 10 0\n"
        "   2: 000080FE00000000FF005450B6AD1DFE:01BB 00000000000000000000000000000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 51003 1 0000000000000000 100 0 0 10 0\n";
    const auto t = detail::parseProcNetTable(tcp6, true, false);
    ASSERT_EQ(t.size(), 2u) << "an IPv6 address of its own is no IPv4 holder";
    EXPECT_TRUE(t[0].v6 && t[0].listening && t[0].addr == 0 && t[0].port == 443);
    EXPECT_TRUE(t[1].v6 && !t[1].listening && t[1].addr == ip4("127.0.0.2"));
}

// The system's own tables, read live: a listener of this program appears with its address
// and port (the byte order of Windows' tables and Linux' /proc alike).
TEST(PortFailure, TheSystemTablesShowAListenerWithItsAddress) {
    for (bool udp : {false, true}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        const uint16_t port = rztest::freeLoopbackPort(udp);
        const int held = rztest::holdLoopbackPort(port, udp);
        ASSERT_GE(held, 0);
        const auto rows = detail::systemPortRows(port, udp);
        rztest::closeSocket(held);
        const auto holders = detail::rowsHolding(rows, ip4("127.0.0.1"), port, udp);
        ASSERT_FALSE(holders.empty());
        EXPECT_EQ(holders.front().addr, ip4("127.0.0.1"));
        EXPECT_TRUE(holders.front().listening);
#ifdef _WIN32
        // Wine names no owner (process 0 on every row).
        EXPECT_EQ(holders.front().pid, underWine() ? 0 : ownProcessId());
#else
        EXPECT_NE(holders.front().inode, 0u);  // the owner is found through it
#endif
        EXPECT_TRUE(detail::rowsHolding(rows, ip4("127.0.0.2"), port, udp).empty());
    }
}

#ifndef _WIN32
// Another program holding ports on loopback addresses, in a child process: binds each
// address, then waits until its parent closes the pipe.
class OtherProgram {
  public:
    OtherProgram(bool udp, std::vector<std::string> ips, uint16_t port) {
        int ready[2], stop[2];
        if (::pipe(ready) != 0 || ::pipe(stop) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(stop[1]);
            std::vector<int> fds;
            char ok = 'y';
            for (const auto& ip : ips) {
                const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_port = htons(port);
                ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
                    (!udp && ::listen(fd, 4) != 0))
                    ok = 'n';
                fds.push_back(fd);
            }
            (void)!::write(ready[1], &ok, 1);
            char c;
            (void)!::read(stop[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(stop[0]);
        stop_ = stop[1];
        char ok = 'n';
        ok_ = ::read(ready[0], &ok, 1) == 1 && ok == 'y';
        ::close(ready[0]);
    }
    ~OtherProgram() {
        if (stop_ >= 0) ::close(stop_);
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    }
    bool ok() const { return ok_; }
    long pid() const { return pid_; }

  private:
    pid_t pid_ = -1;
    int stop_ = -1;
    bool ok_ = false;
};

std::string failureOf(bool udp, const std::string& ip, uint16_t port) {
    try {
        if (udp) {
            UdpServer s;
            s.BindIP = ip;
            s.BindPort = port;
            s.Bind();
        } else {
            TcpServer s;
            s.Bindings = {{ip, port}};
            s.StartListening();
        }
    } catch (const SocketError& e) {
        EXPECT_EQ(e.Bind(), BindFailure::AddressInUse) << e.what();
        return e.what();
    }
    return "";
}

// The holders on neighbouring addresses: the program named is the one on the device's
// own address, never this program through its socket on another address, nor a
// neighbour.
TEST(PortFailure, TheHolderNamedIsTheOneOnTheDevicesAddress) {
    const std::string pidOf = "(process ";
    {
        SCOPED_TRACE("UDP: this program on .1, another on .2");
        // The holders bind in the order that lists the neighbour first in Linux' table
        // (the newest socket of a port comes first).
        const uint16_t port = rztest::freeLoopbackPort(true);
        OtherProgram other(true, {"127.0.0.2"}, port);
        ASSERT_TRUE(other.ok());
        UdpServer mine;
        mine.BindIP = "127.0.0.1";
        mine.BindPort = port;
        ASSERT_NO_THROW(mine.Bind());
        const std::string what = failureOf(true, "127.0.0.2", port);
        EXPECT_NE(what.find(pidOf + std::to_string(other.pid()) + ")"), std::string::npos) << what;
    }
    {
        SCOPED_TRACE("TCP: one program on .1, .3, .4, .5, another on .2");
        const uint16_t port = rztest::freeLoopbackPort(false);
        OtherProgram python(false, {"127.0.0.2"}, port);
        OtherProgram socat(false, {"127.0.0.1", "127.0.0.3", "127.0.0.4", "127.0.0.5"}, port);
        ASSERT_TRUE(socat.ok() && python.ok());
        const std::string what = failureOf(false, "127.0.0.2", port);
        EXPECT_NE(what.find(pidOf + std::to_string(python.pid()) + ")"), std::string::npos) << what;
    }
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP: another program on every address" : "TCP: another program on every address");
        const uint16_t port = rztest::freeLoopbackPort(udp);
        OtherProgram other(udp, {"0.0.0.0"}, port);
        ASSERT_TRUE(other.ok());
        const std::string what = failureOf(udp, "127.0.0.1", port);
        EXPECT_EQ(what.rfind("bind 127.0.0.1:" + std::to_string(port) + ": ", 0), 0u) << what;
        EXPECT_NE(what.find(pidOf + std::to_string(other.pid()) + ")"), std::string::npos) << what;
    }
}

// The listeners' options refuse another user's bind beside them, SO_REUSEADDR and
// SO_REUSEPORT included. Needs root to become another user.
TEST(PortFailure, AnotherUsersBindBesideAListenerIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    for (bool udp : {true, false}) {
        SCOPED_TRACE(udp ? "UDP" : "TCP");
        const uint16_t port = rztest::freeLoopbackPort(udp);
        UdpServer u;
        TcpServer t;
        if (udp) {
            u.BindPort = port;
            ASSERT_NO_THROW(u.Bind());
        } else {
            t.Bindings = {{"127.0.0.1", port}};
            ASSERT_NO_THROW(t.StartListening());
        }
        const pid_t child = ::fork();
        if (child == 0) {
            if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
            int bound = 0;
            for (int opt : {SO_REUSEADDR, SO_REUSEPORT}) {
                const int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
                int one = 1;
                ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
                ::setsockopt(fd, SOL_SOCKET, opt, &one, sizeof one);
                sockaddr_in sa = rztest::loopbackAddress(port);
                if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) ++bound;
                ::close(fd);
            }
            ::_exit(bound == 0 ? 0 : 1);
        }
        int status = -1;
        ::waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "another user's socket bound beside the listener";
    }
}
#endif

TEST(PortFailure, AProcessNameIsShownAsPlainText) {
    struct Case {
        std::string raw, shown;
    } cases[] = {
        {"nginx", "nginx"},
        {"web\x1b[31mserver\n", "web[31mserver"},
        {"<b>x</b> & 'y'", "_b_x_/b_ _ _y_"},
        {"d\xc3\xa9mon", "d\xc3\xa9mon"},
        {std::string(70, 'a'), std::string(64, 'a')},
        {std::string(63, 'a') + "\xc3\xa9", std::string(63, 'a')},  // a character cut in two goes
    };
    for (const auto& c : cases) EXPECT_EQ(detail::displayableName(c.raw), c.shown) << c.raw;
}

}  // namespace
