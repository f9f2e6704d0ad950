#pragma once
// The few POSIX socket calls the relay needs.
#include <cstddef>
#include <cstdint>
#include <string>

namespace standin::net {

/// A listening TCP socket on 127.0.0.1; port 0 picks one. Returns the fd (-1 on failure)
/// and sets boundPort.
int listenLoopback(uint16_t port, uint16_t& boundPort);
/// Blocking connect to 127.0.0.1:port; -1 on failure.
int connectLoopback(uint16_t port);
/// Writes everything; false when the peer has gone.
bool sendAll(int fd, const void* data, size_t n);
/// Waits up to timeoutMs for readable data; false on time-out.
bool waitReadable(int fd, int timeoutMs);
void setNoDelay(int fd);

}  // namespace standin::net
