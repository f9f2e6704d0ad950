#pragma once
// Runs the service stand-in as a child process for a test, plus the small socket and
// process helpers the end-to-end tests share. Independent of the client's code.
#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/TestCA.h"

namespace e2e {

using Bytes = std::vector<uint8_t>;

/// A fresh temporary folder, removed with the object.
using TempDir = testsupport::TestTempDir;

/// Certificates made once per test process by the project's script.
struct Certs {
    std::string dir, ca, cert, key;
};
const Certs& testCerts();

class Standin {
public:
    /// Starts the stand-in with the shipped data file (or dataFile) and waits for its
    /// ports. Throws std::runtime_error when it does not come up.
    explicit Standin(const std::string& dataFile = {});
    ~Standin();
    Standin(const Standin&) = delete;
    Standin& operator=(const Standin&) = delete;

    int apiPort() const { return ports_["api"]; }
    int relayPort() const { return ports_["relay"]; }
    int webPort(int device) const { return ports_["web"][std::to_string(device)]; }
    std::string apiUrl(const std::string& path) const;

    /// POST to the cloud API through curl; returns the body.
    std::string post(const std::string& path, const std::string& body) const;
    /// GET/POST an admin request; returns the parsed JSON (null on failure).
    nlohmann::json admin(const std::string& method, const std::string& pathAndQuery) const;

private:
    pid_t pid_ = -1;
    int out_ = -1;  // its standard output, kept open to see it end
    nlohmann::json ports_;
};

struct RunResult {
    int status = -1;  // exit code, -1 when it did not run or was killed
    std::string out;
};
/// Runs argv (no shell), captures stdout; stderr goes to the test log. Ends the child after
/// timeoutMs.
RunResult run(const std::vector<std::string>& argv, int timeoutMs = 20000);
std::string shellQuote(const std::string& s);

/// A background process (knxd) with its output in a log file; ended with the object
/// (SIGTERM, SIGKILL after 3 s).
class Daemon {
public:
    Daemon(const std::vector<std::string>& argv, const std::string& log);
    ~Daemon();
    /// Sends sig and waits (up to 3 s, then SIGKILL) for the end: a daemon stopped with
    /// Ctrl-C (SIGINT) or killed (SIGKILL) rather than closed in order.
    void stop(int sig);
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

private:
    pid_t pid_ = -1;
};

/// The form encoding the client uses: unreserved bytes as they are, blank as "+".
std::string formEncode(const std::string& s);

// Raw TCP on loopback.
int connectTcp(uint16_t port);
bool sendAll(int fd, const void* data, size_t n);
/// Sends in small odd-sized pieces with pauses, so the peer's reads see them apart.
bool sendOddSegments(int fd, const Bytes& data);
/// Reads exactly n bytes within timeoutMs; returns fewer on time-out or end of stream.
Bytes readExactly(int fd, size_t n, int timeoutMs);
/// True when the peer closes (end of stream or reset) within timeoutMs.
bool waitClosed(int fd, int timeoutMs);

/// One relay frame (0xAA 0x40, big-endian length, payload), written independently of the
/// stand-in's own encoder.
Bytes frame(const Bytes& payload);
/// Reads one frame's payload; false on time-out, end of stream or a bad marker.
bool readFrame(int fd, Bytes& payload, int timeoutMs);

}  // namespace e2e
