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

}  // namespace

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
