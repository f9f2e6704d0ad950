#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/PortHolder.h"

namespace platform::detail {
namespace {

struct BoundSocket {
    unsigned long inode = 0;
    unsigned long uid = 0;
};

// The sockets bound to port, from the kernel's tables: listening ones first for TCP (our
// listeners pass over connections), every one for UDP.
std::vector<BoundSocket> boundSockets(uint16_t port, bool udp) {
    std::vector<BoundSocket> listening, others;
    const std::vector<const char*> tables =
        udp ? std::vector<const char*>{"/proc/net/udp", "/proc/net/udp6"}
            : std::vector<const char*>{"/proc/net/tcp", "/proc/net/tcp6"};
    for (const char* table : tables) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, timer, retransmits;
            BoundSocket s;
            std::string timeout;
            if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retransmits >>
                  s.uid >> timeout >> s.inode))
                continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos ||
                std::strtoul(local.c_str() + colon + 1, nullptr, 16) != port)
                continue;
            if (s.inode == 0) continue;  // a connection in TIME_WAIT: no socket of anyone's
            (!udp && state == "0A" ? listening : others).push_back(s);
        }
    }
    if (!udp) listening.insert(listening.end(), others.begin(), others.end());
    return udp ? others : listening;
}

// The process with a descriptor for the socket inode, or 0 when none we may look into.
long processWithSocket(unsigned long inode) {
    const std::string wanted = "socket:[" + std::to_string(inode) + "]";
    DIR* proc = ::opendir("/proc");
    if (!proc) return 0;
    long found = 0;
    while (dirent* e = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (pid <= 0 || *end) continue;
        const std::string fdDir = std::string("/proc/") + e->d_name + "/fd";
        DIR* fds = ::opendir(fdDir.c_str());
        if (!fds) continue;  // another user's process
        while (dirent* f = ::readdir(fds)) {
            char target[64];
            const std::string link = fdDir + "/" + f->d_name;
            const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
            if (n > 0 &&
                wanted.compare(0, std::string::npos, target, static_cast<size_t>(n)) == 0) {
                found = pid;
                break;
            }
        }
        ::closedir(fds);
        if (found) break;
    }
    ::closedir(proc);
    return found;
}

}  // namespace

std::string describePortHolder(uint16_t port, bool udp, BindFailure why) {
    if (why != BindFailure::AddressInUse) return "";
    const std::vector<BoundSocket> sockets = boundSockets(port, udp);
    if (sockets.empty()) return "";
    for (const BoundSocket& s : sockets) {
        if (const long pid = processWithSocket(s.inode)) {
            std::string name;
            std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
            name = displayableName(name);
            return "held by " + (name.empty() ? std::string("a program") : name) + " (process " +
                   std::to_string(pid) + ")";
        }
    }
    return "held by a program of user id " + std::to_string(sockets.front().uid);
}

}  // namespace platform::detail
