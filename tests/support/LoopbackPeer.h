#pragma once
// Plain POSIX loopback peers for tests: a TCP listener on 127.0.0.1 port 0, a connecting
// client, a UDP endpoint, and the process's descriptor and thread counts. Independent of
// the platform layer under test.
#include "tests/support/Sockets.h"

#include <cstdint>
#include <string>

namespace rztest {

/// 127.0.0.1:port (port 0: the system picks one on bind).
sockaddr_in loopbackAddress(uint16_t port);

/// Listens on 127.0.0.1, port chosen by the system.
class LoopbackListener {
public:
    LoopbackListener();
    ~LoopbackListener();
    LoopbackListener(const LoopbackListener&) = delete;
    LoopbackListener& operator=(const LoopbackListener&) = delete;
    uint16_t port() const { return port_; }
    /// Accepted descriptor, or -1 when none came within timeoutMs.
    int accept(int timeoutMs);
    void close();

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/// Connected descriptor to 127.0.0.1:port, or -1.
int loopbackConnect(uint16_t port);
/// Connected descriptor to ip:port (another loopback address, "127.0.0.2"), or -1.
int loopbackConnect(uint16_t port, const char* ip);
bool sendAll(int fd, const char* data, size_t n);
bool sendAll(int fd, const std::string& bytes);
/// Reads until n bytes came, the peer closed or timeoutMs passed; returns what came.
std::string recvExact(int fd, size_t n, int timeoutMs);
/// Reads whatever arrives within timeoutMs of the last byte, up to the peer's close.
std::string recvSome(int fd, int timeoutMs);
/// True when the peer's end of stream (or a reset) is seen within timeoutMs; bytes
/// still arriving before it are appended to *rest when given.
bool waitForClose(int fd, int timeoutMs, std::string* rest = nullptr);
/// A port on 127.0.0.1 that was free a moment ago (bound and released).
uint16_t freeLoopbackPort(bool udp = false);
/// A socket bound (and for TCP listening) on 127.0.0.1:port without address reuse, held
/// for the caller to close; -1 when the port cannot be had.
int holdLoopbackPort(uint16_t port, bool udp);

/// A port on 127.0.0.1 that is free for UDP and TCP, for a listener that binds with
/// address reuse. A reuse socket bound later to the same UDP port takes every unicast
/// datagram, and the kernel hands such a port to any process that binds a reuse socket
/// to port 0; ports below the ephemeral range are never handed out that way, so a test
/// process running beside ours cannot take them.
uint16_t freeListenerPort();

class LoopbackUdp {
public:
    explicit LoopbackUdp(uint16_t port = 0);
    ~LoopbackUdp();
    LoopbackUdp(const LoopbackUdp&) = delete;
    LoopbackUdp& operator=(const LoopbackUdp&) = delete;
    uint16_t port() const { return port_; }
    bool sendTo(uint16_t port, const std::string& data, const char* ip = "127.0.0.1");
    /// One datagram within timeoutMs; false on time-out.
    bool recv(std::string& data, int timeoutMs, uint16_t* fromPort = nullptr);
    int fd() const { return fd_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
};

/// The process's open descriptors (on Windows: its kernel handles) and threads.
int openFdCount();
int threadCount();

}  // namespace rztest
