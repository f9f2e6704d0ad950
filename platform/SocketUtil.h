#pragma once
// Internal helpers of the socket classes (not part of the platform's interface).
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Net.h"

namespace platform::detail {

using net::Socket;

/// The system's text for a socket error, prefixed with what failed.
std::string errnoText(const std::string& what, int err);

/// IPv4 address of host (a dotted literal or a name); throws SocketError.
in_addr resolveIPv4(const std::string& host);

/// The socket address of host (see resolveIPv4) and port; throws SocketError.
sockaddr_in ipv4Endpoint(const std::string& host, uint16_t port);

/// "a.b.c.d" of an IPv4 socket address.
std::string ipText(const sockaddr_in& a);

/// poll() for one fd, retried on EINTR. Returns the revents (0 on time-out).
short pollOne(Socket fd, short events, int timeoutMs);

/// recv(), retried on EINTR; waits for data unless dontWait.
long recvSome(Socket fd, char* buf, size_t len, bool dontWait);

/// send() until all is written (no signal for a closed peer); throws SocketError. more:
/// further bytes follow at once, so these may wait to leave with them (MSG_MORE; a
/// plain send on Windows). closing: raised when this side closes the connection; a wait
/// for room on a non-blocking socket then ends with SocketError (ConnectionClosed()).
/// Windows wakes no waiting poll on shutdown, so a socket there needs it.
void sendAll(Socket fd, const char* data, size_t len, bool more = false, const net::WakeSignal* closing = nullptr);

/// sendAll without ever blocking in send(): waits for room with poll(), and throws
/// SocketError (not ConnectionClosed()) once timeoutMs have passed since the call, or
/// with sinceProgress since the peer last took a byte (the socket may stay blocking).
/// A shutdown of the socket from another thread ends the wait, and so does closing being
/// raised (ConnectionClosed()), which Windows needs.
void sendAllWithin(Socket fd, const char* data, size_t len, int timeoutMs, bool sinceProgress = false,
                   const net::WakeSignal* closing = nullptr);

/// Switches non-blocking mode on or off.
void setNonBlocking(Socket fd, bool on);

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

void setNoDelay(Socket fd);
/// Keep-alive probes after idleMs without traffic, every intervalMs, the connection
/// given up after probes unanswered ones; userTimeoutMs (0: the system's) also bounds how
/// long sent bytes may stay unacknowledged. The system rounds to what it supports
/// (seconds on Linux). Throws SocketError when the system refuses one of them.
void setKeepAlive(Socket fd, int idleMs, int intervalMs, int probes, int userTimeoutMs);
void setReuseAddr(Socket fd);
/// The address option of a listening socket before its bind, kept here in one place.
/// shared: other sockets may bind the same address (SO_REUSEADDR). Otherwise no other
/// socket may bind it while this one is open: on Linux a UDP socket sets nothing, and a
/// TCP socket sets SO_REUSEADDR, which there only passes over connections in TIME_WAIT
/// (so a closed listener can open again at once) and never lets a second socket bind a
/// port that is listening. On Windows a UDP socket is exclusive (SO_EXCLUSIVEADDRUSE) and
/// a TCP socket sets nothing, which refuses another user's SO_REUSEADDR bind and lets a
/// closed listener bind again beside its connections in TIME_WAIT (see the code).
void setListenerAddressUse(Socket fd, bool tcp, bool shared);
/// One send that does not wait: the bytes the socket took, 0 when it takes none now.
/// Throws SocketError (ConnectionClosed() for a closed or reset peer).
size_t sendNow(Socket fd, const char* data, size_t len);
void setBroadcast(Socket fd);

}  // namespace platform::detail
