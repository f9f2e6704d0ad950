#include "view/ImageControl.h"

#include <QMovie>
#include <QPainter>

namespace view {

TImage::TImage(QWidget* parent) : QLabel(parent) {}

TImage::~TImage() {
    if (movie_) movie_->stop();
}

void TImage::setPicture(const QPixmap& pixmap) {
    if (movie_) {
        movie_->stop();
        movie_.reset();
    }
    pixmap_ = pixmap;
    update();
}

void TImage::setAnimation(std::unique_ptr<QMovie> movie) {
    pixmap_ = QPixmap();
    movie_ = std::move(movie);
    if (movie_) {
        QObject::connect(movie_.get(), &QMovie::frameChanged, this, [this](int) { update(); });
        movie_->jumpToFrame(0);
    }
    update();
}

void TImage::setAnimate(bool on) {
    if (!movie_) return;
    if (on) {
        if (movie_->state() == QMovie::Paused)
            movie_->setPaused(false);
        else if (movie_->state() == QMovie::NotRunning)
            movie_->start();
    } else if (movie_->state() == QMovie::Running) {
        movie_->setPaused(true);
    }
}

bool TImage::animating() const {
    return movie_ && movie_->state() == QMovie::Running;
}

QPixmap TImage::currentPicture() const {
    return movie_ ? movie_->currentPixmap() : pixmap_;
}

QRect TImage::pictureRect() const {
    const QPixmap pic = currentPicture();
    if (pic.isNull()) return {};
    QSize s = pic.size();
    if (s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint(0, 0), s);
}

void TImage::paintEvent(QPaintEvent*) {
    const QPixmap pic = currentPicture();
    if (pic.isNull()) return;
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(pictureRect(), pic);
}

}  // namespace view
