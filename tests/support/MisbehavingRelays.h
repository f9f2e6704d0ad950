#pragma once
// Relay servers that misbehave on purpose, on 127.0.0.1, port 0, each a script on the
// shared stand-in base (ScriptedRelay.h). Independent of the code under test.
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
// NeverAcceptingRelay (Linux): listens with a full backlog and never accepts, so a new
// connection to it is neither refused nor opened (its SYN goes unanswered) until the
// connector gives up.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/ScriptedRelay.h"

namespace rztest {

class StalledRelay : public ScriptedRelay {
  public:
    explicit StalledRelay(size_t handshakeBytes);
    ~StalledRelay() override;
    /// Resets every connection (a watchdog's way out for a side that would stay blocked).
    void releaseAll();

  private:
    bool released_ = false;  // under mutex_
};

class SilentRelay : public ScriptedRelay {
  public:
    /// partialReply: bytes sent after the handshake, then nothing more.
    explicit SilentRelay(size_t handshakeBytes, std::string partialReply = "");
    ~SilentRelay() override { finish(); }
    size_t handshakes() const { return answered(); }

  private:
    std::string partial_;
};

class FloodingRelay : public ScriptedRelay {
  public:
    FloodingRelay(size_t handshakeBytes, int replyDelayMs);
    ~FloodingRelay() override { finish(); }
    // ended(): connections whose flood met this side's end (the write failed).
};

#ifndef _WIN32
class NeverAcceptingRelay {
  public:
    NeverAcceptingRelay();
    ~NeverAcceptingRelay();
    NeverAcceptingRelay(const NeverAcceptingRelay&) = delete;
    NeverAcceptingRelay& operator=(const NeverAcceptingRelay&) = delete;
    uint16_t port() const { return listener_.port(); }

  private:
    testsupport::StoppableListener listener_{0};
    std::vector<int> fillers_;
};
#endif

}  // namespace rztest
