// tarnway: the account's devices and their links from the command line, on the same
// session as the window, with the same settings file and the same TLS trust.
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QLoggingCategory>
#include <QString>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/Diagnostics.h"
#include "app/LangText.h"
#include "app/Settings.h"
#include "app/Version.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/MainThreadWaker.h"
#include "cloud/VisibleText.h"
#include "http/ProxyConnect.h"
#include "platform/Handoff.h"
#include "platform/Signals.h"
#include "platform/System.h"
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
    "       tarnway [options] open DEVICE LINKS [DEVICE LINKS]...\n"
    "\n"
    "  devices          log in and list the account's devices\n"
    "  open             log in, open the devices' links on this computer and keep them\n"
    "                   open until Ctrl-C; DEVICE is an id or a name (any case) that\n"
    "                   matches exactly one device; LINKS is knx, www or both. Each\n"
    "                   device listens on a loopback address of its own (127.0.0.1,\n"
    "                   127.0.0.2, ...), kept in the settings; one line per link names it.\n"
    "                   A link that fails is told and the others stay open; tarnway then\n"
    "                   ends with that failure's exit code when the last link is gone or\n"
    "                   at Ctrl-C\n"
    "\n"
    "options:\n"
    "  --user NAME          the account's user name (required)\n"
    "  --password-file FILE read the password from the first line of FILE\n"
    "  --apihost HOST[:PORT] the cloud service to use instead of the setting\n"
    "  --proxy URL|none|system  the HTTP proxy instead of the setting proxy: URL is\n"
    "                       http://[user[:password]@]host:port (see the README, \"Behind\n"
    "                       a proxy\", for a password kept out of the command line); system\n"
    "                       reads https_proxy, all_proxy and no_proxy\n"
    "  --json               devices as JSON\n"
    "  --log-file FILE      append the diagnostics lines (no password or token) to FILE,\n"
    "                       each with its UTC time\n"
    "  --no-reconnect       a link that loses its relay connection ends (exit 4) instead\n"
    "                       of reconnecting by itself\n"
    "  --allow-other-users  serve local programs of every account on this computer, not\n"
    "                       only this user's (as the setting allowotherusers; see the\n"
    "                       README before using it)\n"
    "  --verbose, -v        diagnostics lines on standard error (or in the --log-file) at\n"
    "                       the verbose level: also a line for every local connection\n"
    "                       and every chunk and datagram passed on. The events alone\n"
    "                       (links opening, open, closed, failed, lost, healed):\n"
    "                       QT_LOGGING_RULES=\"tarnway.diagnostics=true\" or --log-file\n"
    "  --help, --version\n"
    "\n"
    "The password comes from --password-file, else from the environment variable\n"
    "TARNWAY_PASSWORD, else is asked for when standard input is a terminal; never from\n"
    "the command line.\n"
    "\n"
    "exit codes: 0 done, 1 log-in refused, 2 usage or unknown device, 3 service\n"
    "unreachable, TLS failure or the proxy said no, 4 link refused, revoked or local port unavailable,\n"
    "130, 143 or 129 ended by Ctrl-C, SIGTERM or SIGHUP before the links were open\n"
    "(once they are open, each of these closes them at the service and gives 0, or the\n"
    "code of a link that failed meanwhile)\n";

/// Requests from outside end the program with 128 + their number.
int signalExit() {
    return 128 + platform::terminationSignal();
}

bool stopRequested() {
    return platform::terminationSignal() != 0;
}

/// Text from the service or from anybody else, as it may reach a terminal.
std::string shown(const std::string& text) {
    return cloud::visibleText(text);
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

struct Options {
    std::string command;
    std::vector<std::string> args;
    std::string user;
    std::string passwordFile;
    std::optional<std::string> apihost;
    std::optional<proxy::Setting> proxy;
    bool json = false;
    bool reconnect = true;
    bool verbose = false;
    bool allowOtherUsers = false;
    /// open: the devices as given, each with its link kinds in the order given.
    struct Wanted {
        std::string key;
        std::vector<int> kinds;
    };
    std::vector<Wanted> opens;
};

[[noreturn]] void usageError(const std::string& message) {
    std::cerr << "tarnway: " << shown(message) << "\n(tarnway --help shows the usage)\n";
    std::exit(ExitUsage);
}

int linkKind(const std::string& word) {
    const std::string k = lower(word);
    return k == "knx" ? cloud::ProtoKNX : k == "www" ? cloud::ProtoWWW : 0;
}

// DEVICE knx|www [knx|www] [DEVICE ...]: a word that is not a link kind names a device.
void parseOpen(Options& o) {
    const char* shape = "open takes devices, each followed by knx, www or both";
    for (const std::string& a : o.args) {
        if (const int proto = linkKind(a)) {
            if (o.opens.empty()) usageError(shape);
            Options::Wanted& w = o.opens.back();
            if (std::find(w.kinds.begin(), w.kinds.end(), proto) != w.kinds.end())
                usageError(lower(a) + " is given twice for " + w.key);
            w.kinds.push_back(proto);
            continue;
        }
        if (!o.opens.empty() && o.opens.back().kinds.empty())
            usageError("unknown link " + a + " (knx or www) after " + o.opens.back().key);
        for (const Options::Wanted& w : o.opens)
            if (QString::fromStdString(w.key).compare(QString::fromStdString(a),
                                                      Qt::CaseInsensitive) == 0)
                usageError("device " + a + " is given twice");
        o.opens.push_back({a, {}});
    }
    if (o.opens.empty()) usageError(shape);
    if (o.opens.back().kinds.empty())
        usageError("no link (knx or www) after " + o.opens.back().key);
}

Options parse(int argc, char** argv) {
    Options o;
    bool optionsEnd = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(a + " needs a value");
            return argv[++i];
        };
        if (optionsEnd || a == "-" || a.empty() || a[0] != '-') {
            if (o.command.empty())
                o.command = a;
            else
                o.args.push_back(a);
        } else if (a == "--") {
            optionsEnd = true;
        } else if (a == "--help" || a == "-h") {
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
        } else if (a == "--proxy") {
            std::string why;
            o.proxy = proxy::ParseSetting(value(), &why);
            // The value may hold a password: it is never repeated.
            if (!o.proxy) usageError("--proxy must be none, system or http://[user[:password]@]host:port (" + why + ")");
        } else if (a == "--apihost") {
            o.apihost = value();
        } else if (a == "--json") {
            o.json = true;
        } else if (a == "--no-reconnect") {
            o.reconnect = false;
        } else if (a == "--allow-other-users") {
            o.allowOtherUsers = true;
        } else if (a == "--verbose" || a == "-v") {
            o.verbose = true;
        } else if (a == "--password" || a.rfind("--password=", 0) == 0) {
            usageError("the password is never taken from the command line (see --help)");
        } else {
            usageError("unknown option " + a);
        }
    }
    if (o.command.empty()) usageError("no command given");
    if (o.command != "devices" && o.command != "open") usageError("unknown command " + o.command);
    if (o.command == "devices" && !o.args.empty()) usageError("devices takes no arguments");
    if (o.command == "open") parseOpen(o);
    if (o.user.empty()) usageError("--user is required");
    if (o.apihost && !isHostAndPort(*o.apihost))
        usageError("--apihost must be HOST or HOST:PORT, not " + *o.apihost);
    return o;
}

// The password typed on the terminal, without echo. Ctrl-C (or any request to end)
// aborts at once with nothing sent; end of input before a line is no password at all.
std::string promptPassword(const std::string& user) {
    termios old{};
    const bool term = tcgetattr(STDIN_FILENO, &old) == 0;
    if (term) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSANOW, &quiet);
    }
    // Only once the echo is off: nothing typed after the prompt shows.
    std::cerr << "Password for " << shown(user) << ": " << std::flush;
    std::string line;
    bool ended = false;
    constexpr size_t kMaxPassword = 4096;
    while (!ended && !stopRequested()) {
        // The request's own EINTR ends the wait; the timeout covers a request that
        // landed on another thread.
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        if (r <= 0) continue;
        char c = 0;
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') {
            ended = n > 0 || !line.empty();
            break;
        }
        if (line.size() < kMaxPassword) line += c;
    }
    if (term) tcsetattr(STDIN_FILENO, TCSANOW, &old);
    std::cerr << "\n";
    if (stopRequested()) std::exit(signalExit());
    if (!ended) usageError("no password typed");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

std::string readPassword(const Options& o) {
    // Given on the command line for this run, the file wins over an environment that may
    // have been set for another account.
    if (!o.passwordFile.empty()) {
        std::ifstream in(o.passwordFile);
        if (!in) usageError("cannot read the password file " + o.passwordFile);
        std::string line;
        std::getline(in, line);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (const char* env = std::getenv("TARNWAY_PASSWORD")) return env;
    if (!isatty(STDIN_FILENO))
        usageError("no password: set TARNWAY_PASSWORD, give --password-file, or run on a terminal");
    return promptPassword(o.user);
}

/// Runs the event loop until done() holds, a signal came, or timeoutMs passed.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done() || stopRequested()) loop.quit();
    });
    check.start(50);
    if (timeoutMs >= 0) QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

const char* kindName(int proto) {
    return proto == cloud::ProtoKNX ? "KNX" : "WWW";
}

std::string linkText(int state) {
    return state == 0 ? "closed" : state < 0 ? "opening" : "open";
}

// The JSON text as nlohmann writes it keeps DEL and the C1 control characters raw inside
// strings, where a terminal may act on them; "\u007f".."\u009f" is the same JSON value.
std::string escapeC1(const std::string& json) {
    std::string out;
    out.reserve(json.size());
    for (size_t i = 0; i < json.size(); ++i) {
        const auto c = static_cast<unsigned char>(json[i]);
        const auto next = i + 1 < json.size() ? static_cast<unsigned char>(json[i + 1]) : 0;
        if (c == 0x7F) {
            out += "\\u007f";
        } else if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[next >> 4];
            out += digits[next & 0xF];
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The text padded with blanks to width terminal columns; a longer one is cut to fit with
// "…" at its end. text is valid UTF-8 (as visibleText gives).
std::string column(const std::string& text, int width) {
    int w = cloud::displayWidth(text);
    if (w <= width) return text + std::string(static_cast<size_t>(width - w), ' ');
    std::string out;
    w = 0;
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) ++n;
        const int cw = cloud::displayWidth(std::string_view(text).substr(i, n));
        if (w + cw > width - 1) break;
        out.append(text, i, n);
        w += cw;
        i += n;
    }
    return out + "\u2026" + std::string(static_cast<size_t>(width - 1 - w), ' ');
}

/// What to do about a link the proxy stopped: the window's sentence, in English.
std::string proxyAdvice(cloud::LinkFailure cause) {
    switch (cause) {
        case cloud::LinkFailure::ProxyNoAnswer:
            return langText("en", TextProxyNoAnswerFull);
        case cloud::LinkFailure::ProxyAuthNeeded:
            return langText("en", TextProxyAuthNeededFull);
        case cloud::LinkFailure::ProxyAuthRefused:
            return langText("en", TextProxyAuthRefusedFull);
        case cloud::LinkFailure::ProxyRefused:
            return langText("en", TextProxyRefusedFull);
        default:
            return {};
    }
}

class Tarnway {
  public:
    Tarnway(Options o, std::string apihost) : o_(std::move(o)), apihost_(std::move(apihost)) {
        s_.SetApiHost(apihost_);
        s_.Addresses = {readLinkAddresses, storeLinkAddress, lockLinkAddresses};
        s_.OnListLoaded = [this] { listed_ = true; };
        s_.OnLoginRefused = [this] { refused_ = true; };
        s_.OnLoginFailed = [this](int status, int http) {
            failedOutcome_ = status;
            failedHttp_ = http;
            // The session's own diagnostics line has told why, in words.
        };
        s_.OnLinkFailed = [this](int devid, int proto, cloud::LinkFailure cause,
                                 const std::string& detail) {
            diagnostics("link failed: device " + std::to_string(devid) + " " + kindName(proto) +
                        ": " + cloud::linkFailureName(cause) +
                        (detail.empty() ? "" : ": " + detail));
            Link* l = link(devid, proto);
            if (!l || l->failed || closing_) return;
            l->failed = true;
            const std::string advice = proxyAdvice(cause);
            std::cerr << "tarnway: " << label(devid) << kindName(proto)
                      << " link: " << cloud::linkFailureName(cause)
                      << (detail.empty() ? "" : " (" + shown(detail) + ")")
                      << (advice.empty() ? "" : ". " + advice) << "\n";
            // The remedy, where the window's tooltip points to it.
            if (cause == cloud::LinkFailure::PortNotPermitted)
                std::cerr << "tarnway: see \"Ports below 1024 on Linux\" in the README "
                             "(installed as /usr/share/doc/brenlo-tarnway/README.md)\n";
            // The first failure gives the exit code; the other links stay open.
            const bool unreachable = cause == cloud::LinkFailure::ServiceUnreachable || !advice.empty();
            if (linkExit_ == 0) linkExit_ = unreachable ? ExitUnreachable : ExitLink;
        };
        s_.AutoReconnect = o_.reconnect;
        // A loss and its recovery are told on standard error; the links stay held.
        s_.OnLinkLost = [this](int devid, int proto, const std::string& why) {
            if (!link(devid, proto)) return;
            std::cerr << "tarnway: " << label(devid) << kindName(proto) << " link lost ("
                      << shown(why) << "), reconnecting" << std::endl;
        };
        // Told once per refused program; the link stays open for this user.
        s_.OnOtherUserRefused = [this](int devid, int proto, const std::string& account) {
            if (!link(devid, proto)) return;
            std::cerr << "tarnway: " << label(devid) << kindName(proto)
                      << ": refused a program of another user (" << shown(account) << ")"
                      << std::endl;
        };
        s_.OnLinkRecovered = [this](int devid, int proto, int rttMs) {
            if (!link(devid, proto)) return;
            std::cerr << "tarnway: " << label(devid) << kindName(proto) << " link recovered"
                      << roundTrip(rttMs) << std::endl;
        };
        s_.OnMemo = [this](const std::string& line) { diagnostics(line); };
        s_.OnServiceAnswering = [this](bool answering) {
            if (!opened_) return;
            if (answering)
                std::cerr << "tarnway: the service at " << shown(apihost_) << " answers again\n";
            else
                std::cerr << "tarnway: the service at " << shown(apihost_)
                          << " does not answer; the links stay open and are checked again "
                             "every 10 s\n";
        };
    }

    int run() {
        const int rc = logIn();
        if (rc != ExitDone) return rc;
        if (o_.command == "devices") return devices();
        return open();
    }

  private:
    void diagnostics(const std::string& line) {
        if (diagnosticsFileActive())  // --log-file: into the file
            qCDebug(lcDiagnostics).noquote() << QString::fromStdString(shown(line));
        else if (diagnosticsEnabled())
            std::cerr << "tarnway: diagnostics: " << shown(line) << "\n";
    }

    int logIn() {
        s_.LogIn(o_.user, readPassword(o_));
        runUntil([&] { return listed_ || refused_ || failedOutcome_; }, -1);
        // Whatever came meanwhile, the run was cut short: nothing of it is reported.
        if (stopRequested()) return signalExit();
        if (refused_ || !listed_) {
            // The same words as the window's log-in panel, in English.
            const cloud::LoginProblem& p = s_.lastLoginProblem;
            std::cerr << "tarnway: "
                      << shown(loginFailedText("en", p.kind, p.host, p.proxy, p.schemes)) << "\n";
            return refused_ ? ExitRefused : ExitUnreachable;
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
            // The relay's round-trip time of the links open in this process, and where a
            // device's links listen: the address kept for it in the settings, which every
            // copy of the program sharing them uses for that device.
            const std::map<int, std::string> kept = readLinkAddresses();
            for (auto& entry : list)
                if (const TZEMDevice* d = s_.findDeviceById(entry["id"].get<int>())) {
                    if (d->knx_con > 0 && d->knx_rtt >= 0) entry["knx_rtt_ms"] = d->knx_rtt;
                    if (d->www_con > 0 && d->www_rtt >= 0) entry["www_rtt_ms"] = d->www_rtt;
                    const auto k = kept.find(d->id);
                    if (!d->address.empty())
                        entry["address"] = d->address;
                    else if (k != kept.end())
                        entry["address"] = k->second;
                }
            std::cout << escapeC1(
                             list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace))
                      << "\n";
            return ExitDone;
        }
        // Columns as wide as their widest entry, in terminal columns; a name longer than
        // kMaxName is cut (the JSON form has it whole).
        constexpr int kMaxName = 48;
        int idWidth = 2, nameWidth = 4, serialWidth = 6;
        for (const auto& d : s_.devicelist) {
            idWidth = std::max(idWidth, static_cast<int>(std::to_string(d->id).size()));
            nameWidth = std::max(nameWidth, cloud::displayWidth(shown(d->name)));
            serialWidth =
                std::max(serialWidth, cloud::displayWidth(shown(cloud::serialGroups(d->sn))));
        }
        nameWidth = std::min(nameWidth, kMaxName);
        std::string out = column("ID", idWidth) + "  " + column("NAME", nameWidth) + "  " +
                          column("SERIAL", serialWidth) + "  ONLINE  SUPPORTED\n";
        for (const auto& d : s_.devicelist)
            out += column(std::to_string(d->id), idWidth) + "  " +
                   column(shown(d->name), nameWidth) + "  " +
                   column(shown(cloud::serialGroups(d->sn)), serialWidth) + "  " +
                   column(d->connected == 1 ? "yes" : "no", 6) + "  " +
                   (d->supports > 1 ? "yes" : "no") + "\n";
        std::cout << out;
        return ExitDone;
    }

    // An id, or a name that matches exactly one device regardless of case (letters
    // outside ASCII too).
    std::optional<int> findDevice(const std::string& key) {
        for (const auto& d : s_.devicelist)
            if (std::to_string(d->id) == key) return d->id;
        const QString wanted = QString::fromStdString(key);
        std::vector<int> hits;
        for (const auto& d : s_.devicelist)
            if (QString::fromStdString(d->name).compare(wanted, Qt::CaseInsensitive) == 0)
                hits.push_back(d->id);
        if (hits.size() == 1) return hits[0];
        if (hits.empty())
            std::cerr << "tarnway: no device \"" << shown(key) << "\" in this account\n";
        else
            std::cerr << "tarnway: " << hits.size() << " devices are named \"" << shown(key)
                      << "\"; give the id\n";
        return std::nullopt;
    }

    int open() {
        // Every device is found and may have links before any link is asked for.
        std::vector<int> ids;
        for (const Options::Wanted& w : o_.opens) {
            const std::optional<int> devid = findDevice(w.key);
            if (!devid) return ExitUsage;
            if (std::find(ids.begin(), ids.end(), *devid) != ids.end()) {
                std::cerr << "tarnway: device " << *devid << " is given twice\n";
                return ExitUsage;
            }
            ids.push_back(*devid);
        }
        for (int devid : ids)
            if (!s_.LinkAllowed(devid)) {
                std::cerr << "tarnway: device " << devid
                          << " is offline or does not support links\n";
                return ExitLink;
            }
        for (size_t i = 0; i < ids.size(); ++i)
            for (int proto : o_.opens[i].kinds) links_.push_back({ids[i], proto});
        severalDevices_ = ids.size() > 1;
        for (const Link& l : links_) s_.OpenLink(l.proto, l.devid);

        auto settled = [&] {
            return std::all_of(links_.begin(), links_.end(),
                               [&](const Link& l) { return l.failed || state(l) > 0; });
        };
        // The HTTP and relay deadlines bound this wait; the limit only backs them up.
        runUntil(settled, 60000);
        if (!stopRequested())
            for (Link& l : links_)
                if (!l.failed && state(l) <= 0) {
                    std::cerr << "tarnway: " << label(l.devid) << kindName(l.proto)
                              << " link did not open\n";
                    l.failed = true;
                    s_.CloseLink(l.proto, l.devid);
                    if (linkExit_ == 0) linkExit_ = ExitLink;
                }
        // An open KNX link's relay handshake is under way or done: its round-trip time
        // comes with the verdict, within the relay's own deadline.
        runUntil(
            [&] {
                return std::all_of(links_.begin(), links_.end(), [&](const Link& l) {
                    return l.proto != cloud::ProtoKNX || l.failed || rtt(l) >= 0;
                });
            },
            11000);
        const bool cutShort = stopRequested();
        if (!cutShort && held()) {
            // Standard output holds these lines alone, for scripts to read; what happens
            // to a link later (lost, recovered, failed) goes to standard error.
            for (const Link& l : links_)
                if (!l.failed) std::cout << label(l.devid) << endpoint(l) << std::endl;
            opened_ = true;
            runUntil([&] { return !held(); }, -1);
        }
        // Ctrl-C, SIGTERM and SIGHUP end held links the same way: closed at the service.
        closing_ = true;
        s_.Shutdown(5000);
        if (linkExit_ != 0) return linkExit_;
        return cutShort ? signalExit() : ExitDone;
    }

    struct Link {
        int devid = 0;
        int proto = 0;
        bool failed = false;
    };

    Link* link(int devid, int proto) {
        for (Link& l : links_)
            if (l.devid == devid && l.proto == proto) return &l;
        return nullptr;
    }
    /// Some link has not failed.
    bool held() const {
        return std::any_of(links_.begin(), links_.end(), [](const Link& l) { return !l.failed; });
    }
    int state(const Link& l) const {
        const TZEMDevice* d = s_.findDeviceById(l.devid);
        return d ? (l.proto == cloud::ProtoKNX ? d->knx_con : d->www_con) : 0;
    }
    int rtt(const Link& l) const {
        const TZEMDevice* d = s_.findDeviceById(l.devid);
        return d ? (l.proto == cloud::ProtoKNX ? d->knx_rtt : d->www_rtt) : -1;
    }
    /// "KNX: 127.0.0.2:3671 udp+tcp, relay round trip 23 ms" or "WWW: 127.0.0.2:443 tcp".
    std::string endpoint(const Link& l) const {
        const TZEMDevice* d = s_.findDeviceById(l.devid);
        const std::string address =
            d && !d->address.empty() ? d->address : std::string(cloud::kFirstLinkAddress);
        // The port the link listens on, also while a lost relay connection heals.
        const int port = l.proto == cloud::ProtoKNX ? cloud::PortKNX : cloud::PortWWW;
        const std::string where = address + ":" + std::to_string(port);
        return l.proto == cloud::ProtoKNX ? "KNX: " + where + " udp+tcp" + roundTrip(rtt(l))
                                          : "WWW: " + where + " tcp";
    }
    /// With several devices, each line names its device: "Huis (7) ".
    std::string label(int devid) const {
        if (!severalDevices_) return "";
        const TZEMDevice* d = s_.findDeviceById(devid);
        return (d ? shown(d->name) + " " : std::string()) + "(" + std::to_string(devid) + ") ";
    }

    static std::string roundTrip(int rttMs) {
        if (rttMs < 0) return "";
        std::string t = ", relay round trip " + std::to_string(rttMs) + " ms";
        if (rttMs > cloud::kSlowRelayMs) t += " (slow: KNX tools may time out)";
        return t;
    }

    Options o_;
    std::string apihost_;
    cloud::TCloudSession s_;
    bool listed_ = false;
    bool refused_ = false;
    int failedOutcome_ = 0;
    int failedHttp_ = 0;
    int linkExit_ = 0;
    bool opened_ = false;
    bool closing_ = false;
    bool severalDevices_ = false;
    std::vector<Link> links_;  // open: in the order given
};

}  // namespace

int main(int argc, char** argv) {
    // The arguments as UTF-8 on Windows too (a log file named "Prüfung.log").
    platform::Utf8Arguments utf8(argc, argv);
    argc = utf8.argc();
    argv = utf8.argv();
    std::string logError;
    if (!takeLogFileOption(argc, argv, &logError)) usageError(logError);
    Options o = parse(argc, argv);
    platform::setMainThread();
    // Before the password prompt: Ctrl-C there ends the run with nothing sent.
    platform::catchTerminationSignals([](int) {});
    signal(SIGPIPE, SIG_IGN);
    // Qt sees only the program name: the options are ours.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    if (o.verbose) QLoggingCategory::setFilterRules(QStringLiteral("tarnway.diagnostics=true"));
    // Read once: a setting that is not a host gives its warning once.
    const std::string apihost = o.apihost ? *o.apihost : apiHost();
    proxy::SetSetting(o.proxy ? *o.proxy : proxySetting());
    if (diagnosticsEnabled())
        proxy::SetChoiceObserver([](const std::string& line) {
            if (diagnosticsFileActive())  // --log-file: into the file
                qCDebug(lcDiagnostics).noquote() << QString::fromStdString(cloud::visibleText(line));
            else
                std::cerr << "tarnway: diagnostics: " + cloud::visibleText(line) + "\n";
        });
    installMainThreadWaker();
    CreateRemoteConnections();
    SetAllowOtherUsers(o.allowOtherUsers || allowOtherUsers());
    const bool relayLog = diagnosticsEnabled();
    // Read only where it matters: reading a setting creates the settings file.
    if (relayLog && (o.verbose || readSetting("verbose", "0") == "1")) setDiagnosticsVerbose(true);
    if (relayLog)
        SetLogSink(
            [](const std::string& line) {
                if (diagnosticsFileActive())  // --log-file: into the file
                    qCDebug(lcDiagnostics).noquote()
                        << QString::fromStdString("relay: " + cloud::visibleText(line));
                else
                    std::cerr << "tarnway: diagnostics: relay: " << cloud::visibleText(line)
                              << "\n";
            },
            diagnosticsVerbose() ? TLogLevel::Verbose : TLogLevel::Events);
    int rc = ExitDone;
    {
        Tarnway t(std::move(o), apihost);
        rc = t.run();
    }
    if (relayLog) SetLogSink(nullptr);
    DestroyRemoteConnections();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
