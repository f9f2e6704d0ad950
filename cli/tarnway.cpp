// tarnway: the account's devices and their links from the command line, on the same
// session as the window, with the same settings file and the same TLS trust.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/Diagnostics.h"
#include "app/Settings.h"
#include "app/Version.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"

namespace {

enum Exit : int {
    ExitDone = 0,
    ExitRefused = 1,
    ExitUsage = 2,
    ExitUnreachable = 3,
    ExitLink = 4,
};

const char* const kUsage =
    "usage: tarnway [options] devices [--json]\n"
    "       tarnway [options] open DEVICE knx|www [knx|www]\n"
    "\n"
    "  devices          log in and list the account's devices\n"
    "  open             log in, open the device's links on this computer and keep them\n"
    "                   open until Ctrl-C; DEVICE is an id or a name (any case) that\n"
    "                   matches exactly one device\n"
    "\n"
    "options:\n"
    "  --user NAME          the account's user name (required)\n"
    "  --password-file FILE read the password from the first line of FILE\n"
    "  --apihost HOST[:PORT] the cloud service to use instead of the setting\n"
    "  --json               devices as JSON\n"
    "  --log-file FILE      append diagnostics (no password or token) to FILE\n"
    "  --help, --version\n"
    "\n"
    "The password comes from the environment variable TARNWAY_PASSWORD, from\n"
    "--password-file, or is asked for when standard input is a terminal; never from the\n"
    "command line.\n"
    "\n"
    "exit codes: 0 done, 1 log-in refused, 2 usage or unknown device, 3 service\n"
    "unreachable or TLS failure, 4 link refused, revoked or local port unavailable\n";

std::atomic<bool> g_stop{false};

void onSignal(int) {
    g_stop = true;
}

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string user;
    std::string passwordFile;
    std::optional<std::string> apihost;
    bool json = false;
};

[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "tarnway: " << message << "\n(tarnway --help shows the usage)\n";
    std::exit(ExitUsage);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(a + " needs a value");
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            std::exit(ExitDone);
        } else if (a == "--version") {
            std::string major, minor, release, build;
            getVersion(major, minor, release, build);
            std::cout << "tarnway " << major << "." << minor << "." << release << "." << build
                      << "\n";
            std::exit(ExitDone);
        } else if (a == "--user") {
            o.user = value();
        } else if (a == "--password-file") {
            o.passwordFile = value();
        } else if (a == "--apihost") {
            o.apihost = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--password") {
            usageError("the password is never taken from the command line (see --help)");
        } else if (a.rfind("--", 0) == 0) {
            usageError("unknown option " + a);
        } else if (o.command.empty()) {
            o.command = a;
        } else {
            o.args.push_back(a);
        }
    }
    if (o.command.empty()) usageError("no command given");
    if (o.command != "devices" && o.command != "open") usageError("unknown command " + o.command);
    if (o.command == "devices" && !o.args.empty()) usageError("devices takes no arguments");
    if (o.command == "open" && (o.args.size() < 2 || o.args.size() > 3))
        usageError("open takes a device and one or two of knx, www");
    if (o.user.empty()) usageError("--user is required");
    if (o.apihost && !isHostAndPort(*o.apihost))
        usageError("--apihost must be HOST or HOST:PORT, not " + *o.apihost);
    return o;
}

std::string readPassword(const Options& o) {
    if (const char* env = std::getenv("TARNWAY_PASSWORD")) return env;
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile);
        if (!in) usageError("cannot read the password file " + o.passwordFile);
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (!isatty(STDIN_FILENO))
        usageError("no password: set TARNWAY_PASSWORD, give --password-file, or run on a terminal");
    std::cerr << "Password for " << o.user << ": " << std::flush;
    termios old{};
    const bool term = tcgetattr(STDIN_FILENO, &old) == 0;
    if (term) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    if (term) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
    return line;
}

/// Runs the event loop until done() holds, a signal came, or timeoutMs passed.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || g_stop) loop.quit();
    });
    check.start(50);
    if (timeoutMs >= 0) QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

const char* kindName(int proto) {
    return proto == cloud::ProtoKNX ? "KNX" : "WWW";
}

std::string linkText(int state) {
    return state == 0 ? "closed" : state < 0 ? "opening" : "open";
}

class Tarnway {
  public:
    explicit Tarnway(Options o) : o_(std::move(o)) {
        s_.SetApiHost(o_.apihost ? *o_.apihost : apiHost());
        s_.OnListLoaded = [this] { listed_ = true; };
        s_.OnLoginRefused = [this] { refused_ = true; };
        s_.OnMemo = [](const std::string& line) { qCDebug(lcDiagnostics).noquote() << line.c_str(); };
        s_.OnLoginFailed = [this](int status, int http) {
            failedOutcome_ = status;
            failedHttp_ = http;
        };
        s_.OnLinkFailed = [this](int devid, int proto, cloud::LinkFailure cause,
                                 const std::string& detail) {
            if (devid != devid_ || linkExit_) return;
            std::cerr << "tarnway: " << kindName(proto) << " link: " << cloud::linkFailureName(cause)
                      << (detail.empty() ? "" : " (" + detail + ")") << "\n";
            linkExit_ = cause == cloud::LinkFailure::ServiceUnreachable ? ExitUnreachable : ExitLink;
        };
        s_.OnDeviceChanged = [this](int devid) { reportChanges(devid); };
    }

    int run() {
        const int rc = logIn();
        if (rc != ExitDone) return rc;
        if (o_.command == "devices") return devices();
        return open();
    }

  private:
    int logIn() {
        s_.LogIn(o_.user, readPassword(o_));
        runUntil([&] { return listed_ || refused_ || failedOutcome_; }, -1);
        if (g_stop) return ExitDone;
        if (refused_) {
            std::cerr << "tarnway: log-in refused for " << o_.user << "\n";
            return ExitRefused;
        }
        if (!listed_) {
            std::cerr << "tarnway: the service at " << (o_.apihost ? *o_.apihost : apiHost())
                      << " cannot be reached or gave no device list (outcome " << failedOutcome_
                      << ", HTTP " << failedHttp_ << ")\n";
            return ExitUnreachable;
        }
        return ExitDone;
    }

    int devices() {
        if (o_.json) {
            nlohmann::json list = nlohmann::json::array();
            for (const auto& d : s_.devicelist)
                list.push_back({{"id", d->id},
                                {"name", d->name},
                                {"serial", d->sn},
                                {"online", d->connected == 1},
                                {"supported", d->supports > 1},
                                {"knx", linkText(d->knx_con)},
                                {"www", linkText(d->www_con)}});
            std::cout << list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
            return ExitDone;
        }
        std::printf("%-10s %-24s %-17s %-7s %-10s %s\n", "ID", "NAME", "SERIAL", "ONLINE",
                    "SUPPORTED", "LINKS");
        for (const auto& d : s_.devicelist) {
            std::string links;
            if (d->knx_con > 0) links += "knx ";
            if (d->www_con > 0) links += "www";
            std::printf("%-10d %-24s %-17s %-7s %-10s %s\n", d->id, d->name.c_str(),
                        cloud::serialGroups(d->sn).c_str(), d->connected == 1 ? "yes" : "no",
                        d->supports > 1 ? "yes" : "no", links.empty() ? "-" : links.c_str());
        }
        return ExitDone;
    }

    // An id, or a name that matches exactly one device regardless of case.
    std::optional<int> findDevice(const std::string& key) {
        for (const auto& d : s_.devicelist)
            if (std::to_string(d->id) == key) return d->id;
        std::vector<int> hits;
        for (const auto& d : s_.devicelist)
            if (lower(d->name) == lower(key)) hits.push_back(d->id);
        if (hits.size() == 1) return hits[0];
        if (hits.empty())
            std::cerr << "tarnway: no device " << key << " in this account\n";
        else
            std::cerr << "tarnway: " << hits.size() << " devices are named " << key
                      << "; give the id\n";
        return std::nullopt;
    }

    int open() {
        const std::optional<int> devid = findDevice(o_.args[0]);
        if (!devid) return ExitUsage;
        devid_ = *devid;
        std::vector<int> kinds;
        for (size_t i = 1; i < o_.args.size(); ++i) {
            const std::string k = lower(o_.args[i]);
            const int proto = k == "knx" ? cloud::ProtoKNX : k == "www" ? cloud::ProtoWWW : 0;
            if (proto == 0) usageError("unknown link " + o_.args[i] + " (knx or www)");
            if (std::find(kinds.begin(), kinds.end(), proto) == kinds.end()) kinds.push_back(proto);
        }
        if (!s_.LinkAllowed(devid_)) {
            std::cerr << "tarnway: device " << devid_ << " is offline or does not support links\n";
            return ExitLink;
        }
        for (int proto : kinds) s_.OpenLink(proto, devid_);
        auto state = [&](int proto) {
            const TZEMDevice* d = s_.findDeviceById(devid_);
            return d ? (proto == cloud::ProtoKNX ? d->knx_con : d->www_con) : 0;
        };
        auto allOpen = [&] {
            return std::all_of(kinds.begin(), kinds.end(), [&](int p) { return state(p) > 0; });
        };
        // The HTTP and relay deadlines bound this wait; the limit only backs them up.
        runUntil([&] { return allOpen() || linkExit_ != 0; }, 60000);
        if (!g_stop && linkExit_ == 0 && !allOpen()) {
            std::cerr << "tarnway: the link did not open\n";
            linkExit_ = ExitLink;
        }
        if (!g_stop && linkExit_ == 0) {
            for (int proto : kinds)
                std::cout << (proto == cloud::ProtoKNX ? "KNX: 127.0.0.1:3671 udp+tcp"
                                                        : "WWW: 127.0.0.1:443 tcp")
                          << std::endl;
            opened_ = true;
            runUntil([&] { return linkExit_ != 0; }, -1);
        }
        s_.Shutdown(5000);
        return g_stop && linkExit_ == 0 ? ExitDone : linkExit_;
    }

    void reportChanges(int devid) {
        if (!opened_ || devid != devid_) return;
        const TZEMDevice* d = s_.findDeviceById(devid);
        if (!d) return;
        for (int proto : {cloud::ProtoKNX, cloud::ProtoWWW}) {
            const int now = proto == cloud::ProtoKNX ? d->knx_con : d->www_con;
            int& before = proto == cloud::ProtoKNX ? knxShown_ : wwwShown_;
            // A relay link of one local client that ends reads as closed although the
            // listener still serves: only what a user can act on is printed, the link
            // open again, and failures (through OnLinkFailed).
            if (now > 0 && before <= 0 && before != kUnseen)
                std::cout << kindName(proto) << " link " << linkText(now) << std::endl;
            before = now;
        }
    }

    static constexpr int kUnseen = -1000;
    Options o_;
    cloud::TCloudSession s_;
    bool listed_ = false;
    bool refused_ = false;
    int failedOutcome_ = 0;
    int failedHttp_ = 0;
    int devid_ = 0;
    int linkExit_ = 0;
    bool opened_ = false;
    int knxShown_ = kUnseen;
    int wwwShown_ = kUnseen;
};

}  // namespace

int main(int argc, char** argv) {
    std::string logError;
    if (!takeLogFileOption(argc, argv, &logError)) usageError(logError);
    Options o = parse(argc, argv);
    // Qt sees only the program name: the options are ours.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);
    platform::setMainThread();
    installMainThreadWaker();
    CreateRemoteConnections();
    // Each relay log line costs a hand-off to this thread: attached only when it prints.
    if (diagnosticsEnabled())
        SetLogSink([](const std::string& line) { qCDebug(lcDiagnostics).noquote() << "relay:" << line.c_str(); });
    int rc = ExitDone;
    {
        Tarnway t(std::move(o));
        rc = t.run();
    }
    DestroyRemoteConnections();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
