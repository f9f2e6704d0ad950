/*
 * Turns each wake into a queued Qt call, even on the main thread; without an application object
 * the wake is dropped.
 */
#include "cloud/MainThreadWaker.h"

#include <QCoreApplication>
#include <QMetaObject>

#include "platform/Handoff.h"

void installMainThreadWaker() {
    platform::setMainThreadWaker([] {
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app, [] { platform::runQueuedHandoffs(); }, Qt::QueuedConnection);
    });
}
