#pragma once
// KNXnet/IP frames as the KNX tests write them, built byte by byte and independent of
// relay/KnxNetIp (whose reading they check).
#include <cstdint>
#include <initializer_list>
#include <string>

namespace knxframes {

inline std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s.push_back(static_cast<char>(c));
    return s;
}

/// A packet with a header that tells the truth about its length.
inline std::string packet(uint16_t service, const std::string& body) {
    const size_t n = body.size() + 6;
    return bytes({6, 0x10, service >> 8, service & 0xFF, int(n >> 8), int(n & 0xFF)}) + body;
}

/// An IPv4 UDP endpoint (HPAI).
inline std::string hpai(int a, int b, int c, int d, uint16_t port) {
    return bytes({8, 1, a, b, c, d, port >> 8, port & 0xFF});
}

/// The connection type block of a tunnel on the link layer.
inline const std::string kCrd = bytes({4, 4, 0x11, 0xF1});

}  // namespace knxframes
