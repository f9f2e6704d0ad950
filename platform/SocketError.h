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

/// Raised by the socket classes for every failure (resolve, connect, bind, I/O,
/// TLS). A closed peer during a read is a SocketError too (ConnectionClosed()).
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const std::string& what, bool closed = false)
        : std::runtime_error(what), closed_(closed) {}
    SocketError(const std::string& what, BindFailure bind) : std::runtime_error(what), closed_(false), bind_(bind) {}
    bool ConnectionClosed() const { return closed_; }
    /// For a failed bind: why, by the error code; None for every other failure.
    BindFailure Bind() const { return bind_; }

private:
    bool closed_;
    BindFailure bind_ = BindFailure::None;
};

}  // namespace platform
