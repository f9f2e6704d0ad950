// rz_soak: the session core (cloud::TCloudSession) against the service stand-in for N
// minutes. Links are opened, switched and closed at random (seeded), every other status
// poll fails (the stand-in answers 500), the relay path stalls, resets or goes silent for
// good now and then (a forwarder in front of the relay), and local tools use the open links
// on each one's loopback address: KNXnet/IP datagrams to port 3671 and TLS page fetches
// from port 443.
//
// It reads descriptors, threads and memory at the start, after a warm-up (the baseline:
// trust store loaded, first links made) and at the end, after the links are closed and
// the workers have ended; the end must be back at the baseline within the tolerances. It
// also measures how late a 10 ms timer on the main thread fires and how long a hand-off
// from another thread waits for the main thread.
//
// Exit: 0 back at the baseline and the main thread never held past the limit; 1 a figure
// did not return; 2 usage or set-up failure; 3 the main thread was held past the limit.
#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "LocalTraffic.h"
#include "RelayProxy.h"
#include "StandinProcess.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/MainThreadWaker.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/support/qt/EventLoopWait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// ---------------------------------------------------------------- figures of the process

struct Figures {
    int fds = 0;
    int threads = 0;
    long rssKiB = 0;
    long vmKiB = 0;
};

int countEntries(const char* dir) {
    DIR* d = ::opendir(dir);
    if (!d) return -1;
    int n = 0;
    while (dirent* e = ::readdir(d))
        if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    return n;
}

Figures measure() {
    Figures f;
    f.fds = countEntries("/proc/self/fd") - 1;  // the directory read itself
    f.threads = countEntries("/proc/self/task");
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmRSS:", 0) == 0) f.rssKiB = std::atol(line.c_str() + 6);
        if (line.rfind("VmSize:", 0) == 0) f.vmKiB = std::atol(line.c_str() + 7);
    }
    return f;
}

// ---------------------------------------------------------------- latency histogram

/// Fixed memory (it must not grow while the figures are watched): 0.1 ms steps up to 2 s,
/// one bucket beyond; the largest value is kept exactly.
class Histogram {
  public:
    void add(double ms) {
        ++n_;
        max_ = std::max(max_, ms);
        if (ms > 100.0) ++over100_;
        const auto i = static_cast<size_t>(std::max(0.0, ms) * 10.0);
        ++b_[std::min(i, b_.size() - 1)];
    }
    double percentile(double p) const {
        if (n_ == 0) return 0;
        const auto want = static_cast<uint64_t>(static_cast<double>(n_) * p / 100.0 + 0.5);
        uint64_t seen = 0;
        for (size_t i = 0; i < b_.size(); ++i) {
            seen += b_[i];
            if (seen >= want)
                return i + 1 == b_.size() ? max_ : (static_cast<double>(i) + 1) / 10.0;
        }
        return max_;
    }
    uint64_t count() const { return n_; }
    double max() const { return max_; }
    uint64_t over100() const { return over100_; }

  private:
    std::array<uint32_t, 20001> b_{};
    uint64_t n_ = 0;
    uint64_t over100_ = 0;
    double max_ = 0;
};

double msSince(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---------------------------------------------------------------- child processes

std::vector<pid_t> g_children;  // ended on every way out

void endChildren() {
    for (pid_t p : g_children) {
        if (p <= 0) continue;
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
    }
    g_children.clear();
}

// ---------------------------------------------------------------- event loop helpers

using rztest::runFor;
using rztest::runUntil;

/// An admin request to the stand-in through the program's own HTTPS client; the JSON
/// answer, or null.
nlohmann::json standinAdmin(const std::string& apihost, const std::string& pathAndQuery) {
    nlohmann::json answer;
    bool done = false;
    auto* call = new THTTPcall(nullptr);
    call->post = "soak=1";
    call->OnFinished = [&](THTTPcall* c, int, int, bool, const std::string&) {
        if (c->BodyStream) {
            const auto& b = *c->BodyStream;
            answer = nlohmann::json::parse(
                std::string(reinterpret_cast<const char*>(b.data()), b.size()), nullptr, false);
        }
        done = true;
    };
    call->OnFailed = [&](THTTPcall*, int, int) { done = true; };
    call->Connect("https://" + apihost + pathAndQuery, "POST");
    runUntil([&] { return done; }, 20000);
    delete call;
    return answer;
}

// ---------------------------------------------------------------- options

struct Options {
    double minutes = 10;
    uint64_t seed = 1;
    int pollMs = 2000;  // the status poll's interval (the program's is 10 s)
    int fdTolerance = 2;
    int threadTolerance = 1;
    long rssToleranceKiB = 16 * 1024;
    long vmToleranceKiB = 128 * 1024;
    double blockLimitMs = 100;
};

const char* kUsage =
    "usage: rz_soak [MINUTES] [--seed N] [--poll-ms N]\n"
    "  MINUTES        how long to soak (default 10; fractions allowed)\n"
    "  --seed N       seed of the random operations and relay stalls (default 1)\n"
    "  --poll-ms N    status poll interval (default 2000; the program's own is 10000)\n"
    "  --fd-tolerance N, --thread-tolerance N, --rss-tolerance-kib N, --vm-tolerance-kib N\n"
    "                 how far the end may stay above the baseline (2, 1, 16384, 131072)\n"
    "  --block-limit-ms N  main thread lateness that counts as blocked (default 100)\n"
    "Needs root (or a low unprivileged port start) for the WWW link on port 443; without it\n"
    "only KNX links are soaked. Binds 127.0.0.1:3671 and :443: run it alone, or in a network\n"
    "namespace of its own:  unshare -n sh -c 'ip link set lo up; exec rz_soak 10'\n";

Options parseOptions(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "rz_soak: %s needs a value\n%s", a.c_str(), kUsage);
                std::exit(2);
            }
            return argv[++i];
        };
        try {
            if (a == "--help" || a == "-h") {
                std::printf("%s", kUsage);
                std::exit(0);
            } else if (a == "--seed") {
                o.seed = std::stoull(value());
            } else if (a == "--poll-ms") {
                o.pollMs = std::stoi(value());
            } else if (a == "--fd-tolerance") {
                o.fdTolerance = std::stoi(value());
            } else if (a == "--thread-tolerance") {
                o.threadTolerance = std::stoi(value());
            } else if (a == "--rss-tolerance-kib") {
                o.rssToleranceKiB = std::stol(value());
            } else if (a == "--vm-tolerance-kib") {
                o.vmToleranceKiB = std::stol(value());
            } else if (a == "--block-limit-ms") {
                o.blockLimitMs = std::stod(value());
            } else if (a.rfind("--", 0) != 0) {
                o.minutes = std::stod(a);
            } else {
                throw std::invalid_argument(a);
            }
        } catch (const std::exception&) {
            std::fprintf(stderr, "rz_soak: bad argument %s\n%s", a.c_str(), kUsage);
            std::exit(2);
        }
    }
    if (o.minutes <= 0 || o.pollMs < 100) {
        std::fprintf(stderr, "rz_soak: bad argument\n%s", kUsage);
        std::exit(2);
    }
    return o;
}

// ---------------------------------------------------------------- the soak

constexpr int kDevices[] = {1001, 1002, 1005};  // the demo account's devices with links

struct OpCounts {
    std::map<std::string, uint64_t> n;
    std::map<std::string, double> longestMs;  // the longest main-thread call per operation
    void add(const std::string& op, double ms) {
        ++n[op];
        longestMs[op] = std::max(longestMs[op], ms);
    }
};

class Soak {
  public:
    Soak(const Options& o, const std::string& apihost, soak::LocalTraffic& traffic)
        : o_(o), rng_(o.seed), traffic_(traffic) {
        s_.SetApiHost(apihost);
        s_.OnListLoaded = [this] { ++lists_; };
        s_.OnLoginRefused = [this] { ++refused_; };
        s_.OnLoginFailed = [this](int, int) { ++listFailed_; };
        s_.OnDeviceChanged = [this](int) { track(); };
        s_.OnLinkFailed = [this](int, int proto, cloud::LinkFailure cause, const std::string&) {
            ++failures_[std::string(proto == cloud::ProtoKNX ? "KNX " : "WWW ") +
                        cloud::linkFailureName(cause)];
            if (proto == cloud::ProtoWWW && cause == cloud::LinkFailure::PortNotPermitted)
                wwwPermitted_ = false;
        };
        s_.OnMemo = [this](const std::string& line) {
            if (line.rfind("request failed", 0) == 0) ++requestsFailed_;
        };
        tick_.setTimerType(Qt::PreciseTimer);
        tick_.setInterval(10);
        QObject::connect(&tick_, &QTimer::timeout, [this] { onTick(); });
    }

    bool logIn() {
        s_.LogIn("demo", "tarnway-demo");
        runUntil([&] { return lists_ > 0 || refused_ > 0 || listFailed_ > 0; }, 30000);
        if (lists_ == 0) return false;
        s_.StatusCheckTimer->setInterval(o_.pollMs);
        s_.StartStatusPoll();
        return true;
    }

    /// One open and close of each kind, so that caches and the trust store are in place
    /// before the baseline is read.
    void warmUp() {
        for (int proto : {cloud::ProtoKNX, cloud::ProtoWWW}) {
            if (proto == cloud::ProtoWWW && !wwwPermitted_) break;
            s_.OpenLink(proto, kDevices[0]);
            runUntil(
                [&] {
                    return state(proto, kDevices[0]) > 0 ||
                           (proto == cloud::ProtoWWW && !wwwPermitted_);
                },
                20000);
            track();
            runFor(2500);
            s_.CloseLink(proto, kDevices[0]);
            track();
        }
        runFor(3000);
    }

    void soak(Clock::time_point until) {
        recording_ = true;
        lastTick_ = {};
        tick_.start();
        probe_ = std::thread([this, until] { probeHandoffs(until); });
        QEventLoop loop;
        QTimer step;
        step.setSingleShot(true);
        QObject::connect(&step, &QTimer::timeout, [&] {
            if (Clock::now() >= until) {
                loop.quit();
                return;
            }
            act();
            step.start(std::uniform_int_distribution<int>(200, 2500)(rng_));
        });
        step.start(0);
        loop.exec();
        recording_ = false;
        tick_.stop();
        // The probe may be inside a hand-off: serve it until the probe has ended.
        platform::waitWhileServicing([this] { return probeDone_.load(); }, 10000);
        probe_.join();
    }

    /// Closes everything as the program's window does when it closes; returns how long
    /// the main thread spent in it.
    double shutDown() {
        const auto t = Clock::now();
        s_.Shutdown(5000);
        const double ms = msSince(t);
        track();
        return ms;
    }

    const Histogram& lateness() const { return lateness_; }
    const Histogram& handoffs() const { return handoffs_; }
    bool wwwPermitted() const { return wwwPermitted_; }
    const std::string& worstAfter() const { return worstAfter_; }
    const OpCounts& ops() const { return ops_; }
    const std::map<std::string, uint64_t>& failures() const { return failures_; }
    uint64_t opened(int proto) const { return proto == cloud::ProtoKNX ? knxOpened_ : wwwOpened_; }
    uint64_t requestsFailed() const { return requestsFailed_; }
    uint64_t lists() const { return lists_; }

  private:
    int state(int proto, int devid) const {
        const TZEMDevice* d = s_.findDeviceById(devid);
        if (!d) return 0;
        return proto == cloud::ProtoKNX ? d->knx_con : d->www_con;
    }

    // Which links are open now, for the local tools and the counts.
    void track() {
        // Each open link's own loopback address: the tools reach every site in turns.
        auto openAt = [&](int proto) {
            std::vector<std::string> at;
            for (int id : s_.linkedDevs[proto]) {
                const TZEMDevice* d = s_.findDeviceById(id);
                if (d && state(proto, id) > 0)
                    at.push_back(d->address.empty() ? cloud::kFirstLinkAddress : d->address);
            }
            return at;
        };
        std::vector<std::string> knxAt = openAt(cloud::ProtoKNX);
        std::vector<std::string> wwwAt = openAt(cloud::ProtoWWW);
        const bool knx = !knxAt.empty();
        const bool www = !wwwAt.empty();
        traffic_.setAddresses(std::move(knxAt), std::move(wwwAt));
        if (knx && !traffic_.knxOpen) ++knxOpened_;
        if (www && !traffic_.wwwOpen) ++wwwOpened_;
        traffic_.knxOpen = knx;
        traffic_.wwwOpen = www;
    }

    void act() {
        std::uniform_int_distribution<int> pickKind(0, wwwPermitted_ ? 1 : 0);
        std::uniform_int_distribution<int> pickDevice(0, std::size(kDevices) - 1);
        std::uniform_int_distribution<int> pickOp(0, 99);
        const int proto = pickKind(rng_) == 0 ? cloud::ProtoKNX : cloud::ProtoWWW;
        const int devid = kDevices[pickDevice(rng_)];
        const bool linked = s_.Linked(proto, devid);
        const int op = pickOp(rng_);
        const char* kind = proto == cloud::ProtoKNX ? "KNX" : "WWW";
        std::string name;
        const auto t = Clock::now();
        if (op < 5) {
            name = "list refresh";
            s_.RefreshList();
        } else if (linked && op < 55) {
            name = std::string("close ") + kind;
            s_.CloseLink(proto, devid);
        } else if (!linked && !s_.linkedDevs[proto].empty()) {
            // Another device's image clicked while one holds the kind: both stay open,
            // each on an address of its own.
            name = std::string("second ") + kind;
            s_.OpenLink(proto, devid);
        } else if (!linked) {
            name = std::string("open ") + kind;
            s_.OpenLink(proto, devid);
        } else {
            name = "idle";
        }
        ops_.add(name, msSince(t));
        lastOp_ = name;
        track();
    }

    void onTick() {
        const auto now = Clock::now();
        if (recording_ && lastTick_ != Clock::time_point{}) {
            const double late =
                std::chrono::duration<double, std::milli>(now - lastTick_).count() - 10.0;
            if (late > lateness_.max()) worstAfter_ = lastOp_;
            lateness_.add(std::max(0.0, late));
        }
        lastTick_ = now;
    }

    // From another thread: how long work handed to the main thread waits to run.
    void probeHandoffs(Clock::time_point until) {
        while (Clock::now() < until) {
            const auto t = Clock::now();
            platform::synchronize([] {});
            handoffs_.add(msSince(t));
            std::this_thread::sleep_for(milliseconds(20));
        }
        probeDone_ = true;
        platform::notifyMainThread();
    }

    Options o_;
    std::mt19937_64 rng_;
    soak::LocalTraffic& traffic_;
    cloud::TCloudSession s_;
    QTimer tick_;
    std::thread probe_;
    std::atomic<bool> probeDone_{false};
    bool recording_ = false;
    Clock::time_point lastTick_{};
    Histogram lateness_;
    Histogram handoffs_;
    std::string lastOp_ = "start";
    std::string worstAfter_;
    OpCounts ops_;
    std::map<std::string, uint64_t> failures_;
    uint64_t lists_ = 0, refused_ = 0, listFailed_ = 0, requestsFailed_ = 0;
    uint64_t knxOpened_ = 0, wwwOpened_ = 0;
    bool wwwPermitted_ = true;
};

void printFigures(const char* label, const Figures& f) {
    std::printf("  %-22s %8d %8d %12ld %12ld\n", label, f.fds, f.threads, f.rssKiB, f.vmKiB);
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parseOptions(argc, argv);
    // glibc gives threads that contend for the heap arenas of their own, each reserving
    // 64 MiB of address space, up to eight per core: VmSize would measure how often
    // workers happened to meet, not what the program keeps. One arena makes it a leak gauge.
    mallopt(M_ARENA_MAX, 1);
    std::atexit(endChildren);
    signal(SIGPIPE, SIG_IGN);

    // Children first, while this process has a single thread. The certificates and the
    // stand-in are the end-to-end tests' own.
    std::unique_ptr<e2e::Standin> standin;
    try {
        standin = std::make_unique<e2e::Standin>();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "rz_soak: the stand-in did not start: %s\n", e.what());
        return 2;
    }
    const std::string caFile = e2e::testCerts().ca;
    soak::RelayProxy proxy =
        soak::startRelayProxy(static_cast<uint16_t>(standin->relayPort()), o.seed * 7919 + 1, {});
    if (proxy.pid <= 0) {
        std::fprintf(stderr, "rz_soak: the relay forwarder did not start\n");
        return 2;
    }
    g_children.push_back(proxy.pid);
    const std::string apihost = "127.0.0.1:" + std::to_string(standin->apiPort());
    ::setenv("SSL_CERT_FILE", caFile.c_str(), 1);

    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    CreateRemoteConnections();

    int rc = 0;
    {
        soak::LocalTraffic traffic(caFile);
        const auto mode = standinAdmin(
            apihost, "/admin/mode?fail_status=2&relay_port=" + std::to_string(proxy.port));
        if (!mode.is_object() || mode.value("fail_status", 0) != 2) {
            std::fprintf(stderr, "rz_soak: the stand-in did not take the soak mode\n");
            return 2;
        }
        std::printf(
            "rz_soak: %.1f min, seed %llu, status poll every %d ms (every other one fails),"
            " relay through a failing forwarder, one malloc arena\n",
            o.minutes, static_cast<unsigned long long>(o.seed), o.pollMs);
        std::fflush(stdout);
        runFor(1500);
        const Figures start = measure();
        traffic.start();

        Figures baseline, end;
        double shutdownMs = 0;
        int settleMs = 0;
        {
            Soak soak(o, apihost, traffic);
            if (!soak.logIn()) {
                std::fprintf(stderr, "rz_soak: log-in at the stand-in failed\n");
                return 2;
            }
            soak.warmUp();
            if (!soak.wwwPermitted())
                std::printf("rz_soak: port 443 cannot be bound here: KNX links only\n");
            baseline = measure();
            std::fflush(stdout);

            const auto until = Clock::now() + milliseconds(static_cast<long>(o.minutes * 60000));
            soak.soak(until);
            shutdownMs = soak.shutDown();

            // Settle: closed links free their sockets once their workers end, parked
            // threads leave after a second idle.
            const auto settleStart = Clock::now();
            for (int stable = 0; msSince(settleStart) < 20000;) {
                runFor(500);
                const Figures f = measure();
                stable = f.fds == end.fds && f.threads == end.threads ? stable + 1 : 0;
                end = f;
                if (f.fds <= baseline.fds && f.threads <= baseline.threads && stable >= 2) break;
                if (stable >= 8) break;
            }
            settleMs = static_cast<int>(msSince(settleStart));

            const auto state = standinAdmin(apihost, "/admin/mode");
            const auto& tc = traffic.counts;
            traffic.stop();
            const nlohmann::json relay = soak::stopRelayProxy(proxy);
            g_children.erase(std::remove(g_children.begin(), g_children.end(), proxy.pid),
                             g_children.end());

            // ---- the summary
            std::printf("\nprocess figures          fds  threads   VmRSS KiB   VmSize KiB\n");
            printFigures("start", start);
            printFigures("baseline (warmed up)", baseline);
            printFigures("end (links closed)", end);
            const Figures d{end.fds - baseline.fds, end.threads - baseline.threads,
                            end.rssKiB - baseline.rssKiB, end.vmKiB - baseline.vmKiB};
            printFigures("end - baseline", d);
            printFigures("tolerance",
                         {o.fdTolerance, o.threadTolerance, o.rssToleranceKiB, o.vmToleranceKiB});
            const bool back = d.fds <= o.fdTolerance && d.threads <= o.threadTolerance &&
                              d.rssKiB <= o.rssToleranceKiB && d.vmKiB <= o.vmToleranceKiB;
            std::printf(
                "  back at baseline: %s (settled in %d ms; closing took %.0f ms on the"
                " main thread)\n",
                back ? "yes" : "NO", settleMs, shutdownMs);

            const Histogram& l = soak.lateness();
            const Histogram& h = soak.handoffs();
            std::printf(
                "\nmain thread              samples     p50 ms     p99 ms     max ms  >100 ms\n");
            std::printf("  10 ms timer lateness  %9llu %10.1f %10.1f %10.1f %8llu\n",
                        static_cast<unsigned long long>(l.count()), l.percentile(50),
                        l.percentile(99), l.max(), static_cast<unsigned long long>(l.over100()));
            std::printf("  hand-off wait         %9llu %10.1f %10.1f %10.1f %8llu\n",
                        static_cast<unsigned long long>(h.count()), h.percentile(50),
                        h.percentile(99), h.max(), static_cast<unsigned long long>(h.over100()));
            const bool blocked = l.max() > o.blockLimitMs || h.max() > o.blockLimitMs;
            std::printf("  blocked longer than %.0f ms: %s", o.blockLimitMs,
                        blocked ? "YES" : "no");
            if (blocked) std::printf(" (worst tick after: %s)", soak.worstAfter().c_str());
            std::printf("\n");

            std::printf("\noperations               count  longest main-thread ms\n");
            for (const auto& [op, n] : soak.ops().n)
                std::printf("  %-22s %6llu %10.1f\n", op.c_str(),
                            static_cast<unsigned long long>(n), soak.ops().longestMs.at(op));
            std::printf("  %-22s %6llu\n", "KNX links open",
                        static_cast<unsigned long long>(soak.opened(cloud::ProtoKNX)));
            std::printf("  %-22s %6llu\n", "WWW links open",
                        static_cast<unsigned long long>(soak.opened(cloud::ProtoWWW)));
            std::printf("  %-22s %6llu\n", "device lists",
                        static_cast<unsigned long long>(soak.lists()));
            std::printf(
                "  %-22s %6llu (stand-in answered %s status polls with 500)\n", "requests failed",
                static_cast<unsigned long long>(soak.requestsFailed()),
                state.is_object() ? std::to_string(state.value("status_failed", 0)).c_str() : "?");
            for (const auto& [cause, n] : soak.failures())
                std::printf("  link failed: %-30s %6llu\n", cause.c_str(),
                            static_cast<unsigned long long>(n));

            std::printf("\nlocal traffic            tries   answered\n");
            std::printf("  KNX UDP datagrams     %7llu %10llu\n",
                        static_cast<unsigned long long>(tc.knxSent.load()),
                        static_cast<unsigned long long>(tc.knxAnswered.load()));
            std::printf("  KNX TCP requests      %7llu %10llu\n",
                        static_cast<unsigned long long>(tc.knxTcpTries.load()),
                        static_cast<unsigned long long>(tc.knxTcpAnswered.load()));
            std::printf(
                "  web page fetches      %7llu %10llu  (connect failed %llu, TLS failed"
                " %llu, bad answer %llu)\n",
                static_cast<unsigned long long>(tc.webTries.load()),
                static_cast<unsigned long long>(tc.webOk.load()),
                static_cast<unsigned long long>(tc.webConnectFailed.load()),
                static_cast<unsigned long long>(tc.webTlsFailed.load()),
                static_cast<unsigned long long>(tc.webBadAnswer.load()));
            if (relay.is_object()) std::printf("\nrelay forwarder: %s\n", relay.dump().c_str());

            rc = !back ? 1 : blocked ? 3 : 0;
        }
    }
    std::fflush(stdout);
    DestroyRemoteConnections();
    platform::setMainThreadWaker(nullptr);
    standin.reset();
    return rc;
}
