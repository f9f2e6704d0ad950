#include "platform/PortProbe.h"

#include "platform/Net.h"
#include "platform/SocketError.h"
#include "platform/SocketUtil.h"

namespace platform {

bool localPortTaken(const std::string& ip, uint16_t port, bool tcp) {
    // Where a UDP bind would not keep its address (Wine binds 127.0.0.x to every address),
    // the probe would meet the link of another device on 127.0.0.1 and learn nothing of ip.
    if (!tcp && !net::udpBindKeepsAddress(ip)) return false;
    const net::Socket fd = net::openSocket(tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (fd == net::kNoSocket) return false;  // nothing learnt; the real bind will tell
    bool taken = false;
    try {
        // The same address option as the listeners themselves: what they could not bind
        // counts as taken, and nothing else.
        detail::setListenerAddressUse(fd, tcp, false);
        const sockaddr_in sa = detail::ipv4Endpoint(ip, port);
        if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const BindFailure f = net::bindFailureOf(net::lastError());
            taken = f == BindFailure::AddressInUse;
#ifdef _WIN32
            // Another program's exclusive socket refuses the port with access denied.
            taken = taken || f == BindFailure::AccessDenied;
#endif
        }
    } catch (const SocketError&) {
    }
    net::closeSocket(fd);
    return taken;
}

}  // namespace platform
