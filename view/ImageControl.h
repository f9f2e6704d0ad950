#pragma once
// The image control of the device rows: a picture drawn from the top-left corner, scaled
// down to fit while keeping its aspect ratio (never enlarged). It shows either a still
// pixmap or an animated GIF, whose animation runs only when switched on.
#include <QLabel>
#include <QPixmap>
#include <memory>

class QMovie;
class QIODevice;

namespace view {

class TImage : public QLabel {
  public:
    explicit TImage(QWidget* parent = nullptr);
    ~TImage() override;

    void setPicture(const QPixmap& pixmap);
    /// Takes the movie (its speed and background already set) and shows its first frame.
    void setAnimation(std::unique_ptr<QMovie> movie);

    bool isAnimatedGif() const { return movie_ != nullptr; }
    void setAnimate(bool on);
    bool animating() const;
    QMovie* movie() const { return movie_.get(); }
    /// The picture currently drawn (a still picture or the movie's current frame).
    QPixmap currentPicture() const;
    /// Where the picture lands inside the control.
    QRect pictureRect() const;

  protected:
    void paintEvent(QPaintEvent* e) override;

  private:
    QPixmap pixmap_;
    std::unique_ptr<QMovie> movie_;
};

}  // namespace view
