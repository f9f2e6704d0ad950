#include "view/KeyButton.h"

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QPainter>

namespace view {
namespace {

// Qt's own interface for a button knows nothing of open or opening: ours gives the role,
// the states and the press action; name and description are the widget's.
class KeyButtonAccessible : public QAccessibleWidget {
  public:
    explicit KeyButtonAccessible(TKeyButton* b) : QAccessibleWidget(b, QAccessible::Button) {
        addControllingSignal(QStringLiteral("clicked(bool)"));
    }

    QAccessible::State state() const override {
        QAccessible::State s = QAccessibleWidget::state();
        const auto* b = static_cast<const TKeyButton*>(widget());
        s.checkable = true;
        s.checked = b->isOpen();
        s.busy = b->isBusy();
        return s;
    }

    QStringList actionNames() const override {
        return QStringList{pressAction()} + QAccessibleWidget::actionNames();
    }

    void doAction(const QString& name) override {
        if (name == pressAction())
            static_cast<TKeyButton*>(widget())->click();
        else
            QAccessibleWidget::doAction(name);
    }
};

QAccessibleInterface* keyButtonFactory(const QString& key, QObject* object) {
    if (key == QLatin1String("view::TKeyButton"))
        if (auto* b = qobject_cast<TKeyButton*>(object)) return new KeyButtonAccessible(b);
    return nullptr;
}

void installFactoryOnce() {
    static const bool installed = [] {
        QAccessible::installFactory(keyButtonFactory);
        return true;
    }();
    (void)installed;
}

bool isPressKey(int key) {
    return key == Qt::Key_Space || key == Qt::Key_Return || key == Qt::Key_Enter ||
           key == Qt::Key_Select;
}

}  // namespace

TKeyButton::TKeyButton(QWidget* parent) : QAbstractButton(parent) {
    installFactoryOnce();
    setFocusPolicy(Qt::StrongFocus);
    // The picture beneath keeps the mouse: its clicks, its tooltips.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAutoRepeat(false);
}

void TKeyButton::setLinkState(bool open, bool busy) {
    QAccessible::State changed;
    changed.checked = open != open_;
    changed.busy = busy != busy_;
    open_ = open;
    busy_ = busy;
    if (changed.checked || changed.busy) {
        QAccessibleStateChangeEvent event(this, changed);
        QAccessible::updateAccessibility(&event);
    }
}

// The widget raises the description's and the name's change events itself; a text that
// stays the same is not announced again.
void TKeyButton::setStateText(const QString& text) {
    if (text != accessibleDescription()) setAccessibleDescription(text);
}

void TKeyButton::setName(const QString& name) {
    if (name != accessibleName()) setAccessibleName(name);
}

void TKeyButton::takeFocus(bool frame) {
    setFocus(Qt::OtherFocusReason);
    setFrameShown(frame);
}

void TKeyButton::setFrameShown(bool frame) {
    if (frame == frame_) return;
    frame_ = frame;
    update();
}

void TKeyButton::paintEvent(QPaintEvent*) {
    if (!showsFocusFrame()) return;
    // Two pixels of the palette's highlight along the button's edge, which stands just
    // outside the picture: the palette pairs its highlight with its background in light,
    // dark and high contrast alike.
    QPainter p(this);
    p.setPen(QPen(palette().color(QPalette::Highlight), 2));
    p.drawRect(QRectF(rect()).adjusted(1, 1, -1, -1));
}

void TKeyButton::keyPressEvent(QKeyEvent* e) {
    if (!frame_) {
        frame_ = true;
        update();
    }
    // The menu key and Shift+F10 ask for the context menu where the focus is, as on
    // Windows; the owner of the menu sees the request as it would a right click here.
    if (e->key() == Qt::Key_Menu ||
        (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier)) {
        e->accept();
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, rect().center(),
                               mapToGlobal(rect().center()), e->modifiers());
        QApplication::sendEvent(this, &menu);
        return;
    }
    if (!isPressKey(e->key())) {
        QAbstractButton::keyPressEvent(e);
        return;
    }
    e->accept();
    // A key held down repeats: one press only.
    if (e->isAutoRepeat()) return;
    if (lastPress_.isValid() && lastPress_.elapsed() < QApplication::doubleClickInterval()) return;
    lastPress_.start();
    click();
}

void TKeyButton::keyReleaseEvent(QKeyEvent* e) {
    // Pressed on the key's press already; the button's own release handling would press it
    // a second time.
    if (isPressKey(e->key()))
        e->accept();
    else
        QAbstractButton::keyReleaseEvent(e);
}

void TKeyButton::focusInEvent(QFocusEvent* e) {
    QAbstractButton::focusInEvent(e);
    // Back from a menu or another window, the frame is as it was.
    if (e->reason() != Qt::PopupFocusReason && e->reason() != Qt::ActiveWindowFocusReason)
        frame_ = e->reason() == Qt::TabFocusReason || e->reason() == Qt::BacktabFocusReason ||
                 e->reason() == Qt::ShortcutFocusReason;
    update();
    emit focused();
}

void TKeyButton::focusOutEvent(QFocusEvent* e) {
    QAbstractButton::focusOutEvent(e);
    // A menu opened from here takes the focus for a while: the frame stays for its return.
    if (e->reason() != Qt::PopupFocusReason && e->reason() != Qt::ActiveWindowFocusReason)
        frame_ = false;
    update();
}

}  // namespace view
