#include "app/SessionEnd.h"

#include <QGuiApplication>
#include <QSessionManager>

#include "app/MainForm.h"

void closeLinksWhenTheSessionEnds(TMain& window) {
    // commitDataRequest comes while the session may still go on (another program may
    // refuse to end it): the links stay open, and nothing asks the user anything, which
    // Windows would not show anyway while it ends the session.
    QObject::connect(
        qGuiApp, &QGuiApplication::commitDataRequest, &window,
        [](QSessionManager& manager) { manager.setRestartHint(QSessionManager::RestartNever); },
        Qt::DirectConnection);
    // aboutToQuit: the session ends. Windows allows a program 5 s from here before it
    // offers to end it by force; the close waits at most 2 s for the service's answers
    // while the tunnels' releases (1 s at most) and the drain of local clients (1 s at
    // most) run beside it. Closing an already closed window does nothing.
    QObject::connect(qGuiApp, &QCoreApplication::aboutToQuit, &window, [&window] { window.close(); },
                     Qt::DirectConnection);
}
