// Answers to the device-list requests: refused log-in, failed exchange, and the merge.
#include <QLabel>
#include <QPushButton>
#include <algorithm>
#include <memory>

#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "cloud/OutstandingCalls.h"
#include "http/HTTPcall.h"

std::unique_ptr<THTTPcall> cloud::takeCall(std::vector<THTTPcall*>& calls, THTTPcall* call) {
    auto it = std::find(calls.begin(), calls.end(), call);
    if (it != calls.end()) calls.erase(it);
    return std::unique_ptr<THTTPcall>(call);
}

void TMain::listLoaded(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                       const std::string& Body) {
    // An answer whose body could not be taken as text (another content type, a chunked
    // or empty body) holds no device list: a failed exchange, not an empty account.
    if (!BodyText) {
        listFailed(Sender, StatusCode, HTTPCode);
        return;
    }
    std::unique_ptr<THTTPcall> call = cloud::takeCall(httpcalls, Sender);
    if (cloud::isRefusedLogin(Body)) {
        ErrorLabel->setText(QString::fromStdString(getLangText(1)));
        ConnectButton->setEnabled(true);
        return;
    }
    cloud::MergeResult merged = cloud::mergeDeviceList(devicelist, Body);
    for (const std::string& line : merged.log) memoLine(line);
    call.reset();
    // The swept records are out of the list already, so the relay events of this closing
    // find no record.
    for (auto& dev : merged.removed) {
        if (dev->knx_con != 0) DisconnectProto(cloud::ProtoKNX, dev->id);
        if (dev->www_con != 0) DisconnectProto(cloud::ProtoWWW, dev->id);
        dev.reset();
    }
    updateDeviceList();
}

void TMain::listFailed(THTTPcall* Sender, int /*StatusCode*/, int /*HTTPCode*/) {
    std::unique_ptr<THTTPcall> call = cloud::takeCall(httpcalls, Sender);
    ErrorLabel->setText(QString::fromStdString(getLangText(1)));
    ConnectButton->setEnabled(true);
}

TZEMDevice* TMain::findDeviceById(int id) const {
    return cloud::findDevice(devicelist, id);
}
