#pragma once
// Synchronous hand-off of work to the main thread (the stand-in for Synchronize).
//
// The main thread is the thread that called setMainThread() (the program does this
// before creating the window; tests do it in main()). Other threads hand work to it
// with synchronize(), which blocks until the main thread has run the callable. The
// main thread runs queued work when woken (the program installs a waker that posts a
// queued call into the Qt event loop) and in every wait it makes for another thread
// (waitWhileServicing), so a worker blocked in a hand-off can always finish.
#include <functional>

namespace platform {

/// Declares the calling thread the main thread. Call once, early.
void setMainThread();
bool isMainThread();

/// Called (from any thread) whenever work is queued for the main thread; the
/// program posts a queued call into its event loop that calls runQueuedHandoffs().
/// Tests without an event loop leave it unset and call runQueuedHandoffs() themselves.
void setMainThreadWaker(std::function<void()> waker);

/// Runs fn on the main thread and returns once it has run. On the main thread it runs
/// at once (no queueing, no deadlock). Each call carries its own callable and data.
/// An exception escaping fn is caught; the result is then false.
bool synchronize(const std::function<void()>& fn);

/// Queues fn to run on the main thread and returns at once (the main thread runs it
/// with the other hand-offs). For work nobody waits for, such as releasing what a
/// thread that is ending leaves behind.
void post(std::function<void()> fn);

/// Main thread only: runs every hand-off queued so far. Returns how many ran.
int runQueuedHandoffs();

/// Main thread only: blocks until done() is true or timeoutMs passes (negative: no
/// limit), running hand-offs as they arrive. done() is re-checked whenever a hand-off
/// ran or notifyMainThread() was called, so nothing spins. Returns done().
bool waitWhileServicing(const std::function<bool()>& done, int timeoutMs = -1);

/// Pauses ms milliseconds; on the main thread hand-offs keep running meanwhile, so a
/// worker that needs the main thread is not held up by the pause.
void pauseServicing(int ms);

/// Wakes a main thread sitting in waitWhileServicing so it re-checks its condition.
/// Threads call it when they end or change state the main thread may wait for.
void notifyMainThread();

}  // namespace platform
