/*
 * Plays a KNXnet/IP interface with a single tunnel and a few group objects, all in memory.
 * Endpoint::handle takes one packet of an open session, works on it under m_ and gathers the
 * answers in a list, which goes to the sinks after the lock is released. Tunnelled frames pass
 * through onTunnelling, which checks the sequence, and onCemi, which confirms them and reads or
 * writes group objects; sendCemi wraps what goes back. Sessions and channels live in separate maps
 * joined by the session id, so a UDP channel can outlast its session.
 */
#include "Knx.h"

#include <cstdio>

namespace standin::knx {

namespace {
// KNXnet/IP core, 7.8.4: connection response status codes.
constexpr uint8_t kNoError = 0x00;
constexpr uint8_t kConnectionId = 0x21;
constexpr uint8_t kConnectionType = 0x22;
constexpr uint8_t kNoMoreConnections = 0x24;
constexpr uint8_t kTunnellingLayer = 0x29;

constexpr uint8_t kTunnelConnection = 0x04;
constexpr uint8_t kLinkLayer = 0x02;
// One tunnel at a time, as many interfaces have: a tunnel left behind blocks the next.
constexpr size_t kMaxChannels = 1;
// The interface's own address on its network, which it names in its answers. A loopback
// address where nothing listens: a tool that takes it as it comes reaches nothing and
// sends nothing off this machine; the client's link must name itself instead.
constexpr uint8_t kOwnAddress[4] = {127, 0, 100, 1};
constexpr size_t kMaxWritesKept = 1000;

// APCI (KNX application layer): the group value services.
constexpr uint16_t kGroupRead = 0x000;
constexpr uint16_t kGroupResponse = 0x040;
constexpr uint16_t kGroupWrite = 0x080;

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
void put16(Bytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v & 0xFF));
}
}  // namespace

// The length field counts the 6-byte header as well: a 2-byte body gives 00 08. It has 16 bits, so
// a body may hold at most 65529 bytes.
Bytes packet(uint16_t service, const Bytes& body) {
    Bytes p{0x06, 0x10};
    put16(p, service);
    put16(p, static_cast<uint16_t>(body.size() + 6));
    p.insert(p.end(), body.begin(), body.end());
    return p;
}

// The result can be larger than n when part of a packet is still to come; the TCP link then waits
// for the rest, while handle drops such a packet.
size_t announcedLength(const uint8_t* d, size_t n) {
    if (n < 6 || d[0] != 0x06 || d[1] != 0x10) return 0;
    size_t len = be16(d + 4);
    return len < 6 ? 0 : len;
}

std::string formatGroupAddress(uint16_t ga) {
    return std::to_string(ga >> 11 & 0x1F) + "/" + std::to_string(ga >> 8 & 0x07) + "/" +
           std::to_string(ga & 0xFF);
}

std::string formatIndividualAddress(uint16_t a) {
    return std::to_string(a >> 12 & 0x0F) + "." + std::to_string(a >> 8 & 0x0F) + "." +
           std::to_string(a & 0xFF);
}

// Reads the three parts in one pass and writes ga only on success. For "1/2/1" the result is 2048
// + 512 + 1, which is 0x0A01.
bool parseGroupAddress(std::string_view s, uint16_t& ga) {
    unsigned parts[3];
    int n = 0;
    unsigned cur = 0;
    bool digit = false;
    for (char c : s) {
        if (c >= '0' && c <= '9') {
            cur = cur * 10 + static_cast<unsigned>(c - '0');
            // Checked after each digit, so cur stays below 2560 and cannot overflow however long
            // the input is.
            if (cur > 255) return false;
            digit = true;
        } else if (c == '/' && digit && n < 2) {
            parts[n++] = cur;
            cur = 0;
            digit = false;
        } else {
            return false;
        }
    }
    if (!digit || n != 2) return false;
    parts[2] = cur;
    if (parts[0] > 31 || parts[1] > 7) return false;
    ga = static_cast<uint16_t>(parts[0] << 11 | parts[1] << 8 | parts[2]);
    return true;
}

std::string hex(const Bytes& b) {
    std::string s;
    char buf[3];
    for (uint8_t v : b) {
        std::snprintf(buf, sizeof buf, "%02x", v);
        s += buf;
    }
    return s;
}

Endpoint::Endpoint(std::string friendlyName, uint32_t serial)
    : name_(std::move(friendlyName)), serial_(serial) {
    // A switching actuator with status objects and a temperature sensor.
    objects_[0x0901] = {true, {0x00}};        // 1/1/1 switch
    objects_[0x0902] = {true, {0x01}};        // 1/1/2 switch status
    objects_[0x0903] = {false, {0x80}};       // 1/1/3 dimming value (1 byte)
    // The 2-byte float has exponent 1 and mantissa 0x41A: 1050 * 2 * 0.01 = 21.00.
    objects_[0x0A01] = {false, {0x0C, 0x1A}}; // 1/2/1 temperature, 2-byte float (21 C)
}

// Ids count up from 1 and are not handed out again, so a UDP channel left behind by a closed
// session cannot fall to a later one by its id.
int Endpoint::openSession(Sink sink, bool tcp) {
    std::lock_guard lk(m_);
    int sid = nextSid_++;
    sessions_[sid] = Session{std::move(sink), tcp};
    return sid;
}

void Endpoint::closeSession(int sid) {
    std::lock_guard lk(m_);
    auto s = sessions_.find(sid);
    if (s == sessions_.end()) return;
    const bool tcp = s->second.tcp;
    sessions_.erase(s);
    if (!tcp) return;
    for (auto it = channels_.begin(); it != channels_.end();) {
        it = it->second.sid == sid ? channels_.erase(it) : std::next(it);
    }
}

void Endpoint::setChannelTimeout(std::chrono::milliseconds t) {
    std::lock_guard lk(m_);
    channelTimeout_ = t;
}

// Runs from handle and state instead of a timer, so an idle channel keeps its slot until the next
// such call. The client is not told. The caller must hold m_.
void Endpoint::dropIdleChannels() {
    const auto now = std::chrono::steady_clock::now();
    for (auto it = channels_.begin(); it != channels_.end();) {
        it = now - it->second.heard >= channelTimeout_ ? channels_.erase(it) : std::next(it);
    }
}

Bytes Endpoint::controlHpai(bool tcp) const {
    // Over TCP the HPAI carries no address (KNXnet/IP core v2, 8.6.3); over UDP the
    // interface names its own address, which only its own network can reach.
    if (tcp) return {0x08, 0x02, 0, 0, 0, 0, 0, 0};
    return {0x08, 0x01, kOwnAddress[0], kOwnAddress[1], kOwnAddress[2], kOwnAddress[3], 0x0E, 0x57};
}

Bytes Endpoint::deviceDib() const {
    // 0x36 is the size of the whole block, 54 bytes: 4 + 2 + 2 + 6 + 4 + 6 + 30 for the parts
    // appended here in turn. A change in the size of a part has to be matched in this byte.
    Bytes d{0x36, 0x01, 0x02 /*TP1*/, 0x00};
    put16(d, interfaceAddress_);
    put16(d, 0x0000);  // project installation
    d.insert(d.end(), {0x00, 0xFA, static_cast<uint8_t>(serial_ >> 24),
                       static_cast<uint8_t>(serial_ >> 16), static_cast<uint8_t>(serial_ >> 8),
                       static_cast<uint8_t>(serial_)});
    d.insert(d.end(), {224, 0, 23, 12});
    d.insert(d.end(), {0x02, 0x00, static_cast<uint8_t>(serial_ >> 24),
                       static_cast<uint8_t>(serial_ >> 16), static_cast<uint8_t>(serial_ >> 8),
                       static_cast<uint8_t>(serial_)});
    // Copying stops after 29 of the 30 bytes, so a longer name is cut and a zero always ends it.
    Bytes nm(30, 0);
    for (size_t i = 0; i < name_.size() && i < 29; ++i) nm[i] = static_cast<uint8_t>(name_[i]);
    d.insert(d.end(), nm.begin(), nm.end());
    return d;
}

Bytes Endpoint::serviceFamiliesDib() const {
    // core, device management, tunnelling; version 1 each
    return {0x08, 0x02, 0x02, 0x01, 0x03, 0x01, 0x04, 0x01};
}

// Finds a channel only for the session that owns it, and the lookup restarts the idle time-out.
// The pointer goes into channels_ and is valid until that channel is erased.
Endpoint::Channel* Endpoint::channelOf(int sid, uint8_t id) {
    auto it = channels_.find(id);
    if (it == channels_.end() || it->second.sid != sid) return nullptr;
    it->second.heard = std::chrono::steady_clock::now();
    return &it->second;
}

void Endpoint::handle(int sid, const uint8_t* d, size_t n) {
    Out out;
    {
        std::lock_guard lk(m_);
        auto sit = sessions_.find(sid);
        if (sit == sessions_.end()) return;
        const Session& s = sit->second;
        ++packets_;
        // Done before the packet is looked at, so that a CONNECT_REQUEST can take the slot of a
        // channel that has just timed out.
        dropIdleChannels();
        if (announcedLength(d, n) != n) {
            ++dropped_;
            return;
        }
        uint16_t svc = be16(d + 2);
        const uint8_t* b = d + 6;
        size_t bl = n - 6;
        switch (svc) {
            case SearchRequest: {
                Bytes body = controlHpai(s.tcp);
                Bytes dib = deviceDib(), fam = serviceFamiliesDib();
                body.insert(body.end(), dib.begin(), dib.end());
                body.insert(body.end(), fam.begin(), fam.end());
                out.emplace_back(s.sink, packet(SearchResponse, body));
                break;
            }
            case DescriptionRequest: {
                Bytes body = deviceDib(), fam = serviceFamiliesDib();
                body.insert(body.end(), fam.begin(), fam.end());
                out.emplace_back(s.sink, packet(DescriptionResponse, body));
                break;
            }
            case ConnectRequest:
                onConnect(sid, s, b, bl, out);
                break;
            case ConnectionStateRequest:
            case DisconnectRequest: {
                if (bl < 2) {
                    ++dropped_;
                    break;
                }
                Channel* ch = channelOf(sid, b[0]);
                if (!ch && svc == DisconnectRequest && !s.tcp) {
                    // A tunnel whose relay connection was lost may be ended by the channel
                    // id over the next one, as the interface knows the relay by address only.
                    auto it = channels_.find(b[0]);
                    // The owner must be gone: a tunnel whose session is still open can be
                    // disconnected by that session alone.
                    if (it != channels_.end() && !sessions_.count(it->second.sid))
                        ch = &it->second;
                }
                uint8_t status = ch ? kNoError : kConnectionId;
                uint16_t reply =
                    svc == DisconnectRequest ? DisconnectResponse : ConnectionStateResponse;
                out.emplace_back(s.sink, packet(reply, {b[0], status}));
                if (ch && svc == DisconnectRequest) channels_.erase(b[0]);
                break;
            }
            case TunnellingRequest:
                onTunnelling(sid, s, b, bl, out);
                break;
            // An ack has nothing to release: sendCemi moves on to the next number at once and no
            // request is kept for repetition.
            case TunnellingAck:
            case DisconnectResponse:
                break;
            default:
                ++dropped_;
        }
    }
    // The lock is released by now, so a sink that blocks on a slow client does not hold m_
    // meanwhile. The list has copies of the sinks, which outlast a session closed in between.
    for (auto& [sink, bytes] : out) sink(bytes);
}

// Two 8-byte HPAIs put the CRI at offset 16. Malformed requests are dropped without an answer,
// whereas a well-formed one that cannot be met gets a status.
void Endpoint::onConnect(int sid, const Session& s, const uint8_t* b, size_t n, Out& out) {
    // control HPAI, data HPAI, CRI
    if (n < 18 || b[0] != 8 || b[8] != 8 || b[16] < 2 || size_t{b[16]} + 16 > n) {
        ++dropped_;
        return;
    }
    const uint8_t* cri = b + 16;
    uint8_t status = kNoError;
    // Demanding a length of exactly 4 here is what makes cri[2] readable in the next test, as the
    // check above has matched the length against n.
    if (cri[1] != kTunnelConnection || cri[0] != 4) {
        status = kConnectionType;
    } else if (cri[2] != kLinkLayer) {
        status = kTunnellingLayer;
    } else if (channels_.size() >= kMaxChannels) {
        status = kNoMoreConnections;
    }
    if (status != kNoError) {
        out.emplace_back(s.sink, packet(ConnectResponse, {0, status}));
        return;
    }
    // The lowest free id, starting at 1 because a refusal carries 0. With the single slot it is 1,
    // and the tunnel's address becomes 0x11F1, or 1.1.241.
    uint8_t id = 1;
    while (channels_.count(id)) ++id;
    Channel ch;
    ch.id = id;
    ch.sid = sid;
    ch.heard = std::chrono::steady_clock::now();
    ch.address = static_cast<uint16_t>(interfaceAddress_ + id);
    const uint8_t* h = b + 8;
    ch.dataEndpoint = std::to_string(h[2]) + "." + std::to_string(h[3]) + "." +
                      std::to_string(h[4]) + "." + std::to_string(h[5]) + ":" +
                      std::to_string(be16(h + 6));
    channels_[id] = ch;
    // Replies go back on the session whatever the data HPAI says: over the relay there is
    // no other way back, and 0.0.0.0:0 (NAT) asks for exactly that.
    Bytes body{id, kNoError};
    Bytes hpai = controlHpai(s.tcp);
    body.insert(body.end(), hpai.begin(), hpai.end());
    body.insert(body.end(), {0x04, kTunnelConnection});
    put16(body, ch.address);
    out.emplace_back(s.sink, packet(ConnectResponse, body));
}

// The cEMI frame follows a 4-byte connection header. Over TCP the sequence number is not looked at
// and no ack is sent.
void Endpoint::onTunnelling(int sid, const Session& s, const uint8_t* b, size_t n, Out& out) {
    if (n < 4 || b[0] != 4) {
        ++dropped_;
        return;
    }
    Channel* ch = channelOf(sid, b[1]);
    if (!ch) {
        ++dropped_;
        return;
    }
    uint8_t seq = b[2];
    if (!s.tcp) {
        // KNXnet/IP tunnelling 2.6: the expected number is acked and taken; the previous one
        // is a repetition whose ack got lost, acked again but not taken; others dropped.
        if (seq == ch->rxSeq) {
            // The ack is queued before onCemi adds its confirmation, so the client is sent them in
            // that order.
            out.emplace_back(s.sink, packet(TunnellingAck, {4, ch->id, seq, kNoError}));
            ch->rxSeq = static_cast<uint8_t>(ch->rxSeq + 1);
        } else if (seq == static_cast<uint8_t>(ch->rxSeq - 1)) {
            // The cast takes 0 - 1 to 255, so a repetition is also recognised across the wrap.
            // Returning here keeps a repeated write from being carried out twice.
            out.emplace_back(s.sink, packet(TunnellingAck, {4, ch->id, seq, kNoError}));
            return;
        } else {
            ++dropped_;
            return;
        }
    }
    onCemi(*ch, b + 4, n - 4, out);
}

void Endpoint::sendCemi(Channel& ch, const Bytes& cemi, Out& out) {
    auto sit = sessions_.find(ch.sid);
    // A channel without a session has nowhere to send; txSeq stays put, so no number is skipped.
    if (sit == sessions_.end()) return;
    Bytes body{4, ch.id, ch.txSeq, 0};
    ch.txSeq = static_cast<uint8_t>(ch.txSeq + 1);
    body.insert(body.end(), cemi.begin(), cemi.end());
    out.emplace_back(sit->second.sink, packet(TunnellingRequest, body));
}

// A small value shares an octet with the APCI: writing 1 gives length 1 and 00 81. A longer one
// follows it: the response for the temperature gives length 3 and 00 40 0C 1A.
Bytes Endpoint::groupTelegram(uint16_t src, uint16_t ga, uint16_t apci,
                              const GroupValue& v) const {
    Bytes c{LDataInd, 0x00, 0xBC, 0xE0};
    put16(c, src);
    put16(c, ga);
    if (v.small) {
        c.push_back(1);
        c.push_back(static_cast<uint8_t>(apci >> 8 & 0x03));
        c.push_back(static_cast<uint8_t>((apci & 0xC0) | (v.data.empty() ? 0 : v.data[0] & 0x3F)));
    } else {
        // Fits in one octet: a write taken by onCemi has at most 254 data bytes.
        c.push_back(static_cast<uint8_t>(1 + v.data.size()));
        c.push_back(static_cast<uint8_t>(apci >> 8 & 0x03));
        c.push_back(static_cast<uint8_t>(apci & 0xC0));
        c.insert(c.end(), v.data.begin(), v.data.end());
    }
    return c;
}

void Endpoint::onCemi(Channel& ch, const uint8_t* c, size_t n, Out& out) {
    // cEMI (KNX 03.06.03, 4.1.4): code, additional info, ctrl1, ctrl2, source, destination,
    // NPDU length, TPDU of length + 1 octets.
    if (n < 2 || c[0] != LDataReq) return;
    // Additional info shifts the fields behind it. With none, off is 2, the source is at 4, the
    // destination at 6, the length at 8 and the TPDU at 9.
    size_t off = 2 + size_t{c[1]};
    if (n < off + 8) return;
    size_t tpduLen = size_t{c[off + 6]} + 1;
    if (n != off + 7 + tpduLen) return;

    Bytes con(c, c + n);
    con[0] = LDataCon;
    con[off] &= 0xFE;  // confirm flag clear: sent without error
    uint16_t src = be16(c + off + 2);
    // Source 0 leaves the address to the interface. The channel's own goes into the confirmation
    // and, through src, into the write record and the telegram for other tunnels.
    if (src == 0) {
        con[off + 2] = static_cast<uint8_t>(ch.address >> 8);
        con[off + 3] = static_cast<uint8_t>(ch.address & 0xFF);
        src = ch.address;
    }
    sendCemi(ch, con, out);

    // The top bit of ctrl2 marks a group destination. A TPDU of one octet has no t[1] to read.
    bool group = (c[off + 1] & 0x80) != 0;
    if (!group || tpduLen < 2) return;
    const uint8_t* t = c + off + 7;
    uint16_t ga = be16(c + off + 4);
    // The APCI has ten bits: 00 81 gives 0x081, the mask leaves 0x080 for a write, and the low six
    // bits hold the value 1.
    uint16_t apci = static_cast<uint16_t>((t[0] & 0x03) << 8 | t[1]);
    uint16_t service = apci & 0x3C0;
    if (service == kGroupRead) {
        ++reads_;
        auto it = objects_.find(ga);
        if (it == objects_.end()) return;  // nobody on the bus answers
        Bytes ind = groupTelegram(deviceAddress_, ga, kGroupResponse, it->second);
        // The answer comes from the device on the bus, so the channel that asked receives it as
        // well.
        for (auto& [id, other] : channels_) sendCemi(other, ind, out);
    } else if (service == kGroupWrite) {
        GroupValue v;
        if (tpduLen == 2) {
            v.small = true;
            v.data = {static_cast<uint8_t>(t[1] & 0x3F)};
        } else {
            v.small = false;
            v.data.assign(t + 2, t + tpduLen);
        }
        objects_[ga] = v;
        if (writes_.size() >= kMaxWritesKept) writes_.erase(writes_.begin());
        writes_.push_back({ga, v, src});
        // Other tunnels see the telegram on the bus.
        Bytes ind = groupTelegram(src, ga, kGroupWrite, v);
        for (auto& [id, other] : channels_) {
            if (id != ch.id) sendCemi(other, ind, out);
        }
    }
}

// Not const, because it first removes timed-out channels, which the snapshot would otherwise list.
nlohmann::json Endpoint::state() {
    std::lock_guard lk(m_);
    dropIdleChannels();
    nlohmann::json j;
    j["name"] = name_;
    j["channels"] = nlohmann::json::array();
    for (const auto& [id, ch] : channels_) {
        auto s = sessions_.find(ch.sid);
        j["channels"].push_back({{"id", id},
                                 {"address", formatIndividualAddress(ch.address)},
                                 {"data_endpoint", ch.dataEndpoint},
                                 {"tcp", s != sessions_.end() && s->second.tcp}});
    }
    j["objects"] = nlohmann::json::object();
    for (const auto& [ga, v] : objects_) {
        j["objects"][formatGroupAddress(ga)] = {{"small", v.small}, {"data", hex(v.data)}};
    }
    j["writes"] = nlohmann::json::array();
    for (const auto& w : writes_) {
        j["writes"].push_back({{"ga", formatGroupAddress(w.ga)},
                               {"small", w.value.small},
                               {"data", hex(w.value.data)},
                               {"from", formatIndividualAddress(w.from)}});
    }
    j["reads"] = reads_;
    j["packets"] = packets_;
    j["dropped"] = dropped_;
    j["sessions"] = sessions_.size();
    return j;
}

}  // namespace standin::knx
