#pragma once
// A simulated KNXnet/IP tunnelling server (KNXnet/IP core and tunnelling services) with a
// few group objects on its bus. Transport-free: the relay hands it one KNXnet/IP packet at a
// time and gives each transport session a sink for the packets that go back.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "Frames.h"

namespace standin::knx {

enum Service : uint16_t {
    SearchRequest = 0x0201,
    SearchResponse = 0x0202,
    DescriptionRequest = 0x0203,
    DescriptionResponse = 0x0204,
    ConnectRequest = 0x0205,
    ConnectResponse = 0x0206,
    ConnectionStateRequest = 0x0207,
    ConnectionStateResponse = 0x0208,
    DisconnectRequest = 0x0209,
    DisconnectResponse = 0x020A,
    TunnellingRequest = 0x0420,
    TunnellingAck = 0x0421,
};

enum CemiCode : uint8_t { LDataReq = 0x11, LDataCon = 0x2E, LDataInd = 0x29 };

/// A packet: header 06 10, service type, total length (big-endian), then the body.
Bytes packet(uint16_t service, const Bytes& body);
/// The total length a header announces; 0 when the bytes do not start a KNXnet/IP header.
size_t announcedLength(const uint8_t* data, size_t n);
std::string formatGroupAddress(uint16_t ga);
std::string formatIndividualAddress(uint16_t a);
/// "main/middle/sub" (5/3/8 bits); false for anything else.
bool parseGroupAddress(std::string_view s, uint16_t& ga);

struct GroupValue {
    bool small = true;  // 6-bit value inside the APCI octet
    Bytes data;         // small: one byte holding the 6 bits
};
std::string hex(const Bytes& b);

class Endpoint {
public:
    using Sink = std::function<void(const Bytes&)>;

    Endpoint(std::string friendlyName, uint32_t serial);

    /// A transport session: one relay link. tcp: KNXnet/IP over a stream (no tunnelling
    /// acks, per KNXnet/IP core v2), else datagrams. The sink must not call back into us.
    int openSession(Sink sink, bool tcp);
    /// Drops the session. A TCP session takes its channel with it; a channel opened over
    /// UDP knows nothing of the relay connection and stays, holding its tunnel slot, until
    /// a DISCONNECT_REQUEST or the channel time-out, as on a real interface.
    void closeSession(int sid);
    /// A channel nobody has heard from for this long is dropped (KNXnet/IP: 120 s).
    void setChannelTimeout(std::chrono::milliseconds t);
    /// One complete KNXnet/IP packet of the session. Malformed packets are counted and
    /// dropped, as a server on a real network would.
    void handle(int sid, const uint8_t* data, size_t n);

    nlohmann::json state();

private:
    struct Session {
        Sink sink;
        bool tcp = false;
    };
    struct Channel {
        uint8_t id = 0;
        int sid = 0;
        uint16_t address = 0;
        uint8_t rxSeq = 0;  // next expected sequence number from the client
        uint8_t txSeq = 0;  // next sequence number we send
        std::string dataEndpoint;
        std::chrono::steady_clock::time_point heard;  // last packet of the client's
    };
    struct Write {
        uint16_t ga;
        GroupValue value;
        uint16_t from;
    };
    using Out = std::vector<std::pair<Sink, Bytes>>;

    Bytes controlHpai(bool tcp) const;
    Bytes deviceDib() const;
    Bytes serviceFamiliesDib() const;
    Channel* channelOf(int sid, uint8_t id);
    void dropIdleChannels();
    void onConnect(int sid, const Session& s, const uint8_t* b, size_t n, Out& out);
    void onTunnelling(int sid, const Session& s, const uint8_t* b, size_t n, Out& out);
    void onCemi(Channel& ch, const uint8_t* c, size_t n, Out& out);
    void sendCemi(Channel& ch, const Bytes& cemi, Out& out);
    Bytes groupTelegram(uint16_t src, uint16_t ga, uint16_t apci, const GroupValue& v) const;

    mutable std::mutex m_;
    std::string name_;
    uint32_t serial_;
    uint16_t interfaceAddress_ = 0x11F0;  // 1.1.240
    uint16_t deviceAddress_ = 0x110A;     // 1.1.10: the actuator owning the group objects
    int nextSid_ = 1;
    std::chrono::milliseconds channelTimeout_{120000};
    std::map<int, Session> sessions_;
    std::map<uint8_t, Channel> channels_;
    std::map<uint16_t, GroupValue> objects_;
    std::vector<Write> writes_;
    uint64_t reads_ = 0;
    uint64_t dropped_ = 0;
    uint64_t packets_ = 0;
};

}  // namespace standin::knx
