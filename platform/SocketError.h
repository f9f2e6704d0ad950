#pragma once
#include <stdexcept>
#include <string>

namespace platform {

/// Raised by the socket classes for every failure (resolve, connect, bind, I/O,
/// TLS). A closed peer during a read is a SocketError too (ConnectionClosed()).
class SocketError : public std::runtime_error {
public:
    explicit SocketError(const std::string& what, bool closed = false)
        : std::runtime_error(what), closed_(closed) {}
    bool ConnectionClosed() const { return closed_; }

private:
    bool closed_;
};

}  // namespace platform
