/*
 * Interprets single KNXnet/IP datagrams and tracks which tunnel channels are open. Rewriting and
 * channel reading both pass through ReadHeader first, and the byte accesses after it rely on its
 * length check. A ReadChannelChange result feeds Channels::Apply, and the ids from Channels::Open
 * can each go to BuildDisconnectRequest. Channels has no lock of its own, so threads sharing one
 * must serialise their calls.
 */
#include "relay/KnxNetIp.h"

namespace knxnetip {

namespace {

// Unsigned, because a plain char of 0x80 or more may be negative and would spoil shifts and
// comparisons. There is no bounds check: callers test the size first.
uint8_t byteAt(std::string_view d, size_t i) {
    return static_cast<uint8_t>(d[i]);
}

uint16_t be16(std::string_view d, size_t i) {
    return static_cast<uint16_t>(byteAt(d, i) << 8 | byteAt(d, i + 1));
}

// Where the gateway's own endpoint sits in an answer, or 0 when it has none to rewrite.
size_t gatewayHpaiOffset(std::string_view d, const Header& h) {
    switch (h.service) {
        case kSearchResponse:
        case kSearchResponseExtended:
            return kHeaderLength;
        case kConnectResponse:
            // channel id, status, then the data endpoint; a refusal carries none.
            if (h.totalLength < kHeaderLength + 2 || byteAt(d, kHeaderLength + 1) != 0) return 0;
            // Header 6 plus channel id and status puts the endpoint at 8. Offset 0 can mean "none"
            // because the header always sits there.
            return kHeaderLength + 2;
        default:
            return 0;
    }
}

}  // namespace

bool ReadHeader(std::string_view d, Header& h) {
    if (d.size() < kHeaderLength || byteAt(d, 0) != kHeaderLength || byteAt(d, 1) != kVersion)
        return false;
    h.service = be16(d, 2);
    h.totalLength = be16(d, 4);
    return h.totalLength == d.size();
}

bool ParseIPv4(std::string_view text, Endpoint& e) {
    int part = 0, digits = 0;
    unsigned value = 0;
    uint8_t out[4] = {};
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            value = value * 10 + static_cast<unsigned>(c - '0');
            // Checked at each digit, so value cannot overflow however long the text is.
            if (++digits > 3 || value > 255) return false;
        } else if (c == '.' && digits > 0 && part < 3) {
            out[part++] = static_cast<uint8_t>(value);
            value = 0;
            digits = 0;
        } else {
            return false;
        }
    }
    // The last part has no dot behind it: "1.2.3" stops at part 2, "1.2.3." at digits 0. The
    // caller's endpoint is written only after this check.
    if (part != 3 || digits == 0) return false;
    out[3] = static_cast<uint8_t>(value);
    for (int i = 0; i < 4; ++i) e.ip[i] = out[i];
    return true;
}

bool RewriteEndpoints(std::string& datagram, const Endpoint& self) {
    Header h;
    if (!ReadHeader(datagram, h)) return false;
    const size_t at = gatewayHpaiOffset(datagram, h);
    if (at == 0 || datagram.size() < at + kHpaiLength) return false;
    if (byteAt(datagram, at) != kHpaiLength || byteAt(datagram, at + 1) != kIpv4Udp) return false;
    bool routeBack = true;
    for (size_t i = at + 2; i < at + kHpaiLength; ++i) routeBack = routeBack && datagram[i] == 0;
    if (routeBack) return false;
    for (int i = 0; i < 4; ++i) datagram[at + 2 + i] = static_cast<char>(self.ip[i]);
    datagram[at + 6] = static_cast<char>(self.port >> 8);
    datagram[at + 7] = static_cast<char>(self.port & 0xFF);
    return true;
}

ChannelChange ReadChannelChange(std::string_view d) {
    Header h;
    ChannelChange c;
    // Every one of them starts with channel id and status (or reserved) behind the header.
    if (!ReadHeader(d, h) || h.totalLength < kHeaderLength + 2) return c;
    // Set even when kind stays None, as for a refused connect, so kind must be looked at first.
    c.channel = byteAt(d, kHeaderLength);
    switch (h.service) {
        case kConnectResponse:
            if (byteAt(d, kHeaderLength + 1) == 0) c.kind = ChannelChange::Opened;
            break;
        case kDisconnectRequest:
        case kDisconnectResponse:
            c.kind = ChannelChange::Closed;
            break;
        default:
            break;
    }
    return c;
}

std::string BuildDisconnectRequest(uint8_t channel) {
    const char bytes[] = {kHeaderLength,
                          kVersion,
                          kDisconnectRequest >> 8,
                          kDisconnectRequest & 0xFF,
                          0,
                          16,
                          static_cast<char>(channel),
                          0,
                          kHpaiLength,
                          kIpv4Udp,
                          0,
                          0,
                          0,
                          0,
                          0,
                          0};
    // The explicit length keeps the zero bytes; 16 is header 6, channel and reserved 2, endpoint
    // 8.
    return std::string(bytes, sizeof bytes);
}

bool Channels::Apply(const ChannelChange& c) {
    if (c.kind == ChannelChange::None) return false;
    const bool open = c.kind == ChannelChange::Opened;
    // A disconnect request and its response both read as Closed; the second changes nothing and
    // returns false.
    if (open_.test(c.channel) == open) return false;
    open_.set(c.channel, open);
    return true;
}

std::vector<uint8_t> Channels::Open() const {
    std::vector<uint8_t> ids;
    // The counter is wider than the ids: a uint8_t would wrap at 255 and never reach 256.
    for (size_t i = 0; i < open_.size(); ++i)
        if (open_.test(i)) ids.push_back(static_cast<uint8_t>(i));
    return ids;
}

}  // namespace knxnetip
