#pragma once
// KNXnet/IP as far as the UDP link needs to read it: the header, the gateway endpoints
// (HPAIs) in its answers, and the tunnel channels it opens and closes. Pure functions on
// one datagram, no sockets, so every malformed or truncated packet can be pinned by a
// table. Anything not understood is left exactly as it came.
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace knxnetip {

inline constexpr uint8_t kHeaderLength = 0x06;
inline constexpr uint8_t kVersion = 0x10;
inline constexpr uint8_t kHpaiLength = 0x08;
inline constexpr uint8_t kIpv4Udp = 0x01;

inline constexpr uint16_t kSearchResponse = 0x0202;
inline constexpr uint16_t kConnectResponse = 0x0206;
inline constexpr uint16_t kDisconnectRequest = 0x0209;
inline constexpr uint16_t kDisconnectResponse = 0x020A;
inline constexpr uint16_t kSearchResponseExtended = 0x020C;

struct Header {
    uint16_t service = 0;
    uint16_t totalLength = 0;
};

/// Reads the header of one datagram. False unless the header length is 6, the version
/// 1.0 and the total length the datagram's own: one datagram carries one packet, so a
/// length that says more or less is a lie and the packet is not ours to interpret.
bool ReadHeader(std::string_view datagram, Header& h);

/// An IPv4 address (four bytes, network order) and a port.
struct Endpoint {
    uint8_t ip[4] = {0, 0, 0, 0};
    uint16_t port = 0;
};
/// "a.b.c.d" with each part 0..255; false for anything else.
bool ParseIPv4(std::string_view text, Endpoint& e);

/// Rewrites in place the gateway endpoint of a SEARCH_RESPONSE or
/// SEARCH_RESPONSE_EXTENDED (control endpoint) and of a successful CONNECT_RESPONSE
/// (data endpoint) to `self`. Only an IPv4/UDP HPAI of 8 bytes that names an address
/// is rewritten: route-back (all zeros), TCP and malformed ones stay. Returns whether
/// it changed the datagram.
bool RewriteEndpoints(std::string& datagram, const Endpoint& self);

/// What a datagram means for the tunnel channels it passes.
struct ChannelChange {
    enum Kind { None, Opened, Closed } kind = None;
    uint8_t channel = 0;
};
/// CONNECT_RESPONSE with status 0 opens its channel; DISCONNECT_REQUEST and
/// DISCONNECT_RESPONSE close theirs, whichever side sends them.
ChannelChange ReadChannelChange(std::string_view datagram);

/// DISCONNECT_REQUEST for a channel, with the NAT-mode control endpoint 0.0.0.0:0 so
/// that the gateway answers the way it came.
std::string BuildDisconnectRequest(uint8_t channel);

/// The channels open at a gateway, as seen from the datagrams that passed. Bounded by
/// the 256 channel ids.
class Channels {
  public:
    /// Returns whether the set changed.
    bool Apply(const ChannelChange& c);
    bool Any() const { return open_.any(); }
    std::vector<uint8_t> Open() const;

  private:
    std::bitset<256> open_;
};

}  // namespace knxnetip
