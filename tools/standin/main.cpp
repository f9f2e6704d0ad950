// tarnway-standin: a local stand-in of the maker's cloud API, relay server and devices.
// Everything listens on 127.0.0.1. Once all servers listen it prints one line
//   STANDIN {"api":<port>,"relay":<port>,"web":{"<device id>":<port>,...},"pid":<pid>}
// and writes the same JSON to --state-file when given.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>

#include "Form.h"
#include "Knx.h"
#include "Relay.h"
#include "Service.h"

using namespace standin;

namespace {

const char* kUsage =
    "usage: tarnway-standin --data FILE --cert FILE --key FILE [options]\n"
    "  --data FILE         accounts and devices (JSON)\n"
    "  --cert FILE         TLS certificate (PEM) for 127.0.0.1/localhost\n"
    "  --key FILE          its private key (PEM)\n"
    "  --api-port N        HTTPS cloud API port (default 0: pick one)\n"
    "  --relay-port N      relay server port (default 0: pick one)\n"
    "  --relay-host NAME   host name handed out in link answers (default 127.0.0.1)\n"
    "  --state-file FILE   write the chosen ports as JSON\n"
    "  --log FILE          append one line per API request (never a user name or password)\n";

std::string htmlEscape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '&': o += "&amp;"; break;
            case '"': o += "&quot;"; break;
            default: o += c;
        }
    }
    return o;
}

std::string devicePage(const Device& d) {
    return "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><title>" + htmlEscape(d.name) +
           "</title></head>\n<body>\n<h1>" + htmlEscape(d.name) + "</h1>\n<p>Serial number: " +
           htmlEscape(d.sn) + "</p>\n<p>Device id: " + std::to_string(d.id) +
           "</p>\n<p>Web interface of the simulated device, reached through the relay.</p>\n"
           "</body></html>\n";
}

/// A deterministic blob per device, so a transfer through the relay can be checked byte by
/// byte against a direct fetch.
std::string deviceBlob(const Device& d) {
    std::mt19937 gen(static_cast<uint32_t>(d.id) * 2654435761u);
    std::string s(1 << 20, '\0');
    for (auto& ch : s) ch = static_cast<char>(gen() & 0xFF);
    return s;
}

/// One log line of an API request: the link fields of a link request, never the account's.
std::string requestLine(const httplib::Request& req, int status) {
    char when[16] = "";
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    if (localtime_r(&now, &tm)) std::strftime(when, sizeof when, "%H:%M:%S", &tm);
    std::string line = std::string(when) + " " + req.method + " " + req.path;
    if (req.path == "/hc2/ZEMv2.php") {
        const auto form = parseForm(req.body);
        for (const char* name : {"device", "connect", "disconnect", "proto", "status"}) {
            auto it = form.find(name);
            if (it == form.end()) continue;
            line += std::string(" ") + name;
            // Values are the client's bytes: only digits go to the log as they came.
            if (!it->second.empty() &&
                it->second.find_first_not_of("0123456789") == std::string::npos &&
                it->second.size() <= 12)
                line += "=" + it->second;
        }
    }
    return line + " -> " + std::to_string(status) + "\n";
}

bool isLoopback(const std::string& addr) { return addr.rfind("127.", 0) == 0 || addr == "::1"; }

void small(httplib::Server& s, size_t threads) {
    s.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
}

}  // namespace

int main(int argc, char** argv) {
    std::map<std::string, std::string> opt{{"--api-port", "0"},
                                           {"--relay-port", "0"},
                                           {"--relay-host", "127.0.0.1"}};
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            return 0;
        }
        if (i + 1 >= argc || a.rfind("--", 0) != 0) {
            std::cerr << kUsage;
            return 2;
        }
        opt[a] = argv[++i];
    }
    for (const char* need : {"--data", "--cert", "--key"}) {
        if (!opt.count(need)) {
            std::cerr << "tarnway-standin: " << need << " is required\n" << kUsage;
            return 2;
        }
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait below
    // is the only receiver.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    nlohmann::json data;
    try {
        std::ifstream in(opt["--data"]);
        if (!in) throw std::runtime_error("cannot read " + opt["--data"]);
        data = nlohmann::json::parse(in);
    } catch (const std::exception& e) {
        std::cerr << "tarnway-standin: " << e.what() << "\n";
        return 2;
    }
    std::unique_ptr<Service> service;
    try {
        service = std::make_unique<Service>(data, opt["--relay-host"], 0);
    } catch (const std::exception& e) {
        std::cerr << "tarnway-standin: " << e.what() << "\n";
        return 2;
    }

    const std::string cert = opt["--cert"], key = opt["--key"];

    // One KNX endpoint and one web server per device that offers links.
    std::map<int, std::unique_ptr<knx::Endpoint>> endpoints;
    std::map<int, std::unique_ptr<httplib::SSLServer>> webServers;
    std::map<int, uint16_t> webPorts;
    std::vector<std::thread> threads;
    for (const auto& [id, d] : service->devices()) {
        if (d.supports < 2) continue;
        endpoints[id] = std::make_unique<knx::Endpoint>(d.name, static_cast<uint32_t>(id));
        auto web = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!web->is_valid()) {
            std::cerr << "tarnway-standin: cannot load " << cert << " / " << key << "\n";
            return 2;
        }
        small(*web, 4);
        std::string page = devicePage(d), blob = deviceBlob(d);
        web->Get("/", [page](const httplib::Request&, httplib::Response& res) {
            res.set_content(page, "text/html; charset=utf-8");
        });
        web->Get("/data.bin", [blob](const httplib::Request&, httplib::Response& res) {
            res.set_content(blob, "application/octet-stream");
        });
        int port = web->bind_to_any_port("127.0.0.1");
        if (port <= 0) {
            std::cerr << "tarnway-standin: cannot bind a device web server\n";
            return 1;
        }
        webPorts[id] = static_cast<uint16_t>(port);
        threads.emplace_back([s = web.get()] { s->listen_after_bind(); });
        webServers[id] = std::move(web);
    }

    Relay relay({[&](const std::string& t) { return service->claim(t); },
                 [&](int dev) -> knx::Endpoint* {
                     auto it = endpoints.find(dev);
                     return it == endpoints.end() ? nullptr : it->second.get();
                 },
                 [&](int dev) -> uint16_t {
                     auto it = webPorts.find(dev);
                     return it == webPorts.end() ? 0 : it->second;
                 }});
    if (!relay.start(static_cast<uint16_t>(std::stoi(opt["--relay-port"])))) {
        std::cerr << "tarnway-standin: cannot listen on relay port " << opt["--relay-port"]
                  << ": " << std::strerror(errno) << "\n";
        return 1;
    }
    service->setRelayPort(relay.port());

    httplib::SSLServer api(cert.c_str(), key.c_str());
    if (!api.is_valid()) {
        std::cerr << "tarnway-standin: cannot load " << cert << " / " << key << "\n";
        return 2;
    }
    small(api, 4);
    std::mutex logMutex;
    std::ofstream log;
    if (opt.count("--log")) {
        log.open(opt["--log"], std::ios::app);
        if (!log) {
            std::cerr << "tarnway-standin: cannot write " << opt["--log"] << "\n";
            return 2;
        }
        api.set_logger([&](const httplib::Request& req, const httplib::Response& res) {
            // A connection that closes without a request (the client is done with it)
            // comes here too, with no method.
            if (req.method.empty()) return;
            const std::string line = requestLine(req, res.status);
            std::lock_guard lk(logMutex);
            log << line << std::flush;
        });
    }
    api.Post("/hc2/getZEMDeviceList.php", [&](const httplib::Request& req, httplib::Response& res) {
        res.set_content(service->deviceListAnswer(req.body), "text/plain");
    });
    // Soak mode: every Nth status request (0: none) is answered 500, as an overloaded API
    // would; the other link requests are untouched.
    std::atomic<int> failStatusEvery{0};
    std::atomic<uint64_t> statusSeen{0}, statusFailed{0};
    api.Post("/hc2/ZEMv2.php", [&](const httplib::Request& req, httplib::Response& res) {
        if (const int every = failStatusEvery.load();
            every > 0 && parseForm(req.body).count("status") && ++statusSeen % every == 0) {
            ++statusFailed;
            res.status = 500;
            res.set_content("overloaded\n", "text/plain");
            return;
        }
        res.set_content(service->linkAnswer(req.body), "text/plain");
    });

    // Admin requests: loopback only (everything listens there, but say so where it counts).
    auto admin = [](auto handler) {
        return [handler](const httplib::Request& req, httplib::Response& res) {
            if (!isLoopback(req.remote_addr)) {
                res.status = 403;
                return;
            }
            handler(req, res);
        };
    };
    auto json = [](httplib::Response& res, const nlohmann::json& j) {
        res.set_content(j.dump(2) + "\n", "application/json");
    };
    auto intParam = [](const httplib::Request& req, const char* name) -> std::optional<int> {
        if (!req.has_param(name)) return std::nullopt;
        return jsonInt(nlohmann::json(req.get_param_value(name)));
    };
    api.Post("/admin/revoke", admin([&](const httplib::Request& req, httplib::Response& res) {
        auto dev = intParam(req, "device");
        std::string link = req.get_param_value("link");
        if (!dev || (link != "knx" && link != "www" && !link.empty())) {
            res.status = 400;
            res.set_content("device=N and link=knx|www expected\n", "text/plain");
            return;
        }
        auto tokens = service->revoke(*dev, link);
        if (req.get_param_value("cut") == "1") relay.cut(tokens);
        json(res, {{"revoked", tokens.size()}});
    }));
    api.Post("/admin/mode", admin([&](const httplib::Request& req, httplib::Response& res) {
        if (req.has_param("udp_echo")) relay.setUdpEcho(req.get_param_value("udp_echo") == "1");
        if (req.has_param("odd_segments"))
            relay.setOddSegments(req.get_param_value("odd_segments") == "1");
        // A proxy in front of the relay: link answers hand out its port (0: the relay's own).
        if (auto port = intParam(req, "relay_port"); port && *port >= 0 && *port <= 65535)
            service->setRelayPort(*port == 0 ? relay.port() : *port);
        // How long a KNX tunnel nobody speaks on holds its slot (the interfaces' 120 s).
        if (auto ms = intParam(req, "knx_channel_timeout_ms"); ms && *ms > 0)
            for (auto& [id, ep] : endpoints) ep->setChannelTimeout(std::chrono::milliseconds(*ms));
        if (auto every = intParam(req, "fail_status"); every && *every >= 0) {
            failStatusEvery = *every;
            statusSeen = 0;
        }
        nlohmann::json j = relay.state();
        j["fail_status"] = failStatusEvery.load();
        j["status_failed"] = statusFailed.load();
        json(res, j);
    }));
    // A relay server that restarts: its port refuses for down_ms (default 2000), its
    // connections end, and the service keeps every grant, so the links heal as they do
    // when a real relay restarts (whose memory of used UDP grants is gone with it).
    // Answers once the relay listens again.
    std::mutex restartMutex;
    api.Post("/admin/relay-restart", admin([&](const httplib::Request& req,
                                               httplib::Response& res) {
        auto ms = req.has_param("down_ms") ? intParam(req, "down_ms") : std::optional<int>(2000);
        if (!ms || *ms < 0 || *ms > 60000) {
            res.status = 400;
            res.set_content("down_ms=0..60000 expected\n", "text/plain");
            return;
        }
        std::lock_guard restarting(restartMutex);
        const uint16_t port = relay.port();
        relay.stop();
        service->relayRestarted();
        std::this_thread::sleep_for(std::chrono::milliseconds(*ms));
        if (!relay.start(port)) {
            res.status = 500;
            res.set_content("the relay could not listen on its port again\n", "text/plain");
            return;
        }
        json(res, {{"relay", relay.port()}, {"down_ms", *ms}});
    }));
    api.Get("/admin/state", admin([&](const httplib::Request&, httplib::Response& res) {
        json(res, {{"service", service->state()}, {"relay", relay.state()}});
    }));
    api.Get("/admin/knx", admin([&](const httplib::Request& req, httplib::Response& res) {
        auto dev = intParam(req, "device");
        auto it = dev ? endpoints.find(*dev) : endpoints.end();
        if (it == endpoints.end()) {
            res.status = 404;
            res.set_content("no KNX endpoint for that device\n", "text/plain");
            return;
        }
        json(res, it->second->state());
    }));

    int wanted = std::stoi(opt["--api-port"]);
    int apiPort = wanted == 0 ? api.bind_to_any_port("127.0.0.1")
                              : (api.bind_to_port("127.0.0.1", wanted) ? wanted : -1);
    if (apiPort <= 0) {
        std::cerr << "tarnway-standin: cannot listen on API port " << opt["--api-port"] << "\n";
        return 1;
    }
    threads.emplace_back([&] { api.listen_after_bind(); });

    nlohmann::json ports{{"api", apiPort}, {"relay", relay.port()}, {"pid", ::getpid()}};
    ports["web"] = nlohmann::json::object();
    for (const auto& [id, p] : webPorts) ports["web"][std::to_string(id)] = p;
    if (opt.count("--state-file")) {
        std::ofstream(opt["--state-file"]) << ports.dump() << "\n";
    }
    std::cout << "STANDIN " << ports.dump() << std::endl;
    if (log.is_open()) {
        std::lock_guard lk(logMutex);
        log << "listening: " << ports.dump() << "\n" << std::flush;
    }

    int sig = 0;
    sigwait(&stopSignals, &sig);
    if (log.is_open()) {
        std::lock_guard lk(logMutex);
        log << "stopping on signal " << sig << "\n" << std::flush;
    }
    api.stop();
    for (auto& [id, w] : webServers) w->stop();
    relay.stop();
    for (auto& t : threads) t.join();
    // Relay connections still in their handshake run on detached threads that may touch
    // the relay and the service: end the process without running destructors under them.
    std::fflush(nullptr);
    std::_Exit(0);
}
