// What a device row shows: not supported, offline, or the state of its two links.
#include <QFrame>
#include <QLabel>
#include <QScrollArea>

#include "app/MainForm.h"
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
// that local port.
void showLink(QWidget* closed, QWidget* opening, QWidget* open, QLabel* port, int s) {
    setVisible(closed, s == 0);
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
    showLink(knx[0], knx[1], knx[2], knxPort, dev->knx_con);
    showLink(www[0], www[1], www[2], wwwPort, dev->www_con);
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
