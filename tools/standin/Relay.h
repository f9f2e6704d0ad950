#pragma once
// The relay server: checks the handshake, then joins each relay connection to its device:
// raw bytes to the device's web server, KNXnet/IP over TCP, or frames carrying KNXnet/IP
// datagrams.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Frames.h"
#include "Knx.h"
#include "Service.h"

namespace standin {

class Relay {
public:
    struct Hooks {
        std::function<std::optional<Grant>(const std::string& token)> claim;
        std::function<knx::Endpoint*(int device)> knxEndpoint;  // null: no KNX side
        std::function<uint16_t(int device)> webPort;             // 0: no web side
    };

    explicit Relay(Hooks hooks);
    ~Relay();
    /// Listens on 127.0.0.1:port (0 picks one). False when the port cannot be bound, or
    /// when the relay listens already.
    bool start(uint16_t port);
    uint16_t port() const { return port_; }
    /// Ends the listener and the live connections; start may follow again.
    void stop();

    /// Ends the live relay connections that came in with these tokens.
    void cut(const std::vector<std::string>& tokens);
    /// Test modes: frames on UDP links come straight back (no KNX endpoint); what the relay
    /// writes towards the client goes out in small odd-sized TCP segments.
    void setUdpEcho(bool on) { udpEcho_ = on; }
    void setOddSegments(bool on) { oddSegments_ = on; }
    nlohmann::json state() const;

private:
    struct Conn;
    void acceptLoop();
    void serve(std::shared_ptr<Conn> c);
    void pumpTcp(const std::shared_ptr<Conn>& c, const Bytes& early);
    void knxOverUdp(const std::shared_ptr<Conn>& c, const Bytes& early);
    void knxOverTcp(const std::shared_ptr<Conn>& c, const Bytes& early);
    bool write(Conn& c, const uint8_t* data, size_t n);

    Hooks hooks_;
    std::mutex runM_;  // start and stop one at a time
    int listenFd_ = -1;
    std::atomic<uint16_t> port_{0};
    std::thread acceptThread_;
    std::atomic<bool> udpEcho_{false};
    std::atomic<bool> oddSegments_{false};

    mutable std::mutex m_;
    std::condition_variable idle_;
    std::map<int, std::shared_ptr<Conn>> live_;
    int nextId_ = 1;
    uint64_t accepted_ = 0;
    uint64_t refused_ = 0;
    uint64_t badStreams_ = 0;
};

}  // namespace standin
