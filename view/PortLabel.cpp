#include "view/PortLabel.h"

#include <QPainter>
#include <algorithm>

namespace view {

namespace {
// Between the label's top and the digits' tops: the picture above ends two pixels into the
// label, and a blank line keeps the text off it.
constexpr int kTopGap = 3;
}  // namespace

int TPortLabel::lineStep() const {
    const int cap = fontMetrics().capHeight();
    return cap + std::max(3, cap / 3);
}

void TPortLabel::paintEvent(QPaintEvent*) {
    if (text().isEmpty()) return;
    QPainter p(this);
    p.setPen(palette().color(QPalette::WindowText));
    QFont f = font();
    const int room = width() - 4;
    while (QFontMetrics(f).horizontalAdvance(text()) > room && f.pointSizeF() > 5)
        f.setPointSizeF(f.pointSizeF() - 0.5);
    p.setFont(f);
    const QFontMetrics fm(f);
    const int x = (width() - fm.horizontalAdvance(text())) / 2;
    p.drawText(x, kTopGap + fontMetrics().capHeight(), text());
}

}  // namespace view
