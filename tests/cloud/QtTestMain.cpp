/*
 * Sets up the process around a Qt test run and lends the tests its event loop. The environment
 * comes first, then the caller's preparation, the application, the main-thread hand-off and the
 * tests. Env() returns an object owned by runTestMain, so it may be called only while that runs.
 */
#include "tests/cloud/QtTestMain.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "tests/support/qt/EventLoopWait.h"

namespace cloudtest {

namespace {
Environment* env = nullptr;
}  // namespace

Environment& Env() {
    return *env;
}

int runTestMain(int& argc, char** argv, const std::function<void(Environment&)>& prepare,
                const std::function<std::unique_ptr<QCoreApplication>(int&, char**)>& makeApp) {
    auto environment = std::make_unique<Environment>();
    environment->leaf = environment->ca.Issue("cloud-api");
    env = environment.get();
    // Before anything opens a TLS connection: the client reads it when it first does.
    setenv("SSL_CERT_FILE", environment->ca.CertFile().c_str(), 1);
    if (prepare) prepare(*environment);

    std::unique_ptr<QCoreApplication> app = makeApp(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // The waker must still be installed here, or late hand-offs would not wake the loop.
    pumpFor(200);
    platform::setMainThreadWaker(nullptr);
    return rc;
}

bool pumpUntil(const std::function<bool()>& cond, int timeoutMs) { return rztest::runUntil(cond, timeoutMs); }

void pumpFor(int ms) { rztest::runFor(ms); }

}  // namespace cloudtest
