#include "cloud/CloudSession.h"

#include <QTimer>

#include "cloud/CloudProtocol.h"
#include "http/HTTPcall.h"
#include "http/ProxyConnect.h"
#include "platform/Handoff.h"
#include "platform/NetworkWatch.h"

namespace cloud {

const char* linkFailureName(LinkFailure cause) {
    switch (cause) {
        case LinkFailure::PortInUse:
            return "local port in use";
        case LinkFailure::PortNotPermitted:
            return "local port needs permission";
        case LinkFailure::PortUnavailable:
            return "local port unavailable";
        case LinkFailure::RelayUnreachable:
            return "relay unreachable";
        case LinkFailure::RelayRefused:
            return "refused by the relay";
        case LinkFailure::ServiceRefused:
            return "refused by the service";
        case LinkFailure::ServiceUnreachable:
            return "service unreachable";
        case LinkFailure::AnswerUnreadable:
            return "service answer unreadable";
        case LinkFailure::Revoked:
            return "revoked by the service";
        case LinkFailure::ProxyNoAnswer:
            return "the proxy does not answer";
        case LinkFailure::ProxyAuthNeeded:
            return "the proxy asks for credentials";
        case LinkFailure::ProxyAuthRefused:
            return "the proxy refuses the credentials";
        case LinkFailure::ProxyRefused:
            return "the proxy refuses the relay";
    }
    return "link failed";
}

std::optional<PortHolder> portHolderOf(const std::string& detail) {
    // The system's part of the text comes first and may hold anything; the holder is the
    // last part the port lookup added.
    static const std::string kHeld = "held by ", kProcess = " (process ";
    const size_t held = detail.rfind(kHeld);
    if (held == std::string::npos) return std::nullopt;
    const size_t nameAt = held + kHeld.size();
    const size_t process = detail.find(kProcess, nameAt);
    if (process == std::string::npos || process == nameAt) return std::nullopt;
    size_t digits = process + kProcess.size(), end = digits;
    while (end < detail.size() && end - digits < 10 && detail[end] >= '0' && detail[end] <= '9')
        ++end;
    if (end == digits || end >= detail.size() || detail[end] != ')') return std::nullopt;
    PortHolder h{detail.substr(nameAt, process - nameAt),
                 std::stol(detail.substr(digits, end - digits))};
    // A program the lookup could not name is "another program" already.
    if (h.name == "a program" || h.pid <= 0) return std::nullopt;
    return h;
}

const char* loginFailureName(LoginFailure kind) {
    switch (kind) {
        case LoginFailure::Refused:
            return "user name or password refused";
        case LoginFailure::Untrusted:
            return "certificate not trusted";
        case LoginFailure::HostUnknown:
            return "host unknown";
        case LoginFailure::NoAnswer:
            return "nothing answers";
        case LoginFailure::TimedOut:
            return "no answer in time";
        case LoginFailure::Other:
            return "no device list";
        case LoginFailure::ProxyNoAnswer:
            return "the proxy does not answer";
        case LoginFailure::ProxyAuthNeeded:
            return "the proxy asks for credentials";
        case LoginFailure::ProxyAuthRefused:
            return "the proxy refuses the credentials";
        case LoginFailure::ProxyRefused:
            return "the proxy refuses the service";
    }
    return "failed";
}

namespace {
constexpr int kClockTickMs = 5000;
// A step of the sleep watch this much later than due, or a wall clock this much ahead of
// the monotonic one, is a sleep (or a stopped process) that the links may not have lived.
constexpr auto kClockSlack = std::chrono::seconds(10);
// A network change brings a healing link's next try forward to about this soon.
constexpr int kEarlyTryMs = 500;
}  // namespace

TCloudSession::TCloudSession()
    : timer_(std::make_unique<QTimer>()), clockTimer_(std::make_unique<QTimer>()) {
    StatusCheckTimer = timer_.get();
    StatusCheckTimer->setObjectName(QStringLiteral("StatusCheckTimer"));
    StatusCheckTimer->setInterval(10000);
    QObject::connect(StatusCheckTimer, &QTimer::timeout, [this] { StatusCheckTimerTimer(); });
    clockTimer_->setInterval(kClockTickMs);
    QObject::connect(clockTimer_.get(), &QTimer::timeout, [this] {
        ClockTick(std::chrono::steady_clock::now(), std::chrono::system_clock::now());
    });
}

TCloudSession::~TCloudSession() {
    StatusCheckTimer->stop();
    clockTimer_->stop();
    netWatch_.reset();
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

void TCloudSession::ClockTick(std::chrono::steady_clock::time_point now,
                              std::chrono::system_clock::time_point wall) {
    const auto steadyStep = now - lastTick_;
    const auto wallStep = wall - lastWall_;
    lastTick_ = now;
    lastWall_ = wall;
    const auto late = steadyStep - std::chrono::milliseconds(kClockTickMs);
    const auto drift =
        wallStep - std::chrono::duration_cast<std::chrono::system_clock::duration>(steadyStep);
    if (late > kClockSlack || drift > kClockSlack) {
        memo("resumed after a pause: links checked");
        NetworkChanged();
    }
}

void TCloudSession::NetworkChanged() {
    // Another network may have another proxy script, or none (Windows keeps the answers).
    proxy::SystemChanged();
    // Nothing to check before the first list.
    if (!StatusCheckTimer->isActive()) return;
    // A poll still out is left to its deadline, and a network that keeps coming and going
    // polls no more often than the gap allows: neither may pile requests up.
    // A change polls at once, and the regular poll then counts from it. A network that
    // keeps changing polls once per gap at most, and not within half a gap of any other
    // poll: about as often as a quiet one, instead of as often as it changes.
    const auto now = std::chrono::steady_clock::now();
    const auto since = [&](std::chrono::steady_clock::time_point t) {
        return t == std::chrono::steady_clock::time_point{} ? std::chrono::hours(1) : now - t;
    };
    if (since(lastChangePoll_) >= std::chrono::milliseconds(ChangePollGapMs) &&
        since(lastPoll_) >= std::chrono::milliseconds(ChangePollGapMs / 2)) {
        lastChangePoll_ = now;
        StatusCheckTimer->start();
        StatusCheckTimerTimer();
    }
    for (auto& [key, h] : heal_) {
        // The try that was due later goes soon; the back-off keeps its count, so a network
        // that flaps cannot hold a link at its first, shortest pauses. Once per longest
        // pause at most, and varied like any try, so that many programs do not all come
        // back at the same moment.
        if (!h.tryDue || h.onTrial) continue;
        if (h.earlyAt != std::chrono::steady_clock::time_point{} &&
            now - h.earlyAt < std::chrono::milliseconds(Heal.maxMs))
            continue;
        h.earlyAt = now;
        const unsigned token = h.token = ++healTokens_;
        const int ms = static_cast<int>(
            backoffMs(0) * std::min(1.0, kEarlyTryMs / static_cast<double>(Heal.firstMs)));
        QTimer::singleShot(ms, StatusCheckTimer,
                           [this, key = key, token] { healTry(key.first, key.second, token); });
    }
}

bool TCloudSession::Shutdown(int timeoutMs) {
    StatusCheckTimer->stop();
    clockTimer_->stop();
    for (int proto : {ProtoKNX, ProtoWWW}) {
        const std::set<int> devices = linkedDevs[proto];
        for (int devid : devices) {
            DisconnectProto(proto, devid);
            if (TZEMDevice* dev = findDeviceById(devid))
                (proto == ProtoKNX ? dev->knx_con : dev->www_con) = 0;
            deviceChanged(devid);
        }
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

void TCloudSession::linkFailed(int devid, int proto, LinkFailure cause, const std::string& detail) {
    if (OnLinkFailed) OnLinkFailed(devid, proto, cause, detail);
}

}  // namespace cloud
