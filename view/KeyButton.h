#pragma once
// The keyboard's and screen reader's way to a control that the mouse reaches by its
// picture: a transparent button laid over the picture. Clicks pass through to the picture
// beneath, as they always did; the button takes the focus, draws a focus frame inside its
// own rectangle (nothing of the row moves) and is pressed with Space or Enter. To
// accessibility it is a button with a name, a description of its state in words, and the
// states checked (a link that is open) and busy (a link that is opening).
#include <QAbstractButton>
#include <QElapsedTimer>

namespace view {

class TKeyButton : public QAbstractButton {
    Q_OBJECT
  public:
    explicit TKeyButton(QWidget* parent = nullptr);

    /// What the button stands for is open (checked) or on its way (busy); raises the
    /// accessibility state change when either changes.
    void setLinkState(bool open, bool busy);
    bool isOpen() const { return open_; }
    bool isBusy() const { return busy_; }
    /// The state in words (the accessible description); its change is announced.
    void setStateText(const QString& text);
    /// The name read out; its change is announced.
    void setName(const QString& name);
    /// The focus frame is drawn.
    bool showsFocusFrame() const { return frame_ && hasFocus(); }
    /// Takes the focus with the frame shown or not: a control built anew in the place of
    /// a focused one looks as that one did.
    void takeFocus(bool frame);
    void setFrameShown(bool frame);

    QSize sizeHint() const override { return size(); }

  signals:
    /// The button took the focus: its row must be in view.
    void focused();

  protected:
    void paintEvent(QPaintEvent* e) override;
    void keyPressEvent(QKeyEvent* e) override;
    void keyReleaseEvent(QKeyEvent* e) override;
    void focusInEvent(QFocusEvent* e) override;
    void focusOutEvent(QFocusEvent* e) override;

  private:
    bool open_ = false;
    bool busy_ = false;
    // The frame shows once the keyboard is in use here, not for a focus that only came
    // with the log-in or a click elsewhere: the rows look as they always did to a mouse user.
    bool frame_ = false;
    // Presses closer together than a double click's interval count once, as the two
    // clicks of a double click on the picture do.
    QElapsedTimer lastPress_;
};

}  // namespace view
