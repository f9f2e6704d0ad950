#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/Thread.h"
#include "platform/ThreadCache.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestEnv.h"

using namespace platform;

namespace {

TEST(Handoff, OnTheMainThreadRunsAtOnceAndNests) {
    int depth = 0;
    bool ok = synchronize([&] {
        ++depth;
        EXPECT_TRUE(synchronize([&] { ++depth; }));
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(runQueuedHandoffs(), 0);
}

TEST(Handoff, WorkersBlockUntilTheMainThreadRanTheirOwnCall) {
    constexpr int kThreads = 4, kCalls = 50;
    std::atomic<int> finished{0};
    std::vector<int> seen;  // touched only on the main thread
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
        ts.emplace_back([&, t] {
            for (int i = 0; i < kCalls; ++i) {
                int value = t * 1000 + i;
                bool ranOnMain = false;
                EXPECT_TRUE(synchronize([&] {
                    ranOnMain = isMainThread();
                    seen.push_back(value);
                }));
                EXPECT_TRUE(ranOnMain);  // the call returned only after it ran
            }
            ++finished;
            notifyMainThread();
        });
    }
    ASSERT_TRUE(waitWhileServicing([&] { return finished == kThreads; }, 10000));
    for (auto& t : ts) t.join();
    ASSERT_EQ(seen.size(), size_t(kThreads * kCalls));
    long sum = 0;
    for (int v : seen) sum += v;
    long expect = 0;
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kCalls; ++i) expect += t * 1000 + i;
    EXPECT_EQ(sum, expect);  // each call carried its own data: none lost, none doubled
}

TEST(Handoff, AnEscapingErrorIsAFailureNotACrash) {
    EXPECT_FALSE(synchronize([] { throw std::runtime_error("x"); }));
    std::atomic<int> result{-1};
    std::thread t([&] {
        result = synchronize([] { throw 42; }) ? 1 : 0;
        notifyMainThread();
    });
    EXPECT_TRUE(waitWhileServicing([&] { return result != -1; }, 5000));
    t.join();
    EXPECT_EQ(result, 0);
}

TEST(Handoff, WakerIsCalledWhenWorkIsQueued) {
    std::atomic<int> wakes{0};
    setMainThreadWaker([&] { ++wakes; });
    std::atomic<bool> done{false};
    std::thread t([&] {
        synchronize([] {});
        done = true;
        notifyMainThread();
    });
    EXPECT_TRUE(waitWhileServicing([&] { return done.load(); }, 5000));
    t.join();
    setMainThreadWaker(nullptr);
    EXPECT_GE(wakes, 1);
}

TEST(Handoff, WaitTimesOutWhenNothingHappens) {
    EXPECT_FALSE(waitWhileServicing([] { return false; }, 30));
}

class HandingThread : public Thread {
public:
    std::atomic<int>* handoffs = nullptr;

protected:
    void Execute() override {
        // Hands work to the main thread while the main thread waits for us.
        for (int i = 0; i < 5; ++i) synchronize([this] { ++*handoffs; });
    }
};

TEST(ThreadTest, TerminationNoticeRunsOnMainThreadBeforeFinished) {
    std::atomic<int> handoffs{0};
    bool finishedInNotice = true;
    bool noticeOnMain = false;
    auto* t = new HandingThread;
    t->handoffs = &handoffs;
    t->OnTerminate = [&](Thread* self) {
        noticeOnMain = isMainThread();
        finishedInNotice = self->Finished();
    };
    EXPECT_FALSE(t->Started());
    t->Start();
    t->WaitFor();  // on the main thread: keeps running the worker's hand-offs
    EXPECT_TRUE(t->Finished());
    EXPECT_EQ(handoffs, 5);
    EXPECT_TRUE(noticeOnMain);
    EXPECT_FALSE(finishedInNotice);
    delete t;
}

class SelfFreeingThread : public Thread {
public:
    explicit SelfFreeingThread(std::atomic<bool>* destroyed) : destroyed_(destroyed) {}
    ~SelfFreeingThread() override { *destroyed_ = true; }

protected:
    void Execute() override {}

private:
    std::atomic<bool>* destroyed_;
};

TEST(ThreadTest, FreeOnTerminateDeletesItselfAfterTheNotice) {
    std::atomic<bool> destroyed{false};
    bool notice = false;
    auto* t = new SelfFreeingThread(&destroyed);
    t->FreeOnTerminate = true;
    t->OnTerminate = [&](Thread*) { notice = true; };
    t->Start();
    ASSERT_TRUE(waitWhileServicing([&] { return destroyed.load(); }, 5000));
    EXPECT_TRUE(notice);
}

TEST(ThreadComponentTest, StopLetsTheStepEndAndWaitServesHandoffs) {
    std::atomic<int> steps{0};
    ThreadComponent tc([&](ThreadComponent*) { synchronize([&] { ++steps; }); });
    tc.Start();
    EXPECT_TRUE(waitWhileServicing([&] { return steps >= 3; }, 5000));
    tc.StopAndWait();  // the step may be inside a hand-off: must not deadlock
    EXPECT_FALSE(tc.Running());
    int after = steps;
    EXPECT_FALSE(waitWhileServicing([&] { return steps != after; }, 20));
}

TEST(ThreadComponentTest, EscapingErrorEndsQuietlyAndSelfStopDoesNotJoin) {
    std::atomic<int> steps{0};
    ThreadComponent failing([&](ThreadComponent*) {
        ++steps;
        throw std::runtime_error("step failed");
    });
    failing.Start();
    ASSERT_TRUE(waitWhileServicing([&] { return !failing.Running(); }, 5000));
    EXPECT_EQ(steps, 1);
    failing.StopAndWait();

    std::atomic<bool> returned{false};
    ThreadComponent selfStopping([&](ThreadComponent* self) {
        self->StopAndWait();  // from its own step: returns, the loop then ends
        returned = true;
    });
    selfStopping.Start();
    ASSERT_TRUE(waitWhileServicing([&] { return !selfStopping.Running(); }, 5000));
    EXPECT_TRUE(returned);
}

// Threads are kept for the next component after a run ends, and given back to the
// system once idle: a burst of short runs neither creates a thread per run nor leaves
// threads behind.
TEST(ThreadComponentTest, EndedThreadsServeTheNextRunAndExitWhenIdle) {
    std::thread([] {}).join();  // a sanitizer's own helper thread starts with the first thread
    const int base = rztest::threadCount();
    std::set<long> kernelThreads;  // touched by one step at a time
    for (int i = 0; i < 50; ++i) {
        ThreadComponent tc([&](ThreadComponent* self) {
            kernelThreads.insert(rztest::systemThreadId());
            self->Stop();
        });
        tc.Start();
        tc.StopAndWait();
        EXPECT_FALSE(tc.Running());
    }
    // Usually one or two threads serve all 50 runs; a loaded machine can make a run start
    // before the previous thread has parked, so only demand that most runs reused one.
    EXPECT_LT(kernelThreads.size(), 25u);
    EXPECT_LT(rztest::threadCount(), base + 25);
    // Nobody announces an idle exit: re-check in short blocking waits.
    const int limitMs = static_cast<int>(platform::detail::kThreadIdleTimeout.count()) * 3;
    for (int waited = 0;
         waited < limitMs && (rztest::threadCount() > base || platform::detail::parkedThreads() > 0);
         waited += 20)
        waitWhileServicing([] { return false; }, 20);
    EXPECT_LE(rztest::threadCount(), base);
    EXPECT_EQ(platform::detail::parkedThreads(), 0u);
}

}  // namespace
