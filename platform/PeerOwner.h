#pragma once
// Which account owns the other end of a local connection, or the socket a local datagram
// came from, so that a link serves only the user who opened it: every account on the
// computer can reach the loopback address. The system is asked about exactly that socket
// (Linux: NETLINK_SOCK_DIAG; Windows: the extended TCP/UDP tables, then the owning
// process's token). On Linux a lookup costs about a microsecond, so it runs for every new
// connection and for every datagram: a port one account closes and another binds later
// must not inherit the first one's admission.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct PeerOwner {
    enum class Verdict {
        Same,     // every socket found belongs to the user this program runs as
        Other,    // a socket found belongs to another account
        Unknown,  // nothing found, or the owner could not be learnt: refuse
    };
    Verdict verdict = Verdict::Unknown;
    /// Other: the other account (user name where the system has one, else "uid N" or
    /// the SID); otherwise empty.
    std::string account;
    /// The process that owns the socket where the system tells it; -1 otherwise.
    long pid = -1;
    /// Unknown: what failed, in the system's words.
    std::string why;
    /// A socket was found at all; false: nothing holds the peer's address and port (a
    /// program that has ended), as far as the lookup got.
    bool found = false;
};

/// The owner of the client end of the TCP connection peer -> local, local being the
/// address and port a listener of ours accepted it on. IPv4 dotted addresses.
PeerOwner tcpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort);
/// The owner of the UDP socket that sent from peer to local: every socket bound to the
/// peer's port on its address or the wildcard, not connected elsewhere. Two accounts can
/// share a port (SO_REUSEADDR): when the owners differ, Other.
PeerOwner udpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort);

/// Whether the system can tell the owners of sockets at all, found by looking up sockets of
/// this process's own (a TCP connection and a UDP socket on 127.0.0.1). Wine, for one,
/// reports no owner for any socket. False with the reason when it cannot.
bool peerOwnersKnown(std::string* why);

namespace peerowner {

/// One socket of the system's table: IPv4 addresses in network order, ports in host
/// order; pid where the table gives one (0 when it gives none).
struct SocketRow {
    uint32_t localAddr = 0;
    uint16_t localPort = 0;
    uint32_t remoteAddr = 0;
    uint16_t remotePort = 0;
    uint32_t pid = 0;
};

/// The rows that are the peer's socket. TCP: the connection whose local end is the
/// peer's and whose remote end is ours. UDP: the sockets bound to the peer's port on the
/// peer's address or the wildcard, unconnected or connected to us.
std::vector<SocketRow> peerRows(const std::vector<SocketRow>& rows, bool udp, uint32_t ourAddr,
                                uint16_t ourPort, uint32_t peerAddr, uint16_t peerPort);

/// What the system told of one socket's owner.
struct Owner {
    bool known = false;  // false: the owner could not be learnt (why says what failed)
    bool same = false;
    std::string account;
    long pid = -1;
    std::string why;
};
/// The verdict over every socket that may be the peer's: none, or one not known, is
/// Unknown; one of another account is Other; all the user's own is Same.
PeerOwner judge(const std::vector<Owner>& owners);

#ifdef _WIN32
/// The owner a user SID in its text form ("S-1-5-21-...") makes: the same user as this
/// program's, or another account named by the system (else by the SID); not known when
/// the text is no SID.
Owner ownerOfSidText(const std::string& sid);
/// This program's own user SID as text.
std::string ourSidText();
#endif

/// "a.b.c.d" to network order; false when it is not a dotted IPv4 address.
bool parseIPv4(const std::string& text, uint32_t& addr);

}  // namespace peerowner
}  // namespace platform
