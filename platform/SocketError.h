#pragma once
#include <stdexcept>
#include <string>

namespace platform {

/// Why a local address could not be had, told by the system's error code (its text
/// differs between systems and languages).
enum class BindFailure {
    None,          // not a failed bind
    AddressInUse,  // another socket holds the port
    AccessDenied,  // not allowed: a privileged port, or (Windows) held exclusively or reserved
    Other,
};

/// What a failed connect ran into, as far as a user can act on it. Everything after the
/// connection is made is Other.
enum class SocketFailure {
    Other,
    NameUnknown,   // the host name does not resolve
    Refused,       // the address answered with a refusal (nothing listens on the port)
    Unreachable,   // no route to the host or network, or nothing answered the connect
    TimedOut,      // connected, then a handshake or read deadline passed
    TlsUntrusted,  // the certificate chain or the name in it was not accepted
    Tls,           // the TLS handshake failed for another reason
    // Through an HTTP proxy (TcpClient::ProxyHost): what the proxy did.
    ProxyNoAnswer,     // the proxy cannot be reached, or broke off or did not answer in time
    ProxyAuthNeeded,   // it asks for credentials (407) and none were given
    ProxyAuthRefused,  // it refuses the credentials given
    ProxyRefused,      // it does not let the connection through to the destination
};

/// How long the system takes to report a refused TCP connect, beyond the round trips.
/// Windows answers a reset by sending the SYN twice more and reports the refusal only after
/// the last reset: about 2 s, on loopback too (recorded by libuv, pull request 2896, and
/// curl, issue 14144; Wine, on Linux sockets, refuses within a millisecond). A connect
/// deadline must allow this, or a refusal is told as no answer at all.
#ifdef _WIN32
inline constexpr int kRefusedConnectMs = 2000;
#else
inline constexpr int kRefusedConnectMs = 0;
#endif

/// Raised by the socket classes for every failure (resolve, connect, bind, I/O,
/// TLS). A closed peer during a read is a SocketError too (ConnectionClosed()).
class SocketError : public std::runtime_error {
  public:
    explicit SocketError(const std::string& what, bool closed = false,
                         SocketFailure kind = SocketFailure::Other, int code = 0)
        : std::runtime_error(what), closed_(closed), kind_(kind), code_(code) {}
    SocketError(const std::string& what, BindFailure bind)
        : std::runtime_error(what), closed_(false), kind_(SocketFailure::Other), bind_(bind) {}
    bool ConnectionClosed() const { return closed_; }
    SocketFailure Kind() const { return kind_; }
    /// The system's error code of a failed send or receive (0: none, or another failure).
    int Code() const { return code_; }
    /// For a failed bind: why, by the error code; None for every other failure.
    BindFailure Bind() const { return bind_; }

  private:
    bool closed_;
    SocketFailure kind_;
    int code_ = 0;
    BindFailure bind_ = BindFailure::None;
};

}  // namespace platform
