// Healing under hostile relays and networks, through the session (cloud::TCloudSession
// against the cloud API stand-in and a scripted relay server on loopback):
//
//   dies   the relay accepts each KNX relay connection and closes it right after its yes;
//   refuse the relay accepts the first and refuses every later one;
//   tcp    the relay refuses the KNX link's TCP side after its first client, the service
//          takes 3 s per answer, and a local tool connects 10 at a time, 300 in all;
//   flap   (inside `unshare -n`, as root) an address is added to and removed from lo every
//          0.5 s for 30 s while the link heals, against 30 s of a quiet network.
//
//   rz_bench_healstorm [--scale S] [--only dies|refuse|tcp|flap]
//
// dies/refuse run the heal limits divided by S (default 20: the 10-minute give-up in 30 s,
// back-off 25 ms doubling to 1.5 s, settling 0.5 s); their figures are given per minute of
// the unscaled limits (per 60/S s), and the give-up time multiplied by S. tcp and flap run
// the real limits. Targets: dies within 2x of refuse in relay connections and open
// requests per minute, both given up within 10-11 minutes (scaled); tcp at most 1 grant
// out at a time and threads/descriptors within 50/100 of the start; flap polls and heal
// tries within 2x of quiet.
//
// Exit: 0 every target met; 1 one missed; 2 set-up failure.
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/MainThreadWaker.h"
#include "http/HTTPcall.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RelayServerFixture.h"
#include "tests/support/TestCA.h"

namespace {

using Clock = std::chrono::steady_clock;
// The API answer hands this token to the client and relayWith gives it to the relay, so both ends
// must use the same constant.
const std::string kToken = "bench-token-0123456789";
// Must equal the id in the device list that answer() returns, or the session finds no such device.
constexpr int kDevice = 1;

// The loop stops one short of the end, so a name given last without a value is ignored and the
// default holds.
int arg(int argc, char** argv, const char* name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

std::string sarg(int argc, char** argv, const char* name) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return "";
}

// Runs a nested Qt event loop on the calling thread, so timers and session callbacks go on while
// it waits. The condition is tested every 5 ms and once more at the end, so one that comes true
// just at the timeout still counts. Needs the QCoreApplication to exist.
bool runUntil(const std::function<bool()>& done, int timeoutMs) {
    if (done()) return true;
    QEventLoop loop;
    QTimer check;
    QObject::connect(&check, &QTimer::timeout, &loop, [&] {
        if (done()) loop.quit();
    });
    check.start(5);
    // With loop as its context object the timer is dropped when loop goes out of scope, so an
    // early success leaves no late quit behind.
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    return done();
}

// A plain sleep would stop the event loop and with it the healing under measurement; this waits
// out the time while events are still handled.
void runFor(int ms) {
    runUntil([] { return false; }, ms);
}

// What the API handler and the benchmark runs share; m guards all the other members. The counters
// are never reset, so a run notes their value at its start and subtracts it.
struct Api {
    std::mutex m;
    uint16_t relayPort = 0;
    int slowTcpOpensAfter = -1;  // >= 0: KNX TCP opens after this many take 3 s
    int tcpOpens = 0, udpOpens = 0, wwwOpens = 0, polls = 0;
};

// Sorts a request by its form fields, counts it under the lock and builds the reply after
// releasing it. The port is copied under the same lock, so the client is sent to the relay that
// was current when the request came in.
testsupport::CloudApiAnswer answer(Api& api, const testsupport::CloudApiRequest& r) {
    uint16_t port;
    bool slow = false;
    {
        std::lock_guard<std::mutex> g(api.m);
        port = api.relayPort;
        if (!r.Field("connect").empty()) {
            if (r.Field("connect") == "443") {
                ++api.wwwOpens;
            } else if (r.Field("proto") == "1") {
                // Decided before the count goes up: with a threshold of 1 the first open sees 0
                // and is quick, the second sees 1 and is slow.
                slow = api.slowTcpOpensAfter >= 0 && api.tcpOpens >= api.slowTcpOpensAfter;
                ++api.tcpOpens;
            } else {
                ++api.udpOpens;
            }
        }
        if (!r.Field("status").empty()) ++api.polls;
    }
    // A prefix test, so the query string after the path does not matter.
    if (r.target.rfind("/hc2/getZEMDeviceList.php", 0) == 0)
        return {200, "text/plain",
                R"([{"name":"Bench","sn":"B1","id":1,"supports":2,"connected":1,"devtype":0}])"};
    if (!r.Field("connect").empty()) {
        testsupport::CloudApiAnswer a{200, "text/plain",
                                      "*\n{\"host\":\"127.0.0.1\",\"port\":" +
                                          std::to_string(port) + ",\"token\":\"" + kToken +
                                          "\"}"};
        // The wait runs when the answer is sent, with api.m long released, so the other threads
        // can go on counting and reading meanwhile.
        if (slow) a.beforeSending = [] { std::this_thread::sleep_for(std::chrono::seconds(3)); };
        return a;
    }
    if (!r.Field("status").empty()) return {200, "text/plain", "*\n{\"knx\":1,\"https\":1}"};
    // Whatever is not recognised above, the log-in included, gets an empty success.
    return {200, "text/plain", "*\n{}"};
}

// One session together with what its callbacks report. The callbacks capture this, so a Run must
// stay where it was built and not be copied or moved.
struct Run {
    cloud::TCloudSession s;
    int lost = 0, recovered = 0, maxTry = 0, lists = 0;
    std::vector<std::string> failures;
    Clock::time_point failedAt{};
    explicit Run(const std::string& host) {
        s.SetApiHost(host);
        s.OnListLoaded = [this] { ++lists; };
        s.OnLinkLost = [this](int, int, const std::string&) { ++lost; };
        s.OnLinkRecovered = [this](int, int, int) { ++recovered; };
        s.OnDeviceChanged = [this](int devid) {
            if (const TZEMDevice* d = s.findDeviceById(devid))
                maxTry = std::max({maxTry, d->knx_heal, d->www_heal});
        };
        // The time is taken inside the callback, so the give-up figure does not include the 5 ms
        // polling step of runUntil.
        s.OnLinkFailed = [this](int, int, cloud::LinkFailure cause, const std::string& why) {
            failures.push_back(std::string(cloud::linkFailureName(cause)) + ": " + why);
            failedAt = Clock::now();
        };
    }
    // The arrival of the device list counts as success, because OpenLink needs the device to be
    // known. False after 20 s without one.
    bool logIn() {
        s.LogIn("bench", "bench-password");
        return runUntil([&] { return lists > 0; }, 20000);
    }
};

// Starts a relay and publishes its port to the API handler, so later opens lead to it; only one
// relay can be current at a time. Token and mode are overwritten here, and the caller's other
// options are kept.
std::unique_ptr<rztest::RelayServerFixture> relayWith(rztest::RelayServerFixture::Options o,
                                                      Api& api) {
    o.token = kToken;
    o.mode = rztest::RelayServerFixture::Mode::Echo;
    auto r = std::make_unique<rztest::RelayServerFixture>(o);
    // A change at the relay wakes the main thread, where the waiting conditions are tested.
    r->setOnChange(platform::notifyMainThread);
    std::lock_guard<std::mutex> g(api.m);
    api.relayPort = r->port();
    return r;
}

struct HealFigures {
    // giveUpMin stays -1 when the link was never given up; the check in main treats that as a
    // missed target.
    double connPerMin = 0, opensPerMin = 0, giveUpMin = -1;
    int lost = 0, recovered = 0;
};

// dies / refuse: from the loss to the give-up, under limits scaled down by scale.
bool healRun(bool dies, int scale, const std::string& host, Api& api, HealFigures& f) {
    rztest::RelayServerFixture::Options o;
    if (dies) {
        o.closeAfterReply = true;
    } else {
        // The scripted reply serves the first connection, and the default reply refuses each one
        // after it. The link thus comes up once before its healing starts.
        o.replies = {"V1CCR200"};
        o.reply = "V1CCR403";
    }
    auto relay = relayWith(o, api);
    Run run(host);
    // All but the 0.2 are divided by scale, in whole numbers: with 20, 500 becomes 25, but a scale
    // above 500 would turn this first delay into 0.
    run.s.Heal = cloud::HealLimits{500 / scale, 30000 / scale, 600000 / scale, 0.2,
                                   10000 / scale};
    if (!run.logIn()) return false;
    run.s.OpenLink(cloud::ProtoKNX, kDevice);
    // In the other case the relay ends the connection by itself; here the link must be cut by
    // hand. The cut waits for the handshake and 50 ms more, so that the session has taken in the
    // yes and sees a lost link, not a failed opening.
    if (!dies) {
        if (!runUntil([&] { return relay->connections() >= 1 && relay->record(0).handshakeOk; },
                      10000))
            return false;
        runFor(50);
        relay->close(0);
    }
    if (!runUntil([&] { return run.lost >= 1; }, 10000)) return false;
    const auto lostAt = Clock::now();
    // The counts start after the first loss, which leaves the original opening out of the healing
    // figures.
    const size_t conns0 = relay->connections();
    int opens0;
    {
        std::lock_guard<std::mutex> g(api.m);
        opens0 = api.udpOpens + api.tcpOpens;
    }
    // Waits up to twice the scaled give-up time, 60 s at scale 20. Running out of time is no
    // set-up failure: it is reported through giveUpMin, and the function still returns true.
    runUntil([&] { return !run.failures.empty(); }, 2 * 600000 / scale);
    const auto end = run.failures.empty() ? Clock::now() : run.failedAt;
    const double realMin =
        std::chrono::duration<double>(end - lostAt).count() / 60.0;  // real minutes
    // Converts back to the unscaled limits: 30 s are 0.5 real minutes, times 20 gives 10, so 40
    // relay connections in that time count as 4 per minute.
    const double scaledMin = realMin * scale;
    std::lock_guard<std::mutex> g(api.m);
    f.connPerMin = (relay->connections() - conns0) / scaledMin;
    f.opensPerMin = (api.udpOpens + api.tcpOpens - opens0) / scaledMin;
    f.giveUpMin = run.failures.empty() ? -1 : scaledMin;
    f.lost = run.lost;
    f.recovered = run.recovered;
    run.s.Shutdown(5000);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The relays here close connections on purpose, and a write to a closed socket would otherwise
    // end the process by SIGPIPE.
    signal(SIGPIPE, SIG_IGN);
    // Line buffering shows each result as it is ready, even when the output goes to a pipe or a
    // file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    // The lower bound of 1 keeps the divisions by scale valid.
    const int scale = std::max(1, arg(argc, argv, "--scale", 20));
    const std::string only = sarg(argc, argv, "--only");
    auto want = [&](const char* name) { return only.empty() || only == name; };

    testsupport::TestTempDir dir;
    testsupport::TestCA ca(dir.path(), "bench-ca");
    const testsupport::TestCertFiles leaf = ca.Issue("cloud-api");
    ::setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);
    // Qt gets to see only the program name, not the benchmark's options. QCoreApplication keeps a
    // reference to this count, so it must outlive app.
    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    const uint16_t knxPort = rztest::freeListenerPort();
    const uint16_t wwwPort = rztest::freeLoopbackPort(false);
    // Sends the two fixed local ports to free ones, so the run needs no right to bind 443 and does
    // not clash with a service already using either port. Other ports pass unchanged.
    SetLocalPortMapForTests([=](int p) { return p == 3671 ? knxPort : p == 443 ? wwwPort : p; });
    CreateRemoteConnections();
    Api api;
    // The handler refers to api, which is declared first and so outlives the server.
    testsupport::CloudApiServer server(leaf.cert, leaf.key,
                                       [&api](const auto& r) { return answer(api, r); });
    int rc = 0;

    if (want("dies") || want("refuse")) {
        HealFigures dies, refuse;
        if ((want("dies") && !healRun(true, scale, server.HostSetting(), api, dies)) ||
            (want("refuse") && !healRun(false, scale, server.HostSetting(), api, refuse))) {
            std::fprintf(stderr, "rz_bench_healstorm: a heal run could not be set up\n");
            return 2;
        }
        std::printf("heal, limits / %d       | relay conn/min | open req/min | give-up (min) | "
                    "lost | recovered\n",
                    scale);
        for (auto [name, f] : {std::pair<const char*, HealFigures&>{"dies after each yes", dies},
                               {"refuses outright", refuse}}) {
            std::printf("  %-20s | %14.1f | %12.1f | %13.1f | %4d | %9d\n", name, f.connPerMin,
                        f.opensPerMin, f.giveUpMin, f.lost, f.recovered);
            // Half a minute of slack on either side of the 10 to 11 minute target; at scale 20 the
            // accepted range is 28.5 to 34.5 real seconds.
            if (f.giveUpMin >= 0 && (f.giveUpMin < 9.5 || f.giveUpMin > 11.5)) rc = 1;
            // The whole storm must count as one loss and no recovery. A relay that says yes and
            // closes at once would break this if each yes were taken as healed.
            if (f.giveUpMin < 0 || f.recovered != 0 || f.lost != 1) rc = 1;
        }
        // The comparison needs both runs. The added 1 keeps small rates from failing on a single
        // connection: 3 per minute for refuse allows 7 for dies.
        if (only.empty() && (dies.connPerMin > 2 * refuse.connPerMin + 1 ||
                             dies.opensPerMin > 2 * refuse.opensPerMin + 1))
            rc = 1;
    }

    if (want("tcp")) {
        rztest::RelayServerFixture::Options o;
        // Two connections are accepted, the link's own and that of the first local TCP client; the
        // relay refuses whatever follows.
        o.replies = {"V1CCR200", "V1CCR200"};
        o.reply = "V1CCR403";
        auto relay = relayWith(o, api);
        {
            std::lock_guard<std::mutex> g(api.m);
            // Relative to the count so far, since earlier runs may have opened TCP links too.
            api.slowTcpOpensAfter = api.tcpOpens + 1;  // the link's own first is quick
        }
        Run run(server.HostSetting());
        if (!run.logIn()) return 2;
        run.s.OpenLink(cloud::ProtoKNX, kDevice);
        if (!runUntil([&] { return run.s.findDeviceById(kDevice)->knx_rtt >= 0; }, 10000))
            return 2;
        // This client uses up the second yes. Its three echoed bytes prove that the TCP side works
        // before the refusals begin, and it stays open through the burst.
        const int first = rztest::loopbackConnect(knxPort);
        rztest::sendAll(first, "tcp");
        rztest::recvExact(first, 3, 5000);
        runFor(200);
        int tcp0;
        {
            std::lock_guard<std::mutex> g(api.m);
            tcp0 = api.tcpOpens;
        }
        // Taken with the link and the first client open, so the peaks show only what the burst
        // adds.
        const int fds = rztest::openFdCount(), threads = rztest::threadCount();
        int peakFds = fds, peakThreads = threads;
        size_t maxOut = 0;
        const auto start = Clock::now();
        for (int batch = 0; batch < 30; ++batch) {
            std::vector<int> tool;
            for (int i = 0; i < 10; ++i) {
                tool.push_back(rztest::loopbackConnect(knxPort));
                rztest::sendAll(tool.back(), "x");
            }
            runFor(13);  // 300 connections in about 0.4 s
            size_t out = 0;
            // Adds 1 for each open request of the KNX TCP kind; more than one at a time means that
            // grants are being requested in parallel.
            for (const THTTPcall* c : run.s.opencalls) out += c->call == cloud::CallKNXtcp;
            maxOut = std::max(maxOut, out);
            // Sampled before the tool's sockets are closed. They belong to this process, so they
            // count towards the allowed 100 as well.
            peakFds = std::max(peakFds, rztest::openFdCount());
            peakThreads = std::max(peakThreads, rztest::threadCount());
            for (int fd : tool) ::close(fd);
        }
        // What the burst set going plays out for a while after it.
        while (Clock::now() - start < std::chrono::seconds(15)) {
            runFor(50);
            size_t out = 0;
            for (const THTTPcall* c : run.s.opencalls) out += c->call == cloud::CallKNXtcp;
            maxOut = std::max(maxOut, out);
            peakFds = std::max(peakFds, rztest::openFdCount());
            peakThreads = std::max(peakThreads, rztest::threadCount());
        }
        ::close(first);
        int tcpOpens;
        {
            std::lock_guard<std::mutex> g(api.m);
            tcpOpens = api.tcpOpens - tcp0;
            // Switches the slow answers off again, so that the flap runs are not delayed by them.
            api.slowTcpOpensAfter = -1;
        }
        std::printf("300 refused local TCP connections, service 3 s per answer, 15 s:\n"
                    "  open requests %d, at most %zu out at once, relay connections %zu, "
                    "threads %d -> peak %d, descriptors %d -> peak %d, link %s\n",
                    tcpOpens, maxOut, relay->connections(), threads, peakThreads, fds, peakFds,
                    run.s.findDeviceById(kDevice)->knx_con > 0 ? "open" : "not open");
        if (maxOut > 1 || peakThreads - threads > 50 || peakFds - fds > 100) rc = 1;
        run.s.Shutdown(10000);
    }

    if (want("flap")) {
        // Adding an address tests for the needed rights before anything is measured. Without them
        // the part is skipped and does not count as a missed target.
        if (std::system("ip addr add 10.9.9.8/32 dev lo 2>/dev/null") != 0) {
            std::printf("flap: skipped (run inside `unshare -n` as root, with ip)\n");
        } else {
            std::system("ip addr del 10.9.9.8/32 dev lo 2>/dev/null");
            struct Figures {
                int polls = 0, tries = 0;
            } quiet, flapping;
            // The quiet run comes first as the yardstick; the flapping one differs only in what
            // the extra thread does.
            for (bool flap : {false, true}) {
                rztest::RelayServerFixture::Options o;
                auto relay = relayWith(o, api);
                Run run(server.HostSetting());
                if (!run.logIn()) return 2;
                run.s.StartStatusPoll();
                run.s.OpenLink(cloud::ProtoKNX, kDevice);
                if (!runUntil([&] { return run.s.findDeviceById(kDevice)->knx_rtt >= 0; }, 10000))
                    return 2;
                // Refusing from now on: the link heals all through the run, and each try
                // shows as a relay connection.
                relay->setReply("V1CCR403");
                // The cut comes after the reply has been changed; the other way round the first
                // try could still get a yes and heal the link.
                relay->close(0);
                if (!runUntil([&] { return run.lost >= 1; }, 10000)) return 2;
                int polls0;
                {
                    std::lock_guard<std::mutex> g(api.m);
                    polls0 = api.polls;
                }
                const size_t tries0 = relay->connections();
                std::atomic<bool> stop{false};
                std::thread flapper([&] {
                    // With flap false the loop ends at once, so the thread can be joined in both
                    // runs. Otherwise it begins with an add and switches between add and delete on
                    // each pass.
                    for (bool on = false; flap && !stop; on = !on) {
                        std::system(on ? "ip addr del 10.9.9.9/32 dev lo 2>/dev/null"
                                       : "ip addr add 10.9.9.9/32 dev lo 2>/dev/null");
                        std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    }
                });
                runFor(30000);
                stop = true;
                // The thread looks at stop only between sleeps, so the join may take another half
                // second. It must happen before stop goes out of scope.
                flapper.join();
                Figures& f = flap ? flapping : quiet;
                {
                    std::lock_guard<std::mutex> g(api.m);
                    f.polls = api.polls - polls0;
                }
                f.tries = static_cast<int>(relay->connections() - tries0);
                run.s.Shutdown(5000);
            }
            std::printf("30 s of a healing link  | status polls | heal tries (relay conn.)\n"
                        "  quiet network         | %12d | %10d\n"
                        "  address flapping 0.5 s| %12d | %10d\n",
                        quiet.polls, quiet.tries, flapping.polls, flapping.tries);
            // The quiet count is taken as at least 1, so a quiet run with no polls still allows 2
            // instead of failing on the first one.
            if (flapping.polls > 2 * std::max(quiet.polls, 1) ||
                flapping.tries > 2 * std::max(quiet.tries, 1))
                rc = 1;
        }
    }

    // Each Run has left its scope by now, so no session is still using the connections.
    DestroyRemoteConnections();
    platform::setMainThreadWaker(nullptr);
    std::printf("%s\n", rc == 0 ? "all targets met" : "a target MISSED");
    return rc;
}
