// What the device rows look like on screen: a failure's reason read whole at the default
// width, texts readable in a dark theme, control characters from the service shown, the
// log-in box in every language, and a big account built a screenful at a time. The rows
// are drawn from records put straight into the window's list; no service is involved.
#include <gtest/gtest.h>

#include <QApplication>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QtTest/QTest>
#include <cmath>
#include <map>
#include <memory>

#include "TempSettings.h"
#include "app/LangText.h"
#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "view/DeviceRows.h"
#include "view/ElidedLabel.h"
#include "view/KeyButton.h"
#include "view/Tag.h"

namespace {

using cloud::LinkFailure;

std::unique_ptr<TZEMDevice> record(int id, const std::string& name, const std::string& sn,
                                   int connected = 1, int supports = 2) {
    auto d = std::make_unique<TZEMDevice>();
    d->id = id;
    d->name = name;
    d->sn = sn;
    d->connected = connected;
    d->supports = supports;
    return d;
}

QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

// WCAG 2 relative luminance and contrast ratio.
double luminance(const QColor& c) {
    auto lin = [](double v) {
        return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * lin(c.redF()) + 0.7152 * lin(c.greenF()) + 0.0722 * lin(c.blueF());
}

double contrast(const QColor& a, const QColor& b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// In a screenshot of a text: the background is its commonest colour, the ink the pixel
// that stands out from it most. Their contrast; 1 where nothing stands out.
double inkContrast(const QImage& img) {
    std::map<QRgb, int> counts;
    for (int y = 0; y < img.height(); ++y)
        for (int x = 0; x < img.width(); ++x) ++counts[img.pixel(x, y) | 0xFF000000u];
    QRgb bg = 0;
    int most = -1;
    for (auto [rgb, n] : counts)
        if (n > most) most = n, bg = rgb;
    double best = 1;
    for (auto [rgb, n] : counts) best = std::max(best, contrast(QColor(rgb), QColor(bg)));
    return best;
}

class DeviceRows : public ::testing::Test {
  protected:
    TempSettings settings;
    std::unique_ptr<TMain> w;

    void open(const std::string& language = "en") {
        settings.writeFile("[General]\nlanguage=" + QByteArray::fromStdString(language) + "\n");
        w = std::make_unique<TMain>();
        w->resize(434, 529);  // the default size
        w->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    }

    void list(std::vector<std::unique_ptr<TZEMDevice>> records) {
        w->Session->devicelist = std::move(records);
        w->updateDeviceList();
        QTest::qWait(250);  // the delayed layout pass
    }
    void list(std::unique_ptr<TZEMDevice> one) {
        std::vector<std::unique_ptr<TZEMDevice>> records;
        records.push_back(std::move(one));
        list(std::move(records));
    }

    void TearDown() override {
        if (w) w->close();
        w.reset();
    }

    QWidget* holder() { return w->ScrollBox->widget(); }
    QFrame* row(int devid) { return view::findDeviceRow(w->ScrollBox, devid); }
    template <class T = QWidget>
    T* part(int devid, int tag) {
        QFrame* r = row(devid);
        return r ? view::findChildByTag<T>(r, tag) : nullptr;
    }

    // The label's stretch of the list as it is on screen.
    QImage onScreen(const QWidget* l) {
        const QRect r(l->mapTo(holder(), QPoint(0, 0)), l->size());
        return holder()->grab(r).toImage().convertToFormat(QImage::Format_RGB32);
    }

    // What the label would show with text drawn whole, in its font and colour, and nothing
    // else on the row's background.
    QImage drawnAlone(const QLabel* l, const QString& text) {
        QImage img(l->size() * holder()->devicePixelRatio(), QImage::Format_RGB32);
        img.setDevicePixelRatio(holder()->devicePixelRatio());
        img.fill(holder()->palette().color(QPalette::Window));
        QPainter p(&img);
        p.setFont(l->font());
        p.setPen(l->palette().color(QPalette::WindowText));
        p.drawText(l->contentsRect(), static_cast<int>(l->alignment()), text);
        p.end();
        return img;
    }
};

// ---- why a link failed, read whole ----

TEST_F(DeviceRows, FailureReasonIsDrawnWholeAtTheDefaultWidth) {
    struct Cause {
        LinkFailure cause;
        const char* en;
        const char* de;
    } causes[] = {
        {LinkFailure::PortInUse, "port %1 in use", "Port %1 belegt"},
        {LinkFailure::PortNotPermitted, "port %1 needs permission", "Port %1 braucht Berechtigung"},
        {LinkFailure::RelayUnreachable, "relay unreachable", "Relay nicht erreichbar"},
        {LinkFailure::ServiceRefused, "refused by the service", "vom Dienst abgelehnt"},
        {LinkFailure::Revoked, "closed by the service", "vom Dienst geschlossen"},
    };
    for (const char* lang : {"en", "de"}) {
        open(lang);
        // A name and serial that fill their lines: the reason must still stand apart.
        list(record(1, "Bürogebäude Nord", "ABCDEFGHIJKLMNOP"));
        for (const Cause& c : causes) {
            for (int proto : {cloud::ProtoKNX, cloud::ProtoWWW}) {
                const int port = proto == cloud::ProtoKNX ? 3671 : 443;
                const QString reason =
                    q(std::string(lang) == "en" ? c.en : c.de).replace("%1", QString::number(port));
                const QString want = (proto == cloud::ProtoKNX ? "KNX: " : "WWW: ") + reason;
                SCOPED_TRACE(want.toStdString());
                w->linkFailed(1, proto, c.cause, "detail");
                auto* line = part<view::TElidedLabel>(1, view::kReasonTag);
                ASSERT_NE(line, nullptr);
                ASSERT_TRUE(line->isVisibleTo(row(1)));
                EXPECT_EQ(line->text(), want);
                EXPECT_FALSE(line->isElided());
                // Every glyph of it on screen, and nothing of another part over it.
                EXPECT_EQ(onScreen(line), drawnAlone(line, want));
                // Left of the link columns, inside the row.
                EXPECT_LE(line->geometry().right(), part(1, 11)->x());
                EXPECT_LE(line->geometry().bottom(), row(1)->contentsRect().bottom());
                // The full sentence on the line and on the link's image.
                QString sentence = QString::fromStdString(w->getLangText(
                    c.cause == LinkFailure::Revoked            ? TextClosedByServiceFull
                    : c.cause == LinkFailure::PortInUse        ? TextPortInUseFull
                    : c.cause == LinkFailure::PortNotPermitted ? TextPortNeedsPermissionFull
                    : c.cause == LinkFailure::RelayUnreachable ? TextRelayUnreachableFull
                                                               : TextRefusedByServiceFull));
                sentence.replace("%1", QString::number(port));
                EXPECT_TRUE(line->toolTip().contains(sentence)) << line->toolTip().toStdString();
                EXPECT_TRUE(
                    part(1, proto == cloud::ProtoKNX ? 11 : 21)->toolTip().contains(sentence));
                // The port label under the image is no place for it any more.
                EXPECT_FALSE(part(1, proto == cloud::ProtoKNX ? 14 : 24)->isVisibleTo(row(1)));
                w->ScrollBox->clearLinkReason(1, proto);
                w->updateDeviceState(1);
                EXPECT_FALSE(line->isVisibleTo(row(1)));
            }
        }
        w.reset();
    }
}

TEST_F(DeviceRows, ReasonsThatDoNotFitAreElidedWithTheWholeTextInTheTooltip) {
    open("de");
    list(record(1, "Haus", "S1"));
    w->linkFailed(1, cloud::ProtoKNX, LinkFailure::PortNotPermitted, "");
    w->linkFailed(1, cloud::ProtoWWW, LinkFailure::PortInUse, "");
    auto* line = part<view::TElidedLabel>(1, view::kReasonTag);
    ASSERT_TRUE(line->isVisibleTo(row(1)));
    EXPECT_EQ(line->text(), q("KNX: Port 3671 braucht Berechtigung \u00B7 WWW: Port 443 belegt"));
    ASSERT_TRUE(line->isElided());
    EXPECT_TRUE(line->shownText().endsWith(q("\u2026")));
    EXPECT_EQ(onScreen(line), drawnAlone(line, line->shownText()));
    EXPECT_TRUE(line->toolTip().contains("Port 3671 auf diesem Computer"));
    EXPECT_TRUE(line->toolTip().contains("Port 443 dieses Computers"));

    // A long name is cut the same way, and only then gets a tooltip.
    auto* name = part<view::TElidedLabel>(1, 1);
    EXPECT_FALSE(name->isElided());
    EXPECT_TRUE(name->toolTip().isEmpty());
    const std::string longName(40, 'W');
    list(record(1, longName, "S1"));
    name = part<view::TElidedLabel>(1, 1);
    EXPECT_TRUE(name->isElided());
    EXPECT_TRUE(name->shownText().endsWith(q("\u2026")));
    EXPECT_TRUE(name->toolTip().contains(QString::fromStdString(longName)));
    // Wide enough again, the whole name and no tooltip.
    w->resize(3000, 529);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !name->isElided(); }));
    EXPECT_TRUE(name->toolTip().isEmpty());

    // The status text of an offline device in a narrow window.
    list(record(2, "Haus", "S2", 0));
    w->resize(180, 529);
    auto* status = part<view::TElidedLabel>(2, 3);
    ASSERT_TRUE(QTest::qWaitFor([&] { return status->isElided(); }));
    EXPECT_EQ(status->text(), q("Gerät nicht verbunden"));
    EXPECT_TRUE(status->shownText().endsWith(q("\u2026")));
    EXPECT_TRUE(status->toolTip().contains(q("Gerät nicht verbunden")));
}

// ---- links that heal, ports, an offline device: whole at the default width ----

// The rows of pixels of img that hold ink (anything but the background colour), as bands
// of consecutive rows: [first, last] each.
std::vector<std::pair<int, int>> inkBands(const QImage& img, QRgb background) {
    std::vector<std::pair<int, int>> bands;
    for (int y = 0; y < img.height(); ++y) {
        bool ink = false;
        for (int x = 0; x < img.width() && !ink; ++x)
            ink = (img.pixel(x, y) | 0xFF000000u) != background;
        if (!ink) continue;
        if (!bands.empty() && bands.back().second == y - 1)
            bands.back().second = y;
        else
            bands.emplace_back(y, y);
    }
    return bands;
}

// The columns of img that hold ink: first and last; {-1, -1} when none.
std::pair<int, int> inkColumns(const QImage& img, QRgb background) {
    int first = -1, last = -1;
    for (int x = 0; x < img.width(); ++x)
        for (int y = 0; y < img.height(); ++y)
            if ((img.pixel(x, y) | 0xFF000000u) != background) {
                if (first < 0) first = x;
                last = x;
                break;
            }
    return {first, last};
}

// Saves what the window shows, when RZ_ROWS_SHOTS names a folder: for looking at.
void keepShot(QWidget* w, const char* name) {
    const QByteArray dir = qgetenv("RZ_ROWS_SHOTS");
    if (dir.isEmpty()) return;
    const QString factor = QString::number(w->devicePixelRatioF());
    w->grab().save(QString::fromLocal8Bit(dir) + "/" + name + "-x" + factor + ".png");
}

TEST_F(DeviceRows, ReconnectingIsDrawnWholeForBothKindsInEveryLanguage) {
    for (const char* lang : {"en", "pt", "fi", "no", "se", "it", "es", "fr", "de", "nl"}) {
        SCOPED_TRACE(lang);
        open(lang);
        list(record(1, "B\xC3\xBCrogeb\xC3\xA4ude Nord", "ABCDEFGHIJKLMNOP"));
        TZEMDevice* d = w->Session->findDeviceById(1);
        d->address = "127.0.0.2";
        const QString tryText = QString::fromStdString(w->getLangText(TextReconnecting));
        struct Case {
            bool knx, www;
            QString want;
        } cases[] = {
            {true, true, "KNX, WWW: " + tryText.arg(12)},
            {true, false, "KNX: " + tryText.arg(12)},
            {false, true, "WWW: " + tryText.arg(12)},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.want.toStdString());
            d->knx_con = c.knx ? -1 : 3671;
            d->knx_heal = c.knx ? 12 : 0;
            d->www_con = c.www ? -1 : 443;
            d->www_heal = !c.www ? 0 : c.knx ? 9 : 12;  // the larger try of the two is shown
            d->knx_lost = d->www_lost = "the relay server closed the connection";
            w->updateDeviceState(1);
            auto* line = part<view::TElidedLabel>(1, view::kReasonTag);
            ASSERT_TRUE(line->isVisibleTo(row(1)));
            EXPECT_EQ(line->text().toStdString(), c.want.toStdString());
            EXPECT_FALSE(line->isElided());
            EXPECT_EQ(onScreen(line), drawnAlone(line, c.want));
            // Each link's own try in the tooltip.
            if (c.knx && c.www) {
                EXPECT_TRUE(line->toolTip().contains("12"));
                EXPECT_TRUE(line->toolTip().contains("9"));
            }
            // The address above the ports stays while a link heals: its tools keep it.
            EXPECT_EQ(part<QLabel>(1, view::kAddressTag)->text(), "127.0.0.2");
            EXPECT_TRUE(part(1, view::kAddressTag)->isVisibleTo(row(1)));
            EXPECT_EQ(part<QLabel>(1, 14)->text(), "3671");
            EXPECT_TRUE(part(1, 14)->isVisibleTo(row(1)));
            EXPECT_EQ(part<QLabel>(1, 24)->text(), "443");
            EXPECT_TRUE(part(1, 24)->isVisibleTo(row(1)));
        }
        if (std::string(lang) == "fi") keepShot(w.get(), "reconnecting-fi");
        w.reset();
    }
}

TEST_F(DeviceRows, PortLabelsAreWholeReadableAndApart) {
    open();
    std::vector<std::unique_ptr<TZEMDevice>> records;
    records.push_back(record(1, "Own address", "S1"));
    records.push_back(record(2, "Longest address", "S2"));
    records.push_back(record(3, "First address", "S3"));
    const char* addresses[] = {"127.0.0.2", "127.0.0.254", ""};
    for (int i = 0; i < 3; ++i) {
        records[size_t(i)]->address = addresses[i];
        records[size_t(i)]->knx_con = 3671;
        records[size_t(i)]->www_con = 443;
        records[size_t(i)]->knx_rtt = 700;  // slow: the mark beside the port
        records[size_t(i)]->www_rtt = 0;
    }
    list(std::move(records));
    keepShot(w.get(), "ports");
    const QRgb background = holder()->palette().color(QPalette::Window).rgb() | 0xFF000000u;
    const qreal dpr = holder()->devicePixelRatio();
    for (int id : {1, 2, 3}) {
        SCOPED_TRACE(id);
        QLabel* knx = part<QLabel>(id, 14);
        QLabel* www = part<QLabel>(id, 24);
        QLabel* address = part<QLabel>(id, view::kAddressTag);
        EXPECT_EQ(address->isVisibleTo(row(id)), id != 3);
        // Larger than the 8 points they had, the images where they were.
        EXPECT_GE(knx->font().pointSizeF(), 9);
        EXPECT_EQ(part(id, 11)->geometry(), QRect(row(id)->width() - 130, 5, 50, 50));
        EXPECT_EQ(part(id, 21)->geometry(), QRect(row(id)->width() - 70, 5, 50, 50));
        // Inside the row's frame.
        for (QLabel* l : {knx, www, address})
            EXPECT_LE(l->geometry().bottom(), row(id)->contentsRect().bottom());
        // Under the images and inside the row's frame, across both columns: the address
        // (where shown) and the ports, each a band of ink with blank lines around it.
        const int top = part(id, 11)->geometry().bottom() + 1;
        const QRect below(knx->x(), top, www->geometry().right() - knx->x() + 1,
                          row(id)->contentsRect().bottom() - top + 1);
        const QImage img = holder()->grab(below.translated(row(id)->pos())).toImage();
        const auto bands = inkBands(img, background);
        ASSERT_EQ(bands.size(), address->isVisibleTo(row(id)) ? 2u : 1u);
        EXPECT_GT(bands.front().first, 0);
        EXPECT_LT(bands.back().second, img.height() - 1);
        auto columns = [&](std::pair<int, int> band) {
            return inkColumns(img.copy(0, band.first, img.width(), band.second - band.first + 1),
                              background);
        };
        for (const auto& band : bands) {
            const auto [left, right] = columns(band);
            EXPECT_GT(left, 0);
            EXPECT_LT(right, img.width() - 1);
        }
        // The address at its full size, not squeezed.
        if (bands.size() == 2) {
            const auto [left, right] = columns(bands.front());
            EXPECT_GE(right - left + 2,
                      int(address->fontMetrics().horizontalAdvance(address->text()) * dpr * 0.9));
        }
        // The two ports stand apart: a blank stretch of 4 pixels or more between them.
        const QImage ports = img.copy(0, bands.back().first, img.width(),
                                      bands.back().second - bands.back().first + 1);
        const int middle = int((www->x() - knx->x()) * dpr);
        const int knxRight =
            inkColumns(ports.copy(0, 0, middle, ports.height()), background).second;
        const int wwwLeft =
            middle +
            inkColumns(ports.copy(middle, 0, ports.width() - middle, ports.height()), background)
                .first;
        EXPECT_GE(wwwLeft - knxRight - 1, int(4 * dpr));
        // The round trip in words: the real figure, and under a millisecond never "0 ms".
        EXPECT_TRUE(part(id, 13)->toolTip().contains("Relay round trip: 700 ms."))
            << part(id, 13)->toolTip().toStdString();
        EXPECT_TRUE(part(id, 23)->toolTip().contains("Relay round trip: &lt; 1 ms."))
            << part(id, 23)->toolTip().toStdString();
    }
    // An open link whose relay has not answered yet.
    TZEMDevice* d = w->Session->findDeviceById(1);
    d->www_rtt = -1;
    w->updateDeviceState(1);
    EXPECT_TRUE(part(1, 23)->toolTip().contains("Relay round trip: not measured yet."));
    EXPECT_FALSE(part(1, 23)->toolTip().contains(" ms"));
}

TEST_F(DeviceRows, OfflineTextIsDrawnWholeInTheReasonLinesPlace) {
    for (const char* lang : {"en", "fi", "fr"}) {
        SCOPED_TRACE(lang);
        open(lang);
        std::vector<std::unique_ptr<TZEMDevice>> records;
        records.push_back(record(1, "Bürogebäude Nord with a long name", "ABCDEFGHIJKLMNOP", 0));
        records.push_back(record(2, "Online", "ABCDEFGHIJKLMNOP"));
        list(std::move(records));
        w->linkFailed(2, cloud::ProtoKNX, LinkFailure::RelayUnreachable, "");
        keepShot(w.get(), (std::string("offline-") + lang).c_str());
        auto* status = part<view::TElidedLabel>(1, 3);
        auto* reason = part<view::TElidedLabel>(2, view::kReasonTag);
        ASSERT_TRUE(status->isVisibleTo(row(1)));
        EXPECT_EQ(status->text(), QString::fromStdString(w->getLangText(3)));
        EXPECT_EQ(status->geometry().topLeft(), reason->geometry().topLeft());
        EXPECT_EQ(status->height(), reason->height());
        EXPECT_EQ(status->font(), reason->font());
        EXPECT_FALSE(status->isElided());
        // Every glyph on screen, nothing of the name or the serial number over it.
        EXPECT_EQ(onScreen(status), drawnAlone(status, status->text()));
        // No link controls in an offline row.
        EXPECT_FALSE(part(1, view::kKnxControlTag)->isVisibleTo(row(1)));
        w.reset();
    }
}

// ---- colours from one palette ----

TEST_F(DeviceRows, EveryTextReadableInADarkTheme) {
    const QPalette before = QApplication::palette();
    QPalette dark = before;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        dark.setColor(group, QPalette::Window, QColor(0x20, 0x20, 0x20));
        dark.setColor(group, QPalette::WindowText, Qt::white);
        dark.setColor(group, QPalette::Base, Qt::black);
        dark.setColor(group, QPalette::Text, QColor(0xFF, 0xFF, 0x00));
        dark.setColor(group, QPalette::Light, QColor(0x60, 0x60, 0x60));
        dark.setColor(group, QPalette::Dark, QColor(0x10, 0x10, 0x10));
    }
    struct Restore {
        QPalette p;
        ~Restore() { QApplication::setPalette(p); }
    } restore{before};

    // The theme changes while the window is open, as a user's switch to dark does.
    open();
    std::vector<std::unique_ptr<TZEMDevice>> records;
    records.push_back(record(1, "Open link", "AAAAABBBBBCCCCC"));
    records.push_back(record(2, "Offline", "DDDDD", 0));
    records.push_back(record(3, "Failed link", "EEEEE"));
    records.push_back(record(4, "Not supported", "FFFFF", 1, 1));
    records[0]->knx_con = 3671;
    list(std::move(records));
    w->ShownotsupporteddevicesClick(w->Shownotsupporteddevices);
    QTest::qWait(250);
    w->linkFailed(3, cloud::ProtoWWW, LinkFailure::RelayUnreachable, "");
    QApplication::setPalette(dark);
    QTest::qWait(250);
    keepShot(w.get(), "dark");

    int checked = 0;
    for (QFrame* r : view::allRows(w->ScrollBox)) {
        for (QLabel* l : r->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!l->isVisibleTo(r) || l->text().isEmpty()) continue;
            // The refresh caption is white on its own picture in every theme: checked too.
            SCOPED_TRACE(l->text().toStdString());
            // 4.5:1, the usual floor for text that must be read.
            EXPECT_GE(inkContrast(onScreen(l)), 4.5);
            ++checked;
        }
    }
    // Name and serial of each row, the status texts, the port, the reason.
    EXPECT_GE(checked, 12);
    // Both colours come from the palette the rows are drawn with.
    EXPECT_EQ(holder()->palette().color(QPalette::Window), QColor(Qt::black));
    EXPECT_EQ(part<QLabel>(1, 1)->palette().color(QPalette::WindowText), QColor(0xFF, 0xFF, 0x00));
}

// A high-contrast palette as Windows gives one (white on black, a cyan highlight): the
// texts, the keyboard's focus frame and the lines between the rows all stand out.
TEST_F(DeviceRows, HighContrastShowsTextsTheFocusFrameAndTheSeparators) {
    const QPalette before = QApplication::palette();
    QPalette hc = before;
    for (auto group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        hc.setColor(group, QPalette::Window, Qt::black);
        hc.setColor(group, QPalette::WindowText, Qt::white);
        hc.setColor(group, QPalette::Base, Qt::black);
        hc.setColor(group, QPalette::Text, Qt::white);
        hc.setColor(group, QPalette::Highlight, QColor(0x1A, 0xEB, 0xFF));
        hc.setColor(group, QPalette::HighlightedText, Qt::black);
        hc.setColor(group, QPalette::Light, Qt::white);
        hc.setColor(group, QPalette::Dark, QColor(0x80, 0x80, 0x80));
    }
    struct Restore {
        QPalette p;
        ~Restore() { QApplication::setPalette(p); }
    } restore{before};
    QApplication::setPalette(hc);
    open();
    std::vector<std::unique_ptr<TZEMDevice>> records;
    records.push_back(record(1, "Holiday home", "AAAAABBBBBCCCCC"));
    records.push_back(record(2, "Offline", "DDDDD", 0));
    records[0]->knx_con = 3671;
    records[0]->address = "127.0.0.2";
    list(std::move(records));
    // The keyboard reaches the first KNX control: its frame shows.
    QTest::keyClick(w->windowHandle(), Qt::Key_Tab);
    auto* key = part<view::TKeyButton>(1, view::kKnxControlTag);
    ASSERT_EQ(QApplication::focusWidget(), key);
    ASSERT_TRUE(key->showsFocusFrame());
    QTest::qWait(50);
    keepShot(w.get(), "high-contrast");

    const QColor background(Qt::black);
    for (QFrame* r : view::allRows(w->ScrollBox)) {
        for (QLabel* l : r->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (!l->isVisibleTo(r) || l->text().isEmpty()) continue;
            SCOPED_TRACE(l->text().toStdString());
            EXPECT_GE(inkContrast(onScreen(l)), 4.5);
        }
    }
    // The frame: its outer line in the highlight, 3:1 at least against what surrounds it,
    // as a control's outline must be; outside the picture, which keeps its place.
    const QImage frame = onScreen(key);
    const QColor edge = frame.pixelColor(frame.width() / 2, 0);
    EXPECT_EQ(edge, QColor(0x1A, 0xEB, 0xFF));
    EXPECT_GE(contrast(edge, background), 3.0);
    EXPECT_TRUE(key->geometry().contains(part(1, 11)->geometry()));
    EXPECT_EQ(part(1, 11)->geometry(), QRect(row(1)->width() - 130, 5, 50, 50));
    // The line between the two rows.
    const QImage between = holder()->grab(QRect(100, row(2)->y() - 1, 1, 2)).toImage();
    double best = 1;
    for (int y = 0; y < between.height(); ++y)
        best = std::max(best, contrast(between.pixelColor(0, y), background));
    EXPECT_GE(best, 3.0);
}

TEST_F(DeviceRows, LightThemeKeepsWhiteRows) {
    open();
    list(record(1, "Huis", "S1"));
    EXPECT_EQ(holder()->palette().color(QPalette::Window), QColor(Qt::white));
    EXPECT_GE(inkContrast(onScreen(part(1, 1))), 4.5);
    // The white "Refresh list" on its bar.
    QLabel* caption = nullptr;
    for (QFrame* r : view::allRows(w->ScrollBox))
        if (view::isRefreshRow(r))
            for (QLabel* l : r->findChildren<QLabel*>(QString(), Qt::FindDirectChildrenOnly))
                if (!l->text().isEmpty()) caption = l;
    ASSERT_NE(caption, nullptr);
    EXPECT_GE(inkContrast(onScreen(caption)), 4.5);
}

// ---- texts from the service ----

TEST_F(DeviceRows, ControlCharactersShowInsteadOfVanishing) {
    open();
    // ESC, BEL, a NUL and a C1 control (U+009B, CSI) after letters.
    const std::string name = std::string("La\x1b\x07\0\xc2\x9b", 7);
    list(record(1, name, std::string("AB\x01") + "CD\tEF"));
    auto* nameLabel = part<view::TElidedLabel>(1, 1);
    const QString want = q(R"(La\e\x07\x00\x9b)");
    EXPECT_EQ(nameLabel->text(), want);
    // Compared where the text is: the name's label reaches under the link images.
    const int inked = nameLabel->fontMetrics().horizontalAdvance(want) + 2;
    ASSERT_LT(nameLabel->x() + inked, part(1, 11)->x());
    const int dpr = static_cast<int>(holder()->devicePixelRatio());
    const QRect ink(0, 0, inked * dpr, nameLabel->height() * dpr);
    EXPECT_EQ(onScreen(nameLabel).copy(ink), drawnAlone(nameLabel, want).copy(ink));
    EXPECT_EQ(part<QLabel>(1, 2)->text(), q(R"(AB\x01CD-\tEF-)"));
    // Letters outside ASCII are letters, not controls.
    list(record(1,
                "W\xc3\xa4rmepumpe \xe2\x80\x93 K\xc3\xbc"
                "che",
                "S1"));
    EXPECT_EQ(part<QLabel>(1, 1)->text(), q("Wärmepumpe – Küche"));
}

// ---- the log-in box ----

TEST_F(DeviceRows, LoginLabelsFitTheirColumnInEveryLanguage) {
    for (const char* lang : {"en", "pt", "fi", "no", "se", "it", "es", "fr", "de", "nl"}) {
        SCOPED_TRACE(lang);
        open(lang);
        for (QLabel* label : {w->Label2, w->Label3}) {
            const int textRight =
                label->x() + label->fontMetrics().horizontalAdvance(label->text());
            EXPECT_LT(textRight, w->UsernameEdit->x()) << label->text().toStdString();
        }
        // The rest of the box keeps its shape: edits 120 wide and aligned, the button and
        // the error text as wide as the box, the box centred.
        EXPECT_EQ(w->UsernameEdit->x(), w->PasswordEdit->x());
        EXPECT_EQ(w->UsernameEdit->width(), 120);
        EXPECT_EQ(w->UsernameEdit->geometry().right(), w->LoginPanel2->width() - 1);
        EXPECT_EQ(w->ConnectButton->width(), w->LoginPanel2->width());
        EXPECT_EQ(w->ErrorLabel->width(), w->LoginPanel2->width());
        EXPECT_EQ(w->LoginPanel2->x(), (w->LoginPanel->width() - w->LoginPanel2->width()) / 2);
        if (std::string(lang) == "en") {
            EXPECT_EQ(w->UsernameEdit->x(), 122);  // the design, where the labels fit
        }
        w.reset();
    }
}

// ---- a big account ----

TEST_F(DeviceRows, BigAccountBuildsRowsOnlyWhereTheListIsSeen) {
    open();
    constexpr int n = 5000;
    std::vector<std::unique_ptr<TZEMDevice>> records;
    for (int i = 1; i <= n; ++i)
        records.push_back(record(i, "Device " + std::to_string(i), "SN" + std::to_string(i)));
    list(std::move(records));
    EXPECT_EQ(w->ScrollBox->rowCount(), n + 1);
    EXPECT_LE(w->ScrollBox->builtRows(), 40);
    EXPECT_EQ(holder()->height(), (n + 1) * 80);
    ASSERT_NE(row(1), nullptr);
    EXPECT_EQ(row(1)->y(), 80);
    EXPECT_EQ(row(n), nullptr);

    // A change to a device out of view shows once it comes into view.
    w->Session->findDeviceById(4000)->www_con = 443;
    w->updateDeviceState(4000);
    ASSERT_TRUE(w->ScrollBox->scrollToDevice(4000));
    ASSERT_NE(row(4000), nullptr);
    EXPECT_EQ(row(4000)->y(), 4000 * 80);
    EXPECT_TRUE(part(4000, 23)->isVisibleTo(row(4000)));
    EXPECT_EQ(part<QLabel>(4000, 24)->text(), "443");
    EXPECT_EQ(part<QLabel>(4000, 1)->text(), "Device 4000");
    EXPECT_EQ(row(1), nullptr);  // far out of view: gone
    EXPECT_LE(w->ScrollBox->builtRows(), 40);
    // Rows in view span the list's width, laid out for it.
    EXPECT_EQ(row(4000)->width(), holder()->width());
    EXPECT_EQ(part(4000, 21)->x(), holder()->width() - 70);

    // Rebuilt with a shorter list while scrolled far down: the view follows.
    std::vector<std::unique_ptr<TZEMDevice>> fewer;
    for (int i = 1; i <= 3; ++i) fewer.push_back(record(i, "D" + std::to_string(i), "S"));
    list(std::move(fewer));
    EXPECT_EQ(w->ScrollBox->rowCount(), 4);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_NE(row(i), nullptr) << i;
        EXPECT_EQ(row(i)->y(), 80 * i);
    }
    EXPECT_EQ(row(4000), nullptr);
}

}  // namespace
