/*
 * Gives tests plain socket peers on loopback: a TCP listener, connecting clients, a UDP endpoint,
 * and helpers that send, read against a time limit, pick ports and count descriptors or threads.
 * Sockets bound to port 0 ask the system for their real port right after bind. Timed reads wait
 * for readability first and only then call recv, so a silent peer costs at most the time given.
 * Descriptors returned by accept, loopbackConnect and holdLoopbackPort belong to the caller, while
 * the two classes close their own.
 */
#include "tests/support/LoopbackPeer.h"

#include "tests/support/Sockets.h"

#ifdef _WIN32
#include <windows.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#endif

#include <chrono>
#include <cstdio>
#include <random>

namespace rztest {
namespace {

// Reads back the port of a socket that is already bound, which is the only way to learn what the
// system picked for port 0. The address holds it in network order, hence ntohs.
uint16_t boundPort(int fd) {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
}

// Only a result of exactly 1 counts as readable; a time-out and any other result both become
// false.
bool readable(int fd, int timeoutMs) { return waitReadable(fd, timeoutMs) == 1; }

// Turns off Nagle's algorithm, so that small writes leave at once instead of waiting for earlier
// data to be acknowledged.
void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

#ifndef _WIN32
// Skips every name that starts with a dot, which covers "." and "..". A directory that cannot be
// opened counts as 0.
int countDir(const char* path) {
    int n = 0;
    if (DIR* d = opendir(path)) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') ++n;
        closedir(d);
    }
    return n;
}
#endif

using Clock = std::chrono::steady_clock;
// Turns a fixed deadline into the wait for the next step. A deadline already past gives 0, so the
// caller still polls once without blocking and never passes on a negative time.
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
    fd_ = openSocket(SOCK_STREAM);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, 64);
    port_ = boundPort(fd_);
}

LoopbackListener::~LoopbackListener() { close(); }

void LoopbackListener::close() {
    closeSocket(fd_);
    fd_ = -1;
}

int LoopbackListener::accept(int timeoutMs) {
    // After close() the descriptor is -1, so a later accept returns at once instead of waiting on
    // it.
    if (fd_ < 0 || !readable(fd_, timeoutMs)) return -1;
    int fd = acceptSocket(fd_);
    if (fd >= 0) setNoDelay(fd);
    return fd;
}

int loopbackConnect(uint16_t port) {
    return loopbackConnect(port, "127.0.0.1");
}

int loopbackConnect(uint16_t port, const char* ip) {
    int fd = openSocket(SOCK_STREAM);
    sockaddr_in sa = loopbackAddress(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        closeSocket(fd);
        return -1;
    }
    setNoDelay(fd);
    return fd;
}

// A send may take only part of the data, so the loop moves on by what was taken. With n of 0
// nothing is sent and the result is true.
bool sendAll(int fd, const char* data, size_t n) {
    while (n > 0) {
        long w = sendSock(fd, data, n);
        if (w <= 0) return false;
        data += w;
        n -= size_t(w);
    }
    return true;
}

bool sendAll(int fd, const std::string& bytes) { return sendAll(fd, bytes.data(), bytes.size()); }

std::string recvExact(int fd, size_t n, int timeoutMs) {
    std::string out;
    // One deadline covers the whole read, so a peer that trickles bytes cannot stretch it.
    auto end = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    while (out.size() < n) {
        if (!readable(fd, leftMs(end))) break;
        // Capped by what is still missing, so bytes past n stay in the socket for the next read:
        // for n = 70000 the first call asks for 65536 and, if that came in full, the second for
        // 4464.
        long got = recvSock(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0) break;
        out.append(buf, size_t(got));
    }
    return out;
}

std::string recvSome(int fd, int timeoutMs) {
    std::string out;
    char buf[65536];
    // The full time-out starts again for each read, unlike in recvExact, so a peer that keeps
    // sending keeps this going.
    while (readable(fd, timeoutMs)) {
        long got = recvSock(fd, buf, sizeof buf);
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
        long got = recvSock(fd, buf, sizeof buf);
        // End of stream (0) and an error such as a reset (negative) both count as closed. Data
        // that arrives does not extend the deadline.
        if (got <= 0) return true;
        if (rest) rest->append(buf, size_t(got));
    }
}

// The socket is closed before the port is returned, so another process may take the port in
// between. Use holdLoopbackPort to keep one occupied.
uint16_t freeLoopbackPort(bool udp) {
    int fd = openSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    uint16_t p = boundPort(fd);
    closeSocket(fd);
    return p;
}

int holdLoopbackPort(uint16_t port, bool udp) {
    const int fd = openSocket(udp ? SOCK_DGRAM : SOCK_STREAM);
    sockaddr_in sa = loopbackAddress(port);
    // UDP has no listen step, so for it the bind alone decides.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || (!udp && ::listen(fd, 4) != 0)) {
        closeSocket(fd);
        return -1;
    }
    return fd;
}

namespace {
// Probes a port by binding it and lets it go at once, whatever the outcome.
bool bindsWithoutReuse(uint16_t port, int type) {
    int fd = openSocket(type);
    sockaddr_in sa = loopbackAddress(port);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    closeSocket(fd);
    return ok;
}
}  // namespace

uint16_t freeListenerPort() {
    // Start of the ephemeral range, used when the proc file is missing or unreadable; otherwise
    // the first number in that file replaces it.
    unsigned lowest = 32768;
    if (std::FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%u", &lowest) != 1) lowest = 32768;
        std::fclose(f);
    }
    // Keeps the range to pick from reasonably wide: a start of 32768 gives ports 1024 to 32767.
    // With a start of 2048 or lower the system-chosen port below is used instead.
    if (lowest > 2048) {
        // Seeded once per process from the random device, so test processes running side by side
        // are unlikely to try the same ports in the same order.
        static std::mt19937 rng(std::random_device{}());
        std::uniform_int_distribution<unsigned> pick(1024, lowest - 1);
        for (int attempt = 0; attempt < 100; ++attempt) {
            const auto port = static_cast<uint16_t>(pick(rng));
            if (bindsWithoutReuse(port, SOCK_DGRAM) && bindsWithoutReuse(port, SOCK_STREAM))
                return port;
        }
    }
    // Last resort after 100 failed picks or a low range: this port was only checked for UDP and
    // comes from the system's own choice.
    return freeLoopbackPort(true);
}

LoopbackUdp::LoopbackUdp(uint16_t port) {
    fd_ = openSocket(SOCK_DGRAM);
    sockaddr_in sa = loopbackAddress(port);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    port_ = boundPort(fd_);
}

LoopbackUdp::~LoopbackUdp() { closeSocket(fd_); }

// True only when the system took the whole datagram; that says nothing about its arrival.
bool LoopbackUdp::sendTo(uint16_t port, const std::string& data, const char* ip) {
    sockaddr_in sa = loopbackAddress(port);
    inet_pton(AF_INET, ip, &sa.sin_addr);
    return ::sendto(fd_, data.data(), static_cast<int>(data.size()), 0, reinterpret_cast<sockaddr*>(&sa),
                    sizeof sa) == static_cast<long>(data.size());
}

bool LoopbackUdp::recv(std::string& data, int timeoutMs, uint16_t* fromPort) {
    if (!readable(fd_, timeoutMs)) return false;
    // Larger than any UDP payload over IPv4 (65507 bytes), so no datagram is cut short.
    char buf[70000];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    long n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a negative result is a failure: an empty datagram gives n = 0 and returns true with
    // empty data.
    if (n < 0) return false;
    data.assign(buf, size_t(n));
    if (fromPort) *fromPort = ntohs(from.sin_port);
    return true;
}

#ifdef _WIN32
// Every kernel handle of the process, sockets among them.
int openFdCount() {
    DWORD n = 0;
    ::GetProcessHandleCount(::GetCurrentProcess(), &n);
    return static_cast<int>(n);
}
int threadCount() {
    int n = 0;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    THREADENTRY32 te{};
    // Thread32First fails unless the size is set beforehand.
    te.dwSize = sizeof te;
    // The snapshot covers the threads of the whole system, so each entry adds 1 only if its owner
    // is this process.
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te))
        n += te.th32OwnerProcessID == ::GetCurrentProcessId();
    ::CloseHandle(snap);
    return n;
}
#else
int openFdCount() { return countDir("/proc/self/fd") - 1; }  // minus the directory's own
int threadCount() { return countDir("/proc/self/task"); }
#endif

}  // namespace rztest
