#include "platform/PortHolder.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "platform/Net.h"
#include "platform/SocketUtil.h"

namespace platform::detail {

std::string displayableName(const std::string& name) {
    std::string out;
    for (unsigned char c : name) {
        if (out.size() >= 64) break;
        if (c < 0x20 || c == 0x7f) continue;
        out.push_back(
            c == '<' || c == '>' || c == '&' || c == '"' || c == '\'' ? '_' : static_cast<char>(c));
    }
    // A multi-byte character cut at the end is dropped.
    size_t keep = out.size();
    while (keep > 0 && (static_cast<unsigned char>(out[keep - 1]) & 0xC0) == 0x80) --keep;
    if (keep > 0 && static_cast<unsigned char>(out[keep - 1]) >= 0xC0) {
        const unsigned char lead = static_cast<unsigned char>(out[keep - 1]);
        const size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (out.size() - (keep - 1) < len) out.resize(keep - 1);
    }
    return out;
}

std::vector<PortRow> rowsHolding(const std::vector<PortRow>& rows, uint32_t addr, uint16_t port,
                                 bool udp) {
    // 0: the exact address (any address for a bind of every address), 1: every address;
    // TCP sockets that do not listen after all of those.
    auto rank = [&](const PortRow& r) {
        const int where = addr == 0 || r.addr == addr ? 0 : 1;
        return (udp || r.listening ? 0 : 2) + where;
    };
    std::vector<PortRow> out;
    for (const PortRow& r : rows)
        if (r.port == port && (addr == 0 || r.addr == addr || r.addr == 0)) out.push_back(r);
    std::stable_sort(out.begin(), out.end(),
                     [&](const PortRow& a, const PortRow& b) { return rank(a) < rank(b); });
    return out;
}

std::optional<PortRow> takenByOther(const std::vector<PortRow>& rows, uint32_t addr,
                                    uint16_t port, bool udp, long ownPid) {
    for (const PortRow& r : rowsHolding(rows, addr, port, udp))
        if (r.listening && !r.v6 && r.pid != 0 && r.pid != ownPid) return r;
    return std::nullopt;
}

namespace {

// One 32-bit word of a /proc/net table's address: the kernel prints the bytes as they lie
// in memory, read as a native integer.
uint32_t procWord(const std::string& hex) {
    const uint32_t raw = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16));
    uint32_t be;
    std::memcpy(&be, &raw, sizeof be);
    return ntohl(be);
}

}  // namespace

std::vector<PortRow> parseProcNetTable(const std::string& text, bool v6, bool udp) {
    std::vector<PortRow> rows;
    std::istringstream in(text);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string slot, local, remote, state, queues, timer, retransmits, timeout;
        PortRow r;
        if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> r.uid >>
              timeout >> r.inode))
            continue;
        const size_t colon = local.find(':');
        const size_t width = v6 ? 32 : 8;
        if (colon != width) continue;
        r.port = static_cast<uint16_t>(std::strtoul(local.c_str() + colon + 1, nullptr, 16));
        r.v6 = v6;
        if (v6) {
            const uint32_t w0 = procWord(local.substr(0, 8)), w1 = procWord(local.substr(8, 8)),
                           w2 = procWord(local.substr(16, 8)), w3 = procWord(local.substr(24, 8));
            if (w0 || w1 || (w2 != 0 && w2 != 0xFFFF) || (w2 == 0 && w3 != 0))
                continue;  // an IPv6 address of its own: no IPv4 port it could hold
            r.addr = w3;   // "::" (every address) or ::ffff:a.b.c.d
        } else {
            r.addr = procWord(local.substr(0, 8));
        }
        r.listening = udp || state == "0A";
        rows.push_back(r);
    }
    return rows;
}

SocketError bindError(const std::string& ip, uint16_t port, bool udp, int err) {
    const BindFailure why = net::bindFailureOf(err);
    std::string what = errnoText("bind " + ip + ":" + std::to_string(port), err);
    const std::string holder = describePortHolder(ip, port, udp, why);
    if (!holder.empty()) what += "; " + holder;
    return SocketError(what, why);
}

}  // namespace platform::detail
