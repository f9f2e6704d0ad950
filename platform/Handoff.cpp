#include "platform/Handoff.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace platform {
namespace {

struct Item {
    const std::function<void()>* fn = nullptr;
    bool ran = false;
    bool ok = false;
};

struct State {
    std::mutex m;
    std::condition_variable ranCv;   // workers wait here for their item
    std::condition_variable mainCv;  // the main thread waits here in waitWhileServicing
    std::deque<Item*> queue;
    std::deque<std::function<void()>> posted;
    uint64_t notifications = 0;
    std::function<void()> waker;
};

// Never destroyed: detached threads may still announce their end while the process exits.
State& state() {
    static State* s = new State;
    return *s;
}

std::atomic<std::thread::id> g_mainThread{std::thread::id()};

bool runOne(const std::function<void()>& fn) {
    try {
        fn();
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace

void setMainThread() { g_mainThread = std::this_thread::get_id(); }

bool isMainThread() { return g_mainThread.load() == std::this_thread::get_id(); }

void setMainThreadWaker(std::function<void()> waker) {
    State& s = state();
    std::lock_guard<std::mutex> g(s.m);
    s.waker = std::move(waker);
}

bool synchronize(const std::function<void()>& fn) {
    // Without a declared main thread there is nobody to hand over to: run here rather
    // than block for ever.
    if (isMainThread() || g_mainThread.load() == std::thread::id()) return runOne(fn);

    State& s = state();
    Item item;
    item.fn = &fn;
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.queue.push_back(&item);
        waker = s.waker;
    }
    s.mainCv.notify_all();
    if (waker) waker();
    std::unique_lock<std::mutex> lk(s.m);
    s.ranCv.wait(lk, [&] { return item.ran; });
    return item.ok;
}

void post(std::function<void()> fn) {
    State& s = state();
    std::function<void()> waker;
    {
        std::lock_guard<std::mutex> g(s.m);
        s.posted.push_back(std::move(fn));
        waker = s.waker;
    }
    s.mainCv.notify_all();
    if (waker) waker();
}

int runQueuedHandoffs() {
    State& s = state();
    // One at a time from the shared queue rather than a batch taken out of it: a
    // hand-off that waits for another thread while it keeps serving (closing a link
    // waits for its threads) must still see every item queued so far, or it would wait
    // for a thread whose item sits in the batch behind it.
    size_t left;
    {
        std::lock_guard<std::mutex> g(s.m);
        left = s.queue.size() + s.posted.size();
    }
    int ran = 0;
    for (; left > 0; --left) {
        Item* it = nullptr;
        std::function<void()> fn;
        {
            std::lock_guard<std::mutex> g(s.m);
            if (!s.queue.empty()) {
                it = s.queue.front();
                s.queue.pop_front();
            } else if (!s.posted.empty()) {
                fn = std::move(s.posted.front());
                s.posted.pop_front();
            } else {
                break;
            }
        }
        ++ran;
        if (!it) {
            runOne(fn);
            continue;
        }
        bool ok = runOne(*it->fn);
        {
            std::lock_guard<std::mutex> g(s.m);
            it->ok = ok;
            it->ran = true;
        }
        s.ranCv.notify_all();
    }
    return ran;
}

bool waitWhileServicing(const std::function<bool()>& done, int timeoutMs) {
    State& s = state();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        uint64_t seen;
        {
            std::lock_guard<std::mutex> g(s.m);
            seen = s.notifications;
        }
        runQueuedHandoffs();
        if (done()) return true;
        std::unique_lock<std::mutex> lk(s.m);
        auto woken = [&] { return !s.queue.empty() || !s.posted.empty() || s.notifications != seen; };
        if (timeoutMs < 0) {
            s.mainCv.wait(lk, woken);
        } else if (!s.mainCv.wait_until(lk, deadline, woken)) {
            lk.unlock();
            runQueuedHandoffs();
            return done();
        }
    }
}

void pauseServicing(int ms) {
    if (isMainThread())
        waitWhileServicing([] { return false; }, ms);
    else
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void notifyMainThread() {
    State& s = state();
    {
        std::lock_guard<std::mutex> g(s.m);
        ++s.notifications;
    }
    s.mainCv.notify_all();
}

}  // namespace platform
