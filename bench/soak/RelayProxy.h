#pragma once
// A forwarder in front of the stand-in's relay port that fails now and then, as a relay
// behind a congested or broken path does: it stops forwarding for a while (a stall),
// resets every connection it carries (a relay lost), or goes silent for good on the
// connections it carries, neither forwarding nor closing (a path cut without a close). It runs in a process of its own, so
// its sockets never count among the soak's own descriptors and threads.
#include <sys/types.h>

#include <cstdint>
#include <nlohmann/json.hpp>

namespace soak {

struct StallPlan {
    int runMinMs = 5000, runMaxMs = 40000;    // forwarding between two stalls
    int stallMinMs = 1000, stallMaxMs = 15000;  // a stall: nothing read, written or accepted
};

struct RelayProxy {
    pid_t pid = -1;
    uint16_t port = 0;  // where it listens on 127.0.0.1
    int reportFd = -1;
};

/// Forks the forwarder (call before any thread exists). Returns pid -1 on failure.
RelayProxy startRelayProxy(uint16_t target, uint64_t seed, const StallPlan& plan);
/// Ends it and returns its counts (connections, bytes, stalls, stalled time).
nlohmann::json stopRelayProxy(RelayProxy& p);

}  // namespace soak
