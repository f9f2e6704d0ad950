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
    "usage: RURazuvir [--log-file FILE] [--verbose]\n"
    "       RURazuvir --help | --version\n"
    "\n"
    "Opens the brenlo Tarnway window: log in to the cloud service, see the account's\n"
    "devices and open their links on this computer. Each device's links listen on a\n"
    "loopback address of its own, 127.0.0.1 for the first device you open, 127.0.0.2\n"
    "for the next and so on: its KNX link on UDP and TCP port 3671, its WWW link on TCP\n"
    "port 443 (e.g. 127.0.0.2:3671 and https://127.0.0.2/). The row shows the address.\n"
    "The command-line program tarnway does the same without a window.\n"
    "\n"
    "  --log-file FILE  append the diagnostics to FILE, one line each with its UTC time\n"
    "                   (on Windows the one way to see them)\n"
    "  --verbose        diagnostics on (on standard error without --log-file) at the\n"
    "                   verbose level: also a line for every local connection and every\n"
    "                   chunk and datagram the links pass on\n"
    "\n"
    "Settings, per user (on Linux ~/.config/brenlo Tarnway.conf, on Windows the registry\n"
    "key HKEY_CURRENT_USER\\Software\\brenlo Tarnway): language, Shownotsupporteddevices,\n"
    "apihost, linkaddresses (the address each device's links listen on, kept from its\n"
    "first open, e.g. \"1001=127.0.0.1,1002=127.0.0.2\") and verbose (1: the verbose\n"
    "level whenever diagnostics are on). Diagnostics on standard error without a file:\n"
    "QT_LOGGING_RULES=\"tarnway.diagnostics=true\" RURazuvir\n";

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
    platform::Utf8Arguments utf8(argc, argv);
    argc = utf8.argc();
    argv = utf8.argv();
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
    takeVerboseOption(argc, argv);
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
    // The display's scale factor passes through as it is (125 %, 150 %): rounded to whole
    // factors, a 150 % screen would show the window at 200 % or 100 %, too big or too small
    // for what the user chose. The rows are laid out in device-independent pixels and their
    // texts and images are drawn for the fractional factor, so nothing relies on rounding.
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(
        Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);
    QApplication app(qtArgc, argv);
    // Read only where it matters: reading a setting creates the settings file.
    if (diagnosticsEnabled() && readSetting("verbose", "0") == "1") setDiagnosticsVerbose(true);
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
