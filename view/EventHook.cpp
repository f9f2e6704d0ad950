/*
 * Turns events of an object into callbacks through an event filter. onClick and onResize each
 * create a Hook, which installs itself on the target and belongs to it as a child, so no pointer
 * is kept. The event type passed in picks the path in eventFilter: press and release tracking, or
 * a call for each matching event.
 */
#include "view/EventHook.h"

#include <QEvent>
#include <QMouseEvent>
#include <QWidget>

namespace view {
namespace {

class Hook : public QObject {
  public:
    Hook(QObject* target, QEvent::Type type, std::function<void(QObject*)> handler)
        : QObject(target), type_(type), handler_(std::move(handler)) {
        target->installEventFilter(this);
    }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != parent()) return false;
        if (type_ == QEvent::MouseButtonRelease) {
            // The click is taken here: a label's parent panel must not see it as its own.
            if (event->type() == QEvent::MouseButtonPress &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                pressed_ = true;
                return true;
            }
            if (event->type() == QEvent::MouseButtonRelease && pressed_ &&
                static_cast<QMouseEvent*>(event)->button() == Qt::LeftButton) {
                // Cleared before the handler runs, so a nested event loop started there finds no
                // press pending.
                pressed_ = false;
                auto* me = static_cast<QMouseEvent*>(event);
                auto* w = qobject_cast<QWidget*>(watched);
                if (w && w->rect().contains(me->position().toPoint())) handler_(watched);
                return true;
            }
        } else if (event->type() == type_) {
            // This runs before the target's own handling, and the event still goes on to it.
            handler_(watched);
        }
        return false;
    }

  private:
    QEvent::Type type_;
    std::function<void(QObject*)> handler_;
    bool pressed_ = false;
};

}  // namespace

void onClick(QObject* target, std::function<void(QObject*)> handler) {
    new Hook(target, QEvent::MouseButtonRelease, std::move(handler));
}

void onResize(QObject* target, std::function<void(QObject*)> handler) {
    new Hook(target, QEvent::Resize, std::move(handler));
}

}  // namespace view
