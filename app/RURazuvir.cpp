#include <QApplication>
#include <QIcon>

#include <cstdio>
#include <string>

#include "app/Diagnostics.h"
#include "app/MainForm.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "platform/System.h"

int main(int argc, char** argv) {
    // --log-file PATH: the diagnostics go to a file, the one place a user can find them on
    // Windows, where a program with a window has no standard error.
    std::string logError;
    if (!takeLogFileOption(argc, argv, &logError)) std::fprintf(stderr, "RURazuvir: %s\n", logError.c_str());
    // The program takes no command-line options: Qt sees only the program name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("brenlo-tarnway"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/mainicon")));
    platform::setMainThread();
    // The uninstaller looks for it (tools/windows/installer.nsi).
    platform::announceRunning("brenlo Tarnway running");
    installMainThreadWaker();
    int rc = 0;
    {
        TMain window;
        window.show();
        rc = QApplication::exec();
    }
    platform::setMainThreadWaker(nullptr);
    return rc;
}
