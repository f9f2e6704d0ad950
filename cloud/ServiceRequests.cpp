// The requests the session sends to the cloud API, and the link bookkeeping around them.
#include <QTimer>
#include <algorithm>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "platform/NetworkWatch.h"
#include "relay/RemoteConnector.h"

namespace cloud {

namespace {

int callKind(int call) {
    return call == CallWWW ? ProtoWWW : ProtoKNX;
}

/// "KNX link of 1001", as the diagnostics name a link.
std::string linkName(int proto, int devid) {
    return std::string(proto == ProtoKNX ? "KNX" : "WWW") + " link of " + std::to_string(devid);
}

}  // namespace

void TCloudSession::LogIn(const std::string& user, const std::string& pass) {
    username = user;
    password = pass;
    sendServiceRequest(listRequest());
}

void TCloudSession::RefreshList() {
    sendServiceRequest(listRequest());
}

bool TCloudSession::LinkAllowed(int devid) const {
    const TZEMDevice* dev = findDeviceById(devid);
    return dev && dev->connected == 1 && dev->supports > 1;
}

void TCloudSession::OpenLink(int proto, int devid) {
    if (TZEMDevice* dev = findDeviceById(devid)) (proto == ProtoKNX ? dev->knx_refused : dev->www_refused).clear();
    ConnectProto(proto, devid);
    // Opening from here on, also while the requests wait out the pause after a close;
    // not when its local port could not be had.
    if (Linked(proto, devid)) setLinkState(proto, devid, -1);
}

void TCloudSession::CloseLink(int proto, int devid) {
    DisconnectProto(proto, devid);
}

void TCloudSession::ConnectProto(int proto, int devid) {
    if (!findDeviceById(devid)) return;
    if (proto != ProtoKNX && proto != ProtoWWW) return;
    const unsigned generation = linkGeneration_[{proto, devid}] = ++generations_;
    pendingOpen_.erase({proto, devid});
    // Other devices keep their links: each listens on an address of its own. The same
    // link opened again is closed first.
    if (Linked(proto, devid)) {
        DisconnectProto(proto, devid);
        linkedDevs[proto].insert(devid);
        // The service hears of the old link's close a moment before the new one is asked
        // for; the event loop runs meanwhile. A close, or another open, in that moment
        // makes this open void.
        QTimer::singleShot(kSwitchPauseMs, StatusCheckTimer, [this, proto, devid, generation] {
            if (this->generation(proto, devid) != generation || !linkWanted(proto, devid)) return;
            sendOpenAfterCloses(proto, devid, generation);
        });
        return;
    }
    linkedDevs[proto].insert(devid);
    sendOpenAfterCloses(proto, devid, generation);
}

void TCloudSession::sendOpenAfterCloses(int proto, int devid, unsigned generation) {
    // Requests travel on workers of their own, so a close still under way could reach the
    // service after this open and take away what the open is granted. The open waits for
    // the answers to the closes of the same link.
    const auto closing = [&](const auto& entry) {
        return entry.second == std::make_pair(proto, devid);
    };
    if (std::any_of(closecalls_.begin(), closecalls_.end(), closing)) {
        pendingOpen_[{proto, devid}] = generation;
        return;
    }
    // The local port first: the service is asked only for a link that can be served.
    // Asking while another program holds the port would replace that program's grant.
    if (!bindListeners(proto, devid)) return;
    if (const TZEMDevice* dev = findDeviceById(devid))
        memo(linkName(proto, devid) + " opening at " + dev->address + ":" +
             std::to_string(proto == ProtoKNX ? PortKNX : PortWWW));
    for (const ServiceRequest& r : openRequests(proto, devid)) sendServiceRequest(r);
}

void TCloudSession::closeAnswered(const THTTPcall* call) {
    auto it = closecalls_.find(call);
    if (it == closecalls_.end()) return;
    const LinkKey key = it->second;
    closecalls_.erase(it);
    auto pending = pendingOpen_.find(key);
    if (pending == pendingOpen_.end()) return;
    const unsigned waiting = pending->second;
    pendingOpen_.erase(pending);
    const auto [proto, devid] = key;
    if (generation(proto, devid) != waiting || !linkWanted(proto, devid)) return;
    sendOpenAfterCloses(proto, devid, waiting);
}

void TCloudSession::regrant(int proto, int devid, int call) {
    for (const ServiceRequest& r : openRequests(proto, devid))
        if ((call < 0 || r.call == call) && !openOut(devid, r.call)) sendServiceRequest(r);
}

bool TCloudSession::openOut(int devid, int call) const {
    return std::any_of(opencalls.begin(), opencalls.end(), [&](const THTTPcall* c) {
        return c->devid == devid && c->call == call;
    });
}

void TCloudSession::DisconnectProto(int proto, int devid) {
    if (Linked(proto, devid)) memo(linkName(proto, devid) + " closed");
    stopHealing(proto, devid);
    if (proto == ProtoKNX) tcpRetry_.erase(devid);
    if (proto == ProtoKNX || proto == ProtoWWW) linkedDevs[proto].erase(devid);
    for (const ServiceRequest& r : closeRequests(proto, devid)) sendServiceRequest(r);
    for (auto it = grants_.begin(); it != grants_.end();)
        it =
            it->first == devid && callKind(it->second) == proto ? grants_.erase(it) : std::next(it);
    closeListeners(proto, devid);
    // Nothing listens for the link any more: the row must not show it opening or open.
    setLinkState(proto, devid, 0);
}

void TCloudSession::endLink(int proto, int devid, LinkFailure cause, const std::string& detail) {
    if (Linked(proto, devid)) {
        linkedDevs[proto].erase(devid);
        stopHealing(proto, devid);
    }
    if (proto == ProtoKNX) tcpRetry_.erase(devid);
    for (auto it = grants_.begin(); it != grants_.end();) {
        if (it->first != devid || callKind(it->second) != proto) {
            ++it;
            continue;
        }
        if (auto close = closeRequestFor(it->second, devid)) sendServiceRequest(*close);
        it = grants_.erase(it);
    }
    closeListeners(proto, devid);
    setLinkState(proto, devid, 0);
    linkFailed(devid, proto, cause, detail);
}

void TCloudSession::closeListeners(int proto, int devid) {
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

void TCloudSession::setLinkState(int proto, int devid, int state) {
    if (TZEMDevice* dev = findDeviceById(devid)) {
        if (proto == ProtoKNX) dev->knx_con = state;
        if (proto == ProtoWWW) dev->www_con = state;
    }
}

bool TCloudSession::linkWanted(int proto, int devid) const {
    const TZEMDevice* dev = findDeviceById(devid);
    if (!dev) return false;
    if (!Linked(proto, devid)) return false;
    return (proto == ProtoKNX ? dev->knx_con : dev->www_con) != 0;
}

bool TCloudSession::Linked(int proto, int devid) const {
    return (proto == ProtoKNX || proto == ProtoWWW) && linkedDevs[proto].count(devid) > 0;
}

unsigned TCloudSession::generation(int proto, int devid) const {
    auto it = linkGeneration_.find({proto, devid});
    return it == linkGeneration_.end() ? kUnjudged : it->second;
}

void TCloudSession::CheckStillConnected() {
    for (int devid : statusPollDevices(linkedDevs[ProtoKNX], linkedDevs[ProtoWWW])) {
        const TZEMDevice* dev = findDeviceById(devid);
        // Only a link that is open can be judged: while it opens, its open request may
        // reach the service after this poll (or wait to be sent), and the service's "not
        // granted" would speak of the time before it.
        auto judged = [&](int kind) {
            const int state = !dev ? 0 : kind == ProtoKNX ? dev->knx_con : dev->www_con;
            // A link that heals was granted before: the service still speaks of it.
            return state > 0 || healing(kind, devid) ? generation(kind, devid) : kUnjudged;
        };
        statuscalls_[sendServiceRequest(statusRequest(devid))] = {judged(ProtoKNX),
                                                                  judged(ProtoWWW)};
        lastPoll_ = std::chrono::steady_clock::now();
    }
}

bool TCloudSession::statusCurrent(const std::optional<StatusSnapshot>& asked, int proto,
                                  int devid) const {
    if (!asked) return true;
    const unsigned then = (*asked)[proto - 1];
    return then != kUnjudged && then == generation(proto, devid);
}

void TCloudSession::StatusCheckTimerTimer() {
    // One poll at a time: a service that answers slowly must not make them pile up, each
    // holding a worker and a connection. The exchange's own deadline ends a slow one.
    if (!statuscalls_.empty()) return;
    CheckStillConnected();
}

void TCloudSession::StartStatusPoll() {
    if (!StatusCheckTimer->isActive()) StatusCheckTimer->start();
    if (!clockTimer_->isActive()) {
        lastTick_ = std::chrono::steady_clock::now();
        lastWall_ = std::chrono::system_clock::now();
        clockTimer_->start();
    }
    if (!netWatch_)
        netWatch_ = std::make_unique<platform::NetworkWatch>([this] { NetworkChanged(); });
}

THTTPcall* TCloudSession::sendServiceRequest(const ServiceRequest& r) {
    auto* c = new THTTPcall(this);
    c->call = r.call;
    c->devid = r.devid;
    c->proto = r.proto;
    c->post = requestBody(username, password, r.tail);
    c->TimeoutMs = r.call == CallStatus && !r.list ? StatusExchangeMs : ExchangeMs;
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
        if (r.open)
            opencalls.insert(c);
        else if (r.call != CallStatus)
            closecalls_[c] = {r.proto, r.devid};
    }
    httpcalls.push_back(c);
    c->Connect(serviceUrl(apihost_ ? apihost_() : std::string(), r.path), "POST");
    return c;
}

}  // namespace cloud
