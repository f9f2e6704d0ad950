// Runs the window tests inside a Qt application whose event loop also runs the hand-offs
// to the main thread.
#include <QApplication>
#include <cstdlib>

#include "app/Settings.h"
#include "tests/cloud/QtTestMain.h"

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    return cloudtest::runTestMain(
        argc, argv,
        [](cloudtest::Environment& env) {
            setenv("XDG_CONFIG_HOME", env.dir.path().c_str(), 1);
            setSettingsFolderForTests(env.dir.path());
        },
        [](int& c, char** v) { return std::make_unique<QApplication>(c, v); });
}
