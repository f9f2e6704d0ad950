#include "platform/Thread.h"

#include <chrono>
#include <condition_variable>

#include "platform/Handoff.h"
#include "platform/ThreadCache.h"

namespace platform {
namespace {

// Threads that are not the main thread wait for a thread's end here; the main thread
// waits in waitWhileServicing instead so that hand-offs keep running.
struct EndSignal {
    std::mutex m;
    std::condition_variable cv;
};
// Never destroyed, like the hand-off state: ending threads may touch it at exit.
EndSignal& endSignal() {
    static EndSignal* s = new EndSignal;
    return *s;
}

void announceEnd() {
    { std::lock_guard<std::mutex> g(endSignal().m); }
    endSignal().cv.notify_all();
    notifyMainThread();
}

void waitUntil(const std::function<bool()>& done) {
    if (isMainThread()) {
        waitWhileServicing(done);
        return;
    }
    std::unique_lock<std::mutex> lk(endSignal().m);
    endSignal().cv.wait(lk, done);
}

bool waitUntilFor(const std::function<bool()>& done, int ms) {
    if (isMainThread()) return waitWhileServicing(done, ms);
    std::unique_lock<std::mutex> lk(endSignal().m);
    return endSignal().cv.wait_for(lk, std::chrono::milliseconds(ms), done);
}

}  // namespace

Thread::Thread() = default;

Thread::~Thread() {
    std::thread t;
    {
        std::lock_guard<std::mutex> g(threadMutex_);
        t = std::move(thread_);
    }
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();  // deleted from its own run (free-on-terminate)
        return;
    }
    waitUntil([this] { return finished_.load(); });
    t.join();
}

void Thread::Start() {
    std::lock_guard<std::mutex> g(threadMutex_);
    if (started_.exchange(true)) return;
    thread_ = std::thread(&Thread::run, this);
}

void Thread::WaitFor() {
    if (!started_) return;
    waitUntil([this] { return finished_.load(); });
}

void Thread::run() {
    try {
        Execute();
    } catch (...) {
        // An escaping error ends the run like a normal return.
    }
    if (OnTerminate) synchronize([this] { OnTerminate(this); });
    const bool freeSelf = FreeOnTerminate;
    if (freeSelf) {
        {
            std::lock_guard<std::mutex> g(threadMutex_);
            thread_.detach();
        }
        finished_ = true;
        announceEnd();
        delete this;
        return;
    }
    finished_ = true;
    announceEnd();
}

ThreadComponent::ThreadComponent(std::function<void(ThreadComponent*)> step) : step_(std::move(step)) {}

ThreadComponent::~ThreadComponent() { StopAndWait(); }

void ThreadComponent::Start() {
    if (started_.exchange(true)) return;
    try {
        detail::runOnThread([this] { loop(); });
    } catch (...) {
        started_ = false;
        throw;
    }
}

void ThreadComponent::loop() {
    runner_ = std::this_thread::get_id();
    while (!stopping_) {
        try {
            step_(this);
        } catch (...) {
            break;  // an escaping error ends the thread quietly
        }
    }
    runner_ = std::thread::id();
    // The last touch of this object: once ended_ is seen, it may be destroyed.
    ended_ = true;
    announceEnd();
}

void ThreadComponent::StopAndWait() {
    stopping_ = true;
    if (!started_) return;
    if (runner_.load() == std::this_thread::get_id()) return;  // from the step itself
    waitUntil([this] { return ended_.load(); });
}

bool ThreadComponent::StopAndWaitFor(int ms) {
    stopping_ = true;
    if (!started_) return true;
    if (runner_.load() == std::this_thread::get_id()) return false;
    return waitUntilFor([this] { return ended_.load(); }, ms);
}

}  // namespace platform
