#pragma once
// The base of the relay server stand-ins of the tests: a listener on 127.0.0.1, port 0, an
// accept loop, a thread per connection that runs the stand-in's script, and the tear-down
// that wakes every script and waits for it. A stand-in says only what it does with one
// connection. Plain sockets (Sockets.h), independent of the code under test.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/StoppableListener.h"

namespace rztest {

class ScriptedRelay {
  public:
    ScriptedRelay(const ScriptedRelay&) = delete;
    ScriptedRelay& operator=(const ScriptedRelay&) = delete;

    uint16_t port() const { return port_; }
    /// Stops accepting and closes the listener (a later connect is refused); existing
    /// connections stay.
    void stopAccepting();
    /// Connections accepted so far.
    size_t connections() const;
    /// Connections whose handshake the script read and answered.
    size_t answered() const;
    /// Connections whose script saw this side end them.
    size_t ended() const;

  protected:
    struct Connection {
        int fd = -1;  // -1 once closed; changed under `mutex`
        // Raised when the stand-in stops or the test ends this connection: shutting a
        // socket down wakes no waiting recv on Windows.
        // Dropped once the script has closed fd, so that descriptor counts can be compared.
        std::unique_ptr<WakeHandle> stop = std::make_unique<WakeHandle>();
        std::mutex mutex;  // for writes and for closing fd
        size_t index = 0;  // in the order of acceptance
        ~Connection() { closeSocket(fd); }
    };
    using Script = std::function<void(Connection&)>;

    /// rcvbuf > 0: the receive buffer of every accepted socket, set before listening, so
    /// that the window they offer is small from the first byte.
    explicit ScriptedRelay(int backlog = 16, int rcvbuf = 0);
    /// The stand-in's own destructor calls finish() first: the scripts use its members.
    virtual ~ScriptedRelay();

    /// Accepts from now on and runs script on each connection, in a thread of its own.
    void startAccepting(Script script);
    /// Stops accepting, ends every connection (shut down, stop raised, waits released),
    /// and waits for every script. Safe to call twice.
    void finish();

    std::shared_ptr<Connection> connection(size_t i) const;
    /// Reads exactly n bytes; fewer when the peer ends first or the connection is stopped.
    static std::string readN(Connection& c, size_t n);
    /// Reads and drops until the peer ends or the connection is stopped; true on the
    /// peer's end (end of stream or reset).
    static bool readUntilEnd(Connection& c);
    /// Closes with a zero linger, so that the peer sees a reset, and wakes the script.
    static void resetConnection(Connection& c);
    /// Waits, holding `lock` on mutex_, until pred holds or the stand-in finishes.
    void waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred);
    /// Wakes the waits of waitUntil.
    void notify() { cv_.notify_all(); }
    bool finishing() const { return finishing_; }  // under mutex_

    void noteAnswered();
    void noteEnded();

    mutable std::mutex mutex_;

  private:
    void acceptLoop();

    std::unique_ptr<testsupport::StoppableListener> listener_;  // reset once stopped
    uint16_t port_ = 0;
    Script script_;
    std::thread acceptThread_;
    std::condition_variable cv_;
    bool finishing_ = false;
    size_t answered_ = 0;
    size_t ended_ = 0;
    std::vector<std::shared_ptr<Connection>> conns_;
    std::vector<std::thread> threads_;
};

}  // namespace rztest
