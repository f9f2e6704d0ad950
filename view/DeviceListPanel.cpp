// The device rows: built from the device records as they come into view, laid out when
// their width changes, pictures loaded from the program's resources.
#include "view/DeviceListPanel.h"

#include <QApplication>
#include <QEvent>
#include <QFrame>
#include <QLabel>
#include <QMovie>
#include <QPixmapCache>
#include <QScrollBar>
#include <QTimer>
#include <algorithm>

#include "cloud/CloudProtocol.h"
#include "cloud/VisibleText.h"
#include "cloud/ZEMDevice.h"
#include "view/DeviceRows.h"
#include "view/ElidedLabel.h"
#include "view/EventHook.h"
#include "view/ImageControl.h"
#include "view/KeyButton.h"
#include "view/PortLabel.h"
#include "view/Tag.h"

namespace {

using view::setTag;
using view::TImage;

constexpr int kRowHeight = 80;
// The images of a row's two links stand 10 pixels apart; each port label takes half of that
// on either side of its image.
constexpr int kPortLabelMargin = 5;
// The port labels start just above the images' bottom edge and end where the row's frame
// begins: two lines ("127.0.0.2" over "443") must fit between, in any font.
constexpr int kPortLabelTop = 53;
constexpr int kPortLabelHeight = 25;
// The focus frame stands this far outside the picture it surrounds: the refresh bar has
// room around it; a link image has the address's line right under it.
constexpr int kFocusMargin = 3;
constexpr int kLinkFocusMargin = 1;
// Centred labels centre their text across and keep it at the top: the refresh caption's
// top (28) puts its line on the middle of the 40-pixel bar that starts at 20.
constexpr Qt::Alignment kCentred = Qt::AlignHCenter | Qt::AlignTop;
constexpr Qt::Alignment kLeftTop = Qt::AlignLeft | Qt::AlignTop;

QString qs(const std::string& s) {
    return QString::fromStdString(s);
}

QString resourcePath(const std::string& resname) {
    return QStringLiteral(":/") + qs(resname).toLower();
}

// Point sizes are given as N div DPI, so a 96-dpi screen gets N / 96 points.
QFont rowFont(const QWidget* w, int n) {
    QFont f = w->font();
    const int dpi = w->logicalDpiY() > 0 ? w->logicalDpiY() : 96;
    f.setPointSize(std::max(1, n / dpi));
    return f;
}

template <class Label = QLabel>
Label* makeLabel(QWidget* row, int tag, const QString& text, const QRect& geom, const QFont& font,
                 Qt::Alignment align) {
    auto* l = new Label(row);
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

}  // namespace

namespace view {

QString visibleText(const std::string& text) {
    return QString::fromStdString(cloud::visibleText(text));
}

QWidget* rowsWidget(const QScrollArea* box) {
    return box ? box->widget() : nullptr;
}

bool isRefreshRow(const QObject* row) {
    return row && row->property(kRefreshRowProperty).toBool();
}

QFrame* findDeviceRow(const QScrollArea* box, int devid) {
    if (auto* panel = dynamic_cast<const TDeviceListPanel*>(box)) return panel->deviceRow(devid);
    QFrame* found = nullptr;
    if (QWidget* rows = rowsWidget(box))
        for (QObject* c : rows->children())
            if (auto* f = qobject_cast<QFrame*>(c);
                f && hasTag(f) && tagOf(f) == devid && !isRefreshRow(f))
                found = f;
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

TDeviceListPanel::TDeviceListPanel(TDeviceListHost& host, QWidget* parent)
    : QScrollArea(parent), host_(host) {
    setFocusPolicy(Qt::NoFocus);
    // The rows' holder spans the viewport's width and is as tall as all rows together;
    // rows are placed on it by position, without a layout to recalculate.
    setWidgetResizable(true);
    auto* holder = new QWidget;
    holder->setObjectName(QStringLiteral("ScrollBoxRows"));
    holder->setAutoFillBackground(true);
    setWidget(holder);
    viewport()->setAutoFillBackground(true);
    applyPalette();
    onResize(holder, [this](QObject*) {
        for (auto& [id, row] : built_) row->resize(rows()->width(), kRowHeight);
        if (refresh_) refresh_->resize(rows()->width(), kRowHeight);
        fillView();
    });
    onResize(viewport(), [this](QObject*) { fillView(); });
}

TDeviceListPanel::~TDeviceListPanel() = default;

QWidget* TDeviceListPanel::rows() const {
    return widget();
}

void TDeviceListPanel::applyPalette() {
    // One palette gives both: the list's background is the palette's base, its texts the
    // text colour meant for that base. A forced white under the system's text colour
    // was white on white in a dark theme.
    const QPalette from = palette();
    QPalette pal = from;
    pal.setColor(QPalette::Window, from.color(QPalette::Base));
    pal.setColor(QPalette::WindowText, from.color(QPalette::Text));
    rows()->setPalette(pal);
    viewport()->setPalette(pal);
}

void TDeviceListPanel::changeEvent(QEvent* e) {
    QScrollArea::changeEvent(e);
    if (e->type() == QEvent::PaletteChange) {
        applyPalette();
        // The animations' background is baked into their frames: rows are built anew.
        if (refresh_) updateDeviceList();
    }
}

void TDeviceListPanel::noteParts(QFrame* row) {
    auto& parts = parts_[row];
    for (QObject* c : row->children())
        if (auto* w = qobject_cast<QWidget*>(c); w && hasTag(w)) parts[tagOf(w)] = w;
}

QWidget* TDeviceListPanel::partOf(const QWidget* row, int tag) const {
    auto it = parts_.find(row);
    if (it == parts_.end()) return findChildByTag<QWidget>(row, tag);
    auto part = it->second.find(tag);
    return part == it->second.end() ? nullptr : part->second;
}

void TDeviceListPanel::dropRow(QFrame* row) {
    parts_.erase(row);
    // Later, not at once: this can run inside a click handler of the row. Untagged, it is
    // no row of the list any more while it waits.
    row->hide();
    row->setProperty(kTagProperty, QVariant());
    row->setProperty(kRefreshRowProperty, QVariant());
    row->deleteLater();
}

void TDeviceListPanel::updateDeviceList() {
    // The keyboard's place survives the rebuild: a refresh must not throw it back.
    const Focused focused = focusedControl();
    for (auto& [id, row] : built_) dropRow(row);
    built_.clear();
    if (refresh_) dropRow(refresh_);
    refresh_ = nullptr;

    order_.clear();
    position_.clear();
    const bool showUnsupported = host_.showNotSupported();
    for (const auto& dev : host_.deviceRecords()) {
        if (!showUnsupported && dev->supports <= 1) continue;
        // Ids are unique in the list; were one listed twice, its later record has the row.
        if (auto it = position_.find(dev->id); it != position_.end()) {
            order_[static_cast<size_t>(it->second)] = dev->id;
            continue;
        }
        position_.emplace(dev->id, static_cast<int>(order_.size()));
        order_.push_back(dev->id);
    }
    rows()->setMinimumHeight(rowCount() * kRowHeight);
    // A reason lives with its row: none is kept for a device that has no row any more.
    for (auto it = linkReasons_.begin(); it != linkReasons_.end();)
        it = position_.count(it->first.first) ? std::next(it) : linkReasons_.erase(it);

    refresh_ = buildRefreshRow();
    fillView();
    refocus(focused);
    updateDeviceListLayoutDelayed();
}

void TDeviceListPanel::scrollContentsBy(int dx, int dy) {
    QScrollArea::scrollContentsBy(dx, dy);
    fillView();
}

void TDeviceListPanel::fillView() {
    if (!refresh_) return;
    const int top = verticalScrollBar()->value();
    const int h = std::max(viewport()->height(), kRowHeight);
    // Rows in view are built at once, a screenful above and below a few at a time at the
    // event loop's next turns; rows go once two screenfuls away.
    auto first = [&](int margin) { return std::max(0, (top - margin) / kRowHeight - 1); };
    auto last = [&](int margin) {
        return std::min(static_cast<int>(order_.size()) - 1, (top + h + margin) / kRowHeight);
    };
    const int keepFirst = first(2 * h), keepLast = last(2 * h);
    for (auto it = built_.begin(); it != built_.end();) {
        const int pos = position_.at(it->first);
        if (pos < keepFirst || pos > keepLast) {
            dropRow(it->second);
            it = built_.erase(it);
        } else {
            ++it;
        }
    }
    auto build = [this](int i) {
        const int id = order_[static_cast<size_t>(i)];
        if (built_.count(id)) return false;
        const TZEMDevice* dev = host_.findDeviceById(id);
        if (!dev) return false;
        built_.emplace(id, buildDeviceRow(*dev, i));
        updateDeviceState(id);
        return true;
    };
    int built = 0;
    const int viewFirst = first(0), viewLast = last(0);
    for (int i = viewFirst; i <= viewLast; ++i) built += build(i);
    // Nearest to the view first, below and above in turn: the row the keyboard reaches
    // next with Tab or Shift+Tab is there before the rest.
    constexpr int kRowsPerTurn = 4;
    int ahead = 0;
    bool more = false;
    const int marginFirst = first(h), marginLast = last(h);
    for (int d = 1; !more && (viewLast + d <= marginLast || viewFirst - d >= marginFirst); ++d) {
        for (int i : {viewLast + d, viewFirst - d}) {
            if (i < marginFirst || i > marginLast || more) continue;
            if (ahead == kRowsPerTurn)
                more = !built_.count(order_[static_cast<size_t>(i)]);
            else if (build(i))
                ++ahead;
        }
    }
    if (built + ahead > 0) linkFocusChain();
    if (more && !fillPending_) {
        fillPending_ = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                fillPending_ = false;
                fillView();
            },
            Qt::QueuedConnection);
    }
}

void TDeviceListPanel::linkFocusChain() {
    QWidget* prev = refresh_ ? partOf(refresh_, kRefreshControlTag) : nullptr;
    std::vector<std::pair<int, QFrame*>> byPosition;
    byPosition.reserve(built_.size());
    for (auto& [id, row] : built_) byPosition.emplace_back(position_.at(id), row);
    std::sort(byPosition.begin(), byPosition.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& [pos, row] : byPosition) {
        for (int tag : {kKnxControlTag, kWwwControlTag}) {
            QWidget* key = partOf(row, tag);
            if (!key) continue;
            if (prev) QWidget::setTabOrder(prev, key);
            prev = key;
        }
    }
}

void TDeviceListPanel::focusFirst(bool frame) {
    if (auto* key =
            dynamic_cast<TKeyButton*>(refresh_ ? partOf(refresh_, kRefreshControlTag) : nullptr))
        key->takeFocus(frame);
}

void TDeviceListPanel::mouseClick(QObject* sender) {
    // The mouse is in use: the keyboard's frame goes until the keyboard is used again.
    if (auto* key = dynamic_cast<TKeyButton*>(QApplication::focusWidget()))
        key->setFrameShown(false);
    host_.ButtonClick(sender);
}

TDeviceListPanel::Focused TDeviceListPanel::focusedControl() const {
    auto* key = dynamic_cast<TKeyButton*>(QApplication::focusWidget());
    if (!key || !key->parentWidget() || key->parentWidget()->parentWidget() != rows()) return {};
    return {isRefreshRow(key->parentWidget()) ? -1000 : tagOf(key->parentWidget()), tagOf(key),
            key->showsFocusFrame()};
}

void TDeviceListPanel::refocus(const Focused& focused) {
    if (focused.control == 0) return;
    QWidget* row = focused.row == -1000 ? refresh_ : deviceRow(focused.row);
    auto* key = dynamic_cast<TKeyButton*>(row ? partOf(row, focused.control) : nullptr);
    if (!key || !key->isVisibleTo(row))
        key = dynamic_cast<TKeyButton*>(refresh_ ? partOf(refresh_, kRefreshControlTag) : nullptr);
    if (key) key->takeFocus(focused.frame);
}

QFrame* TDeviceListPanel::deviceRow(int devid) const {
    auto it = built_.find(devid);
    return it == built_.end() ? nullptr : it->second;
}

bool TDeviceListPanel::scrollToDevice(int devid) {
    auto it = position_.find(devid);
    if (it == position_.end()) return false;
    const int y = (it->second + 1) * kRowHeight;
    ensureVisible(0, y + kRowHeight / 2, 0, kRowHeight / 2);
    fillView();
    return deviceRow(devid) != nullptr;
}

namespace {

QFrame* makeRow(QWidget* holder, int tag, int index) {
    auto* row = new QFrame(holder);
    row->setFrameStyle(QFrame::Panel | QFrame::Raised);
    row->setLineWidth(1);
    row->setGeometry(0, index * kRowHeight, holder->width(), kRowHeight);
    setTag(row, tag);
    return row;
}

}  // namespace

QFrame* TDeviceListPanel::buildDeviceRow(const TZEMDevice& dev, int index) {
    QFrame* row = makeRow(rows(), dev.id, index + 1);
    row->setAccessibleName(visibleText(dev.name));
    const int W = row->width();
    const QFont nameFont = rowFont(this, 1536);
    const QFont serialFont = rowFont(this, 1344);
    const QFont reasonFont = rowFont(this, 768);
    const QFont portFont = rowFont(this, 864);

    makeLabel<TElidedLabel>(row, 1, visibleText(dev.name), QRect(70, 5, W - 100, 40), nameFont,
                            kLeftTop)
        ->setFullText(visibleText(dev.name));
    const QString serial = visibleText(cloud::serialGroups(dev.sn));
    makeLabel<TElidedLabel>(row, 2, serial, QRect(70, 47, W - 100, 40), serialFont, kLeftTop)
        ->setFullText(serial);
    TImage* logo = makeImage(row, QRect(10, 15, 50, 50));
    LoadPNGIntoBitmap(dev.devtype == 2 ? "logo_fenmar" : "logo_brenlo", logo);
    logo->setAccessibleName(dev.devtype == 2 ? QStringLiteral("fenmar") : QStringLiteral("brenlo"));
    setTag(logo, 81);
    // Why the device has no links ("Device not connected"): where a failure's reason goes,
    // between the name and the serial number; such a row has no link columns to keep free.
    QLabel* status =
        makeLabel<TElidedLabel>(row, 3, QString(), QRect(70, 33, W - 90, 15), reasonFont, kLeftTop);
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
        onClick(im, [this](QObject* sender) { mouseClick(sender); });
        setTag(im, s.tag);
    }
    for (int tag : {14, 24})
        makeLabel<TPortLabel>(row, tag, QString(),
                              QRect(10, kPortLabelTop, 50 + 2 * kPortLabelMargin, kPortLabelHeight),
                              portFont, kCentred);
    // The address the device's links share, once across both columns: two copies side by
    // side had no room for a readable size.
    auto* address = makeLabel<TPortLabel>(
        row, kAddressTag, QString(),
        QRect(10, kPortLabelTop, 2 * (50 + 2 * kPortLabelMargin), kPortLabelHeight), portFont,
        kCentred);
    address->resize(address->width(), address->lineStep() + 1);
    address->hide();
    // Why a link failed: a line of its own between the name and the serial number, over
    // the status area (whose text only offline devices show), left of the link columns.
    // Under the serial number a descender of its larger font would cross it.
    makeLabel<TElidedLabel>(row, kReasonTag, QString(), QRect(70, 33, W - 210, 15), reasonFont,
                            kLeftTop)
        ->hide();
    // The link controls of the keyboard and the screen reader, over the images; named for
    // the device, their states set with the row's state.
    const QString name = visibleText(dev.name);
    for (auto [tag, which] : {std::pair{kKnxControlTag, RowText::KnxLinkName},
                              std::pair{kWwwControlTag, RowText::WwwLinkName}}) {
        auto* key = new TKeyButton(row);
        key->setGeometry(QRect(W - 120, 5, 50, 50)
                             .adjusted(-kLinkFocusMargin, -kLinkFocusMargin, kLinkFocusMargin,
                                       kLinkFocusMargin));
        key->setName(host_.rowText(which).arg(name));
        setTag(key, tag);
        const int first = tag - 4;  // the link's closed image; opening and open follow
        // The pictures under it are the same link to a reader walking the window.
        for (int t = first; t < first + 3; ++t)
            if (QWidget* im = partOf(row, t)) im->setAccessibleName(key->accessibleName());
        connect(key, &QAbstractButton::clicked, this, [this, row, first] {
            for (int t = first; t < first + 3; ++t)
                if (QWidget* im = partOf(row, t); im && im->isVisibleTo(row)) {
                    host_.ButtonClick(im);
                    return;
                }
        });
        connect(key, &TKeyButton::focused, this, [this, row] { ensureWidgetVisible(row, 0, 0); });
    }

    noteParts(row);
    onResize(row, [this](QObject* r) { LayoutPanel(static_cast<QWidget*>(r)); });
    LayoutPanel(row);
    row->show();
    return row;
}

QFrame* TDeviceListPanel::buildRefreshRow() {
    QFrame* refresh = makeRow(rows(), -1, 0);
    refresh->setProperty(kRefreshRowProperty, true);
    onClick(refresh, [this](QObject* sender) { mouseClick(sender); });
    TImage* bg = makeImage(refresh, QRect(20, 20, 215, 40));
    LoadPNGIntoBitmap("button1bg", bg);
    setTag(bg, -1);
    const QString text = qs(host_.getLangText(4));
    bg->setAccessibleName(text);
    QLabel* caption =
        makeLabel(refresh, -2, text, QRect(40, 28, 195, 32), rowFont(this, 1344), kCentred);
    // White on the button's own picture, whatever the theme.
    QPalette pal = caption->palette();
    pal.setColor(QPalette::WindowText, Qt::white);
    caption->setPalette(pal);
    onClick(caption, [this](QObject* sender) { mouseClick(sender); });
    auto* key = new TKeyButton(refresh);
    key->setGeometry(
        bg->geometry().adjusted(-kFocusMargin, -kFocusMargin, kFocusMargin, kFocusMargin));
    key->setName(text);
    setTag(key, kRefreshControlTag);
    connect(key, &QAbstractButton::clicked, this, [this, refresh] { host_.ButtonClick(refresh); });
    connect(key, &TKeyButton::focused, this,
            [this, refresh] { ensureWidgetVisible(refresh, 0, 0); });
    noteParts(refresh);
    onResize(refresh, [this](QObject* r) { LayoutPanel(static_cast<QWidget*>(r)); });
    LayoutPanel(refresh);
    refresh->show();
    return refresh;
}

void TDeviceListPanel::LayoutPanel(QWidget* Sender) {
    if (!Sender) return;
    const int W = Sender->width();
    auto part = [this, Sender](int tag) { return partOf(Sender, tag); };

    if (isRefreshRow(Sender)) {
        if (QWidget* caption = part(-2)) caption->move((W - caption->width()) / 2, caption->y());
        if (QWidget* bg = part(-1)) {
            bg->move((W - bg->width()) / 2, bg->y());
            if (QWidget* key = part(kRefreshControlTag))
                key->move(bg->x() - kFocusMargin, key->y());
        }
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
    // Its right edge 20 pixels from the row's.
    setWidth(part(3), W - 90);
    setLeft(part(81), 10);
    QWidget* www = part(21);
    if (!www) return;
    const int w = www->width();
    for (int tag : {11, 12, 13}) setLeft(part(tag), W - 2 * w - 30);
    for (int tag : {21, 22, 23}) setLeft(part(tag), W - w - 20);
    // The port labels reach half the gap between the images to either side: another
    // site's address above the port needs the room in wider fonts.
    setLeft(part(14), W - 2 * w - 30 - kPortLabelMargin);
    setLeft(part(24), W - w - 20 - kPortLabelMargin);
    setLeft(part(kAddressTag), W - 2 * w - 30 - kPortLabelMargin);
    setLeft(part(kKnxControlTag), W - 2 * w - 30 - kLinkFocusMargin);
    setLeft(part(kWwwControlTag), W - w - 20 - kLinkFocusMargin);
    // The reason line ends 10 pixels before the KNX column.
    if (QWidget* reason = part(kReasonTag))
        setWidth(reason, std::max(0, W - 2 * w - 30 - 10 - reason->x()));
}

void TDeviceListPanel::updateDeviceListLayout(QObject* /*Sender*/) {
    if (refresh_) LayoutPanel(refresh_);
    for (auto& [id, row] : built_) LayoutPanel(row);
}

void TDeviceListPanel::updateDeviceListLayoutDelayed() {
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

void TDeviceListPanel::LoadPNGIntoBitmap(const std::string& resname, QLabel* im) {
    if (!im) return;
    // Decoded once: every row shows the same few pictures.
    const QString path = resourcePath(resname);
    QPixmap pm;
    if (!QPixmapCache::find(path, &pm)) {
        pm = QPixmap(path);
        QPixmapCache::insert(path, pm);
    }
    if (auto* image = dynamic_cast<TImage*>(im))
        image->setPicture(pm);
    else
        im->setPixmap(pm);
}

void TDeviceListPanel::LoadGIFIntoBitmap(const std::string& resname, QLabel* im) {
    if (!im) return;
    const QColor background = rows()->palette().color(QPalette::Window);
    // Animation stays off until the row state display switches it on.
    if (auto* image = dynamic_cast<TImage*>(im)) {
        image->setAnimationSource(resourcePath(resname), background, 400);
    } else {
        auto movie = std::make_unique<QMovie>(resourcePath(resname));
        movie->setBackgroundColor(background);
        movie->setSpeed(400);
        movie->setParent(im);
        im->setMovie(movie.get());
        movie.release()->jumpToFrame(0);
    }
}

}  // namespace view
