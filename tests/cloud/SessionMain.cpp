// Runs the session tests inside a Qt event loop without widgets, which also runs the
// hand-offs to the main thread.
#include <QCoreApplication>

#include "tests/cloud/QtTestMain.h"

int main(int argc, char** argv) {
    return cloudtest::runTestMain(argc, argv, nullptr, [](int& c, char** v) {
        return std::make_unique<QCoreApplication>(c, v);
    });
}
