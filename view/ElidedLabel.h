#pragma once
// A one-line plain-text label that never cuts its text silently: what the width cannot
// hold ends in "…", and the whole text (or a fuller sentence given with it) is its
// tooltip.
#include <QLabel>

namespace view {

class TElidedLabel : public QLabel {
  public:
    explicit TElidedLabel(QWidget* parent = nullptr);

    /// Sets the text; sentence, when not empty, is the tooltip at any width.
    void setFullText(const QString& text, const QString& sentence = {});
    /// The text as drawn at the current width.
    QString shownText() const;
    bool isElided() const { return shownText() != text(); }

  protected:
    void paintEvent(QPaintEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void changeEvent(QEvent* e) override;

  private:
    void updateToolTip();
    QString sentence_;
};

}  // namespace view
