#include "platform/PortHolder.h"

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

SocketError bindError(const std::string& ip, uint16_t port, bool udp, int err) {
    const BindFailure why = net::bindFailureOf(err);
    std::string what = errnoText("bind " + ip + ":" + std::to_string(port), err);
    const std::string holder = describePortHolder(port, udp, why);
    if (!holder.empty()) what += "; " + holder;
    return SocketError(what, why);
}

}  // namespace platform::detail
