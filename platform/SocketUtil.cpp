#include "platform/SocketUtil.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/SocketError.h"

namespace platform::detail {

std::string errnoText(const std::string& what, int err) {
    return what + ": " + std::strerror(err);
}

in_addr resolveIPv4(const std::string& host) {
    if (host.empty()) throw SocketError("no host given");
    in_addr a{};
    if (inet_pton(AF_INET, host.c_str(), &a) == 1) return a;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) throw SocketError("cannot resolve " + host + ": " + gai_strerror(rc));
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

short pollOne(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    for (;;) {
        int rc = ::poll(&p, 1, timeoutMs);
        if (rc >= 0) return rc == 0 ? 0 : p.revents;
        if (errno != EINTR) throw SocketError(errnoText("poll", errno));
    }
}

ssize_t recvSome(int fd, char* buf, size_t len, int flags) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, flags);
    } while (n < 0 && errno == EINTR);
    return n;
}

void sendAll(int fd, const char* data, size_t len, int flags) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | flags);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            throw SocketError(errnoText("send", err), err == EPIPE || err == ECONNRESET);
        }
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void sendAllWithin(int fd, const char* data, size_t len, int timeoutMs, bool sinceProgress) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err != EAGAIN && err != EWOULDBLOCK)
                throw SocketError(errnoText("send", err), err == EPIPE || err == ECONNRESET);
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0 || pollOne(fd, POLLOUT, static_cast<int>(left)) == 0)
                throw SocketError("send timed out");
            continue;
        }
        data += n;
        len -= static_cast<size_t>(n);
        if (sinceProgress) deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    }
}

void setNonBlocking(int fd, bool on) {
    const int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK);
}

void setNoDelay(int fd) {
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void setReuseAddr(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
}

void setListenerAddressUse(int fd, bool tcp, bool shared) {
    if (shared || tcp) setReuseAddr(fd);
}

size_t sendNow(int fd, const char* data, size_t len) {
    for (;;) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return static_cast<size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
        const int err = errno;
        throw SocketError(errnoText("send", err), err == EPIPE || err == ECONNRESET);
    }
}


void setBroadcast(int fd) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
}

}  // namespace platform::detail
