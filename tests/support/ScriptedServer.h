#pragma once
// A scripted TCP (or TLS) server on 127.0.0.1, port 0: it serves one connection at a
// time, records the exact bytes each client sent, and plays back a scripted reply per
// connection (all at once, dripping, cut short, or held open). Independent of the code
// under test: POSIX sockets and OpenSSL directly.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/StoppableListener.h"

namespace testsupport {

struct ScriptedReply {
    std::string bytes;           // played back; "@PORT@" stands for the server's own port
    bool waitForRequest = true;  // false: play back at once after accept (and handshake)
    int delayMs = 0;             // pause before the playback
    size_t dripBytes = 0;        // > 0: send in pieces of this many bytes ...
    int dripDelayMs = 0;         // ... with this pause after each piece
    bool hold = false;           // after the bytes, keep sending open until the client closes
};

class ScriptedServer {
  public:
    /// Plain TCP. Connections beyond the script are accepted, recorded and closed.
    explicit ScriptedServer(std::vector<ScriptedReply> script);
    /// TLS with the given PEM certificate (chain) and key files.
    ScriptedServer(std::vector<ScriptedReply> script, const std::string& certFile,
                   const std::string& keyFile);
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t port() const { return listener_.port(); }

    /// Bytes received on each connection so far, in the order of the connections.
    std::vector<std::string> Requests() const;
    /// Connections accepted so far.
    size_t Accepted() const;
    /// Connections whose TLS handshake failed (they received and recorded nothing).
    size_t HandshakeFailures() const;
    /// For each TLS connection whose handshake succeeded, in order: whether it resumed an
    /// earlier session (an abbreviated handshake).
    std::vector<bool> Resumed() const;
    /// Blocks until n connections have been accepted, or timeoutMs passes.
    bool WaitForAccepted(size_t n, int timeoutMs = 5000) const;
    /// Blocks until connection `index` has sent a complete request, or timeoutMs passes.
    bool WaitForRequest(size_t index, int timeoutMs = 5000) const;
    /// Blocks until n connections have been served and closed, or timeoutMs passes.
    bool WaitForClosed(size_t n, int timeoutMs = 5000) const;

    /// Length of a complete request at the start of buf (head, plus the body its
    /// Content-Length announces), or 0 while incomplete.
    static size_t RequestLength(const std::string& buf);

  private:
    void Init(std::vector<ScriptedReply> script);
    void Run();
    void Serve(int fd, size_t index);

    std::vector<ScriptedReply> script_;
    void* sslCtx_ = nullptr;  // SSL_CTX*
    StoppableListener listener_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<std::string> requests_;
    size_t accepted_ = 0;
    size_t closed_ = 0;
    size_t handshakeFailures_ = 0;
    std::vector<bool> resumed_;
};

}  // namespace testsupport
