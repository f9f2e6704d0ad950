#pragma once
// A TLS server on 127.0.0.1, port 0, that decides which of its TLS bytes reach the
// client and when: the TLS engine writes into memory, and the server hands those bytes
// to the socket one at a time (a trickled handshake) or holds back the end of a record
// (a record that never completes). It serves one connection and notes when the client
// gives up on it. It lets go after Behaviour::giveUpMs. Independent of the code under test: POSIX sockets and OpenSSL directly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "tests/support/StoppableListener.h"

namespace testsupport {

class TricklingTlsServer {
  public:
    struct Behaviour {
        /// > 0: every handshake byte of the server goes out alone, this long after the
        /// one before. 0: the handshake runs at full speed.
        int handshakeByteMs = 0;
        /// After the handshake and a complete request: sent as one whole record (may be
        /// empty) ...
        std::string whole;
        /// ... then this as one record without its last byte, which never follows.
        std::string cut;
        /// false: after the handshake nothing more is read (a peer that takes no request).
        bool readAfterHandshake = true;
        /// The server closes the connection this long after accepting it, whatever state
        /// it is in; a client still waiting then fails with the close, not its time-out.
        int giveUpMs = 5000;
    };

    TricklingTlsServer(Behaviour behaviour, const std::string& certFile, const std::string& keyFile);
    ~TricklingTlsServer();
    TricklingTlsServer(const TricklingTlsServer&) = delete;
    TricklingTlsServer& operator=(const TricklingTlsServer&) = delete;

    uint16_t port() const { return listener_.port(); }
    /// True once the client closed (or reset) the connection, within timeoutMs.
    bool WaitForClientGone(int timeoutMs) const;
    /// Whether the handshake completed, and the request bytes received after it.
    bool HandshakeDone() const;
    std::string Request() const;

  private:
    void Run();

    Behaviour behaviour_;
    SSL_CTX* ctx_ = nullptr;
    StoppableListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    bool clientGone_ = false;
    bool handshakeDone_ = false;
    std::string request_;
};

}  // namespace testsupport
