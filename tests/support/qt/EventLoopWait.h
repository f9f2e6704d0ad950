#pragma once
// Waiting in the Qt event loop (which also runs the hand-offs to the main thread), for the
// tests and benchmarks that drive the session.
#include <functional>

namespace rztest {

/// Runs the event loop until done holds or timeoutMs passes, checking every stepMs; done's
/// last value.
bool runUntil(const std::function<bool()>& done, int timeoutMs, int stepMs = 5);
/// Runs the event loop for ms.
void runFor(int ms);

}  // namespace rztest
