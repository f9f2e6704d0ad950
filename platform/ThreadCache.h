#pragma once
// Internal to the platform layer: threads that finished their job park for a short
// while and take the next one instead of exiting. Creating a thread costs tens of
// microseconds, paid twice by every relayed connection (its client thread and its relay
// link's worker); handing a job to a parked thread costs one wake-up.
#include <chrono>
#include <cstddef>
#include <functional>

namespace platform::detail {

/// A parked thread that gets no job within this time exits, so the process's thread
/// count returns to its base soon after a burst of connections.
inline constexpr std::chrono::milliseconds kThreadIdleTimeout{1000};
/// Threads beyond this many exit at once when their job ends.
inline constexpr size_t kMaxParkedThreads = 32;

/// Runs job on a thread of its own, like std::thread(job).detach(), on a parked thread
/// when one is waiting. The job's captured state is released as soon as it returns, as
/// at a thread's end. Whoever waits for the job's end learns it from the job itself.
/// Throws std::system_error when no thread can be made.
void runOnThread(std::function<void()> job);

/// Threads parked right now (for tests).
size_t parkedThreads();

}  // namespace platform::detail
