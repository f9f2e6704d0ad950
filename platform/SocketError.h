#pragma once
#include <stdexcept>
#include <string>

namespace platform {

/// Raised by the socket classes for every failure (resolve, connect, bind, I/O,
/// TLS). A closed peer during a read is a SocketError too (ConnectionClosed()).
class SocketError : public std::runtime_error {
public:
  explicit SocketError(const std::string& what, bool closed = false, int code = 0)
      : std::runtime_error(what), closed_(closed), code_(code) {}
  bool ConnectionClosed() const { return closed_; }
  /// The system's error code of a failed send or receive (0: none, or another failure).
  int Code() const { return code_; }

private:
    bool closed_;
    int code_;
};

}  // namespace platform
