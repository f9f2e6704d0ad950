#pragma once
// The cloud API's inner working: accounts, devices, link grants and their tokens. Free of
// HTTP so that answers can be checked without a server.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace standin {

struct Device {
    nlohmann::json record;  // as listed to the client, exactly as the data file has it
    int id = 0;
    int supports = 0;
    int connected = 0;
    std::string name;
    std::string sn;
};

struct Account {
    std::string username;
    std::string password;
    std::vector<int> devices;
};

/// A link the service grants: KNX over a UDP or a TCP relay, or WWW over a TCP relay.
struct Grant {
    std::string token;
    int device = 0;
    std::string link;   // "knx" or "www"
    int transport = 0;  // as "proto=" on the wire: 1 TCP, 2 UDP
    bool used = false;  // a UDP grant carries exactly one relay connection
};

/// Reads a JSON number, or a string holding a decimal integer, as the client's reader does.
std::optional<int> jsonInt(const nlohmann::json& v);

class Service {
public:
    /// Throws std::runtime_error with a readable reason on a malformed data file.
    explicit Service(const nlohmann::json& data, std::string relayHost, int relayPort,
                     uint64_t seed = std::random_device{}());

    std::string deviceListAnswer(const std::string& body);
    std::string linkAnswer(const std::string& body);

    /// The relay's check of a handshake token. A TCP grant admits a relay connection per
    /// local client while it lasts; a UDP grant admits one.
    std::optional<Grant> claim(const std::string& token);
    /// A restarted relay remembers no connection: each UDP grant admits one again.
    void relayRestarted();
    /// Withdraws grants of a device's link ("knx" or "www"); returns their tokens.
    std::vector<std::string> revoke(int device, const std::string& link);

    const std::map<int, Device>& devices() const { return devices_; }
    const Device* device(int id) const;
    nlohmann::json state() const;
    void setRelayPort(int port);

    static constexpr const char* kLoginRefused = "ERROR - 106: wrong user name or password";

private:
    const Account* authenticate(const std::map<std::string, std::string>& form) const;
    std::string newToken();

    mutable std::mutex m_;
    std::vector<Account> accounts_;
    std::map<int, Device> devices_;
    std::vector<Grant> grants_;
    std::string relayHost_;
    int relayPort_;
    std::mt19937_64 rng_;
    uint64_t requests_ = 0;
};

}  // namespace standin
