#pragma once
// The socket calls of the test fixtures on POSIX and on Windows (Winsock), so that the
// fixtures read the same on both. Sockets are ints here: a Windows SOCKET's significant
// bits fit in one. Independent of the platform layer under test.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstddef>
#include <cstdint>

namespace rztest {

/// A new IPv4 socket (SOCK_STREAM or SOCK_DGRAM), not inherited by child processes; -1
/// on failure.
int openSocket(int type);
/// An accepted socket, or -1.
int acceptSocket(int listenFd);
void closeSocket(int fd);
void shutdownSocket(int fd, int how);
/// recv / send / sendto on an int socket; -1 on error (retried when interrupted).
long recvSock(int fd, char* buf, size_t len);
long sendSock(int fd, const char* data, size_t len);
/// send that does not wait for room: -1 when none.
long sendSockNow(int fd, const char* data, size_t len);
/// Whether the last failed socket call of this thread would have had to wait.
bool lastWouldBlock();
/// Receive time-out (SO_RCVTIMEO) in milliseconds; 0: none.
void setRecvTimeout(int fd, int ms);

/// Waits until fd is readable or wakeFd (when >= 0) is: 1 when fd is, 2 when the wake
/// is, 0 on time-out (negative ms: no limit).
int waitReadable(int fd, int timeoutMs, int wakeFd = -1);

/// A readable handle that another thread can raise, for waits that must end when a
/// fixture stops (on Windows shutting a socket down wakes no waiting recv or poll).
class WakeHandle {
public:
    WakeHandle();
    ~WakeHandle();
    WakeHandle(const WakeHandle&) = delete;
    WakeHandle& operator=(const WakeHandle&) = delete;
    int fd() const { return read_; }
    /// Stays readable from then on.
    void raise();

private:
    int read_ = -1;
    int write_ = -1;
};

}  // namespace rztest
