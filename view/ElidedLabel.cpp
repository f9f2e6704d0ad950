/*
 * Paints a label's text shortened to the width at hand while text() keeps it whole; the short form
 * is worked out afresh for each paint and tooltip check. The tooltip depends on text, width and
 * font, so setFullText, a resize and a font change each recompute it.
 */
#include "view/ElidedLabel.h"

#include <QEvent>
#include <QPainter>
#include <QStyle>
#include <QTextDocument>

namespace view {

TElidedLabel::TElidedLabel(QWidget* parent) : QLabel(parent) {
    // Texts from the network: never read as markup.
    setTextFormat(Qt::PlainText);
}

void TElidedLabel::setFullText(const QString& text, const QString& sentence) {
    sentence_ = sentence;
    setText(text);
    updateToolTip();
}

QString TElidedLabel::shownText() const {
    return fontMetrics().elidedText(text(), Qt::ElideRight, contentsRect().width());
}

void TElidedLabel::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    style()->drawItemText(&p, contentsRect(), static_cast<int>(align), palette(), isEnabled(),
                          shownText(), foregroundRole());
}

void TElidedLabel::resizeEvent(QResizeEvent* e) {
    QLabel::resizeEvent(e);
    updateToolTip();
}

void TElidedLabel::changeEvent(QEvent* e) {
    QLabel::changeEvent(e);
    if (e->type() == QEvent::FontChange) updateToolTip();
}

// A sentence wins at any width; without one, text that fits gets an empty tooltip, which also
// clears an earlier one.
void TElidedLabel::updateToolTip() {
    // Tooltips take text that looks like markup as markup: given as plain text on purpose.
    const QString tip = !sentence_.isEmpty() ? sentence_ : isElided() ? text() : QString();
    setToolTip(tip.isEmpty() ? QString() : Qt::convertFromPlainText(tip, Qt::WhiteSpaceNormal));
}

}  // namespace view
