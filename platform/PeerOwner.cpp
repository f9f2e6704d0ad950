/*
 * Decides who is at the other end from data passed in, without asking the system anything:
 * peerRows narrows a socket table to the rows that can be the peer, and judge folds the owners
 * into one verdict that is Same only if every owner is.
 */
#include "platform/PeerOwner.h"

#include <cstdio>

namespace platform::peerowner {

std::vector<SocketRow> peerRows(const std::vector<SocketRow>& rows, bool udp, uint32_t ourAddr,
                                uint16_t ourPort, uint32_t peerAddr, uint16_t peerPort) {
    std::vector<SocketRow> found;
    for (const SocketRow& r : rows) {
        if (r.localPort != peerPort) continue;
        if (!udp) {
            if (r.localAddr == peerAddr && r.remoteAddr == ourAddr && r.remotePort == ourPort)
                found.push_back(r);
            continue;
        }
        const bool boundThere = r.localAddr == peerAddr || r.localAddr == 0;
        const bool towardsUs = (r.remoteAddr == 0 && r.remotePort == 0) ||
                               (r.remoteAddr == ourAddr && r.remotePort == ourPort);
        if (boundThere && towardsUs) found.push_back(r);
    }
    return found;
}

PeerOwner judge(const std::vector<Owner>& owners) {
    PeerOwner out;
    out.found = !owners.empty();
    if (owners.empty()) {
        out.why = "no such socket";
        return out;
    }
    // Unknown owners are looked for across the whole list first, so one outranks another account
    // wherever it stands.
    for (const Owner& o : owners) {
        if (!o.known) {
            out.verdict = PeerOwner::Verdict::Unknown;
            out.why = o.why.empty() ? "owner unknown" : o.why;
            out.pid = o.pid;
            return out;
        }
    }
    for (const Owner& o : owners) {
        if (!o.same) {
            out.verdict = PeerOwner::Verdict::Other;
            out.account = o.account;
            out.pid = o.pid;
            return out;
        }
    }
    out.verdict = PeerOwner::Verdict::Same;
    out.pid = owners.front().pid;
    return out;
}

bool parseIPv4(const std::string& text, uint32_t& addr) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(text.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 ||
        b > 255 || c > 255 || d > 255)
        return false;
    const unsigned char bytes[4] = {static_cast<unsigned char>(a), static_cast<unsigned char>(b),
                                    static_cast<unsigned char>(c), static_cast<unsigned char>(d)};
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) reinterpret_cast<unsigned char*>(&v)[i] = bytes[i];
    addr = v;
    return true;
}

}  // namespace platform::peerowner
