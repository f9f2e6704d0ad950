// Who may use a link: only local programs that run as the same user as this program.
// Every account on the computer can reach the loopback address, and a KNX installation
// without security takes whatever reaches its gateway; so the listeners ask the system
// who owns the other end before anything of it reaches the relay, and again for every
// datagram (a port changes hands between two datagrams as easily as between two links).
#include <mutex>

#include "platform/PeerOwner.h"
#include "relay/RemoteConnectionImpl.h"
#include "relay/RemoteConnector.h"

using platform::PeerOwner;

namespace {

std::atomic<bool> gAllowOtherUsers{false};

// Whether the system can tell the owner of a socket, found once per process by looking
// up sockets of our own. When it cannot (Wine reports no owner for any socket), refusing
// everything would close every link and allowing silently would hide it: the check is
// off, and the diagnostics say so once.
std::mutex gCheckMutex;
int gSystemTells = -1;  // -1: not found out yet

bool systemTellsOwners() {
    std::string why;
    {
        std::lock_guard<std::mutex> g(gCheckMutex);
        if (gSystemTells >= 0) return gSystemTells == 1;
        gSystemTells = platform::peerOwnersKnown(&why) ? 1 : 0;
        if (gSystemTells == 1) return true;
    }
    Log("local programs of other users cannot be told apart here (" + why +
        "): links serve every local program");
    return false;
}

const char* kindText(int proto, bool udp) {
    if (proto == 2) return "WWW";
    return udp ? "KNX (UDP)" : "KNX (TCP)";
}

}  // namespace

void SetAllowOtherUsers(bool allow) {
    if (allow != gAllowOtherUsers.exchange(allow) && allow)
        Log("local programs of other users are let through (allowotherusers)");
}

bool AllowOtherUsers() { return gAllowOtherUsers; }

void ResetOwnerCheckForTests() {
    std::lock_guard<std::mutex> g(gCheckMutex);
    gSystemTells = -1;
}

namespace relaydetail {

bool ownerCheckOn() { return !gAllowOtherUsers && systemTellsOwners(); }

bool ownersKnown() { return systemTellsOwners(); }

bool udpEndpointGone(const std::string& ip, uint16_t port) {
    if (!systemTellsOwners()) return false;
    // Our own end does not matter for an unconnected socket; any local port will do.
    const PeerOwner o = platform::udpPeerOwner(kLoopback, 9, ip, port);
    return !o.found && o.why == "no such socket";
}

}  // namespace relaydetail

std::string TRemoteConnection::refusedAccount() const {
    std::lock_guard<std::mutex> g(d->refusedMutex);
    return d->refusedAccount;
}

bool TRemoteConnection::admitLocal(bool udp, const std::string& localIp, uint16_t localPort,
                                   const std::string& peerIp, uint16_t peerPort) {
    if (!relaydetail::ownerCheckOn()) return true;
    const PeerOwner o = udp ? platform::udpPeerOwner(localIp, localPort, peerIp, peerPort)
                            : platform::tcpPeerOwner(localIp, localPort, peerIp, peerPort);
    if (o.verdict == PeerOwner::Verdict::Same) return true;
    // Nothing holds that end any more (a tool that has ended, a connection closed at once):
    // nobody to serve, and nobody to name.
    if (!o.found && o.verdict == PeerOwner::Verdict::Unknown) return false;
    const bool unknown = o.verdict == PeerOwner::Verdict::Unknown;
    // Windows does not let us into another account's process: known is only which
    // process it is.
    const std::string account = !unknown ? o.account : o.pid > 0 ? "process " + std::to_string(o.pid) : "";
    // Said once per program: a browser's every connection, a tool's every datagram is
    // refused, but the user hears of it once. The set is bounded: past it, refusals
    // are no longer said, only done.
    constexpr size_t kMaxSaid = 64;
    const std::string key = account + "/" + std::to_string(o.pid);
    {
        std::lock_guard<std::mutex> g(d->refusedMutex);
        if (d->refusedSaid.count(key) || d->refusedSaid.size() >= kMaxSaid) return false;
        // A process not named (its lookup is rationed) of an account already said is
        // most likely the same program.
        if (o.pid < 0 && d->refusedSaid.lower_bound(account + "/") != d->refusedSaid.end() &&
            d->refusedSaid.lower_bound(account + "/")->rfind(account + "/", 0) == 0)
            return false;
        d->refusedSaid.insert(key);
        d->refusedAccount = account;
    }
    std::string line = "device " + std::to_string(devid) + " " + kindText(proto, udp) + " on " + localIp + ":" +
                       std::to_string(localPort) + ": refused a local program";
    line += unknown ? " whose user could not be learnt (" + o.why + ")"
                    : " of another user (" + account + ")";
    if (o.pid >= 0) line += ", process " + std::to_string(o.pid);
    line += ", from " + peerIp + ":" + std::to_string(peerPort);
    Log(line);
    // A program gone before it could be looked up (a port scan, a connection closed at
    // once) is refused and logged, but there is nobody to name to the user.
    if (onEvent && !account.empty()) onEvent(this, 3);
    return false;
}
