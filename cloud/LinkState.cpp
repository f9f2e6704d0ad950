// Answers to link and status requests, and the relay events of the links.
#include <QTimer>
#include <cstring>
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
                if (TZEMDevice* dev = findDeviceById(devid); dev && reg && proto == ProtoWWW) {
                    dev->www_conport = PortWWW;
                    dev->www_con = PortWWW;
                    if (healing(ProtoWWW, devid)) healed(ProtoWWW, devid, -1);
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
    if (open && linkWanted(proto, devid) && healing(proto, devid)) {
        // The network that took the relay away may have taken the service too: the link
        // keeps healing, and asks again on its next try.
        HealState& h = heal_[{proto, devid}];
        h.needGrant = true;
        if (!h.tryDue) scheduleHealTry(proto, devid);
    } else if (open && linkWanted(proto, devid)) {
        DisconnectProto(proto, devid);
        if (TZEMDevice* dev = findDeviceById(devid))
            (proto == ProtoKNX ? dev->knx_con : dev->www_con) = 0;
        linkFailed(devid, proto, LinkFailure::ServiceUnreachable, why);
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
                           passedOnce] {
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
                                       else if (linkWanted(proto, devid))
                                           regrant(proto, devid, CallKNXtcp);
                                   });
            } else if (eventcode == 2) {
                if (proto == ProtoKNX || proto == ProtoWWW) state = 0;
                if (ended) {
                    // Not from inside the relay's own close: its other links are closed
                    // once this event has returned to the relay thread.
                    const LinkFailure cause =
                        refused ? LinkFailure::RelayRefused : LinkFailure::RelayUnreachable;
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
            (proto == ProtoKNX ? dev->knx_rtt : dev->www_rtt) = rttMs;
            if (proto == ProtoKNX && udp && healing(ProtoKNX, devid))
                healed(ProtoKNX, devid, rttMs);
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
    try {
        if (!address.empty()) {
            bindOn(proto, devid, address);
        } else {
            // A device new to this computer takes the first address that no other device
            // has, here or in the book, and that no other program holds.
            std::set<std::string> taken;
            for (const auto& [id, a] : book)
                if (id != devid) taken.insert(a);
            for (const auto& d : devicelist)
                if (d->id != devid && !d->address.empty()) taken.insert(d->address);
            for (int n = 1; n <= kLastLinkAddress && address.empty(); ++n) {
                const std::string candidate = linkAddress(n);
                if (taken.count(candidate)) continue;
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
    h.why = !why.empty()  ? why
            : refused     ? "the relay server refused the link"
            : wasAccepted ? "the relay server closed the connection"
                          : "the relay server cannot be reached";
    h.cause = refused ? LinkFailure::RelayRefused : LinkFailure::RelayUnreachable;
    // The grant we have is tried first; one the relay refused, or one a TCP listener was
    // refused with, is asked for anew.
    if (refused || !udp) h.needGrant = true;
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

void TCloudSession::scheduleHealTry(int proto, int devid) {
    auto found = heal_.find({proto, devid});
    if (found == heal_.end()) return;
    HealState& h = found->second;
    double ms = Heal.firstMs;
    for (int i = 0; i < h.attempt && ms < Heal.maxMs; ++i) ms *= 2;
    ms = std::min<double>(ms, Heal.maxMs);
    // Many programs that lost the same relay server must not all come back at once.
    std::uniform_real_distribution<double> spread(1.0 - Heal.jitter, 1.0 + Heal.jitter);
    static thread_local std::minstd_rand rng{std::random_device{}()};
    ms *= spread(rng);
    const unsigned token = h.token = ++healTokens_;
    h.tryDue = true;
    if (TZEMDevice* dev = findDeviceById(devid))
        (proto == ProtoKNX ? dev->knx_heal : dev->www_heal) = h.attempt + 1;
    deviceChanged(devid);
    QTimer::singleShot(static_cast<int>(ms), StatusCheckTimer,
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
