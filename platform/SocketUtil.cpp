#include "platform/SocketUtil.h"

#ifdef _WIN32
#include <mstcpip.h>
#include <ws2tcpip.h>
#else
#include <netdb.h>
#include <netinet/tcp.h>
#endif

#include <chrono>
#include <cstring>

#include "platform/SocketError.h"

namespace platform::detail {

std::string errnoText(const std::string& what, int err) {
    return what + ": " + net::errorText(err);
}

in_addr resolveIPv4(const std::string& host) {
    if (host.empty()) throw SocketError("no host given");
    net::startup();
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res)
        throw SocketError("cannot resolve " + host + ": " + net::lookupErrorText(rc), false,
                          SocketFailure::NameUnknown);
    a = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
    freeaddrinfo(res);
    return a;
}

sockaddr_in ipv4Endpoint(const std::string& host, uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    sa.sin_addr = resolveIPv4(host);
    return sa;
}

std::string ipText(const sockaddr_in& a) {
    char buf[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
    return buf;
}

short pollOne(Socket fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = net::pollSockets(&p, 1, timeoutMs);
        if (rc >= 0) return rc == 0 ? 0 : p.revents;
        const int err = net::lastError();
        if (!net::isInterrupted(err)) throw SocketError(errnoText("poll", err));
    }
}

long recvSome(Socket fd, char* buf, size_t len, bool dontWait) {
    long n;
    do {
        n = dontWait ? net::recvNow(fd, buf, len) : net::recvWait(fd, buf, len);
    } while (n < 0 && net::isInterrupted(net::lastError()));
    return n;
}

namespace {
// Waits up to timeoutMs (negative: no limit) for room to send: the socket's revents, 0 on
// time-out. Throws a closed connection's SocketError once closing is raised.
short waitForRoom(Socket fd, int timeoutMs, const net::WakeSignal* closing) {
    if (!closing || !closing->ok()) return pollOne(fd, POLLOUT, timeoutMs);
    pollfd p[2] = {{fd, POLLOUT, 0}, {closing->pollHandle(), POLLIN, 0}};
    for (;;) {
        const int rc = net::pollSockets(p, 2, timeoutMs);
        if (rc > 0 && p[1].revents) throw SocketError("connection closed", true);
        if (rc >= 0) return rc == 0 ? 0 : p[0].revents;
        const int err = net::lastError();
        if (!net::isInterrupted(err)) throw SocketError(errnoText("poll", err));
    }
}
}  // namespace

void sendAll(Socket fd, const char* data, size_t len, bool more, const net::WakeSignal* closing) {
    while (len > 0) {
        long n = net::sendSome(fd, data, len, more);
        if (n < 0) {
            const int err = net::lastError();
            if (net::isInterrupted(err)) continue;
            if (net::isWouldBlock(err)) {  // a socket left non-blocking: wait for room
                waitForRoom(fd, -1, closing);
                continue;
            }
            throw SocketError(errnoText("send", err), net::isPeerGone(err), SocketFailure::Other, err);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void sendAllWithin(Socket fd, const char* data, size_t len, int timeoutMs, bool sinceProgress,
                   const net::WakeSignal* closing) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (len > 0) {
        long n = net::sendNow(fd, data, len);
        if (n < 0) {
            const int err = net::lastError();
            if (net::isInterrupted(err)) continue;
            if (!net::isWouldBlock(err))
                throw SocketError(errnoText("send", err), net::isPeerGone(err), SocketFailure::Other, err);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || waitForRoom(fd, static_cast<int>(left), closing) == 0)
                throw SocketError("send timed out");
            continue;
        }
        data += n;
        len -= static_cast<size_t>(n);
        if (sinceProgress) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
}

void setNonBlocking(Socket fd, bool on) { net::setNonBlocking(fd, on); }

namespace {
void setFlag(Socket fd, int level, int option) {
    int one = 1;
    ::setsockopt(fd, level, option, reinterpret_cast<const char*>(&one), sizeof one);
}
}  // namespace

void setNoDelay(Socket fd) { setFlag(fd, IPPROTO_TCP, TCP_NODELAY); }

namespace {
void setInt(Socket fd, int level, int option, int value, const char* name) {
    if (::setsockopt(fd, level, option, reinterpret_cast<const char*>(&value), sizeof value) != 0)
        throw SocketError(errnoText(std::string("setsockopt ") + name, net::lastError()));
}
int secondsUp(int ms) {
    return ms <= 0 ? 1 : (ms + 999) / 1000;
}
}  // namespace

void setKeepAlive(Socket fd, int idleMs, int intervalMs, int probes, int userTimeoutMs) {
#ifdef _WIN32
    tcp_keepalive ka{};
    ka.onoff = 1;
    ka.keepalivetime = static_cast<ULONG>(idleMs > 0 ? idleMs : 1000);
    ka.keepaliveinterval = static_cast<ULONG>(intervalMs > 0 ? intervalMs : 1000);
    DWORD got = 0;
    if (::WSAIoctl(fd, SIO_KEEPALIVE_VALS, &ka, sizeof ka, nullptr, 0, &got, nullptr, nullptr) != 0)
        throw SocketError(errnoText("SIO_KEEPALIVE_VALS", net::lastError()));
#ifdef TCP_KEEPCNT
    // Windows 10 1703 and later; older systems keep their own count (10).
    if (probes > 0)
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, reinterpret_cast<const char*>(&probes),
                     sizeof probes);
#else
    (void)probes;
#endif
        // How long a connection retransmits unacknowledged bytes before it gives up, in
        // seconds (ws2ipdef.h; not every mingw-w64 declares it).
#ifndef TCP_MAXRT
    constexpr int TCP_MAXRT = 5;
#endif
    // Best effort, as TCP_KEEPCNT: a system without it (Wine) still has the keep-alive and
    // the relay's own stall limit; a link must not fail for want of it.
    if (userTimeoutMs > 0) {
        const int seconds = secondsUp(userTimeoutMs);
        ::setsockopt(fd, IPPROTO_TCP, TCP_MAXRT, reinterpret_cast<const char*>(&seconds), sizeof seconds);
    }
#else
    setInt(fd, SOL_SOCKET, SO_KEEPALIVE, 1, "SO_KEEPALIVE");
    setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, secondsUp(idleMs), "TCP_KEEPIDLE");
    setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, secondsUp(intervalMs), "TCP_KEEPINTVL");
    if (probes > 0) setInt(fd, IPPROTO_TCP, TCP_KEEPCNT, probes, "TCP_KEEPCNT");
#ifdef TCP_USER_TIMEOUT
    if (userTimeoutMs > 0)
        setInt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, userTimeoutMs, "TCP_USER_TIMEOUT");
#endif
#endif
}

void setReuseAddr(Socket fd) { setFlag(fd, SOL_SOCKET, SO_REUSEADDR); }

void setBroadcast(Socket fd) { setFlag(fd, SOL_SOCKET, SO_BROADCAST); }

void setListenerAddressUse(Socket fd, bool tcp, bool shared) {
#ifdef _WIN32
    // Microsoft's tables ("Using SO_REUSEADDR and SO_EXCLUSIVEADDRUSE"): a socket bound
    // without either option to a specific address already refuses another user's bind
    // with SO_REUSEADDR (enhanced socket security). SO_EXCLUSIVEADDRUSE adds a refusal of
    // this user's own programs, but keeps an exclusive TCP port from binding again until
    // its last connection has left TIME_WAIT (minutes after a web server closed a
    // keep-alive connection), so a closed WWW link could not open again. UDP has no such
    // wait and stays exclusive. Another program on every address (0.0.0.0), which Windows
    // lets a specific bind sit beside, is found before the bind (portTakenByOther).
    // SO_REUSEADDR, shared or not, would let any program of any user bind beside it.
    (void)shared;
    if (!tcp) setFlag(fd, SOL_SOCKET, SO_EXCLUSIVEADDRUSE);
#else
    if (shared || tcp) setReuseAddr(fd);
#endif
}

size_t sendNow(Socket fd, const char* data, size_t len) {
    for (;;) {
        long n = net::sendNow(fd, data, len);
        if (n >= 0) return static_cast<size_t>(n);
        const int err = net::lastError();
        if (net::isInterrupted(err)) continue;
        if (net::isWouldBlock(err)) return 0;
        throw SocketError(errnoText("send", err), net::isPeerGone(err), SocketFailure::Other, err);
    }
}

}  // namespace platform::detail
