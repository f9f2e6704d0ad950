#include <QApplication>
#include <QIcon>

#include "app/MainForm.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"

int main(int argc, char** argv) {
    // The program takes no command-line options: Qt sees only the program name.
    int qtArgc = argc > 0 ? 1 : 0;
    QApplication app(qtArgc, argv);
    QGuiApplication::setDesktopFileName(QStringLiteral("brenlo-tarnway"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/mainicon")));
    platform::setMainThread();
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
