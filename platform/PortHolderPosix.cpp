#include <arpa/inet.h>
#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/PortHolder.h"
#include "platform/SocketUtil.h"

namespace platform::detail {
namespace {

std::string readFile(const char* path) {
    std::ifstream in(path);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Whether the descriptors in /proc/PID/fd include the socket inode; false when we may
// not look (another user's process).
bool hasSocket(const std::string& pidDir, const std::string& wanted) {
    const std::string fdDir = pidDir + "/fd";
    DIR* fds = ::opendir(fdDir.c_str());
    if (!fds) return false;
    bool found = false;
    while (dirent* f = ::readdir(fds)) {
        char target[64];
        const std::string link = fdDir + "/" + f->d_name;
        const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n > 0 && wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
            found = true;
            break;
        }
    }
    ::closedir(fds);
    return found;
}

// The process with a descriptor for the socket inode, or 0 when none we may look into.
// This program first: its own sockets are the usual find, and cheap to look through.
long processWithSocket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    if (hasSocket("/proc/self", wanted)) return ownProcessId();
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        if (hasSocket(std::string("/proc/") + e->d_name, wanted)) {
            found = pid;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

std::string heldBy(long pid, const PortRow& row) {
    if (pid == 0) return "held by a program of user id " + std::to_string(row.uid);
    std::string name;
    std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
    name = displayableName(name);
    return "held by " + (name.empty() ? std::string("a program") : name) + " (process " +
           std::to_string(pid) + ")";
}

uint32_t hostAddress(const std::string& ip) {
    in_addr a{};
    if (ip.empty() || ::inet_pton(AF_INET, ip.c_str(), &a) != 1) return 0;
    return ntohl(a.s_addr);
}

}  // namespace

long ownProcessId() { return static_cast<long>(::getpid()); }

std::vector<PortRow> systemPortRows(uint16_t port, bool udp) {
    std::vector<PortRow> rows;
    for (bool v6 : {false, true}) {
        const char* table = udp ? (v6 ? "/proc/net/udp6" : "/proc/net/udp")
                                : (v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        for (PortRow& r : parseProcNetTable(readFile(table), v6, udp))
            if (r.port == port && r.inode != 0) rows.push_back(r);  // inode 0: TIME_WAIT
    }
    return rows;
}

std::string describePortHolder(const std::string& ip, uint16_t port, bool udp, BindFailure why) {
    if (why != BindFailure::AddressInUse) return "";
    const std::vector<PortRow> rows = rowsHolding(systemPortRows(port, udp), hostAddress(ip), port, udp);
    if (rows.empty()) return "";
    for (const PortRow& r : rows)
        if (const long pid = processWithSocket(r.inode)) return heldBy(pid, r);
    return heldBy(0, rows.front());
}

std::optional<SocketError> portTakenByOther(const std::string& ip, uint16_t port, bool udp) {
    if (port == 0) return std::nullopt;
    const uint32_t addr = hostAddress(ip);
    // Owners are looked up only for the sockets in the way: a look through /proc is dear.
    std::vector<PortRow> rows = rowsHolding(systemPortRows(port, udp), addr, port, udp);
    for (PortRow& r : rows) {
        if (r.v6 || !r.listening) continue;
        // This program's sockets are always ours to look into: a socket whose owner we
        // cannot see is another user's.
        r.pid = processWithSocket(r.inode);
        if (r.pid == 0) r.pid = -1;
    }
    const auto other = takenByOther(rows, addr, port, udp, ownProcessId());
    if (!other) return std::nullopt;
    return SocketError(errnoText("bind " + ip + ":" + std::to_string(port), EADDRINUSE) + "; " +
                           heldBy(other->pid > 0 ? other->pid : 0, *other),
                       BindFailure::AddressInUse);
}

}  // namespace platform::detail
