// A request to end the program (Ctrl-C, SIGTERM, SIGHUP; the console's events on Windows)
// reaches the main thread once, whatever thread the system delivered it on. A program of
// its own: the handlers are process-wide and the first request is kept for good.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/Signals.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#endif

namespace {

// Sends the request from another thread, as a terminal or a service manager would.
bool request(int kind) {
#ifdef _WIN32
    (void)kind;
    return GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) != 0;
#else
    bool sent = false;
    std::thread([&] {
        // Not to this thread, which ends at once: a sanitizer that holds a signal until its
        // thread's next call would lose it there.
        sigset_t all;
        sigfillset(&all);
        pthread_sigmask(SIG_BLOCK, &all, nullptr);
        sent = ::kill(::getpid(), kind == platform::SignalHangup ? SIGHUP : SIGTERM) == 0;
    }).join();
    return sent;
#endif
}

TEST(Signals, TheFirstRequestReachesTheMainThreadOnceLaterOnesChangeNothing) {
    std::vector<int> seen;
    std::atomic<bool> onMain{true};
    platform::catchTerminationSignals([&](int sig) {
        seen.push_back(sig);
        if (!platform::isMainThread()) onMain = false;
    });
    EXPECT_EQ(platform::terminationSignal(), 0);
#ifdef _WIN32
    const int first = platform::SignalInterrupt;
#else
    const int first = platform::SignalHangup;
#endif
    if (!request(first)) GTEST_SKIP() << "no console to send the event to";
    ASSERT_TRUE(platform::waitWhileServicing([&] { return !seen.empty(); }, 5000));
    EXPECT_EQ(seen, std::vector<int>{first});
    EXPECT_TRUE(onMain);
    EXPECT_EQ(platform::terminationSignal(), first);

    // The program is ending already: a second request neither ends it (this test goes on)
    // nor runs the handler again.
    ASSERT_TRUE(request(platform::SignalTerminate));
    platform::pauseServicing(300);
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(platform::terminationSignal(), first);
}

}  // namespace
