// Answers to the device-list requests: refused log-in, failed exchange, and the merge.
#include <algorithm>
#include <memory>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/OutstandingCalls.h"
#include "http/HTTPcall.h"

namespace cloud {

std::unique_ptr<THTTPcall> takeCall(std::vector<THTTPcall*>& calls, THTTPcall* call) {
    auto it = std::find(calls.begin(), calls.end(), call);
    if (it != calls.end()) calls.erase(it);
    return std::unique_ptr<THTTPcall>(call);
}

void TCloudSession::listLoaded(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                               const std::string& Body) {
    // An answer whose body could not be taken as text (another content type, a chunked
    // or empty body) holds no device list: a failed exchange, not an empty account.
    if (!BodyText) {
        listFailed(Sender, StatusCode, HTTPCode);
        return;
    }
    std::unique_ptr<THTTPcall> call = takeCall(httpcalls, Sender);
    if (isRefusedLogin(Body)) {
        if (OnLoginRefused) OnLoginRefused();
        return;
    }
    MergeResult merged = mergeDeviceList(devicelist, Body);
    for (const std::string& line : merged.log) memo(line);
    call.reset();
    // The swept records are out of the list already, so the relay events of this closing
    // find no record.
    for (auto& dev : merged.removed) {
        if (dev->knx_con != 0) DisconnectProto(ProtoKNX, dev->id);
        if (dev->www_con != 0) DisconnectProto(ProtoWWW, dev->id);
        dev.reset();
    }
    if (OnListLoaded) OnListLoaded();
    StartStatusPoll();
}

void TCloudSession::listFailed(THTTPcall* Sender, int StatusCode, int HTTPCode) {
    std::unique_ptr<THTTPcall> call = takeCall(httpcalls, Sender);
    if (OnLoginFailed) OnLoginFailed(StatusCode, HTTPCode);
}

TZEMDevice* TCloudSession::findDeviceById(int id) const {
    return findDevice(devicelist, id);
}

}  // namespace cloud
