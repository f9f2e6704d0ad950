#include "tests/support/LoopbackPeer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <random>

namespace rztest {
namespace {

uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

bool readable(int fd, int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    int rc;
    do {
        rc = ::poll(&p, 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
}

int countDir(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}

using Clock = std::chrono::steady_clock;
int leftMs(Clock::time_point end) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    return ms < 0 ? 0 : int(ms);
}

}  // namespace

sockaddr_in loopbackAddress(uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sa;
}

LoopbackListener::LoopbackListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    port_ = boundPort(fd_);
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

int LoopbackListener::accept(int timeoutMs) {
    if (fd_ < 0 || !readable(fd_, timeoutMs)) return -1;
    int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    return fd;
}

int loopbackConnect(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopbackAddress(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        ssize_t w = ::send(fd, data, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

std::string recvExact(int fd, size_t n, int timeoutMs) {
    std::string out;
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < n) {
        if (!readable(fd, leftMs(end))) break;
        ssize_t got = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string recvSome(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    while (readable(fd, timeoutMs)) {
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

bool waitForClose(int fd, int timeoutMs, std::string* rest) {
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        if (!readable(fd, leftMs(end))) return false;
        ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0) return true;
        if (rest) rest->append(buf, size_t(got));
    }
}

uint16_t freeLoopbackPort(bool udp) {
    int fd = ::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    uint16_t p = boundPort(fd);
    ::close(fd);
    return p;
}

namespace {
bool bindsWithoutReuse(uint16_t port, int type) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopbackAddress(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}
}  // namespace

uint16_t freeListenerPort() {
    unsigned lowest = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &lowest) != 1) lowest = 32768;
        std::fclose(f);
    }
    if (lowest > 2048) {
        static std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(1024, lowest - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<uint16_t>(pick(rng));
            if (bindsWithoutReuse(port, SOCK_DGRAM) && bindsWithoutReuse(port, SOCK_STREAM))
                return port;
        }
    }
    return freeLoopbackPort(true);
}

LoopbackUdp::LoopbackUdp(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa = loopbackAddress(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = boundPort(fd_);
}

LoopbackUdp::~LoopbackUdp() {
    if (fd_ >= 0) ::close(fd_);
}

bool LoopbackUdp::sendTo(uint16_t port, const std::string& data, const char* ip) {
    sockaddr_in sa = loopbackAddress(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa) ==
           ssize_t(data.size());
}

bool LoopbackUdp::recv(std::string& data, int timeoutMs, uint16_t* fromPort) {
    if (!readable(fd_, timeoutMs)) return false;
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return false;
    data.assign(buf, size_t(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
}

int openFdCount() { return countDir("/proc/self/fd") - 1; }  // minus the directory's own
int threadCount() { return countDir("/proc/self/task"); }

}  // namespace rztest
