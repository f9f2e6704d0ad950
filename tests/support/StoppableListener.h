#pragma once
// The listening side the scripted test servers share: a TCP socket on 127.0.0.1, port 0,
// with a wake handle so that the thread blocked in Accept() can be told to stop, and the
// TLS server context they load from PEM files. POSIX sockets and OpenSSL directly.
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "tests/support/Sockets.h"

namespace testsupport {

class StoppableListener {
  public:
    /// Throws std::runtime_error when the socket cannot be opened. rcvbuf > 0: the receive
    /// buffer of every accepted socket (set before listening, so that the window they
    /// offer is small from the first byte).
    explicit StoppableListener(int backlog = 16, int rcvbuf = 0);
    ~StoppableListener();
    StoppableListener(const StoppableListener&) = delete;
    StoppableListener& operator=(const StoppableListener&) = delete;

    uint16_t port() const { return port_; }
    /// Blocks until a client connects and returns its socket (close-on-exec), or -1 once
    /// Wake() was called.
    int Accept();
    /// Makes Accept() return -1, now and from then on.
    void Wake();
    /// Readable once Wake() was called: for pauses that must end when the server stops.
    int WakeFd() const { return wake_.fd(); }

  private:
    int fd_ = -1;
    rztest::WakeHandle wake_;
    uint16_t port_ = 0;
};

/// A TLS server context holding the given PEM certificate chain and key. Throws
/// std::runtime_error when either does not load.
SSL_CTX* NewTlsServerContext(const std::string& certFile, const std::string& keyFile);

}  // namespace testsupport
