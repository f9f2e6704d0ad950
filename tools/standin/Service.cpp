/*
 * Answers the cloud API's form requests as text and keeps the link grants that the relay later
 * checks. The constructor loads accounts and devices, which stay unchanged afterwards. A link
 * request passes log-in, then device ownership, then the link fields, and an accepted open stores
 * a grant whose token the client takes to the relay. The relay hands that token to claim, which
 * looks it up in the same grant list. One mutex guards the grants, the relay port, the random
 * generator and the request counter, because API and relay threads both come here.
 */
#include "Service.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "Form.h"
#include "Frames.h"

namespace standin {

namespace {
// Link answers: "*", one character the client skips, then the JSON object.
std::string ok(const nlohmann::json& j) { return "*0" + j.dump(); }
// Failure answers never start with "*"; the numbers follow the refused log-in's style.
std::string failure(int code, const std::string& text) {
    return "ERROR - " + std::to_string(code) + ": " + text;
}

// The whole string must be one number within int: "-5" gives -5, while "", "12a", " 5" and "+5"
// give nullopt.
std::optional<int> parseDecimal(const std::string& s) {
    int v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc{} || p != s.data() + s.size() || s.empty()) return std::nullopt;
    return v;
}
}  // namespace

std::optional<int> jsonInt(const nlohmann::json& v) {
    if (v.is_number_integer()) {
        auto x = v.get<int64_t>();
        // Checked before narrowing, so 3000000000 gives nullopt instead of a wrapped int.
        if (x < INT32_MIN || x > INT32_MAX) return std::nullopt;
        return static_cast<int>(x);
    }
    if (v.is_string()) return parseDecimal(v.get<std::string>());
    // Floating-point values end here too: 3.0 is no integer to the JSON library and gives nullopt,
    // as do booleans and null.
    return std::nullopt;
}

Service::Service(const nlohmann::json& data, std::string relayHost, int relayPort, uint64_t seed)
    : relayHost_(std::move(relayHost)), relayPort_(relayPort), rng_(seed) {
    if (!data.is_object() || !data.contains("accounts") || !data["accounts"].is_array())
        throw std::runtime_error("data file: an object with an \"accounts\" array is needed");
    for (const auto& a : data["accounts"]) {
        Account acc;
        if (!a.contains("username") || !a["username"].is_string() || !a.contains("password") ||
            !a["password"].is_string())
            throw std::runtime_error("data file: every account needs username and password");
        acc.username = a["username"];
        acc.password = a["password"];
        for (const auto& d : a.value("devices", nlohmann::json::array())) {
            Device dev;
            dev.record = d;
            auto id = d.contains("id") ? jsonInt(d["id"]) : std::nullopt;
            if (!id) throw std::runtime_error("data file: a device without a usable id");
            dev.id = *id;
            // A missing or unreadable value becomes 0, with which linkAnswer refuses to open links
            // for the device.
            dev.supports = jsonInt(d.value("supports", nlohmann::json(0))).value_or(0);
            dev.connected = jsonInt(d.value("connected", nlohmann::json(0))).value_or(0);
            dev.name = d.value("name", "");
            dev.sn = d.value("sn", "");
            // The map spans all accounts, so an id may not repeat under another account either;
            // each device has one owner.
            if (devices_.count(dev.id))
                throw std::runtime_error("data file: device id " + std::to_string(dev.id) +
                                         " listed twice");
            acc.devices.push_back(dev.id);
            devices_[dev.id] = std::move(dev);
        }
        accounts_.push_back(std::move(acc));
    }
}

void Service::setRelayPort(int port) {
    std::lock_guard lk(m_);
    relayPort_ = port;
}

// Takes no lock: the map does not change after construction, so the pointer stays valid as long as
// the service lives.
const Device* Service::device(int id) const {
    auto it = devices_.find(id);
    return it == devices_.end() ? nullptr : &it->second;
}

// A missing field counts as a failed log-in, just like a wrong password. The result points into
// accounts_.
const Account* Service::authenticate(const std::map<std::string, std::string>& form) const {
    auto u = form.find("username"), p = form.find("password");
    if (u == form.end() || p == form.end()) return nullptr;
    for (const auto& a : accounts_) {
        if (a.username == u->second && a.password == p->second) return &a;
    }
    return nullptr;
}

// The caller must hold m_, since this advances rng_ and reads grants_.
std::string Service::newToken() {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    // The bounds are inclusive and sizeof counts the terminating NUL: 62 characters make sizeof
    // 63, so the last index is 61.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string t;
    do {
        t.clear();
        for (size_t i = 0; i < kTokenLength; ++i) t += kAlphabet[pick(rng_)];
    } while (std::any_of(grants_.begin(), grants_.end(),
                         [&](const Grant& g) { return g.token == t; }));
    return t;
}

std::string Service::deviceListAnswer(const std::string& body) {
    auto form = parseForm(body);
    std::lock_guard lk(m_);
    ++requests_;
    const Account* acc = authenticate(form);
    if (!acc) return kLoginRefused;
    nlohmann::json list = nlohmann::json::array();
    for (int id : acc->devices) list.push_back(devices_.at(id).record);
    return list.dump();
}

std::string Service::linkAnswer(const std::string& body) {
    auto form = parseForm(body);
    std::lock_guard lk(m_);
    ++requests_;
    const Account* acc = authenticate(form);
    if (!acc) return kLoginRefused;

    // An absent field and a malformed number both come out as nullopt, so callers treat them
    // alike.
    auto field = [&](const char* name) -> std::optional<int> {
        auto it = form.find(name);
        return it == form.end() ? std::nullopt : parseDecimal(it->second);
    };
    auto dev = field("device");
    // A device of another account gets the same answer as one that does not exist.
    if (!dev || std::find(acc->devices.begin(), acc->devices.end(), *dev) == acc->devices.end())
        return failure(301, "unknown device");
    const Device& d = devices_.at(*dev);

    // Status wins over connect and disconnect in the same form. A link is listed once whether it
    // is granted over TCP, UDP or both.
    if (form.count("status")) {
        nlohmann::json j = nlohmann::json::object();
        for (const auto& g : grants_) {
            if (g.device != d.id) continue;
            if (g.link == "knx") j["knx"] = 3671;
            if (g.link == "www") j["https"] = 443;
        }
        return ok(j);
    }

    bool open = form.count("connect") != 0;
    // With neither field present this looks up "disconnect", finds nothing and ends in the bad
    // request answer below.
    auto port = field(open ? "connect" : "disconnect");
    auto proto = field("proto");
    if (!port || !proto || (*proto != 1 && *proto != 2)) return failure(300, "bad request");
    std::string link;
    if (*port == 3671) {
        link = "knx";
    } else if (*port == 443 && *proto == 1) {
        link = "www";
    } else {
        return failure(302, "no such link");
    }

    // Transport is part of the match, so a KNX grant over TCP and one over UDP exist side by side
    // and are closed separately.
    auto same = [&](const Grant& g) {
        return g.device == d.id && g.link == link && g.transport == *proto;
    };
    // Closing comes before the support and online checks, so it works for an offline device, and
    // it succeeds even when no grant matches.
    if (!open) {
        grants_.erase(std::remove_if(grants_.begin(), grants_.end(), same), grants_.end());
        return ok(nlohmann::json::object());
    }
    // Both checks precede the erase, so a refused open leaves an earlier grant in place.
    if (d.supports < 2) return failure(304, "remote access not supported by this device");
    if (d.connected != 1) return failure(303, "device offline");
    // A new open replaces the grant of the same link and transport: its old token dies.
    grants_.erase(std::remove_if(grants_.begin(), grants_.end(), same), grants_.end());
    Grant g;
    g.token = newToken();
    g.device = d.id;
    g.link = link;
    g.transport = *proto;
    grants_.push_back(g);
    return ok({{"host", relayHost_}, {"port", relayPort_}, {"token", g.token}});
}

// Finding the grant and marking it used happen under one lock, so of two connections racing with
// the same UDP token only one gets it. The caller receives a copy, which outlives a later revoke.
std::optional<Grant> Service::claim(const std::string& token) {
    std::lock_guard lk(m_);
    for (auto& g : grants_) {
        if (g.token != token) continue;
        if (g.transport == 2) {
            if (g.used) return std::nullopt;
            g.used = true;
        }
        return g;
    }
    return std::nullopt;
}

void Service::relayRestarted() {
    std::lock_guard lk(m_);
    // Tokens stay the same, so clients can reconnect with the ones they hold.
    for (auto& g : grants_) g.used = false;
}

// An empty link matches both kinds. This only stops further claims; connections already joined go
// on until the caller passes the returned tokens to the relay's cut.
std::vector<std::string> Service::revoke(int device, const std::string& link) {
    std::lock_guard lk(m_);
    std::vector<std::string> tokens;
    // Tokens are collected before the erase, since remove_if leaves the removed elements in an
    // unspecified state.
    for (const auto& g : grants_) {
        if (g.device == device && (link.empty() || g.link == link)) tokens.push_back(g.token);
    }
    grants_.erase(std::remove_if(grants_.begin(), grants_.end(),
                                 [&](const Grant& g) {
                                     return g.device == device && (link.empty() || g.link == link);
                                 }),
                  grants_.end());
    return tokens;
}

nlohmann::json Service::state() const {
    std::lock_guard lk(m_);
    nlohmann::json j;
    j["requests"] = requests_;
    j["grants"] = nlohmann::json::array();
    for (const auto& g : grants_) {
        j["grants"].push_back({{"device", g.device},
                               {"link", g.link},
                               {"transport", g.transport == 2 ? "udp" : "tcp"},
                               {"token", g.token},
                               {"used", g.used}});
    }
    return j;
}

}  // namespace standin
