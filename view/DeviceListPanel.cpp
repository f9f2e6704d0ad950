// The device rows: built from the device records, laid out when their width changes,
// pictures loaded from the program's resources.
#include <QAction>
#include <QBoxLayout>
#include <QFrame>
#include <QLabel>
#include <QMovie>
#include <QScrollArea>
#include <QTimer>
#include <algorithm>
#include <memory>

#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "cloud/VisibleText.h"
#include "view/DeviceRows.h"
#include "view/EventHook.h"
#include "view/ImageControl.h"
#include "view/Tag.h"

using view::setTag;
using view::TImage;

namespace {

constexpr int kRowHeight = 80;
// Centred labels centre their text across and keep it at the top: the refresh caption's
// top (28) puts its line on the middle of the 40-pixel bar that starts at 20.
constexpr Qt::Alignment kCentred = Qt::AlignHCenter | Qt::AlignTop;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString resourcePath(const std::string& resname) {
    return QStringLiteral(":/") + qs(resname).toLower();
}

}  // namespace

namespace view {

QWidget* rowsWidget(const QScrollArea* box) {
    return box ? box->widget() : nullptr;
}

bool isRefreshRow(const QObject* row) {
    return row && row->property(kRefreshRowProperty).toBool();
}

QFrame* findDeviceRow(const QScrollArea* box, int devid) {
    QFrame* found = nullptr;
    QWidget* rows = rowsWidget(box);
    if (!rows) return nullptr;
    for (QObject* c : rows->children()) {
        auto* f = qobject_cast<QFrame*>(c);
        if (f && hasTag(f) && tagOf(f) == devid && !isRefreshRow(f)) found = f;
    }
    return found;
}

QFrame* findRefreshRow(const QScrollArea* box) {
    QFrame* found = nullptr;
    if (QWidget* rows = rowsWidget(box))
        for (QObject* c : rows->children())
            if (auto* f = qobject_cast<QFrame*>(c); f && isRefreshRow(f)) found = f;
    return found;
}

QList<QFrame*> allRows(const QScrollArea* box) {
    QList<QFrame*> list;
    if (QWidget* rows = rowsWidget(box))
        for (QObject* c : rows->children())
            if (auto* f = qobject_cast<QFrame*>(c); f && hasTag(f)) list.push_back(f);
    return list;
}

}  // namespace view

namespace {

// Point sizes are given as N div DPI, so a 96-dpi screen gets N / 96 points.
QFont rowFont(const QWidget* window, int n) {
    QFont f = window->font();
    const int dpi = window->logicalDpiY() > 0 ? window->logicalDpiY() : 96;
    f.setPointSize(std::max(1, n / dpi));
    return f;
}

QLabel* makeLabel(QWidget* row, int tag, const QString& text, const QRect& geom, const QFont& font,
                  Qt::Alignment align) {
    auto* l = new QLabel(row);
    // Names and serial numbers come from the network: never read as markup.
    l->setTextFormat(Qt::PlainText);
    l->setText(text);
    l->setFont(font);
    l->setGeometry(geom);
    l->setAlignment(align);
    setTag(l, tag);
    return l;
}

TImage* makeImage(QWidget* row, const QRect& geom) {
    auto* im = new TImage(row);
    im->setGeometry(geom);
    return im;
}

QFrame* makeRow(QScrollArea* box, int tag) {
    auto* row = new QFrame;
    row->setFrameStyle(QFrame::Panel | QFrame::Raised);
    row->setLineWidth(1);
    row->setFixedHeight(kRowHeight);
    row->resize(box->width() - 6, kRowHeight);
    setTag(row, tag);
    return row;
}

void placeRow(QScrollArea* box, QFrame* row) {
    // A newly placed top-aligned row goes above the rows already in the list.
    QWidget* rows = box->widget();
    if (auto* layout = qobject_cast<QBoxLayout*>(rows->layout()))
        layout->insertWidget(0, row);
    else
        row->setParent(rows);
    row->show();
}

}  // namespace

void TMain::updateDeviceList() {
    QWidget* rows = ScrollBox->widget();
    if (!rows) return;

    // The rows go later, not at once: this can run inside a click handler of one of them.
    for (QFrame* row : view::allRows(ScrollBox)) {
        if (rows->layout()) rows->layout()->removeWidget(row);
        row->hide();
        row->setParent(nullptr);
        row->deleteLater();
    }

    const bool showUnsupported = Shownotsupporteddevices && Shownotsupporteddevices->isChecked();
    const QFont nameFont = rowFont(this, 1536);
    const QFont serialFont = rowFont(this, 1344);
    const QFont statusFont = rowFont(this, 1152);
    const QFont portFont = rowFont(this, 768);
    const Qt::Alignment textAlign = Qt::AlignLeft | Qt::AlignTop;

    for (auto it = Session->devicelist.rbegin(); it != Session->devicelist.rend(); ++it) {
        const TZEMDevice& dev = **it;
        if (!showUnsupported && dev.supports <= 1) continue;
        QFrame* row = makeRow(ScrollBox, dev.id);
        view::onResize(row, [this](QObject* r) { LayoutPanel(static_cast<QWidget*>(r)); });
        const int W = row->width();

        // A control character would be drawn as nothing at all: shown as its escape.
        makeLabel(row, 1, qs(cloud::visibleText(dev.name)), QRect(70, 5, W - 100, 40), nameFont,
                  textAlign);
        makeLabel(row, 2, qs(cloud::visibleText(cloud::serialGroups(dev.sn))),
                  QRect(70, 47, W - 100, 40), serialFont, textAlign);
        TImage* logo = makeImage(row, QRect(10, 15, 50, 50));
        LoadPNGIntoBitmap(dev.devtype == 2 ? "logo_fenmar" : "logo_brenlo", logo);
        setTag(logo, 81);
        QLabel* status = makeLabel(row, 3, QString(), QRect(210, 28, 400, 40), statusFont,
                                   Qt::AlignRight | Qt::AlignTop);
        status->hide();

        struct ImageSpec {
            int tag;
            const char* res;
            bool gif;
        };
        static const ImageSpec images[] = {
            {11, "knx_grijs", false}, {12, "knx_ani", true}, {13, "knx_kleur", false},
            {21, "www_grijs", false}, {22, "www_ani", true}, {23, "www_kleur", false},
        };
        for (const ImageSpec& s : images) {
            TImage* im = makeImage(row, QRect(W - 120, 5, 50, 50));
            if (s.gif)
                LoadGIFIntoBitmap(s.res, im);
            else
                LoadPNGIntoBitmap(s.res, im);
            view::onClick(im, [this](QObject* sender) { ButtonClick(sender); });
            setTag(im, s.tag);
        }
        makeLabel(row, 14, QString(), QRect(10, 53, 50, 30), portFont, kCentred);
        makeLabel(row, 24, QString(), QRect(10, 53, 50, 30), portFont, kCentred);

        // Placed once complete, so that showing the row shows its parts.
        placeRow(ScrollBox, row);
        updateDeviceState(dev.id);
    }

    QFrame* refresh = makeRow(ScrollBox, -1);
    refresh->setProperty(view::kRefreshRowProperty, true);
    view::onResize(refresh, [this](QObject* r) { LayoutPanel(static_cast<QWidget*>(r)); });
    view::onClick(refresh, [this](QObject* sender) { ButtonClick(sender); });
    TImage* bg = makeImage(refresh, QRect(20, 20, 215, 40));
    LoadPNGIntoBitmap("button1bg", bg);
    setTag(bg, -1);
    QLabel* caption = makeLabel(refresh, -2, qs(getLangText(4)), QRect(40, 28, 195, 32),
                                rowFont(this, 1344), kCentred);
    QPalette pal = caption->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    caption->setPalette(pal);
    view::onClick(caption, [this](QObject* sender) { ButtonClick(sender); });
    placeRow(ScrollBox, refresh);

    updateDeviceListLayoutDelayed();
    LoginPanel->hide();
    popupAttached = true;
    Session->StartStatusPoll();
}

void TMain::LayoutPanel(QWidget* Sender) {
    if (!Sender) return;
    const int W = Sender->width();
    auto part = [Sender](int tag) { return view::findChildByTag<QWidget>(Sender, tag); };

    if (view::isRefreshRow(Sender)) {
        if (QWidget* caption = part(-2)) caption->move((W - caption->width()) / 2, caption->y());
        if (QWidget* bg = part(-1)) bg->move((W - bg->width()) / 2, bg->y());
        return;
    }

    auto setWidth = [](QWidget* w, int width) {
        if (w) w->resize(width, w->height());
    };
    auto setLeft = [](QWidget* w, int left) {
        if (w) w->move(left, w->y());
    };
    setWidth(part(1), W - 110);
    setWidth(part(2), W - 110);
    if (QWidget* status = part(3)) {
        setWidth(status, W - 110);
        // Its right edge, where the right-justified text ends, 20 pixels from the row's.
        setLeft(status, W - status->width() - 20);
    }
    setLeft(part(81), 10);
    QWidget* www = part(21);
    if (!www) return;
    const int w = www->width();
    for (int tag : {11, 12, 13, 14}) setLeft(part(tag), W - 2 * w - 30);
    for (int tag : {21, 22, 23, 24}) setLeft(part(tag), W - w - 20);
}

void TMain::updateDeviceListLayout(QObject* /*Sender*/) {
    for (QFrame* row : view::allRows(ScrollBox)) LayoutPanel(row);
}

void TMain::updateDeviceListLayoutDelayed() {
    // One pass per rebuild: the rows only need the layout once the list has its width;
    // later width changes reach each row through its resize handler.
    auto* timer = new QTimer(this);
    timer->setSingleShot(true);
    timer->setInterval(200);
    connect(timer, &QTimer::timeout, this, [this, timer] {
        updateDeviceListLayout(timer);
        timer->deleteLater();
    });
    timer->start();
}

void TMain::LoadPNGIntoBitmap(const std::string& resname, QLabel* im) {
    if (!im) return;
    const QPixmap pm(resourcePath(resname));
    if (auto* image = dynamic_cast<TImage*>(im))
        image->setPicture(pm);
    else
        im->setPixmap(pm);
}

void TMain::LoadGIFIntoBitmap(const std::string& resname, QLabel* im) {
    if (!im) return;
    auto movie = std::make_unique<QMovie>(resourcePath(resname));
    movie->setBackgroundColor(Qt::white);
    movie->setSpeed(400);
    // Animation stays off until the row state display switches it on.
    if (auto* image = dynamic_cast<TImage*>(im)) {
        image->setAnimation(std::move(movie));
    } else {
        movie->setParent(im);
        im->setMovie(movie.get());
        movie.release()->jumpToFrame(0);
    }
}
