#pragma once
// Internal helpers of the socket classes (not part of the platform's interface).
#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace platform::detail {

/// errno as text, prefixed with what failed.
std::string errnoText(const std::string& what, int err);

/// IPv4 address of host (a dotted literal or a name); throws SocketError.
in_addr resolveIPv4(const std::string& host);

/// The socket address of host (see resolveIPv4) and port; throws SocketError.
sockaddr_in ipv4Endpoint(const std::string& host, uint16_t port);

/// "a.b.c.d" of an IPv4 socket address.
std::string ipText(const sockaddr_in& a);

/// poll() for one fd, retried on EINTR. Returns the revents (0 on time-out).
short pollOne(int fd, short events, int timeoutMs);

/// recv(), retried on EINTR.
ssize_t recvSome(int fd, char* buf, size_t len, int flags);

/// send() until all is written (MSG_NOSIGNAL, plus flags); throws SocketError.
void sendAll(int fd, const char* data, size_t len, int flags = 0);

/// sendAll without ever blocking in send(): waits for room with poll(), and throws
/// SocketError (not ConnectionClosed()) once timeoutMs have passed since the call, or
/// with sinceProgress since the peer last took a byte (the socket may stay blocking).
/// A shutdown of the socket from another thread ends the wait.
void sendAllWithin(int fd, const char* data, size_t len, int timeoutMs, bool sinceProgress = false);

/// Switches O_NONBLOCK on or off.
void setNonBlocking(int fd, bool on);

/// A receive buffer that is not zero-filled: a large chunk costs nothing until bytes
/// land in it.
class RecvBuffer {
public:
    char* get(size_t n) {
        if (n > size_) {
            data_.reset(new char[n]);
            size_ = n;
        }
        return data_.get();
    }

private:
    std::unique_ptr<char[]> data_;
    size_t size_ = 0;
};

void setNoDelay(int fd);
void setReuseAddr(int fd);
/// The address option of a listening socket, kept here in one place. shared: other
/// sockets may bind the same address (SO_REUSEADDR). Otherwise no other socket may bind
/// it while this one is open: on Linux a UDP socket sets nothing, and a TCP socket sets
/// SO_REUSEADDR, which there only passes over connections in TIME_WAIT (so a closed
/// listener can open again at once) and never lets a second socket bind a port that is
/// listening. (Windows: SO_EXCLUSIVEADDRUSE for both.)
void setListenerAddressUse(int fd, bool tcp, bool shared);
/// One send that does not wait (MSG_DONTWAIT): the bytes the socket took, 0 when it
/// takes none now. Throws SocketError (ConnectionClosed() for EPIPE and resets).
size_t sendNow(int fd, const char* data, size_t len);
void setBroadcast(int fd);

}  // namespace platform::detail
