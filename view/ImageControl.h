#pragma once
// The image control of the device rows: a picture drawn from the top-left corner, scaled
// down to fit while keeping its aspect ratio (never enlarged). It shows either a still
// pixmap or an animated GIF, whose animation runs only when switched on.
#include <QColor>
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
    /// An animated GIF from a file or resource: its first frame (decoded once per file and
    /// background) shows at once, the movie itself is made when it is first switched on.
    /// A list of many rows decodes no animation that nobody sees running.
    void setAnimationSource(const QString& path, const QColor& background, int speed);

    bool isAnimatedGif() const { return movie_ != nullptr || !source_.isEmpty(); }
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
    // The animation not made yet: where it comes from and how it runs.
    QString source_;
    QColor background_;
    int speed_ = 100;
};

}  // namespace view
