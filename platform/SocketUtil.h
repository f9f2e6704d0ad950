#pragma once
// Internal helpers of the socket classes (not part of the platform's interface).
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace platform::detail {

/// errno as text, prefixed with what failed.
std::string errnoText(const std::string& what, int err);

/// IPv4 address of host (a dotted literal or a name); throws SocketError.
in_addr resolveIPv4(const std::string& host);

/// "a.b.c.d" of an IPv4 socket address.
std::string ipText(const sockaddr_in& a);

/// poll() for one fd, retried on EINTR. Returns the revents (0 on time-out).
short pollOne(int fd, short events, int timeoutMs);

/// Appends up to chunk bytes from a plain socket to buf, through scratch (kept by the
/// caller so large chunks are not zero-filled on every call). Returns the count, 0 at
/// end of stream; throws SocketError on an error.
size_t recvInto(int fd, std::string& buf, std::vector<char>& scratch, size_t chunk);

/// send() until all is written (MSG_NOSIGNAL); throws SocketError.
void sendAll(int fd, const char* data, size_t len);

void setNoDelay(int fd);
void setReuseAddr(int fd);

}  // namespace platform::detail
