#pragma once
// What the test programs against the cloud API stand-in share once Qt runs them: the
// process set-up around RUN_ALL_TESTS, and waiting in the event loop (which also runs the
// hand-offs to the main thread).
#include <QCoreApplication>
#include <functional>
#include <memory>

#include "tests/support/CloudTestEnv.h"

namespace cloudtest {

/// Makes the environment (cloudtest::Env()), trusts its CA for the TLS client, runs
/// `prepare` (settings folders and the like), creates the application with `makeApp`,
/// runs every test, then lets request workers that outlived their tests hand in their last
/// notice.
int runTestMain(int& argc, char** argv, const std::function<void(Environment&)>& prepare,
                const std::function<std::unique_ptr<QCoreApplication>(int&, char**)>& makeApp);

/// Runs the event loop until cond holds or timeoutMs passes; cond's last value.
bool pumpUntil(const std::function<bool()>& cond, int timeoutMs = 5000);
/// Runs the event loop for ms.
void pumpFor(int ms);

}  // namespace cloudtest
