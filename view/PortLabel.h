#pragma once
// A line under the link images: a port, or the device's own address above both ports.
// Its text is placed by the digits' height, not by the font's line spacing: digits and dots
// have no descenders, and the spacing of some fonts (Segoe UI's is a third larger than
// its size) would push a second line past the row's bottom edge. Text wider than the label
// is drawn smaller rather than cut or run into its neighbour.
#include <QLabel>

namespace view {

class TPortLabel : public QLabel {
  public:
    using QLabel::QLabel;
    /// From one line's top to the next one's in this font: the digits' height and a gap.
    int lineStep() const;

  protected:
    void paintEvent(QPaintEvent* e) override;
};

}  // namespace view
