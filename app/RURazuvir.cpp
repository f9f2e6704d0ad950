#include <QApplication>
#include <QIcon>
#include <QMessageBox>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "app/Diagnostics.h"
#include "app/LogFileText.h"
#include "app/MainForm.h"
#include "app/SessionEnd.h"
#include "app/Settings.h"
#include "app/Version.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "platform/Signals.h"
#include "platform/System.h"

namespace {

const char* const kHelp =
    "usage: RURazuvir [--help | --version]\n"
    "\n"
    "Opens the brenlo Tarnway window: log in to the cloud service, see the account's\n"
    "devices and open their KNX link (127.0.0.1:3671) and WWW link (127.0.0.1:443).\n"
    "The command-line program tarnway does the same without a window.\n"
    "\n"
    "Settings: language, Shownotsupporteddevices and apihost in the per-user settings\n"
    "(on Linux ~/.config/brenlo Tarnway.conf). Diagnostics on standard error:\n"
    "QT_LOGGING_RULES=\"tarnway.diagnostics=true\" RURazuvir, or to a file (the one way\n"
    "on Windows): RURazuvir --log-file PATH\n";

// Qt aborts without a display; the user gets one line instead.
bool displayMissing() {
#if defined(_WIN32) || defined(__APPLE__)
    return false;
#else
    auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v && *v;
    };
    return !set("QT_QPA_PLATFORM") && !set("DISPLAY") && !set("WAYLAND_DISPLAY");
#endif
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments as UTF-8 on Windows too (a log file named "Prüfung.log").
    std::vector<std::string> args = platform::commandLineArguments(argc, argv);
    std::vector<char*> utf8Argv;
    for (std::string& a : args) utf8Argv.push_back(a.data());
    utf8Argv.push_back(nullptr);
    argc = static_cast<int>(args.size());
    argv = utf8Argv.data();
    // --help and --version only; anything else is left alone, as it always was.
    for (int i = 1; i < argc; ++i) {
        const bool help = std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0;
        if (help || std::strcmp(argv[i], "--version") == 0) {
            platform::attachParentConsole();
            if (help) {
                std::fputs(kHelp, stdout);
            } else {
                std::string major, minor, release, build;
                getVersion(major, minor, release, build);
                std::printf("RURazuvir %s.%s.%s.%s\n", major.c_str(), minor.c_str(),
                            release.c_str(), build.c_str());
            }
            std::fflush(stdout);
            return 0;
        }
    }
    // --log-file PATH: the diagnostics go to a file, the one place a user can find them on
    // Windows, where a program with a window has no standard error.
    std::string logError;
    if (!takeLogFileOption(argc, argv, &logError)) std::fprintf(stderr, "RURazuvir: %s\n", logError.c_str());
    if (displayMissing()) {
        std::fputs(
            "RURazuvir: no display (neither DISPLAY nor WAYLAND_DISPLAY is set): start "
            "it in a desktop session, or use tarnway on the command line\n",
            stderr);
        return 1;
    }
    platform::setMainThread();
    // The uninstaller looks for it (tools/windows/installer.nsi).
    platform::announceRunning("brenlo Tarnway running");
    // The program takes no other options: Qt sees only the program name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("brenlo-tarnway"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/mainicon")));
    // A program with a window has no standard error on Windows: a log file that cannot be
    // written is told in a message box, before the window.
    if (!logError.empty()) {
        QMessageBox box(QMessageBox::Warning, QStringLiteral("brenlo Tarnway"),
                        QString::fromStdString(logFileFailedText(readLanguage(), logError)));
        box.setTextFormat(Qt::PlainText);  // a file name is never markup
        box.exec();
    }
    installMainThreadWaker();
    // Ctrl-C, SIGTERM and SIGHUP close the window as a click on its close box does, its
    // links closed at the service included.
    TMain* target = nullptr;
    platform::catchTerminationSignals([&target](int) {
        if (target) target->close();
    });
    int rc = 0;
    {
        TMain window;
        target = &window;
        closeLinksWhenTheSessionEnds(window);
        window.show();
        rc = QApplication::exec();
        target = nullptr;
    }
    platform::setMainThreadWaker(nullptr);
    return rc;
}
