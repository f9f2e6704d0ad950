#pragma once
// One HTTP/1.1 exchange on a worker thread of its own.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/Thread.h"

namespace platform {
class TcpClient;
}

/// Response body: sized once to the Content-Length, then filled. The bytes are left
/// uninitialised until the body read writes them, so a large announced length costs
/// memory only as the body actually arrives.
class TMemoryStream {
  public:
    explicit TMemoryStream(size_t size) : bytes_(new uint8_t[size]), size_(size) {}
    uint8_t* data() { return bytes_.get(); }
    const uint8_t* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    const uint8_t* begin() const { return bytes_.get(); }
    const uint8_t* end() const { return bytes_.get() + size_; }

  private:
    std::unique_ptr<uint8_t[]> bytes_;
    size_t size_;
};

/// Why an exchange failed, beside its outcome code: what a user can be told and act on.
enum class HttpFailure {
    None,          // succeeded, or still running
    NoHost,        // no host name given (-2)
    NameUnknown,   // the host name does not resolve (-3)
    Refused,       // the host refused the connection (-3)
    Unreachable,   // nothing answered the connect (-3)
    TlsUntrusted,  // the server's certificate was not accepted (-3)
    Tls,           // the TLS handshake failed otherwise (-3)
    TimedOut,      // a step's or the whole exchange's deadline passed (-3, -1 or -7)
    Status,        // an HTTP status that is no success (-4; HTTPcode says which)
    Redirect,      // a redirect that is not followed (-5)
    TooLarge,      // the head or the announced body is over the bounds (-1 or -7)
    Broken,        // the connection ended, or the answer was not HTTP as expected (-1, -7)
    Cancelled,     // Disconnect or the owner's terminated flag (-1)
    // Through a proxy (-3): it does not answer; it asks for credentials and none were
    // given; it refuses the credentials; it does not let the connection through.
    ProxyNoAnswer,
    ProxyAuthNeeded,
    ProxyAuthRefused,
    ProxyRefused,
};
/// A short English name of the failure, for diagnostics.
const char* httpFailureName(HttpFailure f);

/// Outcome codes left in StatusCode when the run ends.
///  1 success (20x, or no "HTTP/1" status line; body, if announced, read completely)
/// -1 unfinished: cancelled, or the request could not be written or the head not read
///    (also when a time-out expired or the head is over its bounds)
/// -2 no host name   -3 connecting or the TLS handshake/verification failed (or timed out)
/// -4 status not 20x (401 included)   -5 redirect (301/302; RedirectURI holds the target)
/// -7 the body ended before its Content-Length, stalled, or is longer than kMaxBody
class THTTPcallThread : public platform::Thread {
  public:
    /// Time-outs chosen for the exchange, each a deadline for the whole of its step.
    /// Connecting: the TCP connect within kConnectTimeoutMs, then the TLS handshake as a
    /// whole within kHandshakeTimeoutMs (expiry: -3). Writing the request, each header
    /// line, and each 64 KiB piece of the body within kReadTimeoutMs; the whole head
    /// within kHeadTimeoutMs (expiry: -1 in the request and head, -7 in the body).
    static constexpr int kConnectTimeoutMs = 10000;
    static constexpr int kHandshakeTimeoutMs = 10000;
    static constexpr int kReadTimeoutMs = 30000;
    static constexpr int kHeadTimeoutMs = 60000;
    /// What a response may make this program hold. A head past kMaxHeadBytes (lines and
    /// their line ends) or kMaxHeadLines (the status line included) ends the attempt
    /// unfinished (-1), as a line past 16384 characters does; a Content-Length above
    /// kMaxBody ends it with -7 before any of the body is read.
    static constexpr size_t kMaxHeadBytes = 64 * 1024;
    static constexpr size_t kMaxHeadLines = 100;
    static constexpr int kMaxBody = 16 * 1024 * 1024;
    /// TotalTimeoutMs 0: the steps' own time-outs only.
    static constexpr int kNoTotalTimeout = 0;

    THTTPcallThread();  // suspended, FreeOnTerminate set
    ~THTTPcallThread() override;

    void Connect(const std::string& Hostname, int Port, const std::string& URI, bool https);
    /// Sets the cancel flag, then the caller sleeps 50 ms. The flag is looked at once,
    /// right after the connection is made; an exchange under way is not interrupted.
    void Disconnect();
    /// Basic credentials are prepared only when both texts are non-empty; both are kept
    /// for a Digest answer.
    void SetAuth(const std::string& usernameS, const std::string& passwordS);
    bool Active() const { return FActive; }

    std::string username;
    std::string password;
    std::string authline;
    std::atomic<bool> stop{false};
    std::string BasicAuthString;
    std::string ClientURI;
    std::string FHostname;
    int FPort = 0;
    bool Fhttps = false;
    int ConnectTimeoutMs = kConnectTimeoutMs;
    int HandshakeTimeoutMs = kHandshakeTimeoutMs;
    int ReadTimeoutMs = kReadTimeoutMs;
    int HeadTimeoutMs = kHeadTimeoutMs;
    /// The whole run (both attempts of a Digest retry included) within this, whatever
    /// the peer trickles: every step's time-out is cut to what is left. Expiry counts as
    /// that step's time-out (-3, -1 or -7), with Failure TimedOut. 0: no such bound.
    int TotalTimeoutMs = kNoTotalTimeout;

    int StatusCode = -1;
    int HTTPcode = 0;
    int CLength = 0;
    std::unique_ptr<TMemoryStream> BodyStream;
    std::string postbody;
    std::string method;
    std::string ContentType;
    std::string RedirectURI;
    /// Set when the run ends without success: the kind, and the system's or the TLS
    /// library's own words for it (empty when there are none).
    HttpFailure Failure = HttpFailure::None;
    std::string FailureText;
    /// The proxy the exchange went through ("host:port", never a credential), empty when
    /// it went direct; for a 407, the schemes the proxy offered.
    std::string ProxyName;
    std::string ProxySchemes;

    /// The Authorization line answering the held Digest challenge for URI, or empty when
    /// none is held or it cannot be answered. Draws the cnonce from HttpRandomByte().
    std::string BuildDigestAuth(const std::string& URI, bool isPost);

    /// Workers alive in the process (tests wait for detached workers to end).
    static int LiveCount();

  protected:
    void Execute() override;

  private:
    /// One connection: returns true when another attempt (the Digest retry) is wanted.
    bool Attempt();
    void Fail(HttpFailure kind, const std::string& text = {});
    /// Milliseconds left of TotalTimeoutMs (INT_MAX without one), at least 0.
    int TotalLeftMs() const;
    /// A step's time-out (0: none) cut to what is left of the whole; at least 1.
    int Capped(int stepMs) const;
    std::chrono::steady_clock::time_point totalDeadline_{};
    /// Diagnostic hook: below level 8 dropped; nothing is ever logged.
    void Info(int level, const std::string& text);
    std::atomic<bool> FActive{false};
};

/// MD5 of the text's bytes (characters above 127 as '?') as 32 lower-case hex digits.
std::string MD5Hex(const std::string& text);
