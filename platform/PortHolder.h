#pragma once
// Who holds a local port, for the text of a failed bind. Internal to platform/.
#include <cstdint>
#include <string>

#include "platform/SocketError.h"

namespace platform::detail {

/// What the system can tell about the socket that keeps ip:port from us, with a hint for
/// the usual holders: "held by NAME (process PID)", or a reservation of the port; empty
/// when nothing is known. Reads the system's socket tables (and on Linux /proc): some
/// milliseconds, only ever after a bind failed.
std::string describePortHolder(uint16_t port, bool udp, BindFailure why);

/// The error of a failed bind of ip:port with the system's error err: the system's text,
/// classified by the error code, with the holder when known.
SocketError bindError(const std::string& ip, uint16_t port, bool udp, int err);

/// A name that came from another program (a process name) made fit to be shown: no
/// control characters, no markup characters, at most 64 bytes.
std::string displayableName(const std::string& name);

}  // namespace platform::detail
