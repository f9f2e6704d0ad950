// Answers to link and status requests, and the relay events of the links.
#include <QTimer>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/OutstandingCalls.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "platform/SocketError.h"
#include "relay/RemoteConnector.h"

namespace cloud {

namespace {

// A failed bind tells why by the system's error code (its text differs between systems
// and languages); anything else that fails a listener is the relay's side.
LinkFailure connectFailure(const std::exception& e) {
    const auto* socketError = dynamic_cast<const platform::SocketError*>(&e);
    const platform::BindFailure bind =
        socketError ? socketError->Bind() : platform::BindFailure::None;
    switch (bind) {
        case platform::BindFailure::None:
            return LinkFailure::RelayUnreachable;
        case platform::BindFailure::AddressInUse:
            return LinkFailure::PortInUse;
#ifdef _WIN32
        // Windows has no privileged ports: another program's exclusive socket or a
        // reserved range refuses the port.
        case platform::BindFailure::AccessDenied:
            return LinkFailure::PortInUse;
#else
        case platform::BindFailure::AccessDenied:
            return LinkFailure::PortNotPermitted;
#endif
        case platform::BindFailure::Other:
            break;
    }
    return LinkFailure::PortUnavailable;
}

// The proxy's part in a failure, when it had one.
std::optional<LinkFailure> proxyFailure(platform::SocketFailure kind) {
    switch (kind) {
        case platform::SocketFailure::ProxyNoAnswer:
            return LinkFailure::ProxyNoAnswer;
        case platform::SocketFailure::ProxyAuthNeeded:
            return LinkFailure::ProxyAuthNeeded;
        case platform::SocketFailure::ProxyAuthRefused:
            return LinkFailure::ProxyAuthRefused;
        case platform::SocketFailure::ProxyRefused:
            return LinkFailure::ProxyRefused;
        default:
            return std::nullopt;
    }
}

std::optional<LinkFailure> proxyFailure(HttpFailure f) {
    switch (f) {
        case HttpFailure::ProxyNoAnswer:
            return LinkFailure::ProxyNoAnswer;
        case HttpFailure::ProxyAuthNeeded:
            return LinkFailure::ProxyAuthNeeded;
        case HttpFailure::ProxyAuthRefused:
            return LinkFailure::ProxyAuthRefused;
        case HttpFailure::ProxyRefused:
            return LinkFailure::ProxyRefused;
        default:
            return std::nullopt;
    }
}

}  // namespace

void TCloudSession::ZEMcallReturned(THTTPcall* Sender, int StatusCode, int HTTPCode, bool BodyText,
                                    const std::string& Body) {
    // An answer that is not text was not read at all: the exchange failed, as a log-in
    // with such an answer does. It says nothing about the link, which stays as it is.
    if (!BodyText) {
        markNotText(*Sender);
        ZEMcallFailed(Sender, StatusCode, HTTPCode);
        return;
    }
    std::unique_ptr<THTTPcall> call = takeCall(httpcalls, Sender);
    const bool open = opencalls.erase(Sender) > 0;
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const int code = Sender->call;
    std::optional<StatusSnapshot> asked;
    if (auto it = statuscalls_.find(Sender); it != statuscalls_.end()) {
        asked = it->second;
        statuscalls_.erase(it);
    }

    if (code == CallStatus) serviceAnswering(true);
    const LinkAnswer answer = parseLinkAnswer(Body);
    if (!answer.success) {
        memo("failed " + Body);
        if (code == CallStatus) {
            // Nothing of the polled device is granted any more: each kind it holds ends,
            // and only those.
            for (int kind : {ProtoWWW, ProtoKNX}) {
                if (devid > 0 && Linked(kind, devid) && statusCurrent(asked, kind, devid))
                    endLink(kind, devid, LinkFailure::ServiceRefused, Body);
            }
        } else if (open && linkWanted(proto, devid)) {
            // Ends what this open started, with whatever the kind's other open granted.
            endLink(proto, devid, LinkFailure::ServiceRefused, Body);
        }
        // A failed close changes nothing: the link is closed already, or opened anew.
    } else if (answer.object && code != CallStatus && !(open && linkWanted(proto, devid))) {
        // A close answer opens nothing. An open answer that comes after the user closed the
        // link or gave it to another device would open a listener nobody tracks or polls:
        // the service gets the close request for what it granted instead.
        if (open)
            if (auto close = closeRequestFor(code, devid)) sendServiceRequest(*close);
    } else if (findDeviceById(devid) && answer.object) {
        const nlohmann::json& obj = *answer.object;
        // Any error while acting on the answer ends it; what was done stays done.
        try {
            if (code == CallStatus) {
                if (devid > 0 && Linked(ProtoWWW, devid) && !obj.contains("https") &&
                    statusCurrent(asked, ProtoWWW, devid)) {
                    DisconnectProto(ProtoWWW, devid);
                    linkFailed(devid, ProtoWWW, LinkFailure::Revoked, "");
                }
                if (devid > 0 && Linked(ProtoKNX, devid) && !obj.contains("knx") &&
                    statusCurrent(asked, ProtoKNX, devid)) {
                    DisconnectProto(ProtoKNX, devid);
                    linkFailed(devid, ProtoKNX, LinkFailure::Revoked, "");
                }
            } else if (proto == ProtoKNX || proto == ProtoWWW) {
                // Granted, whatever comes of it: the service hears of its close.
                grants_.insert({devid, code});
                RelayEndpoint ep;
                try {
                    if (proto == ProtoKNX && code == CallKNXudp)
                        // Before Connect: the UDP listener's relay link reports event 1
                        // from its own thread once open, which may be before Connect
                        // returns, and that event copies knx_conport into knx_con.
                        findDeviceById(devid)->knx_conport = PortKNX;
                    ep = readRelayEndpoint(obj);
                } catch (const std::exception& e) {
                    // Nothing can be opened on it: the link ends, and the service hears of
                    // the close of what it granted.
                    if (linkWanted(proto, devid))
                        endLink(proto, devid, LinkFailure::AnswerUnreadable, e.what());
                    else
                        linkFailed(devid, proto, LinkFailure::AnswerUnreadable, e.what());
                    throw;
                }
                TRemoteConnections* reg = RemoteConnections();
                // The listeners hold their ports since the open was asked for; they learn
                // where the relay server is.
                const bool tcp = proto == ProtoWWW || code != CallKNXudp;
                if (reg && !reg->SetRelay(devid, proto, tcp, ep.host, ep.port, ep.token)) {
                    // An answer to an earlier open of the same link, overtaken by a close
                    // and a new open whose ports are not bound yet: what it granted goes
                    // back, and the new open waits for that close.
                    grants_.erase({devid, code});
                    if (auto close = closeRequestFor(code, devid)) sendServiceRequest(*close);
                    throw std::runtime_error("no listener");
                }
                // Looked up again: hand-offs ran while the listener opened.
                // A grant is no relay contact: a healing WWW link stays on trial until a
                // browser's connection passes under it, or none fails for a while.
                if (TZEMDevice* dev = findDeviceById(devid); dev && reg && proto == ProtoWWW) {
                    dev->www_conport = PortWWW;
                    if (healing(ProtoWWW, devid))
                        healOnTrial(ProtoWWW, devid, -1);
                    else
                        dev->www_con = PortWWW;
                }
            }
        } catch (const std::exception&) {
        }
    }
    deviceChanged(devid);
    // After the answer was acted on: an open that waited for this close goes now.
    closeAnswered(Sender);
    call.reset();
}

void TCloudSession::ZEMcallFailed(THTTPcall* Sender, int StatusCode, int HTTPCode) {
    std::unique_ptr<THTTPcall> call = takeCall(httpcalls, Sender);
    const bool open = opencalls.erase(Sender) > 0;
    statuscalls_.erase(Sender);
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const std::string why = Sender->FailureText.empty()
                                ? std::string(httpFailureName(Sender->Failure))
                                : Sender->FailureText;
    memo("request failed " + std::to_string(StatusCode) + " " + std::to_string(HTTPCode) + ": " +
         why);
    if (Sender->call == CallStatus) serviceAnswering(false);
    // An open that cannot complete gives the link back as closed, with whatever the other
    // open request of the kind may have started. A failed close or status poll changes
    // nothing: the next poll decides.
    if (open && Sender->call == CallKNXtcp && linkWanted(proto, devid) && tcpRetry_.count(devid)) {
        // A new grant for the TCP side only: the link goes on over UDP, and asks again later.
        tcpSideRefused(devid);
    } else if (open && linkWanted(proto, devid) && healing(proto, devid)) {
        // The network that took the relay away may have taken the service too: the link
        // keeps healing, and asks again on its next try.
        HealState& h = heal_[{proto, devid}];
        h.needGrant = true;
        if (!h.tryDue) scheduleHealTry(proto, devid);
    } else if (open && linkWanted(proto, devid)) {
        DisconnectProto(proto, devid);
        if (TZEMDevice* dev = findDeviceById(devid))
            (proto == ProtoKNX ? dev->knx_con : dev->www_con) = 0;
        linkFailed(devid, proto,
                   proxyFailure(Sender->Failure).value_or(LinkFailure::ServiceUnreachable), why);
    }
    deviceChanged(devid);
    // The close's fate is unknown; the open that waited for it goes all the same.
    closeAnswered(Sender);
}

void TCloudSession::ZEMpart2Returned(TRemoteConnection* Sender, int eventcode) {
    // Set when the entry was made, before any of its threads ran.
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const bool udp = Sender->isUDP;
    // A relay link that ends, and not by our own closing, ends the whole link: before the
    // relay accepted it, the relay refused it, or could not be reached at all.
    const bool ended = eventcode == 2 && !Sender->done;
    const bool refused = ended && !Sender->clconnected && Sender->relayReached;
    const std::string why = ended ? Sender->relayError : std::string();
    const std::optional<LinkFailure> viaProxy =
        ended ? proxyFailure(Sender->relayFailure) : std::nullopt;
    if (eventcode == 3) {
        // A listener refused a local program of another user. From the thread that
        // refused it (a datagram's receiver, a local client's), which must not wait.
        const std::string account = Sender->refusedAccount();
        QMetaObject::invokeMethod(
            StatusCheckTimer,
            [this, devid, proto, account] {
                TZEMDevice* dev = findDeviceById(devid);
                if (!dev || !Linked(proto, devid)) return;
                (proto == ProtoKNX ? dev->knx_refused : dev->www_refused) = account;
                if (OnOtherUserRefused) OnOtherUserRefused(devid, proto, account);
                deviceChanged(devid);
            },
            Qt::QueuedConnection);
        return;
    }
    if (eventcode == 1 && !(proto == ProtoKNX && udp)) {
        // A local client's relay link is up: no record changes, the row is only
        // refreshed. Waiting for the main thread here would hold every new local
        // connection (a browser opens several at once) until the window is free.
        QMetaObject::invokeMethod(
            StatusCheckTimer, [this, devid] { deviceChanged(devid); }, Qt::QueuedConnection);
        return;
    }
    const bool wasAccepted = Sender->clconnected;
    // Only a link that passed once heals: one that never got through ends at once, so
    // that a user hears of a refusal or a wrong relay address without waiting.
    const TRemoteConnection* listener = Sender->owner();
    const bool passedOnce = wasAccepted || (listener && listener->rttMs >= 0);
    // The records live on the main thread: lookup, change and report all happen there.
    platform::synchronize([this, devid, proto, udp, eventcode, ended, refused, why, wasAccepted,
                           passedOnce, viaProxy] {
        if (TZEMDevice* dev = findDeviceById(devid)) {
            int& state = proto == ProtoKNX ? dev->knx_con : dev->www_con;
            const bool registered = Linked(proto, devid);
            if (eventcode == 1) {
                // While a link heals it shows open again only once the relay accepted it.
                if (proto == ProtoKNX && udp && !healing(ProtoKNX, devid)) state = dev->knx_conport;
            } else if (eventcode == 2 && ended && AutoReconnect && registered &&
                       (proto == ProtoKNX || proto == ProtoWWW) && state != 0 &&
                       (passedOnce || healing(proto, devid))) {
                // A link that was open lost its relay side: it heals by itself. The KNX
                // link's state follows its UDP relay link; a TCP relay link refused only
                // needs a new grant for the next local client.
                const bool carries = proto == ProtoWWW || udp;
                if (carries) state = -1;
                QTimer::singleShot(0, StatusCheckTimer,
                                   [this, devid, proto, udp, refused, why, wasAccepted, carries] {
                                       if (carries)
                                           relayLost(proto, devid, udp, refused, wasAccepted, why);
                                       else
                                           tcpSideRefused(devid);
                                   });
            } else if (eventcode == 2) {
                if (proto == ProtoKNX || proto == ProtoWWW) state = 0;
                if (ended) {
                    // Not from inside the relay's own close: its other links are closed
                    // once this event has returned to the relay thread.
                    const LinkFailure cause =
                        viaProxy ? *viaProxy
                        : refused ? LinkFailure::RelayRefused
                                  : LinkFailure::RelayUnreachable;
                    QTimer::singleShot(0, StatusCheckTimer, [this, devid, proto, cause, why] {
                        const TZEMDevice* d = findDeviceById(devid);
                        // Opened again meanwhile: that is another link.
                        if (!Linked(proto, devid) || !d ||
                            (proto == ProtoKNX ? d->knx_con : d->www_con) != 0)
                            return;
                        endLink(proto, devid, cause, why);
                        deviceChanged(devid);
                    });
                }
            }
        }
        deviceChanged(devid);
    });
}

void TCloudSession::relayAccepted(TRemoteConnection* Sender, int rttMs) {
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const bool udp = Sender->isUDP;
    // From the relay link's worker, which must not wait for the main thread.
    QMetaObject::invokeMethod(
        StatusCheckTimer,
        [this, devid, proto, udp, rttMs] {
            TZEMDevice* dev = findDeviceById(devid);
            if (!dev || !Linked(proto, devid)) return;
            int& rtt = proto == ProtoKNX ? dev->knx_rtt : dev->www_rtt;
            if (rtt < 0 && !healing(proto, devid))
                memo(std::string(proto == ProtoKNX ? "KNX" : "WWW") + " link of " +
                     std::to_string(devid) + " open, relay round trip " + std::to_string(rttMs) +
                     " ms");
            rtt = rttMs;
            // The relay's yes is not yet a healed link: a relay that drops every link right
            // after it must still see the back-off and the give-up.
            if (proto == ProtoKNX && udp && healing(ProtoKNX, devid))
                healOnTrial(ProtoKNX, devid, rttMs);
            // The TCP side passes again: its next refusal starts the back-off anew. A new
            // grant already due still comes (the endpoint may have been let go for it).
            if (proto == ProtoKNX && !udp)
                if (auto r = tcpRetry_.find(devid); r != tcpRetry_.end()) r->second.attempt = 0;
            deviceChanged(devid);
        },
        Qt::QueuedConnection);
}

namespace {

constexpr int kLastLinkAddress = 254;  // 127.0.0.1 ... 127.0.0.254

std::string linkAddress(int n) {
    return "127.0.0." + std::to_string(n);
}

// A stored address is used only when it is one of ours: the settings can be edited by hand.
bool isLinkAddress(const std::string& address) {
    for (int n = 1; n <= kLastLinkAddress; ++n)
        if (address == linkAddress(n)) return true;
    return false;
}

}  // namespace

std::map<int, std::string> TCloudSession::storedAddresses() const {
    std::map<int, std::string> book = Addresses.load ? Addresses.load() : ownAddresses_;
    for (auto it = book.begin(); it != book.end();)
        it = isLinkAddress(it->second) ? std::next(it) : book.erase(it);
    return book;
}

void TCloudSession::storeAddress(int devid, const std::string& address) {
    ownAddresses_[devid] = address;
    if (Addresses.store) Addresses.store(devid, address);
}

void TCloudSession::bindOn(int proto, int devid, const std::string& address) {
    TRemoteConnections* reg = RemoteConnections();
    auto onEvent = [this](TRemoteConnection* s, int ev) { ZEMpart2Returned(s, ev); };
    auto onAccepted = [this](TRemoteConnection* s, int rtt) { relayAccepted(s, rtt); };
    std::vector<TRemoteConnection*> made;
    try {
        if (proto == ProtoKNX) {
            made.push_back(
                reg->Listen(devid, ProtoKNX, false, PortKNX, onEvent, onAccepted, address));
            made.push_back(
                reg->Listen(devid, ProtoKNX, true, PortKNX, onEvent, onAccepted, address));
        } else {
            made.push_back(
                reg->Listen(devid, ProtoWWW, true, PortWWW, onEvent, onAccepted, address));
        }
    } catch (const std::exception&) {
        // Only what this call bound is let go: the listeners of the same device and kind
        // that another session of this process holds are not ours to close.
        for (TRemoteConnection* l : made) {
            if (l->UDPcon) l->UDPcon->DisConnect();
            l->DisConnect();
        }
        reg->releaseClosed();
        throw;
    }
}

bool TCloudSession::bindListeners(int proto, int devid) {
    TRemoteConnections* reg = RemoteConnections();
    if (!reg) return true;
    const TZEMDevice* dev = findDeviceById(devid);
    // A device keeps one address for both kinds and across runs, so that a tool's saved
    // interface stays valid. When that address is held, the holder is most likely this
    // device's link in another copy of the program: asking the service would take that
    // copy's grant away, so the link fails as a port in use.
    const int other = proto == ProtoKNX ? ProtoWWW : ProtoKNX;
    std::string address = dev && Linked(other, devid) ? dev->address : std::string();
    const std::map<int, std::string> book = storedAddresses();
    if (address.empty())
        if (auto it = book.find(devid); it != book.end()) address = it->second;
    // A device new to this computer takes the first address that no other device has,
    // here or in the book, and on which no other program holds either kind's port: two
    // devices on one address would share a browser origin, and a tool would reach the
    // wrong one.
    auto choose = [&] {
        // Read again: another program may have stored an address since.
        const std::map<int, std::string> now = storedAddresses();
        if (auto it = now.find(devid); it != now.end()) {
            bindOn(proto, devid, it->second);
            address = it->second;
            return;
        }
        std::set<std::string> taken;
        for (const auto& [id, a] : now)
            if (id != devid) taken.insert(a);
        for (const auto& d : devicelist)
            if (d->id != devid && !d->address.empty()) taken.insert(d->address);
        for (int n = 1; n <= kLastLinkAddress && address.empty(); ++n) {
            const std::string candidate = linkAddress(n);
            if (taken.count(candidate)) continue;
            const bool otherHeld =
                proto == ProtoKNX
                    ? TRemoteConnections::LocalPortTaken(candidate, PortWWW, true)
                    : TRemoteConnections::LocalPortTaken(candidate, PortKNX, false) ||
                          TRemoteConnections::LocalPortTaken(candidate, PortKNX, true);
            if (otherHeld) {
                memo(candidate + " is held by another program: the next address is tried");
                continue;
            }
            try {
                bindOn(proto, devid, candidate);
                address = candidate;
            } catch (const std::exception& e) {
                if (connectFailure(e) != LinkFailure::PortInUse || n == kLastLinkAddress) throw;
                memo(candidate + " is held by another program: the next address is tried");
            }
        }
        if (address.empty()) throw std::runtime_error("no free loopback address");
        storeAddress(devid, address);
    };
    try {
        if (!address.empty()) {
            bindOn(proto, devid, address);
        } else if (Addresses.locked) {
            // Choosing, testing and storing are one step for every program that shares the
            // book: two started together must not both take the same free address.
            std::exception_ptr failed;
            Addresses.locked([&] {
                try {
                    choose();
                } catch (...) {
                    failed = std::current_exception();
                }
            });
            if (failed) std::rethrow_exception(failed);
        } else {
            choose();
        }
    } catch (const std::exception& e) {
        if (proto == ProtoKNX || proto == ProtoWWW) linkedDevs[proto].erase(devid);
        setLinkState(proto, devid, 0);
        memo(std::string("cannot listen: ") + e.what());
        linkFailed(devid, proto, connectFailure(e), e.what());
        deviceChanged(devid);
        return false;
    }
    // Looked up again: hand-offs ran while the listeners opened.
    if (TZEMDevice* d = findDeviceById(devid)) d->address = address;
    return true;
}

bool TCloudSession::healing(int proto, int devid) const {
    return heal_.count({proto, devid}) > 0;
}

void TCloudSession::relayLost(int proto, int devid, bool udp, bool refused, bool wasAccepted,
                              const std::string& why) {
    if (!linkWanted(proto, devid)) return;
    const bool fresh = !healing(proto, devid);
    HealState& h = heal_[{proto, devid}];
    if (fresh) {
        h.since = std::chrono::steady_clock::now();
    }
    // A link on trial that is lost again never healed: the tries and the time go on.
    h.onTrial = false;
    h.why = !why.empty()  ? why
            : refused     ? "the relay server refused the link"
            : wasAccepted ? "the relay server closed the connection"
                          : "the relay server cannot be reached";
    h.cause = refused ? LinkFailure::RelayRefused : LinkFailure::RelayUnreachable;
    // The grant we have is tried first; one the relay refused, or one a TCP listener was
    // refused with, is asked for anew.
    if (refused || !udp) h.needGrant = true;
    // Browsers that connect meanwhile wait for the new grant instead of each taking the
    // refused one to the relay.
    if (!udp)
        if (TRemoteConnections* reg = RemoteConnections()) reg->DropRelay(devid, proto, true);
    if (TZEMDevice* dev = findDeviceById(devid)) {
        (proto == ProtoKNX ? dev->knx_lost : dev->www_lost) = h.why;
        (proto == ProtoKNX ? dev->knx_rtt : dev->www_rtt) = -1;
    }
    const bool tryDue = h.tryDue;
    if (fresh) {
        const std::string lost = h.why;
        memo(std::string(proto == ProtoKNX ? "KNX" : "WWW") + " link of " + std::to_string(devid) +
             " lost: " + lost);
        if (OnLinkLost) OnLinkLost(devid, proto, lost);
    }
    // Local clients that keep coming while a try is due must not push it back.
    if (!tryDue) scheduleHealTry(proto, devid);
}

namespace {

double jittered(double ms, double jitter) {
    // Many programs that lost the same relay server must not all come back at once.
    std::uniform_real_distribution<double> spread(1.0 - jitter, 1.0 + jitter);
    static thread_local std::minstd_rand rng{std::random_device{}()};
    return ms * spread(rng);
}

// How often a link on trial looks whether data has passed.
constexpr int kTrialCheckMs = 250;

}  // namespace

int TCloudSession::backoffMs(int attempt) const {
    double ms = Heal.firstMs;
    for (int i = 0; i < attempt && ms < Heal.maxMs; ++i) ms *= 2;
    ms = std::min<double>(ms, Heal.maxMs);
    return static_cast<int>(jittered(ms, Heal.jitter));
}

void TCloudSession::scheduleHealTry(int proto, int devid) {
    auto found = heal_.find({proto, devid});
    if (found == heal_.end()) return;
    HealState& h = found->second;
    const int ms = backoffMs(h.attempt);
    const unsigned token = h.token = ++healTokens_;
    h.tryDue = true;
    if (TZEMDevice* dev = findDeviceById(devid))
        (proto == ProtoKNX ? dev->knx_heal : dev->www_heal) = h.attempt + 1;
    deviceChanged(devid);
    QTimer::singleShot(ms, StatusCheckTimer,
                       [this, proto, devid, token] { healTry(proto, devid, token); });
}

void TCloudSession::healTry(int proto, int devid, unsigned token) {
    auto found = heal_.find({proto, devid});
    if (found == heal_.end() || found->second.token != token) return;
    HealState& h = found->second;
    h.tryDue = false;
    if (!linkWanted(proto, devid)) {
        stopHealing(proto, devid);
        return;
    }
    if (std::chrono::steady_clock::now() - h.since > std::chrono::milliseconds(Heal.giveUpMs)) {
        const LinkFailure cause = h.cause;
        const std::string why = h.why;
        memo("link of " + std::to_string(devid) + " not healed in time: " + why);
        endLink(proto, devid, cause, why);
        deviceChanged(devid);
        return;
    }
    const int grantCall = proto == ProtoKNX ? CallKNXudp : CallWWW;
    if (h.needGrant && openOut(devid, grantCall)) return;  // its answer or failure goes on
    ++h.attempt;
    if (TZEMDevice* dev = findDeviceById(devid))
        (proto == ProtoKNX ? dev->knx_heal : dev->www_heal) = h.attempt;
    const bool needGrant = h.needGrant;
    h.needGrant = false;
    deviceChanged(devid);
    TRemoteConnections* reg = RemoteConnections();
    if (needGrant || !reg) {
        regrant(proto, devid, proto == ProtoKNX ? -1 : CallWWW);
        return;
    }
    if (reg->Reconnect(devid, proto)) return;  // its end or its acceptance reports back
    // No relay link could be started with the grant we have: ask for a new one.
    if (!healing(proto, devid)) return;
    heal_[{proto, devid}].needGrant = true;
    scheduleHealTry(proto, devid);
}

void TCloudSession::healOnTrial(int proto, int devid, int rttMs) {
    auto found = heal_.find({proto, devid});
    if (found == heal_.end()) return;
    HealState& h = found->second;
    h.onTrial = true;
    h.upSince = std::chrono::steady_clock::now();
    TRemoteConnections* reg = RemoteConnections();
    h.trafficAtUp = reg ? reg->relayTraffic(devid, proto) : 0;
    h.rttMs = rttMs;
    const unsigned token = h.trialToken = ++healTokens_;
    trialCheck(proto, devid, token);
}

void TCloudSession::trialCheck(int proto, int devid, unsigned token) {
    auto found = heal_.find({proto, devid});
    if (found == heal_.end() || !found->second.onTrial || found->second.trialToken != token)
        return;
    HealState& h = found->second;
    TRemoteConnections* reg = RemoteConnections();
    const bool passed = reg && reg->relayTraffic(devid, proto) != h.trafficAtUp;
    const auto up = std::chrono::steady_clock::now() - h.upSince;
    if (passed || up >= std::chrono::milliseconds(Heal.settleMs)) {
        healed(proto, devid, h.rttMs);
        return;
    }
    const int left = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::milliseconds(Heal.settleMs) - up)
            .count());
    QTimer::singleShot(std::max(1, std::min(kTrialCheckMs, left)), StatusCheckTimer,
                       [this, proto, devid, token] { trialCheck(proto, devid, token); });
}

void TCloudSession::tcpSideRefused(int devid) {
    if (!linkWanted(ProtoKNX, devid)) return;
    // Local clients that come meanwhile wait for the new grant (or are let go after a
    // while), instead of each taking the refused grant to the relay and asking anew:
    // whatever local programs do, one grant is out at a time, after a growing pause.
    if (TRemoteConnections* reg = RemoteConnections()) reg->DropRelay(devid, ProtoKNX, true);
    TcpGrantRetry& r = tcpRetry_[devid];
    if (r.due || openOut(devid, CallKNXtcp)) return;
    const unsigned token = r.token = ++healTokens_;
    r.due = true;
    QTimer::singleShot(backoffMs(r.attempt), StatusCheckTimer,
                       [this, devid, token] { tcpSideTry(devid, token); });
}

void TCloudSession::tcpSideTry(int devid, unsigned token) {
    auto found = tcpRetry_.find(devid);
    if (found == tcpRetry_.end() || found->second.token != token) return;
    TcpGrantRetry& r = found->second;
    r.due = false;
    if (!linkWanted(ProtoKNX, devid)) {
        tcpRetry_.erase(found);
        return;
    }
    ++r.attempt;
    regrant(ProtoKNX, devid, CallKNXtcp);
}

void TCloudSession::healed(int proto, int devid, int rttMs) {
    stopHealing(proto, devid);
    if (TZEMDevice* dev = findDeviceById(devid))
        (proto == ProtoKNX ? dev->knx_con : dev->www_con) =
            proto == ProtoKNX ? dev->knx_conport : PortWWW;
    memo(std::string(proto == ProtoKNX ? "KNX" : "WWW") + " link of " + std::to_string(devid) +
         " passes again");
    if (OnLinkRecovered) OnLinkRecovered(devid, proto, rttMs);
    deviceChanged(devid);
}

void TCloudSession::stopHealing(int proto, int devid) {
    if (heal_.erase({proto, devid}) == 0) return;
    if (TZEMDevice* dev = findDeviceById(devid))
        (proto == ProtoKNX ? dev->knx_heal : dev->www_heal) = 0;
}

}  // namespace cloud
