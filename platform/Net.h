#pragma once
// The operating system's socket primitives, one implementation per system (NetPosix.cpp,
// NetWin.cpp). Internal to platform/: the socket classes are written against these and
// the POSIX names (pollfd, POLLIN, sockaddr_in, SHUT_WR, ...), which this header provides
// on Windows as well.
#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#endif

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/SocketError.h"

#ifdef _WIN32
#ifndef SHUT_RD
#define SHUT_RD SD_RECEIVE
#define SHUT_WR SD_SEND
#define SHUT_RDWR SD_BOTH
#endif
#endif

namespace platform::net {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
#endif

/// Starts the system's socket library once per process (WSAStartup on Windows); every
/// other call here does it first, name lookups need it too.
void startup();

/// Whether shutting a socket down wakes a thread blocked in recv or poll on it (POSIX);
/// where not (Windows), every wait also polls a WakeSignal.
#ifdef _WIN32
inline constexpr bool kShutdownWakesReaders = false;
#else
inline constexpr bool kShutdownWakesReaders = true;
#endif

/// A new IPv4 socket (SOCK_STREAM or SOCK_DGRAM), not inherited by child processes;
/// kNoSocket on failure (lastError() says why). Starts the socket library when needed.
Socket openSocket(int type);
Socket acceptSocket(Socket listener, sockaddr_in* peer);
void closeSocket(Socket s);

/// The error of the last failed socket call on this thread.
int lastError();
/// The system's text for a socket error, as UTF-8.
std::string errorText(int err);
/// The text for a failed name lookup's code (getaddrinfo's return value); safe on any
/// thread (Windows' gai_strerror is not).
std::string lookupErrorText(int rc);
/// Why a bind failed, by its error code.
BindFailure bindFailureOf(int err);
/// A UDP socket bound to ip listens on that address alone. Wine binds a UDP socket asked
/// for a loopback address other than 127.0.0.1 to every address of the computer, while
/// its own answers still name the address asked for.
bool udpBindKeepsAddress(const std::string& ip);
bool isInterrupted(int err);
bool isWouldBlock(int err);
/// A non-blocking connect that goes on in the background.
bool isConnectPending(int err);
/// The peer reset or closed the connection under a write.
bool isPeerGone(int err);

void setNonBlocking(Socket s, bool on);
/// poll() over sockets (WSAPoll on Windows); -1 on error.
int pollSockets(pollfd* fds, size_t n, int timeoutMs);
/// recv() that does not wait: -1 with isWouldBlock(lastError()) when nothing is there.
long recvNow(Socket s, char* buf, size_t len);
/// recv() that waits (until data, end of stream, or the socket is shut down).
long recvWait(Socket s, char* buf, size_t len);
/// One send; never raises a signal for a closed peer. more: further bytes follow at once
/// (MSG_MORE; Windows has no such hint and sends as usual).
long sendSome(Socket s, const char* data, size_t len, bool more = false);
/// send() that does not wait for room: -1 with isWouldBlock(lastError()) when none. On
/// Windows only a non-blocking socket gives that guarantee.
long sendNow(Socket s, const char* data, size_t len);
/// One datagram without waiting; -1 with isWouldBlock when none is queued. A datagram
/// longer than len is consumed and reported through *tooLong.
long recvFromNow(Socket s, char* buf, size_t len, sockaddr_in* from, bool* tooLong);
long sendToAddr(Socket s, const void* data, size_t len, const sockaddr_in& to);

/// Waits for a non-blocking connect: 0 when connected, the error when it failed, -1 on
/// time-out.
int waitConnected(Socket s, int timeoutMs);

/// A readable handle that another thread can raise: put in a poll set, it ends the wait.
/// A thread blocked in poll is woken this way; shutting the socket down is not enough on
/// every system (Windows wakes no waiting recv or poll on shutdown).
class WakeSignal {
public:
    WakeSignal();
    ~WakeSignal();
    WakeSignal(const WakeSignal&) = delete;
    WakeSignal& operator=(const WakeSignal&) = delete;
    bool ok() const { return readEnd_ != kNoSocket; }
    Socket pollHandle() const { return readEnd_; }
    void raise();
    /// Takes back what raise() made readable.
    void clear();

private:
    Socket readEnd_ = kNoSocket;
    Socket writeEnd_ = kNoSocket;
};

}  // namespace platform::net
