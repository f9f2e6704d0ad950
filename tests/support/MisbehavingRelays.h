#pragma once
// Relay servers that misbehave on purpose, on 127.0.0.1, port 0. Plain POSIX sockets,
// independent of the code under test.
//
// StalledRelay: accepts, reads the handshake, accepts it with "V1CCR200" and from then on
// reads nothing. Its receive buffer is small, so whatever is written to it soon fills the
// path and stays there (a relay server that hangs, or a dead network path).
//
// SilentRelay: accepts, reads the handshake and never gives a verdict; it may send the
// first bytes of one (a reply that stops half-way). It keeps reading and notes when this
// side ends the connection.
//
// FloodingRelay: accepts, reads the handshake, accepts it with "V1CCR200" after a pause,
// then writes to this side without end and reads nothing (a relay server that writes
// without reading). Its receive buffer is small, so the path towards it fills at once.
//
// NeverAcceptingRelay: listens with a full backlog and never accepts, so a new connection
// to it is neither refused nor opened (its SYN goes unanswered) until the connector gives up.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace rztest {

class StalledRelay {
public:
    explicit StalledRelay(size_t handshakeBytes);
    ~StalledRelay();
    StalledRelay(const StalledRelay&) = delete;
    StalledRelay& operator=(const StalledRelay&) = delete;

    uint16_t port() const { return port_; }
    /// Connections whose handshake has been read and answered.
    size_t answered() const;
    /// Closes every connection (a watchdog's way out for a side that would stay blocked).
    void releaseAll();

private:
    void acceptLoop();
    size_t handshakeBytes_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex m_;
    std::condition_variable cv_;
    bool released_ = false;
    size_t answered_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

class SilentRelay {
public:
    /// partialReply: bytes sent after the handshake, then nothing more.
    explicit SilentRelay(size_t handshakeBytes, std::string partialReply = "");
    ~SilentRelay();
    SilentRelay(const SilentRelay&) = delete;
    SilentRelay& operator=(const SilentRelay&) = delete;

    uint16_t port() const { return port_; }
    size_t handshakes() const;
    /// Connections this side has ended (end of stream or reset seen).
    size_t ended() const;

private:
    void acceptLoop();
    size_t handshakeBytes_;
    std::string partial_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex m_;
    size_t handshakes_ = 0;
    size_t ended_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

class FloodingRelay {
  public:
    FloodingRelay(size_t handshakeBytes, int replyDelayMs);
    ~FloodingRelay();
    FloodingRelay(const FloodingRelay&) = delete;
    FloodingRelay& operator=(const FloodingRelay&) = delete;

    uint16_t port() const { return port_; }
    size_t answered() const;
    /// Connections whose flood met this side's end (the write failed).
    size_t ended() const;

  private:
    size_t handshakeBytes_;
    int replyDelayMs_;
    int listenFd_ = -1;
    int wake_[2] = {-1, -1};
    uint16_t port_ = 0;
    mutable std::mutex m_;
    bool stopping_ = false;
    size_t answered_ = 0;
    size_t ended_ = 0;
    std::vector<int> fds_;
    std::vector<std::thread> threads_;
    std::thread acceptThread_;
};

class NeverAcceptingRelay {
public:
    NeverAcceptingRelay();
    ~NeverAcceptingRelay();
    NeverAcceptingRelay(const NeverAcceptingRelay&) = delete;
    NeverAcceptingRelay& operator=(const NeverAcceptingRelay&) = delete;
    uint16_t port() const { return port_; }

private:
    int listenFd_ = -1;
    std::vector<int> fillers_;
    uint16_t port_ = 0;
};

}  // namespace rztest
