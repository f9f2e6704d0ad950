#pragma once
// Who holds a local port, for the text of a failed bind and for the look-up before one.
// Internal to platform/.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/SocketError.h"

namespace platform::detail {

/// One socket of the system's tables.
struct PortRow {
    uint32_t addr = 0;       // IPv4 address in host order; 0 for every address
    uint16_t port = 0;
    bool v6 = false;         // an IPv6 socket: "::" (addr 0) or an IPv4-mapped address
    bool listening = false;  // TCP: a listening socket; UDP: every bound socket
    long pid = 0;            // the owning process; 0 where the system names none, -1 for
                             // another user's process that we may not look into (Linux)
    unsigned long uid = 0;   // Linux: the owner's user id
    unsigned long inode = 0; // Linux: 0 for a connection in TIME_WAIT, which nobody owns
};

/// The rows that keep a listener from addr:port (addr in host order, 0 for every
/// address): the same port on the same address or on every address, or any address when
/// addr is itself every address. Sockets of the exact address first, then those of every
/// address; for TCP listening sockets before the rest, which hold the port only through
/// a bind without listen and are shown only when nothing listens.
std::vector<PortRow> rowsHolding(const std::vector<PortRow>& rows, uint32_t addr,
                                 uint16_t port, bool udp);

/// Of rows (owners filled in): the first through which another process than ownPid
/// keeps a listener from addr:port (see portTakenByOther), if any. Owners the system does
/// not name (pid 0) and IPv6 sockets, which may be for IPv6 alone, are left to the bind.
std::optional<PortRow> takenByOther(const std::vector<PortRow>& rows, uint32_t addr,
                                    uint16_t port, bool udp, long ownPid);

/// The rows of a Linux socket table as /proc/net/{tcp,udp}[6] print it (the heading
/// included); IPv6 rows only for "::" and IPv4-mapped addresses.
std::vector<PortRow> parseProcNetTable(const std::string& text, bool v6, bool udp);

/// What the system can tell about the socket that keeps ip:port from us, with a hint for
/// the usual holders: "held by NAME (process PID)", or a reservation of the port; empty
/// when nothing is known. Reads the system's socket tables (and on Linux /proc): some
/// milliseconds, only ever after a bind failed.
std::string describePortHolder(const std::string& ip, uint16_t port, bool udp, BindFailure why);

/// The error of a failed bind of ip:port with the system's error err: the system's text,
/// classified by the error code, with the holder when known.
SocketError bindError(const std::string& ip, uint16_t port, bool udp, int err);

/// Before an exclusive listener binds ip:port: the failure, worded as a bind that found
/// the port in use, when another process listens there on the same address or on every
/// address. Windows lets an exclusive socket bind a specific address beside another
/// program's socket on every address, and traffic then splits silently between the two;
/// on Linux the bind itself would fail the same way. Sockets whose owner the system does
/// not name (every one under Wine) are left to the bind. Port 0 is never taken.
std::optional<SocketError> portTakenByOther(const std::string& ip, uint16_t port, bool udp);

/// The rows of the system's tables for the port (IPv4 and, on Linux, IPv6), owners
/// filled in where the system names them.
std::vector<PortRow> systemPortRows(uint16_t port, bool udp);

/// The process id of this program.
long ownProcessId();

/// A name that came from another program (a process name) made fit to be shown: no
/// control characters, no markup characters, at most 64 bytes.
std::string displayableName(const std::string& name);

}  // namespace platform::detail
