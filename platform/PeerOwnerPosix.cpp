// The kernel's own answer (sock_diag, see linux/inet_diag.h): the one socket of a TCP
// connection by its exact addresses, or the UDP sockets bound to a port. No privilege
// needed; /proc/net is not read, a scan of it costs milliseconds.
#include <arpa/inet.h>
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "platform/PeerOwner.h"

namespace platform {
namespace {

using peerowner::Owner;
using peerowner::SocketRow;

// Netlink sockets kept for the next lookup, whichever thread makes it: the local clients'
// threads come and go, and a socket of each thread's own would cost its system calls on
// every new connection.
class DiagPool {
  public:
    struct Lease {
        int fd = -1;
        uint32_t seq = 0;
        bool broken = false;  // an answer may still be on its way: not to be reused
    };
    Lease take() {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!free_.empty()) {
                Lease l = free_.back();
                free_.pop_back();
                return l;
            }
        }
        Lease l;
        l.fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (l.fd >= 0) {
            // The kernel answers at once; the bound only keeps a lost answer from holding
            // a thread.
            timeval tv{1, 0};
            ::setsockopt(l.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        }
        return l;
    }
    void give(const Lease& l) {
        if (l.fd < 0) return;
        if (!l.broken) {
            std::lock_guard<std::mutex> g(m_);
            if (free_.size() < 8) {
                free_.push_back(l);
                return;
            }
        }
        ::close(l.fd);
    }

  private:
    std::mutex m_;
    std::vector<Lease> free_;
};

DiagPool& diagPool() {
    static DiagPool* pool = new DiagPool;  // never destroyed: a thread may look up at exit
    return *pool;
}

struct LeaseGuard {
    DiagPool::Lease lease = diagPool().take();
    ~LeaseGuard() { diagPool().give(lease); }
};

struct Answer {
    bool ok = false;
    std::string why;
    std::vector<inet_diag_msg> sockets;
};

// A sock_diag request: the exact socket of id, or (dump) every socket that passes the
// filter bytecode.
Answer ask(int family, int protocol, bool dump, const inet_diag_sockid& id, const std::string& bytecode) {
    Answer a;
    LeaseGuard guard;
    const int fd = guard.lease.fd;
    if (fd < 0) {
        a.why = std::string("sock_diag: ") + std::strerror(errno);
        return a;
    }
    std::string req(NLMSG_LENGTH(sizeof(inet_diag_req_v2)), '\0');
    auto* r = reinterpret_cast<inet_diag_req_v2*>(&req[NLMSG_HDRLEN]);
    r->sdiag_family = static_cast<uint8_t>(family);
    r->sdiag_protocol = static_cast<uint8_t>(protocol);
    r->idiag_states = ~0U;
    r->id = id;
    if (!bytecode.empty()) {
        req.resize(NLMSG_ALIGN(req.size()));
        nlattr attr{};
        attr.nla_len = static_cast<uint16_t>(NLA_HDRLEN + bytecode.size());
        attr.nla_type = INET_DIAG_REQ_BYTECODE;
        req.append(reinterpret_cast<const char*>(&attr), sizeof attr);
        req.append(bytecode);
    }
    auto* h = reinterpret_cast<nlmsghdr*>(&req[0]);
    h->nlmsg_len = static_cast<uint32_t>(req.size());
    h->nlmsg_type = SOCK_DIAG_BY_FAMILY;
    h->nlmsg_flags = NLM_F_REQUEST | (dump ? NLM_F_DUMP : 0);
    h->nlmsg_seq = ++guard.lease.seq;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, req.data(), req.size(), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) {
        a.why = std::string("sock_diag: ") + std::strerror(errno);
        guard.lease.broken = true;
        return a;
    }
    alignas(nlmsghdr) char buf[16384];
    for (;;) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            a.why = std::string("sock_diag: ") + (n < 0 ? std::strerror(errno) : "no answer");
            guard.lease.broken = true;  // a late answer must not be taken for the next one's
            return a;
        }
        int len = static_cast<int>(n);
        for (auto* m = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(m, len); m = NLMSG_NEXT(m, len)) {
            if (m->nlmsg_seq != h->nlmsg_seq) continue;  // left over from an earlier one
            if (m->nlmsg_type == NLMSG_DONE) {
                a.ok = true;
                return a;
            }
            if (m->nlmsg_type == NLMSG_ERROR) {
                const int err = -reinterpret_cast<const nlmsgerr*>(NLMSG_DATA(m))->error;
                // Not there: an answer too (nothing found).
                a.ok = err == ENOENT;
                if (!a.ok) a.why = std::string("sock_diag: ") + std::strerror(err);
                return a;
            }
            if (m->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
                m->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg)))
                a.sockets.push_back(*reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(m)));
        }
        if (!dump) {  // one answer, no end marker
            a.ok = true;
            return a;
        }
    }
}

inet_diag_sockid noSocket() {
    inet_diag_sockid id{};
    id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    return id;
}

// An IPv4 address as an IPv6 socket sees it (::ffff:a.b.c.d).
void mapped(uint32_t v4, __be32 out[4]) {
    out[0] = 0;
    out[1] = 0;
    out[2] = htonl(0xFFFF);
    out[3] = v4;
}

// The IPv4 address of an IPv6 one, or false when it is neither :: nor v4-mapped.
bool asIPv4(const __be32 a[4], uint32_t& v4) {
    if (a[0] != 0 || a[1] != 0) return false;
    if (a[2] == 0 && a[3] == 0) {
        v4 = 0;
        return true;
    }
    if (a[2] != htonl(0xFFFF)) return false;
    v4 = a[3];
    return true;
}

// The process with a descriptor for the socket, where /proc lets us look; -1 otherwise.
// A scan costs milliseconds: at most one every half second, and only for a refusal.
long processWithSocket(uint32_t inode) {
    static std::atomic<int64_t> lastScan{0};
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count();
    int64_t last = lastScan.load();
    if (inode == 0 || (last != 0 && now - last < 500) || !lastScan.compare_exchange_strong(last, now))
        return -1;
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return -1;
    long found = -1;
    while (found < 0) {
        dirent* e = ::readdir(proc);
        if (!e) break;
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process: not ours to look into
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 && wanted.compare(0, std::string::npos, target, size_t(n)) == 0) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
    }
    ::closedir(proc);
    return found;
}

std::string accountName(uint32_t uid) {
    passwd pw{};
    passwd* res = nullptr;
    char buf[1024];
    if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
        return res->pw_name;
    return "uid " + std::to_string(uid);
}

Owner ownerOf(const inet_diag_msg& m) {
    Owner o;
    o.known = true;
    o.same = m.idiag_uid == ::geteuid();
    if (!o.same) {
        o.account = accountName(m.idiag_uid);
        o.pid = processWithSocket(m.idiag_inode);
    }
    return o;
}

PeerOwner failed(const std::string& why) {
    PeerOwner p;
    p.why = why;
    return p;
}

// A filter that passes the sockets whose local port is port: port >= p and port <= p
// (the kernel's filter language has no plain equality on every version).
std::string localPortFilter(uint16_t port) {
    inet_diag_bc_op ops[4] = {
        {INET_DIAG_BC_S_GE, 8, 20}, {0, 0, port},  // else jump past the end: reject
        {INET_DIAG_BC_S_LE, 8, 12}, {0, 0, port},
    };
    return std::string(reinterpret_cast<const char*>(ops), sizeof ops);
}

}  // namespace

PeerOwner tcpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort) {
    uint32_t ours = 0, peer = 0;
    if (!peerowner::parseIPv4(localIp, ours) || !peerowner::parseIPv4(peerIp, peer))
        return failed("not an IPv4 address");
    // The client's end: its source is the peer, its destination our listener.
    inet_diag_sockid id = noSocket();
    id.idiag_sport = htons(peerPort);
    id.idiag_dport = htons(localPort);
    id.idiag_src[0] = peer;
    id.idiag_dst[0] = ours;
    Answer a = ask(AF_INET, IPPROTO_TCP, false, id, {});
    if (a.ok && a.sockets.empty()) {
        // A client on an IPv6 socket reaches our IPv4 listener through mapped addresses.
        mapped(peer, id.idiag_src);
        mapped(ours, id.idiag_dst);
        a = ask(AF_INET6, IPPROTO_TCP, false, id, {});
    }
    if (!a.ok) return failed(a.why);
    std::vector<Owner> owners;
    for (const inet_diag_msg& m : a.sockets) {
        // A connection in TIME_WAIT has no owner left: it is nobody's, refused.
        if (m.idiag_inode == 0) continue;
        owners.push_back(ownerOf(m));
    }
    return peerowner::judge(owners);
}

namespace {

// The sockets bound to a UDP port, from a dump of every UDP socket: the kernel walks its
// whole table for it (some 30 us a family here), where an exact lookup costs 1 us.
struct PortDump {
    std::chrono::steady_clock::time_point at{};
    uint16_t port = 0;
    bool ok = false;
    std::string why;
    std::vector<inet_diag_msg> sockets;
};

const PortDump& udpPortSockets(uint16_t port) {
    // Another account's socket sharing the port (SO_REUSEADDR) is what only the dump
    // shows. It is asked again at least every 100 ms per thread and port: a sender keeps
    // its own cost near the exact lookup's, and a socket added to the port is seen within
    // that time. Which socket a datagram is answered to is looked up exactly every time.
    thread_local PortDump last;
    const auto now = std::chrono::steady_clock::now();
    if (last.port == port && last.ok && now - last.at < std::chrono::milliseconds(100)) return last;
    last = PortDump{};
    last.port = port;
    last.at = now;
    const std::string filter = localPortFilter(port);
    for (int family : {AF_INET, AF_INET6}) {
        Answer a = ask(family, IPPROTO_UDP, true, noSocket(), filter);
        if (!a.ok) {
            last.why = a.why;
            return last;
        }
        last.sockets.insert(last.sockets.end(), a.sockets.begin(), a.sockets.end());
    }
    last.ok = true;
    return last;
}

// The IPv4 view of a socket found by sock_diag; false for a pure IPv6 one, which cannot
// have sent to an IPv4 listener.
bool rowOf(const inet_diag_msg& m, SocketRow& row) {
    if (m.idiag_family == AF_INET) {
        row.localAddr = m.id.idiag_src[0];
        row.remoteAddr = m.id.idiag_dst[0];
    } else if (!asIPv4(m.id.idiag_src, row.localAddr) || !asIPv4(m.id.idiag_dst, row.remoteAddr)) {
        return false;
    }
    row.localPort = ntohs(m.id.idiag_sport);
    row.remotePort = ntohs(m.id.idiag_dport);
    return true;
}

}  // namespace

PeerOwner udpPeerOwner(const std::string& localIp, uint16_t localPort, const std::string& peerIp,
                       uint16_t peerPort) {
    uint32_t ours = 0, peer = 0;
    if (!peerowner::parseIPv4(localIp, ours) || !peerowner::parseIPv4(peerIp, peer))
        return failed("not an IPv4 address");
    std::vector<Owner> owners;
    std::vector<uint32_t> seen;
    // The socket a datagram from us to the peer would reach: the kernel's own choice,
    // with the ends swapped as the receiving side sees them.
    inet_diag_sockid id = noSocket();
    id.idiag_sport = htons(localPort);
    id.idiag_dport = htons(peerPort);
    id.idiag_src[0] = ours;
    id.idiag_dst[0] = peer;
    Answer a = ask(AF_INET, IPPROTO_UDP, false, id, {});
    if (a.ok && a.sockets.empty()) {
        mapped(ours, id.idiag_src);
        mapped(peer, id.idiag_dst);
        a = ask(AF_INET6, IPPROTO_UDP, false, id, {});
    }
    if (!a.ok) return failed(a.why);
    for (const inet_diag_msg& m : a.sockets) {
        owners.push_back(ownerOf(m));
        seen.push_back(m.idiag_inode);
    }
    if (owners.empty()) return peerowner::judge(owners);
    // Every other socket bound there may have sent it as well.
    const PortDump& dump = udpPortSockets(peerPort);
    if (!dump.ok) return failed(dump.why);
    for (const inet_diag_msg& m : dump.sockets) {
        SocketRow row;
        if (std::find(seen.begin(), seen.end(), m.idiag_inode) != seen.end() || !rowOf(m, row)) continue;
        if (!peerowner::peerRows({row}, true, ours, localPort, peer, peerPort).empty()) {
            owners.push_back(ownerOf(m));
            seen.push_back(m.idiag_inode);
        }
    }
    return peerowner::judge(owners);
}

bool peerOwnersKnown(std::string* why) {
    auto fail = [why](const std::string& w) {
        if (why) *why = w;
        return false;
    };
    auto bound = [](int fd, sockaddr_in& a) {
        a = {};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        return ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
               ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    };
    // UDP: a socket of ours, as a sender to some endpoint of ours.
    const int u = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in ua{};
    const bool uok = u >= 0 && bound(u, ua);
    const PeerOwner pu = uok ? udpPeerOwner("127.0.0.1", 9, "127.0.0.1", ntohs(ua.sin_port)) : PeerOwner{};
    if (u >= 0) ::close(u);
    if (!uok) return fail(std::string("no UDP socket: ") + std::strerror(errno));
    if (pu.verdict != PeerOwner::Verdict::Same)
        return fail("UDP: " + (pu.why.empty() ? std::string("owner reported as another") : pu.why));
    // TCP: a connection of ours to a listener of ours. On loopback the connect completes
    // in the kernel at once.
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in la{}, ca{};
    socklen_t len = sizeof ca;
    const bool tok = l >= 0 && c >= 0 && bound(l, la) && ::listen(l, 1) == 0 &&
                     ::connect(c, reinterpret_cast<sockaddr*>(&la), sizeof la) == 0 &&
                     ::getsockname(c, reinterpret_cast<sockaddr*>(&ca), &len) == 0;
    const PeerOwner pt = tok ? tcpPeerOwner("127.0.0.1", ntohs(la.sin_port), "127.0.0.1", ntohs(ca.sin_port))
                             : PeerOwner{};
    const int err = errno;
    if (c >= 0) ::close(c);
    if (l >= 0) ::close(l);
    if (!tok) return fail(std::string("no TCP connection: ") + std::strerror(err));
    if (pt.verdict != PeerOwner::Verdict::Same)
        return fail("TCP: " + (pt.why.empty() ? std::string("owner reported as another") : pt.why));
    return true;
}

}  // namespace platform
