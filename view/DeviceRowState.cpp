// What a device row shows: not supported, offline, or the state of its two links, and why
// a link that failed is closed.
#include <QFrame>
#include <QLabel>
#include <QTextDocument>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/ZEMDevice.h"
#include "platform/Handoff.h"
#include "view/DeviceListPanel.h"
#include "view/DeviceRows.h"
#include "view/ElidedLabel.h"
#include "view/ImageControl.h"
#include "view/KeyButton.h"
#include "view/PortLabel.h"
#include "view/Tag.h"

namespace view {
namespace {

void showAnimated(QWidget* w) {
    if (!w) return;
    w->show();
    if (auto* im = dynamic_cast<TImage*>(w)) im->setAnimate(true);
}

void hideStopped(QWidget* w) {
    if (!w) return;
    if (auto* im = dynamic_cast<TImage*>(w)) im->setAnimate(false);
    w->hide();
}

void setVisible(QWidget* w, bool on) {
    if (w) w->setVisible(on);
}

// Which link a line speaks of: the row has two, and not every reason names its port.
QString linkName(int kind) {
    return kind == cloud::ProtoKNX ? QStringLiteral("KNX: ") : QStringLiteral("WWW: ");
}

// One link's three images and port label for state s: 0 closed, -1 opening, > 0 open on
// that local port. A closed link that failed carries the full sentence on its image.
void showLink(QWidget* closed, QWidget* opening, QWidget* open, QLabel* port, int s,
              const QString& sentence) {
    setVisible(closed, s == 0);
    if (closed)
        closed->setToolTip(s == 0 && !sentence.isEmpty()
                               ? Qt::convertFromPlainText(sentence, Qt::WhiteSpaceNormal)
                               : QString());
    if (s == -1)
        showAnimated(opening);
    else
        hideStopped(opening);
    setVisible(open, s > 0);
    if (s > 0 && port) {
        port->setText(QString::number(s));
        port->show();
    } else if (port) {
        port->hide();
    }
}

// Where a tool reaches a link: the device's address (the first one when it has none yet)
// and the port.
QString linkWhere(const QString& address, int port) {
    return (address.isEmpty() ? QStringLiteral("127.0.0.1") : address) + QLatin1Char(':') +
           QString::number(port);
}

// The first device's address is the one every tool expects, so only another one is shown.
bool ownAddress(const QString& address) {
    return !address.isEmpty() && address != QLatin1String("127.0.0.1");
}

}  // namespace

void TDeviceListPanel::updateDeviceState(int devid) {
    const TZEMDevice* dev = host_.findDeviceById(devid);
    QFrame* row = deviceRow(devid);
    if (!dev || !row) return;

    auto part = [this, row](int tag) { return partOf(row, tag); };
    QWidget* knx[3] = {part(11), part(12), part(13)};
    QWidget* www[3] = {part(21), part(22), part(23)};
    auto* status = dynamic_cast<TElidedLabel*>(part(3));
    auto* knxPort = dynamic_cast<QLabel*>(part(14));
    auto* wwwPort = dynamic_cast<QLabel*>(part(24));
    auto* reasonLine = dynamic_cast<TElidedLabel*>(part(kReasonTag));
    auto* knxKey = dynamic_cast<TKeyButton*>(part(kKnxControlTag));
    auto* wwwKey = dynamic_cast<TKeyButton*>(part(kWwwControlTag));

    if (dev->supports <= 1 || dev->connected != 1) {
        // No links: nothing in their place for the keyboard either.
        for (TKeyButton* key : {knxKey, wwwKey})
            if (key) {
                key->hide();
                key->setLinkState(false, false);
            }
        if (status && dev->supports <= 1) {
            status->setFullText(QString::fromStdString(host_.getLangText(2)));
            status->show();
        } else if (status && dev->connected == 0) {
            status->setFullText(QString::fromStdString(host_.getLangText(3)));
            status->show();
        }
        // Any other value of connected leaves the status text as it is.
        for (QWidget* w : {knx[0], knx[1], knx[2], static_cast<QWidget*>(knxPort), www[0], www[1],
                           www[2], static_cast<QWidget*>(wwwPort)})
            hideStopped(w);
        if (reasonLine) reasonLine->hide();
        showAddress(row, *dev);
        return;
    }
    if (status) status->hide();
    QStringList reasons, sentences;
    // Links that heal, by kind and try: both at once share one phrase on the reason line,
    // which has no room for two.
    std::vector<std::pair<QString, int>> healing;
    const QString address = QString::fromStdString(dev->address);
    for (int kind : {cloud::ProtoKNX, cloud::ProtoWWW}) {
        const bool knxKind = kind == cloud::ProtoKNX;
        const int s = knxKind ? dev->knx_con : dev->www_con;
        QString sentence, failure;
        if (auto it = linkReasons_.find({devid, kind}); it != linkReasons_.end()) {
            // A reason holds only until the link's state changes from the closing it caused.
            if (s != 0) {
                linkReasons_.erase(it);
            } else {
                reasons << linkName(kind) + it->second.first;
                sentences << linkName(kind) + it->second.second;
                sentence = it->second.second;
                failure = it->second.first;
            }
        }
        QWidget** im = knxKind ? knx : www;
        QLabel* port = knxKind ? knxPort : wwwPort;
        showLink(im[0], im[1], im[2], port, s, sentence);
        const int heal = knxKind ? dev->knx_heal : dev->www_heal;
        const QString lost = visibleText(knxKind ? dev->knx_lost : dev->www_lost);
        // A link that lost its relay connection and heals: the opening image, the try on
        // the row's reason line and what ended the connection in the tooltips.
        const int localPort = knxKind ? cloud::PortKNX : cloud::PortWWW;
        if (s == -1 && heal > 0) {
            const QString full =
                host_.rowText(RowText::ReconnectingFull).arg(QString::number(heal), lost);
            healing.emplace_back(QString(linkName(kind)).chopped(2), heal);
            sentences << linkName(kind) + full;
            if (im[1]) im[1]->setToolTip(Qt::convertFromPlainText(full, Qt::WhiteSpaceNormal));
            // The listeners stay while the link heals: its tools keep their address.
            if (port && !address.isEmpty()) {
                port->setText(QString::number(localPort));
                port->setToolTip(
                    Qt::convertFromPlainText(linkWhere(address, localPort), Qt::WhiteSpaceNormal));
                port->show();
            }
        } else if (im[1]) {
            im[1]->setToolTip(QString());
        }
        // An open link that turned away another user's program says so while it stays open.
        const std::string& refused = knxKind ? dev->knx_refused : dev->www_refused;
        if (s != 0 && !refused.empty()) {
            const QString who = visibleText(refused);
            reasons << linkName(kind) + host_.rowText(RowText::RefusedOtherUser).arg(who);
            sentences << linkName(kind) + host_.rowText(RowText::RefusedOtherUserFull).arg(who);
        }
        showRoundTrip(im[2], port, s, knxKind ? dev->knx_rtt : dev->www_rtt, address);

        // The same in words for a screen reader: the pictures tell open from closed by
        // their colour alone.
        if (TKeyButton* key = knxKind ? knxKey : wwwKey) {
            QString state;
            if (s > 0)
                state = host_.rowText(RowText::StateOpenOn).arg(linkWhere(address, s));
            else if (s == -1 && heal > 0)
                state = host_.rowText(RowText::Reconnecting).arg(heal);
            else if (s == -1)
                state = host_.rowText(RowText::StateOpening);
            else if (!failure.isEmpty())
                state = host_.rowText(RowText::StateFailed).arg(failure);
            else
                state = host_.rowText(RowText::StateClosed);
            key->setStateText(state);
            key->setLinkState(s > 0, s == -1);
            key->show();
        }
    }
    if (!healing.empty()) {
        QStringList kinds;
        int tries = 0;
        for (const auto& [kind, heal] : healing) {
            kinds << kind;
            tries = std::max(tries, heal);
        }
        reasons << kinds.join(QStringLiteral(", ")) + QStringLiteral(": ") +
                       host_.rowText(RowText::Reconnecting).arg(tries);
    }
    if (reasonLine) {
        reasonLine->setFullText(reasons.join(QStringLiteral(" \u00B7 ")),
                                sentences.join(QLatin1Char('\n')));
        reasonLine->setVisible(!reasons.isEmpty());
    }
    showAddress(row, *dev);
}

void TDeviceListPanel::showAddress(QWidget* row, const TZEMDevice& dev) const {
    auto* label = dynamic_cast<TPortLabel*>(partOf(row, kAddressTag));
    const QString address = QString::fromStdString(dev.address);
    // While a link listens there: open, or healing with its listeners kept.
    const bool listening =
        dev.supports > 1 && dev.connected == 1 &&
        (dev.knx_con > 0 || dev.www_con > 0 || (dev.knx_con == -1 && dev.knx_heal > 0) ||
         (dev.www_con == -1 && dev.www_heal > 0));
    const bool shown = listening && ownAddress(address);
    if (label) {
        label->setText(shown ? address : QString());
        label->setToolTip(shown ? address : QString());
        label->setVisible(shown);
    }
    // The ports go a line down under the address, their bottom where it was.
    for (int tag : {14, 24})
        if (auto* port = dynamic_cast<TPortLabel*>(partOf(row, tag))) {
            const int bottom = port->geometry().bottom();
            const int top = label ? label->y() + (shown ? port->lineStep() : 0) : port->y();
            port->setGeometry(port->x(), top, port->width(), bottom - top + 1);
        }
}

void TDeviceListPanel::showRoundTrip(QWidget* open, QLabel* port, int s, int rttMs,
                                     const QString& address) const {
    auto tip = [](const QString& t) {
        return t.isEmpty() ? t : Qt::convertFromPlainText(t, Qt::WhiteSpaceNormal);
    };
    // Where a tool reaches the link, for the tooltips.
    const QString where = linkWhere(address, s);
    const QString shownPort = QString::number(s);
    // An open link: the relay's round-trip time on its image, once the relay has answered
    // (a loopback relay answers within the millisecond); a path too slow for KNX
    // tunnelling is marked beside the port.
    QString rtt, warning;
    if (s > 0 && rttMs < 0) {
        rtt = host_.rowText(RowText::RoundTripNotMeasured);
    } else if (s > 0) {
        rtt = host_.rowText(RowText::RelayRoundTrip)
                  .arg(rttMs == 0 ? QStringLiteral("< 1") : QString::number(rttMs));
        if (rttMs > cloud::kSlowRelayMs) warning = host_.rowText(RowText::SlowRelayPath).arg(rttMs);
    }
    QString openTip = s > 0 ? where : QString();
    if (!rtt.isEmpty()) openTip += QLatin1Char('\n') + rtt;
    if (!warning.isEmpty()) openTip += QLatin1Char(' ') + warning;
    if (open) open->setToolTip(tip(openTip));
    if (port) {
        if (s > 0)
            port->setText(warning.isEmpty() ? shownPort : shownPort + QStringLiteral(" \u26A0"));
        if (s > 0 || port->isHidden())
            port->setToolTip(
                tip(s > 0 ? (warning.isEmpty() ? where : where + QLatin1Char('\n') + warning)
                          : QString()));
    }
}

void TDeviceListPanel::setLinkReason(int devid, int proto, const QString& reason,
                                     const QString& sentence) {
    if (reason.isEmpty())
        linkReasons_.erase({devid, proto});
    else
        linkReasons_[{devid, proto}] = {reason, sentence};
}

void TDeviceListPanel::clearLinkReason(int devid, int proto) {
    linkReasons_.erase({devid, proto});
}

void TDeviceListPanel::updateDeviceStateSync(int devid) {
    // The id travels with its own hand-off and reaches syncdev only on the main thread:
    // two relay threads may hand off at the same moment, each for its own device.
    platform::synchronize([this, devid] {
        syncdev = devid;
        updateDeviceStateSyncd();
    });
}

void TDeviceListPanel::updateDeviceStateSyncd() {
    updateDeviceState(syncdev);
}

}  // namespace view
