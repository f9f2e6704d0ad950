// The system's report of network changes reaches the main thread: in a network namespace
// of the test's own, loopback is brought up and its address appears.
#include <gtest/gtest.h>

#ifdef __linux__
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <cstring>
#include <fstream>
#include <string>

#include "platform/Handoff.h"
#include "platform/NetworkWatch.h"

namespace {

constexpr int kCannotArrange = 77;

bool enterNetworkNamespace() {
    const uid_t uid = ::getuid();
    const gid_t gid = ::getgid();
    if (uid == 0) return ::unshare(CLONE_NEWNET) == 0;
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    std::ofstream("/proc/self/setgroups") << "deny";
    std::ofstream u("/proc/self/uid_map");
    u << "0 " << uid << " 1\n";
    std::ofstream g("/proc/self/gid_map");
    g << "0 " << gid << " 1\n";
    return static_cast<bool>(u.flush()) && static_cast<bool>(g.flush());
}

bool loopbackUp() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 &&
                    (ifr.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    if (fd >= 0) ::close(fd);
    return up;
}

// In a child: the namespace applies to the whole process, and a fork has one thread.
int watchInNamespace(bool change) {
    if (!enterNetworkNamespace()) return kCannotArrange;
    platform::setMainThread();
    std::atomic<int> told{0};
    {
        platform::NetworkWatch watch([&] { ++told; });
        if (change && !loopbackUp()) return kCannotArrange;
        platform::waitWhileServicing([&] { return told.load() > 0; }, change ? 5000 : 1000);
    }
    // Told once per burst: the link going up and its addresses appearing are one change.
    if (change) return told.load() == 1 ? 0 : 10 + told.load();
    return told.load() == 0 ? 0 : 10 + told.load();
}

// An address that comes and goes every 100 ms for 7 s: the burst goes on, and is told
// every few seconds all the same (each time a link may have come back), but not per change.
int flapInNamespace() {
    if (!enterNetworkNamespace() || !loopbackUp()) return kCannotArrange;
    if (std::system("ip -V >/dev/null 2>&1") != 0) return kCannotArrange;
    platform::setMainThread();
    std::atomic<int> told{0};
    int during = 0;
    {
        platform::NetworkWatch watch([&] { ++told; });
        std::atomic<bool> stop{false};
        std::thread flap([&] {
            for (bool on = false; !stop; on = !on) {
                if (std::system(on ? "ip addr del 10.9.9.9/32 dev lo 2>/dev/null"
                                   : "ip addr add 10.9.9.9/32 dev lo 2>/dev/null") != 0) {
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
        platform::waitWhileServicing([] { return false; }, 7000);
        during = told.load();
        stop = true;
        flap.join();
    }
    return during >= 2 && during <= 4 ? 0 : 10 + during;
}

}  // namespace

TEST(NetworkWatch, AnAddressThatKeepsFlappingIsToldEveryFewSeconds) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(flapInNamespace());
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == kCannotArrange)
        GTEST_SKIP() << "cannot make a network namespace with an address to flap here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "told " << WEXITSTATUS(status) - 10 << " times in 7 s";
}

TEST(NetworkWatch, InterfaceChangeIsToldOnTheMainThreadOncePerBurst) {
    for (bool change : {true, false}) {
        SCOPED_TRACE(change ? "loopback comes up" : "nothing changes");
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) ::_exit(watchInNamespace(change));
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status));
        if (WEXITSTATUS(status) == kCannotArrange)
            GTEST_SKIP() << "cannot make a network namespace here";
        EXPECT_EQ(WEXITSTATUS(status), 0) << "told " << WEXITSTATUS(status) - 10 << " times";
    }
}
#endif
