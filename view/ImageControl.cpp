/*
 * Draws either a still pixmap or the current frame of a movie, scaled down to fit the control. An
 * animation given by path starts as a cached first frame; the first setAnimate(true) builds the
 * movie and hands it to setAnimation. From then on each frame change asks for a repaint, and
 * paintEvent takes its picture from currentPicture. Scaled copies and first frames share the
 * global QPixmapCache, so a lost entry is simply made again.
 */
#include "view/ImageControl.h"

#include <QMovie>
#include <QPainter>
#include <QPixmapCache>

namespace view {

TImage::TImage(QWidget* parent) : QLabel(parent) {}

TImage::~TImage() {
    if (movie_) movie_->stop();
}

void TImage::setPicture(const QPixmap& pixmap) {
    // With the source forgotten, a later setAnimate(true) cannot bring the old animation back over
    // this picture.
    source_.clear();
    if (movie_) {
        movie_->stop();
        movie_.reset();
    }
    pixmap_ = pixmap;
    update();
}

void TImage::setAnimationSource(const QString& path, const QColor& background, int speed) {
    if (movie_) {
        movie_->stop();
        movie_.reset();
    }
    source_ = path;
    background_ = background;
    speed_ = speed;
    // The background is part of the key because it is painted into the frame; speed does not
    // change the frame and stays out.
    const QString key =
        QStringLiteral("first-frame|") + path + QLatin1Char('|') + background.name();
    if (!QPixmapCache::find(key, &pixmap_)) {
        QMovie first(path);
        first.setBackgroundColor(background);
        first.jumpToFrame(0);
        pixmap_ = first.currentPixmap();
        QPixmapCache::insert(key, pixmap_);
    }
    update();
}

void TImage::setAnimation(std::unique_ptr<QMovie> movie) {
    source_.clear();
    pixmap_ = QPixmap();
    movie_ = std::move(movie);
    if (movie_) {
        QObject::connect(movie_.get(), &QMovie::frameChanged, this, [this](int) { update(); });
        movie_->jumpToFrame(0);
    }
    update();
}

// Switching off pauses the movie, so switching on again resumes at the same frame. A movie that
// has only shown its first frame is NotRunning and needs start() instead.
void TImage::setAnimate(bool on) {
    if (!movie_ && on && !source_.isEmpty()) {
        auto movie = std::make_unique<QMovie>(source_);
        movie->setBackgroundColor(background_);
        movie->setSpeed(speed_);
        setAnimation(std::move(movie));
    }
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
    // A 60x30 picture in a 20x20 control becomes 20x10; one that already fits keeps its size.
    if (s.width() > width() || s.height() > height()) s.scale(size(), Qt::KeepAspectRatio);
    return QRect(QPoint(0, 0), s);
}

void TImage::paintEvent(QPaintEvent*) {
    const QPixmap pic = currentPicture();
    if (pic.isNull()) return;
    const QRect target = pictureRect();
    // The pictures are drawn three times larger than shown. Scaled by the painter, each
    // screen pixel samples a few of theirs (jagged edges); scaled beforehand, once per
    // picture and screen size, each one averages all it covers, sharp at any scale factor.
    const qreal dpr = devicePixelRatioF();
    // Size in physical pixels: a 20x10 target at a ratio of 1.5 needs 30x15.
    const QSize device = (QSizeF(target.size()) * dpr).toSize();
    QPixmap shown = pic;
    if (pic.size() != device && !device.isEmpty()) {
        const QString key = QStringLiteral("scaled|%1|%2x%3")
                                .arg(pic.cacheKey())
                                .arg(device.width())
                                .arg(device.height());
        if (!QPixmapCache::find(key, &shown)) {
            shown = QPixmap::fromImage(
                pic.toImage().scaled(device, Qt::IgnoreAspectRatio, Qt::SmoothTransformation));
            QPixmapCache::insert(key, shown);
        }
    }
    // Tells the painter that these are physical pixels, so the picture covers the target's logical
    // size.
    shown.setDevicePixelRatio(dpr);
    QPainter p(this);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawPixmap(target.topLeft(), shown);
}

}  // namespace view
