// Test entry: a QApplication on the offscreen platform, the main thread declared, the
// hand-off waker of the program installed, and a throw-away config folder so that
// nothing can reach the user's real settings.
#include <gtest/gtest.h>

#include <QApplication>
#include <QTemporaryDir>

#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    QTemporaryDir config;
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(config.path()));
    QApplication app(argc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    const int rc = RUN_ALL_TESTS();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
