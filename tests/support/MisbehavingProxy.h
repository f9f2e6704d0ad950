#pragma once
// An HTTP proxy twin on 127.0.0.1, port 0: it opens CONNECT tunnels to loopback ports
// (asking for Basic credentials when told to), or misbehaves in one way of its mode.
// Linux sockets and threads; independent of the code under test.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/StoppableListener.h"

namespace testsupport {

class MisbehavingProxy {
  public:
    enum class Mode {
        Forward,      // a proxy that works
        Stall,        // reads the CONNECT, then says nothing
        EndlessHead,  // "HTTP/1.1 200 OK" followed by header lines without end
        OkThenClose,  // "200 Connection established", then closes
        Forbidden,    // 403, as a proxy that allows CONNECT only to 443
        BadGateway,   // 503: it could not reach the destination
        NotHttp,      // answers with a line that is no HTTP
    };
    struct Options {
        Mode mode = Mode::Forward;
        /// Set: a CONNECT without "Proxy-Authorization: Basic <user:password>" gets a
        /// 407 offering Basic (and Digest, which it cannot check: only its name).
        std::string user;
        std::string password;
        /// The 407 ends its connection (else it keeps it, with a body of Content-Length).
        bool closeOn407 = false;
    };
    explicit MisbehavingProxy(Options o);
    ~MisbehavingProxy();
    MisbehavingProxy(const MisbehavingProxy&) = delete;
    MisbehavingProxy& operator=(const MisbehavingProxy&) = delete;

    uint16_t port() const { return listener_.port(); }
    /// Every request head received so far, in order.
    std::vector<std::string> requests() const;
    int connections() const { return connections_; }
    /// How many bytes of its endless head it sent before the client left.
    size_t headBytesSent() const { return headBytes_; }

  private:
    void Run();
    void Serve(int fd);
    Options o_;
    StoppableListener listener_;
    mutable std::mutex m_;
    std::vector<std::string> requests_;
    std::vector<std::thread> workers_;
    std::atomic<int> connections_{0};
    std::atomic<size_t> headBytes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace testsupport
