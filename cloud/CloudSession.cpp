#include "cloud/CloudSession.h"

#include <QTimer>

#include "cloud/CloudProtocol.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"

namespace cloud {

const char* linkFailureName(LinkFailure cause) {
    switch (cause) {
        case LinkFailure::PortInUse: return "local port in use";
        case LinkFailure::PortNotPermitted: return "local port needs permission";
        case LinkFailure::PortUnavailable: return "local port unavailable";
        case LinkFailure::RelayUnreachable: return "relay unreachable";
        case LinkFailure::RelayRefused: return "refused by the relay";
        case LinkFailure::ServiceRefused: return "refused by the service";
        case LinkFailure::ServiceUnreachable: return "service unreachable";
        case LinkFailure::AnswerUnreadable: return "service answer unreadable";
        case LinkFailure::Revoked: return "revoked by the service";
    }
    return "link failed";
}

TCloudSession::TCloudSession() : timer_(std::make_unique<QTimer>()) {
    StatusCheckTimer = timer_.get();
    StatusCheckTimer->setObjectName(QStringLiteral("StatusCheckTimer"));
    StatusCheckTimer->setInterval(10000);
    QObject::connect(StatusCheckTimer, &QTimer::timeout, [this] { StatusCheckTimerTimer(); });
}

TCloudSession::~TCloudSession() {
    StatusCheckTimer->stop();
    // The session is going: no completion handler may run into it while the calls stop.
    std::vector<THTTPcall*> calls = std::move(httpcalls);
    httpcalls.clear();
    opencalls.clear();
    statuscalls_.clear();
    closecalls_.clear();
    for (THTTPcall* call : calls) {
        call->OnFinished = nullptr;
        call->OnFailed = nullptr;
    }
    for (THTTPcall* call : calls) delete call;
}

void TCloudSession::SetApiHost(std::function<std::string()> source) {
    apihost_ = std::move(source);
}

void TCloudSession::SetApiHost(const std::string& apihost) {
    apihost_ = [apihost] { return apihost; };
}

bool TCloudSession::WaitIdle(int timeoutMs) {
    return platform::waitWhileServicing([this] { return httpcalls.empty(); }, timeoutMs);
}

bool TCloudSession::Shutdown(int timeoutMs) {
    StatusCheckTimer->stop();
    for (int proto : {ProtoKNX, ProtoWWW}) {
        const int devid = proto == ProtoKNX ? connectedKNXdev : connectedWWWdev;
        if (devid == 0) continue;
        DisconnectProto(proto, devid);
        if (TZEMDevice* dev = findDeviceById(devid))
            (proto == ProtoKNX ? dev->knx_con : dev->www_con) = 0;
        deviceChanged(devid);
    }
    return WaitIdle(timeoutMs);
}

void TCloudSession::memo(const std::string& line) {
    if (OnMemo) OnMemo(line);
}

void TCloudSession::serviceAnswering(bool answering) {
    if (answering == serviceAnswering_) return;
    serviceAnswering_ = answering;
    if (OnServiceAnswering) OnServiceAnswering(answering);
}

void TCloudSession::deviceChanged(int devid) {
    if (OnDeviceChanged) OnDeviceChanged(devid);
}

void TCloudSession::linkFailed(int devid, int proto, LinkFailure cause,
                               const std::string& detail) {
    if (OnLinkFailed) OnLinkFailed(devid, proto, cause, detail);
}

}  // namespace cloud
