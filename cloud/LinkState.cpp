// Answers to link and status requests, and the relay events of the links.
#include <cstring>
#include <memory>
#include <optional>

#include <QTimer>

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
// and languages); anything else that fails a listener's Connect is the relay's side.
LinkFailure connectFailure(const std::exception& e) {
    const auto* socketError = dynamic_cast<const platform::SocketError*>(&e);
    const platform::BindFailure bind = socketError ? socketError->Bind() : platform::BindFailure::None;
    switch (bind) {
        case platform::BindFailure::None: return LinkFailure::RelayUnreachable;
        case platform::BindFailure::AddressInUse: return LinkFailure::PortInUse;
#ifdef _WIN32
        // Windows has no privileged ports: another program's exclusive socket or a
        // reserved range refuses the port.
        case platform::BindFailure::AccessDenied: return LinkFailure::PortInUse;
#else
        case platform::BindFailure::AccessDenied: return LinkFailure::PortNotPermitted;
#endif
        case platform::BindFailure::Other: break;
    }
    return LinkFailure::PortUnavailable;
}

}  // namespace

void TCloudSession::ZEMcallReturned(THTTPcall* Sender, int /*StatusCode*/, int /*HTTPCode*/,
                                    bool /*BodyText*/, const std::string& Body) {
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

    const LinkAnswer answer = parseLinkAnswer(Body);
    if (!answer.success) {
        memo("failed " + Body);
        if (code == CallStatus) {
            // Nothing of the polled device is granted any more: each kind it holds ends,
            // and only those.
            for (int kind : {ProtoWWW, ProtoKNX}) {
                const int registered = kind == ProtoKNX ? connectedKNXdev : connectedWWWdev;
                if (registered > 0 && registered == devid && statusCurrent(asked, kind))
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
        auto onEvent = [this](TRemoteConnection* s, int ev) { ZEMpart2Returned(s, ev); };
        // Any error while acting on the answer ends it; what was done stays done.
        try {
            if (code == CallStatus) {
                if (connectedWWWdev > 0 && connectedWWWdev == devid && !obj.contains("https") &&
                    statusCurrent(asked, ProtoWWW)) {
                    DisconnectProto(ProtoWWW, connectedWWWdev);
                    linkFailed(devid, ProtoWWW, LinkFailure::Revoked, "");
                }
                if (connectedKNXdev > 0 && connectedKNXdev == devid && !obj.contains("knx") &&
                    statusCurrent(asked, ProtoKNX)) {
                    DisconnectProto(ProtoKNX, connectedKNXdev);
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
                    linkFailed(devid, proto, LinkFailure::AnswerUnreadable, e.what());
                    throw;
                }
                TRemoteConnections* reg = RemoteConnections();
                try {
                    if (reg && proto == ProtoKNX)
                        reg->Connect(devid, ProtoKNX, ep.host, ep.port, code != CallKNXudp,
                                     ep.token, PortKNX, onEvent);
                    else if (reg && proto == ProtoWWW)
                        reg->Connect(devid, ProtoWWW, ep.host, ep.port, true, ep.token,
                                     PortWWW, onEvent);
                } catch (const std::exception& e) {
                    // The link cannot work: the listener that stays, and the kind's other
                    // listener, must not go on relaying behind a closed row.
                    if (linkWanted(proto, devid))
                        endLink(proto, devid, connectFailure(e), e.what());
                    throw;
                }
                // Looked up again: hand-offs ran while the listener opened.
                if (TZEMDevice* dev = findDeviceById(devid); dev && reg && proto == ProtoWWW) {
                    dev->www_conport = PortWWW;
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
    const std::string outcome = std::to_string(StatusCode) + " " + std::to_string(HTTPCode);
    memo("request failed " + outcome);
    // An open that cannot complete gives the link back as closed, with whatever the other
    // open request of the kind may have started. A failed close or status poll changes
    // nothing: the next poll decides.
    if (open && linkWanted(proto, devid)) {
        DisconnectProto(proto, devid);
        if (TZEMDevice* dev = findDeviceById(devid))
            (proto == ProtoKNX ? dev->knx_con : dev->www_con) = 0;
        linkFailed(devid, proto, LinkFailure::ServiceUnreachable, "exchange failed " + outcome);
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
    if (eventcode == 1 && !(proto == ProtoKNX && udp)) {
        // A local client's relay link is up: no record changes, the row is only
        // refreshed. Waiting for the main thread here would hold every new local
        // connection (a browser opens several at once) until the window is free.
        QMetaObject::invokeMethod(
            StatusCheckTimer, [this, devid] { deviceChanged(devid); }, Qt::QueuedConnection);
        return;
    }
    // The records live on the main thread: lookup, change and report all happen there.
    platform::synchronize([this, devid, proto, udp, eventcode, ended, refused, why] {
        if (TZEMDevice* dev = findDeviceById(devid)) {
            if (eventcode == 1) {
                if (proto == ProtoKNX && udp) dev->knx_con = dev->knx_conport;
            } else if (eventcode == 2) {
                if (proto == ProtoKNX) dev->knx_con = 0;
                if (proto == ProtoWWW) dev->www_con = 0;
                if (ended) {
                    // Not from inside the relay's own close: its other links are closed
                    // once this event has returned to the relay thread.
                    const LinkFailure cause =
                        refused ? LinkFailure::RelayRefused : LinkFailure::RelayUnreachable;
                    QTimer::singleShot(0, StatusCheckTimer, [this, devid, proto, cause, why] {
                        const int registered = proto == ProtoKNX ? connectedKNXdev : connectedWWWdev;
                        const TZEMDevice* d = findDeviceById(devid);
                        // Opened again meanwhile: that is another link.
                        if (registered != devid || !d ||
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

}  // namespace cloud
