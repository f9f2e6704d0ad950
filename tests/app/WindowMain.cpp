// Runs the window tests inside a Qt application whose event loop also runs the hand-offs
// to the main thread.
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QTimer>
#include <cstdlib>
#include <memory>

#include "app/Settings.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "tests/support/CloudTestEnv.h"

namespace cloudtest {

static Environment* env = nullptr;
Environment& Env() {
    return *env;
}

}  // namespace cloudtest

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto env = std::make_unique<cloudtest::Environment>();
    env->leaf = env->ca.Issue("cloud-api");
    cloudtest::env = env.get();
    // Before anything opens a TLS connection: the client reads these when it first does.
    setenv("SSL_CERT_FILE", env->ca.CertFile().c_str(), 1);
    setenv("XDG_CONFIG_HOME", env->dir.path().c_str(), 1);
    setSettingsFolderForTests(env->dir.path());

    QApplication app(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    ::testing::InitGoogleTest(&argc, argv);
    const int rc = RUN_ALL_TESTS();
    // Let request workers that outlived their window hand in their last notice.
    QEventLoop loop;
    QTimer::singleShot(200, &loop, &QEventLoop::quit);
    loop.exec();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
