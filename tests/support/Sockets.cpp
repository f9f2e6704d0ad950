#include "tests/support/Sockets.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/time.h>

#include <cerrno>
#endif

#include <mutex>

namespace rztest {

#ifdef _WIN32

namespace {
void startup() {
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}
SOCKET sock(int fd) { return static_cast<SOCKET>(static_cast<unsigned>(fd)); }
int toInt(SOCKET s) { return s == INVALID_SOCKET ? -1 : static_cast<int>(s); }
}  // namespace

int openSocket(int type) {
    startup();
    return toInt(::WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
}
int acceptSocket(int listenFd) { return toInt(::accept(sock(listenFd), nullptr, nullptr)); }
void closeSocket(int fd) {
    if (fd >= 0) ::closesocket(sock(fd));
}
void shutdownSocket(int fd, int how) { ::shutdown(sock(fd), how); }
long recvSock(int fd, char* buf, size_t len) { return ::recv(sock(fd), buf, static_cast<int>(len), 0); }
long sendSock(int fd, const char* data, size_t len) { return ::send(sock(fd), data, static_cast<int>(len), 0); }
long sendSockNow(int fd, const char* data, size_t len) {
    WSAPOLLFD p{sock(fd), POLLOUT, 0};
    if (::WSAPoll(&p, 1, 0) <= 0) return -1;
    return sendSock(fd, data, len);
}
bool lastWouldBlock() { return ::WSAGetLastError() == WSAEWOULDBLOCK; }
void setRecvTimeout(int fd, int ms) {
    DWORD v = static_cast<DWORD>(ms);
    ::setsockopt(sock(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&v), sizeof v);
}
int waitReadable(int fd, int timeoutMs, int wakeFd) {
    WSAPOLLFD p[2] = {{sock(fd), POLLIN, 0}, {wakeFd >= 0 ? sock(wakeFd) : INVALID_SOCKET, POLLIN, 0}};
    int rc = ::WSAPoll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (rc <= 0) return 0;
    if (wakeFd >= 0 && p[1].revents) return 2;
    return 1;
}

// A UDP socket on loopback connected to itself: raise() sends it a byte that is never
// read, so it stays readable.
WakeHandle::WakeHandle() {
    int s = openSocket(SOCK_DGRAM);
    if (s < 0) return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int len = sizeof a;
    if (::bind(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(sock(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
        ::connect(sock(s), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        closeSocket(s);
        return;
    }
    read_ = write_ = s;
}
WakeHandle::~WakeHandle() { closeSocket(read_); }
void WakeHandle::raise() {
    char b = 1;
    if (write_ >= 0) ::send(sock(write_), &b, 1, 0);
}

#else

int openSocket(int type) { return ::socket(AF_INET, type | SOCK_CLOEXEC, 0); }
int acceptSocket(int listenFd) { return ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC); }
void closeSocket(int fd) {
    if (fd >= 0) ::close(fd);
}
void shutdownSocket(int fd, int how) { ::shutdown(fd, how); }
long recvSock(int fd, char* buf, size_t len) {
    ssize_t n;
    do {
        n = ::recv(fd, buf, len, 0);
    } while (n < 0 && errno == EINTR);
    return n;
}
long sendSock(int fd, const char* data, size_t len) {
    ssize_t n;
    do {
        n = ::send(fd, data, len, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
}
long sendSockNow(int fd, const char* data, size_t len) {
    return ::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT);
}
bool lastWouldBlock() { return errno == EAGAIN || errno == EWOULDBLOCK; }
void setRecvTimeout(int fd, int ms) {
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}
int waitReadable(int fd, int timeoutMs, int wakeFd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int rc;
    do {
        rc = ::poll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    } while (rc < 0 && errno == EINTR);
    if (rc <= 0) return 0;
    if (wakeFd >= 0 && p[1].revents) return 2;
    return 1;
}

WakeHandle::WakeHandle() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    read_ = p[0];
    write_ = p[1];
}
WakeHandle::~WakeHandle() {
    if (read_ >= 0) ::close(read_);
    if (write_ >= 0) ::close(write_);
}
void WakeHandle::raise() {
    char b = 1;
    (void)!::write(write_, &b, 1);
}

#endif

}  // namespace rztest
