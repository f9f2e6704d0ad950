#pragma once
// Whether another socket holds a local address and port: a bind made only to look, and
// let go at once.
#include <cstdint>
#include <string>

namespace platform {

/// True when a listener of ours could not bind ip:port (TCP or UDP) because another
/// socket holds it, on that address or on every address. Nothing stays bound.
bool localPortTaken(const std::string& ip, uint16_t port, bool tcp);

}  // namespace platform
