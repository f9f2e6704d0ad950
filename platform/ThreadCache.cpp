#include "platform/ThreadCache.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::detail {
namespace {

struct Parked {
    std::condition_variable cv;
    std::function<void()> job;
};

struct Cache {
    std::mutex m;
    // Most recently parked last: it is taken first. Shared, so that a job can be handed
    // over outside the lock even if that thread then runs it, ends and exits at once.
    std::vector<std::shared_ptr<Parked>> idle;
};

// Never destroyed: parked threads may still be waiting in it while the process exits.
Cache& cache() {
    static Cache* c = new Cache;
    return *c;
}

void threadMain(std::function<void()> job) {
    Cache& c = cache();
    const auto self = std::make_shared<Parked>();
    for (;;) {
        job();
        job = nullptr;
        std::unique_lock<std::mutex> lk(c.m);
        if (c.idle.size() >= kMaxParkedThreads) return;
        c.idle.push_back(self);
        if (!self->cv.wait_for(lk, kThreadIdleTimeout, [&] { return static_cast<bool>(self->job); })) {
            c.idle.erase(std::find(c.idle.begin(), c.idle.end(), self));
            return;
        }
        job = std::move(self->job);
        self->job = nullptr;
    }
}

}  // namespace

void runOnThread(std::function<void()> job) {
    Cache& c = cache();
    std::shared_ptr<Parked> p;
    {
        std::lock_guard<std::mutex> g(c.m);
        if (!c.idle.empty()) {
            p = std::move(c.idle.back());
            c.idle.pop_back();
            p->job = std::move(job);
        }
    }
    if (p) {
        // After the unlock: woken under the lock, the thread would at once block again
        // on the mutex, a second wake-up on the path.
        p->cv.notify_one();
        return;
    }
    std::thread(threadMain, std::move(job)).detach();
}

size_t parkedThreads() {
    Cache& c = cache();
    std::lock_guard<std::mutex> g(c.m);
    return c.idle.size();
}

}  // namespace platform::detail
