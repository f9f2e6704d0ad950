// The requests the window sends to the cloud API, and the link bookkeeping around them.
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/MainForm.h"
#include "app/Settings.h"
#include "cloud/CloudProtocol.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "view/ImageControl.h"
#include "view/Tag.h"

void TMain::ConnectButtonClick(QObject* /*Sender*/) {
    ConnectButton->setEnabled(false);
    ErrorLabel->setText(QString());
    // As typed: no trimming.
    username = UsernameEdit->text().toStdString();
    password = PasswordEdit->text().toStdString();
    sendServiceRequest(cloud::listRequest());
}

void TMain::ButtonClick(QObject* Sender) {
    auto* image = dynamic_cast<view::TImage*>(Sender);
    if (!image) {
        // The refresh row or its caption: ask for the list again with the stored log-in.
        if (qobject_cast<QFrame*>(Sender)) sendServiceRequest(cloud::listRequest());
        return;
    }
    // A link image: the row's tag is the device id, the image's tag the link kind.
    QWidget* row = image->parentWidget();
    if (!row) return;
    const int devid = view::tagOf(row);
    const int kind = view::tagOf(image) >= 20 ? cloud::ProtoWWW : cloud::ProtoKNX;
    const TZEMDevice* dev = findDeviceById(devid);
    if (dev && dev->connected == 1 && dev->supports > 1) {
        const int state = kind == cloud::ProtoKNX ? dev->knx_con : dev->www_con;
        if (state == 0)
            ConnectProto(kind, devid);
        else
            DisconnectProto(kind, devid);
        // Looked up again: hand-offs run during the pause in ConnectProto, and a device-list
        // answer among them may have replaced the records.
        if (TZEMDevice* d = findDeviceById(devid))
            (kind == cloud::ProtoKNX ? d->knx_con : d->www_con) = state == 0 ? -1 : 0;
    }
    updateDeviceState(devid);
}

void TMain::ConnectProto(int proto, int devid) {
    if (!findDeviceById(devid)) return;
    if (proto != cloud::ProtoKNX && proto != cloud::ProtoWWW) return;
    const int registered = proto == cloud::ProtoKNX ? connectedKNXdev : connectedWWWdev;
    if (registered > 0) {
        DisconnectProto(proto, registered);
        platform::pauseServicing(400);
    }
    (proto == cloud::ProtoKNX ? connectedKNXdev : connectedWWWdev) = devid;
    for (const cloud::ServiceRequest& r : cloud::openRequests(proto, devid))
        sendServiceRequest(r);
}

void TMain::DisconnectProto(int proto, int devid) {
    if (proto == cloud::ProtoKNX) connectedKNXdev = 0;
    if (proto == cloud::ProtoWWW) connectedWWWdev = 0;
    for (const cloud::ServiceRequest& r : cloud::closeRequests(proto, devid))
        sendServiceRequest(r);
    // Closed at once, without waiting for the answers. TCP first: it also takes the UDP
    // listeners; the second call takes their relay links.
    if (TRemoteConnections* reg = RemoteConnections()) {
        try {
            reg->DisConnect(devid, proto, true);
            reg->DisConnect(devid, proto, false);
        } catch (const std::exception&) {
            // closing is best effort; nothing the user could act on
        }
    }
}

bool TMain::linkWanted(int proto, int devid) const {
    const TZEMDevice* dev = findDeviceById(devid);
    if (!dev) return false;
    if (proto == cloud::ProtoKNX) return connectedKNXdev == devid && dev->knx_con != 0;
    if (proto == cloud::ProtoWWW) return connectedWWWdev == devid && dev->www_con != 0;
    return false;
}

void TMain::CheckStillConnected() {
    for (int devid : cloud::statusPollDevices(connectedKNXdev, connectedWWWdev))
        sendServiceRequest(cloud::statusRequest(devid));
}

void TMain::sendServiceRequest(const cloud::ServiceRequest& r) {
    auto* c = new THTTPcall(this);
    c->call = r.call;
    c->devid = r.devid;
    c->proto = r.proto;
    c->post = cloud::requestBody(username, password, r.tail);
    if (r.list) {
        c->OnFinished = [this](THTTPcall* s, int sc, int hc, bool bt, const std::string& b) {
            listLoaded(s, sc, hc, bt, b);
        };
        // A log-in whose exchange fails must give the button back.
        c->OnFailed = [this](THTTPcall* s, int sc, int hc) { listFailed(s, sc, hc); };
    } else {
        c->OnFinished = [this](THTTPcall* s, int sc, int hc, bool bt, const std::string& b) {
            ZEMcallReturned(s, sc, hc, bt, b);
        };
        // Every call is freed whatever its outcome: a failed one would keep its worker.
        c->OnFailed = [this](THTTPcall* s, int sc, int hc) { ZEMcallFailed(s, sc, hc); };
        if (r.open) opencalls.insert(c);
    }
    httpcalls.push_back(c);
    c->Connect(cloud::serviceUrl(apiHost(), r.path), "POST");
}
