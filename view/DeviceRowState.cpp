// What a device row shows: not supported, offline, or the state of its two links.
#include <QFrame>
#include <QLabel>
#include <QScrollArea>
#include <QTextDocument>
#include <tuple>

#include "app/LangText.h"
#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "platform/Handoff.h"
#include "view/DeviceRows.h"
#include "view/ImageControl.h"
#include "view/Tag.h"

namespace {

void showAnimated(QWidget* w) {
    if (!w) return;
    w->show();
    if (auto* im = dynamic_cast<view::TImage*>(w)) im->setAnimate(true);
}

void hideStopped(QWidget* w) {
    if (!w) return;
    if (auto* im = dynamic_cast<view::TImage*>(w)) im->setAnimate(false);
    w->hide();
}

void setVisible(QWidget* w, bool on) {
    if (w) w->setVisible(on);
}

// One link's three images and port label for state s: 0 closed, -1 opening, > 0 open on
// that local port. A closed link that failed shows why where the port stands when open,
// with the full sentence on its image.
void showLink(QWidget* closed, QWidget* opening, QWidget* open, QLabel* port, int s,
              const QString& reason = {}, const QString& sentence = {}) {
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
    } else if (s == 0 && port && !reason.isEmpty()) {
        port->setText(reason);
        port->show();
    } else if (port) {
        port->hide();
    }
}

}  // namespace

void TMain::updateDeviceState(int devid) {
    const TZEMDevice* dev = Session->findDeviceById(devid);
    QFrame* row = view::findDeviceRow(ScrollBox, devid);
    if (!dev || !row) return;

    auto part = [row](int tag) { return view::findChildByTag<QWidget>(row, tag); };
    QWidget* knx[3] = {part(11), part(12), part(13)};
    QWidget* www[3] = {part(21), part(22), part(23)};
    auto* status = dynamic_cast<QLabel*>(part(3));
    auto* knxPort = dynamic_cast<QLabel*>(part(14));
    auto* wwwPort = dynamic_cast<QLabel*>(part(24));

    if (dev->supports <= 1 || dev->connected != 1) {
        if (status && dev->supports <= 1) {
            status->setText(QString::fromStdString(getLangText(2)));
            status->show();
        } else if (status && dev->connected == 0) {
            status->setText(QString::fromStdString(getLangText(3)));
            status->show();
        }
        // Any other value of connected leaves the status text as it is.
        for (QWidget* w : {knx[0], knx[1], knx[2], static_cast<QWidget*>(knxPort), www[0], www[1],
                           www[2], static_cast<QWidget*>(wwwPort)})
            hideStopped(w);
        return;
    }
    if (status) status->hide();
    for (int kind : {cloud::ProtoKNX, cloud::ProtoWWW}) {
        const bool knxKind = kind == cloud::ProtoKNX;
        const int s = knxKind ? dev->knx_con : dev->www_con;
        QString reason, sentence;
        if (auto it = linkReasons.find({devid, kind}); it != linkReasons.end()) {
            // A reason holds only until the link's state changes from the closing it caused.
            if (s != 0) {
                linkReasons.erase(it);
            } else {
                const int port = knxKind ? cloud::PortKNX : cloud::PortWWW;
                std::tie(reason, sentence) = linkReasonTexts(it->second, port);
            }
        }
        QWidget** im = knxKind ? knx : www;
        QLabel* port = knxKind ? knxPort : wwwPort;
        showLink(im[0], im[1], im[2], port, s, reason, sentence);
        showHealth(im[1], im[2], port, s, knxKind ? dev->knx_heal : dev->www_heal,
                   knxKind ? dev->knx_lost : dev->www_lost, knxKind ? dev->knx_rtt : dev->www_rtt);
    }
}

void TMain::showHealth(QWidget* opening, QWidget* open, QLabel* port, int s, int heal,
                       const std::string& lost, int rttMs) const {
    auto text = [this](int index) { return QString::fromStdString(getLangText(index)); };
    auto tip = [](const QString& t) {
        return t.isEmpty() ? t : Qt::convertFromPlainText(t, Qt::WhiteSpaceNormal);
    };
    // A link that lost its relay connection and heals: the opening image, with the try
    // under it and what ended the connection on the image.
    const bool heals = s == -1 && heal > 0;
    if (opening)
        opening->setToolTip(heals
                                ? tip(text(TextReconnectingFull)
                                          .arg(QString::number(heal), QString::fromStdString(lost)))
                                : QString());
    if (heals && port) {
        port->setText(text(TextReconnecting).arg(heal));
        port->show();
    }
    // An open link: the relay's round-trip time on its image; a path too slow for KNX
    // tunnelling is marked beside the port.
    QString rtt, warning;
    if (s > 0 && rttMs >= 0) {
        rtt = text(TextRelayRoundTrip).arg(rttMs);
        if (rttMs > cloud::kSlowRelayMs) warning = text(TextSlowRelayPath).arg(rttMs);
    }
    if (open) open->setToolTip(tip(warning.isEmpty() ? rtt : rtt + QLatin1Char(' ') + warning));
    if (port) {
        if (s > 0 && !warning.isEmpty())
            port->setText(QString::number(s) + QStringLiteral(" \u26A0"));
        port->setToolTip(tip(warning));
    }
}

std::pair<QString, QString> TMain::linkReasonTexts(cloud::LinkFailure cause, int port) const {
    auto text = [this, port](int index) {
        const QString t = QString::fromStdString(getLangText(index));
        // Only some texts name the port; arg() on the others only complains.
        return t.contains(QLatin1String("%1")) ? t.arg(port) : t;
    };
    using cloud::LinkFailure;
    switch (cause) {
        // Other errors of a bind on the loopback address are rare; the port is what the
        // user can look at.
        case LinkFailure::PortUnavailable:
        case LinkFailure::PortInUse:
            return {text(TextPortInUse), text(TextPortInUseFull)};
        case LinkFailure::PortNotPermitted: {
            QString sentence = text(TextPortNeedsPermissionFull);
#ifdef __linux__
            sentence += QLatin1Char(' ') + text(TextPortsBelow1024Hint);
#endif
            return {text(TextPortNeedsPermission), sentence};
        }
        case LinkFailure::RelayUnreachable:
            return {text(TextRelayUnreachable), text(TextRelayUnreachableFull)};
        // The relay servers are the service's: a refused handshake is the service's no.
        case LinkFailure::RelayRefused:
        case LinkFailure::ServiceRefused:
            return {text(TextRefusedByService), text(TextRefusedByServiceFull)};
        default:
            return {};
    }
}

void TMain::updateDeviceStateSync(int devid) {
    // The id travels with its own hand-off and reaches syncdev only on the main thread:
    // two relay threads may hand off at the same moment, each for its own device.
    platform::synchronize([this, devid] {
        syncdev = devid;
        updateDeviceStateSyncd();
    });
}

void TMain::updateDeviceStateSyncd() {
    updateDeviceState(syncdev);
}
