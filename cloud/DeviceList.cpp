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

void markNotText(THTTPcall& call) {
    call.Failure = HttpFailure::Broken;
    call.FailureText =
        "the answer is not text (" +
        (call.ContentType.empty() ? std::string("no content type") : call.ContentType) + ")";
}

void TCloudSession::listLoaded(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                               const std::string& Body) {
    // An answer whose body could not be taken as text (another content type, a chunked
    // or empty body) holds no device list: a failed exchange, not an empty account.
    if (!BodyText) {
        markNotText(*Sender);
        listFailed(Sender, StatusCode, HTTPCode);
        return;
    }
    std::unique_ptr<THTTPcall> call = takeCall(httpcalls, Sender);
    if (isRefusedLogin(Body)) {
        loginRefused(Sender->Host, "the service refused the user name or the password");
        return;
    }
    MergeResult merged = mergeDeviceList(devicelist, Body);
    for (const std::string& line : merged.log) memo(line);
    if (!merged.listed) {
        // No device list in it (not JSON, no array, or over the reader's bounds): a failed
        // exchange, not an empty account.
        Sender->Failure = HttpFailure::Broken;
        Sender->FailureText = "the answer holds no device list";
        reportLoginFailure(*Sender, StatusCode, HTTPCode);
        return;
    }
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
    reportLoginFailure(*Sender, StatusCode, HTTPCode);
}

void TCloudSession::reportLoginFailure(const THTTPcall& call, int StatusCode, int HTTPCode) {
    if (StatusCode == -4 && HTTPCode == 401) {
        loginRefused(call.Host, "HTTP 401");
        return;
    }
    LoginProblem p;
    p.host = call.Host;
    p.detail = call.FailureText;
    p.proxy = call.ProxyName;
    p.schemes = call.ProxySchemes;
    switch (call.Failure) {
        case HttpFailure::ProxyNoAnswer:
            p.kind = LoginFailure::ProxyNoAnswer;
            break;
        case HttpFailure::ProxyAuthNeeded:
            p.kind = LoginFailure::ProxyAuthNeeded;
            break;
        case HttpFailure::ProxyAuthRefused:
            p.kind = LoginFailure::ProxyAuthRefused;
            break;
        case HttpFailure::ProxyRefused:
            p.kind = LoginFailure::ProxyRefused;
            break;
        case HttpFailure::TlsUntrusted:
            p.kind = LoginFailure::Untrusted;
            break;
        case HttpFailure::NameUnknown:
            p.kind = LoginFailure::HostUnknown;
            break;
        case HttpFailure::Refused:
        case HttpFailure::Unreachable:
            p.kind = LoginFailure::NoAnswer;
            break;
        case HttpFailure::TimedOut:
            p.kind = LoginFailure::TimedOut;
            break;
        default:
            p.kind = LoginFailure::Other;
            break;
    }
    // Where nothing answered, the port is half of what to check: a service on another port
    // than 443 ("localhost:8443") is the usual case.
    if (p.kind == LoginFailure::NoAnswer || p.kind == LoginFailure::TimedOut)
        p.host += ":" + std::to_string(call.Port);
    if (p.detail.empty()) p.detail = httpFailureName(call.Failure);
    lastLoginProblem = p;
    memo("log-in failed: " + std::string(loginFailureName(p.kind)) + " at " + p.host + ": " +
         p.detail);
    if (OnLoginFailed) OnLoginFailed(StatusCode, HTTPCode);
}

void TCloudSession::loginRefused(const std::string& host, const std::string& detail) {
    lastLoginProblem = {LoginFailure::Refused, host, detail, {}, {}};
    memo("log-in failed: " + std::string(loginFailureName(LoginFailure::Refused)) + " at " + host +
         ": " + detail);
    if (OnLoginRefused) OnLoginRefused();
}

TZEMDevice* TCloudSession::findDeviceById(int id) const {
    return findDevice(devicelist, id);
}

}  // namespace cloud
