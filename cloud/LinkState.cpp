// Answers to link and status requests, and the relay events of the links.
#include <memory>

#include "app/MainForm.h"
#include "cloud/CloudProtocol.h"
#include "cloud/OutstandingCalls.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"

void TMain::ZEMcallReturned(THTTPcall* Sender, int /*StatusCode*/, int /*HTTPCode*/,
                            bool /*BodyText*/, const std::string& Body) {
    std::unique_ptr<THTTPcall> call = cloud::takeCall(httpcalls, Sender);
    const bool open = opencalls.erase(Sender) > 0;
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const int code = Sender->call;

    const cloud::LinkAnswer answer = cloud::parseLinkAnswer(Body);
    if (!answer.success) {
        memoLine("failed " + Body);
        // Unregisters the kind whichever device holds it; the listeners stay open.
        if (TZEMDevice* dev = findDeviceById(devid)) {
            if (proto == cloud::ProtoKNX) {
                dev->knx_con = 0;
                connectedKNXdev = 0;
            } else if (proto == cloud::ProtoWWW) {
                dev->www_con = 0;
                connectedWWWdev = 0;
            }
        }
    } else if (answer.object && code != cloud::CallStatus && !(open && linkWanted(proto, devid))) {
        // A close answer opens nothing. An open answer that comes after the user closed the
        // link or gave it to another device would open a listener nobody tracks or polls:
        // the service gets the close request for what it granted instead.
        if (open)
            if (auto close = cloud::closeRequestFor(code, devid)) sendServiceRequest(*close);
    } else if (findDeviceById(devid) && answer.object) {
        const nlohmann::json& obj = *answer.object;
        auto onEvent = [this](TRemoteConnection* s, int ev) { ZEMpart2Returned(s, ev); };
        // Any error while acting on the answer ends it silently; what was done stays done.
        try {
            if (code == cloud::CallStatus) {
                if (connectedWWWdev > 0 && connectedWWWdev == devid && !obj.contains("https"))
                    DisconnectProto(cloud::ProtoWWW, connectedWWWdev);
                if (connectedKNXdev > 0 && connectedKNXdev == devid && !obj.contains("knx"))
                    DisconnectProto(cloud::ProtoKNX, connectedKNXdev);
            } else if (proto == cloud::ProtoKNX && code == cloud::CallKNXudp) {
                // Before Connect: the UDP listener's relay link reports event 1 inside it,
                // and that event copies knx_conport into knx_con.
                findDeviceById(devid)->knx_conport = cloud::PortKNX;
                const cloud::RelayEndpoint ep = cloud::readRelayEndpoint(obj);
                if (TRemoteConnections* reg = RemoteConnections())
                    reg->Connect(devid, cloud::ProtoKNX, ep.host, ep.port, false, ep.token,
                                 cloud::PortKNX, onEvent);
            } else if (proto == cloud::ProtoKNX) {
                const cloud::RelayEndpoint ep = cloud::readRelayEndpoint(obj);
                if (TRemoteConnections* reg = RemoteConnections())
                    reg->Connect(devid, cloud::ProtoKNX, ep.host, ep.port, true, ep.token,
                                 cloud::PortKNX, onEvent);
            } else if (proto == cloud::ProtoWWW) {
                const cloud::RelayEndpoint ep = cloud::readRelayEndpoint(obj);
                TRemoteConnections* reg = RemoteConnections();
                if (reg) {
                    reg->Connect(devid, cloud::ProtoWWW, ep.host, ep.port, true, ep.token,
                                 cloud::PortWWW, onEvent);
                    // Looked up again: hand-offs ran while the listener opened.
                    if (TZEMDevice* dev = findDeviceById(devid)) {
                        dev->www_conport = cloud::PortWWW;
                        dev->www_con = cloud::PortWWW;
                    }
                }
            }
        } catch (const std::exception&) {
        }
    }
    updateDeviceStateSync(devid);
    call.reset();
}

void TMain::ZEMcallFailed(THTTPcall* Sender, int StatusCode, int HTTPCode) {
    std::unique_ptr<THTTPcall> call = cloud::takeCall(httpcalls, Sender);
    const bool open = opencalls.erase(Sender) > 0;
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    memoLine("request failed " + std::to_string(StatusCode) + " " + std::to_string(HTTPCode));
    // An open that cannot complete gives the link back as closed, with whatever the other
    // open request of the kind may have started. A failed close or status poll changes
    // nothing: the next poll decides.
    if (open && linkWanted(proto, devid)) {
        DisconnectProto(proto, devid);
        if (TZEMDevice* dev = findDeviceById(devid))
            (proto == cloud::ProtoKNX ? dev->knx_con : dev->www_con) = 0;
    }
    updateDeviceStateSync(devid);
}

void TMain::ZEMpart2Returned(TRemoteConnection* Sender, int eventcode) {
    // Set when the entry was made, before any of its threads ran.
    const int devid = Sender->devid;
    const int proto = Sender->proto;
    const bool udp = Sender->isUDP;
    // The records live on the main thread: lookup, change and redraw all happen there.
    platform::synchronize([this, devid, proto, udp, eventcode] {
        if (TZEMDevice* dev = findDeviceById(devid)) {
            if (eventcode == 1) {
                if (proto == cloud::ProtoKNX && udp) dev->knx_con = dev->knx_conport;
            } else if (eventcode == 2) {
                if (proto == cloud::ProtoKNX) dev->knx_con = 0;
                if (proto == cloud::ProtoWWW) dev->www_con = 0;
            }
        }
        updateDeviceStateSync(devid);
    });
}
