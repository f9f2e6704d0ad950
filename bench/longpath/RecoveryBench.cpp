// Recovery after a relay restart, through the session: cloud::TCloudSession logs in to a
// stand-in of the cloud API and opens a device's KNX link as the window does; the relay
// server sits behind a delay proxy in user space that holds every chunk for 25 ms in each
// direction. The relay then stops for a while (its port refuses connections, its
// connections end) and comes back on the same port. The session notices the loss and
// heals the link with its own back-off (500 ms doubling, with its jitter); a KNX tool
// beside it repeats a datagram every 50 ms until one is answered again.
//
//   rz_bench_recovery [--delay-ms D] [--rounds N]
//
// Prints one row per restart: from the relay's return to the first datagram answered
// again, split into the wait for the session's next try (its back-off, which nothing
// shortens) and the try itself up to the answer; the back-off of the try that healed the
// link as the session drew it (from its scheduling to its arrival at the relay). Target:
// at most 1 s plus that back-off.
//
// Exit: 0 every target met; 1 a restart healed late or not at all; 2 set-up failure.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/longpath/BenchSockets.h"
#include "cloud/CloudProtocol.h"
#include "cloud/CloudSession.h"
#include "cloud/MainThreadWaker.h"
#include "platform/Handoff.h"
#include "relay/RemoteConnector.h"
#include "tests/support/CloudApiServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestCA.h"
#include "tests/support/qt/EventLoopWait.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
const std::string kToken = "bench-token-0123456789";
constexpr int kDevice = 1;

double msBetween(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

using benchsock::listenOn;
using benchsock::noDelay;
using benchsock::readN;

// Accepts on a thread of its own until stopped; every connection is served on a thread
// of its own, and stop() ends them all (shut down both ways) and waits for them.
class Server {
  public:
    using Serve = std::function<void(int fd)>;
    explicit Server(Serve serve) : serve_(std::move(serve)) {}
    ~Server() { stop(); }

    /// Listens on the port it had (the first time: any free one). False if it cannot.
    bool start() {
        fd_ = listenOn(port_);
        if (fd_ < 0) return false;
        thread_ = std::thread([this] { acceptLoop(); });
        return true;
    }
    void stop() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
        std::vector<std::thread> ending;
        {
            std::lock_guard<std::mutex> g(m_);
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
            ending.swap(threads_);
        }
        for (std::thread& t : ending) t.join();
    }
    uint16_t port() const { return port_; }
    /// When connections were accepted, since the last call.
    std::vector<Clock::time_point> takeAccepts() {
        std::lock_guard<std::mutex> g(m_);
        std::vector<Clock::time_point> out;
        out.swap(accepts_);
        return out;
    }
    /// Shut down on stop() as well (a connection the serve function makes onward).
    void track(int fd) {
        std::lock_guard<std::mutex> g(m_);
        open_.push_back(fd);
    }
    void untrack(int fd) {
        std::lock_guard<std::mutex> g(m_);
        open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    }

  private:
    void acceptLoop() {
        for (;;) {
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) {
                if (errno == EINTR || errno == ECONNABORTED) continue;
                return;
            }
            noDelay(c);
            std::lock_guard<std::mutex> g(m_);
            accepts_.push_back(Clock::now());
            open_.push_back(c);
            threads_.emplace_back([this, c] {
                serve_(c);
                untrack(c);
                ::close(c);
            });
        }
    }

    Serve serve_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex m_;
    std::vector<int> open_;
    std::vector<std::thread> threads_;
    std::vector<Clock::time_point> accepts_;
};

// The relay server: takes the handshake, accepts, then sends every frame back unchanged
// (the KNX tool's datagram comes back as its answer).
void serveRelay(int c) {
    std::string hs(6 + kToken.size(), '\0');
    if (!readN(c, hs.data(), hs.size()) || hs != "V1CCT1" + kToken ||
        !rztest::sendAll(c, "V1CCR200", 8))
        return;
    char buf[65536];
    for (;;) {
        const ssize_t r = ::recv(c, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || !rztest::sendAll(c, buf, size_t(r))) return;
    }
}

// One direction of the delay proxy: what is read leaves `delay` later, in order.
void delayedPipe(int from, int to, Clock::duration delay) {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;  // empty: end of stream
    std::thread writer([&] {
        for (;;) {
            std::pair<Clock::time_point, std::string> item;
            {
                std::unique_lock<std::mutex> lk(m);
                cv.wait(lk, [&] { return !q.empty(); });
                item = std::move(q.front());
                q.pop_front();
            }
            std::this_thread::sleep_until(item.first);
            if (item.second.empty() || !rztest::sendAll(to, item.second)) {
                ::shutdown(to, SHUT_WR);
                return;
            }
        }
    });
    char buf[65536];
    for (;;) {
        const ssize_t r = ::recv(from, buf, sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        std::lock_guard<std::mutex> g(m);
        q.emplace_back(Clock::now() + delay, r > 0 ? std::string(buf, size_t(r)) : std::string());
        cv.notify_one();
        if (r <= 0) break;
    }
    writer.join();
}

// The cloud API's answers: one online device that supports links, the relay endpoint of
// the proxy for every link asked for, links still granted at every status poll.
testsupport::CloudApiAnswer answer(const testsupport::CloudApiRequest& r, uint16_t relayPort) {
    if (r.target.rfind("/hc2/getZEMDeviceList.php", 0) == 0)
        return {200, "text/plain",
                R"([{"name":"Bench","sn":"B1","id":1,"supports":2,"connected":1,"devtype":0}])"};
    if (!r.Field("connect").empty())
        return {200, "text/plain",
                "*\n{\"host\":\"127.0.0.1\",\"port\":" + std::to_string(relayPort) +
                    ",\"token\":\"" + kToken + "\"}"};
    if (!r.Field("status").empty()) return {200, "text/plain", "*\n{\"knx\":1,\"https\":1}"};
    return {200, "text/plain", "*\n{}"};
}

using rztest::runUntil;

// What the session reports, kept with the time it came (main thread).
struct Reports {
    std::mutex m;
    int lost = 0;
    int recovered = 0;
    int lastTry = 0;                             // the try the link heals with now
    std::map<int, Clock::time_point> scheduled;  // try -> when the session scheduled it
    std::vector<std::string> failures;
};

struct Row {
    int downMs = 0;
    bool healed = false;
    double recoveryMs = 0;  // relay back -> first datagram answered
    double waitMs = 0;      // relay back -> the healing try reached the relay
    double tryMs = 0;       // that try -> the answer
    int attempt = 0;        // which try healed it
    double backoffMs = 0;   // that try's delay, from its scheduling to its arrival
    int nominalMs = 0;      // the delay before jitter
};

int arg(int argc, char** argv, const char* name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int delayMs = arg(argc, argv, "--delay-ms", 25);
    const int rounds = std::max(1, arg(argc, argv, "--rounds", 3));
    const std::vector<int> downs = {300, 1200, 2500};
    const auto delay = milliseconds(delayMs);

    // The API's certificate, trusted through SSL_CERT_FILE before any TLS is used.
    testsupport::TestTempDir dir;
    testsupport::TestCA ca(dir.path(), "bench-ca");
    const testsupport::TestCertFiles leaf = ca.Issue("cloud-api");
    ::setenv("SSL_CERT_FILE", ca.CertFile().c_str(), 1);

    int qtArgc = 1;
    QCoreApplication app(qtArgc, argv);
    platform::setMainThread();
    installMainThreadWaker();
    const uint16_t knxPort = rztest::freeListenerPort();
    SetLocalPortMapForTests([knxPort](int p) { return p == 3671 ? knxPort : 0; });
    CreateRemoteConnections();

    Server relay(serveRelay);
    if (!relay.start()) {
        std::fprintf(stderr, "rz_bench_recovery: the relay server cannot listen\n");
        return 2;
    }
    const uint16_t relayPort = relay.port();
    // The relay as the program sees it: the far end of the long path. Stopping it stops
    // the relay: the port refuses, its connections end.
    std::unique_ptr<Server> front;
    front = std::make_unique<Server>([&front, relayPort, delay](int c) {
        const int up = rztest::loopbackConnect(relayPort);
        if (up < 0) return;
        noDelay(up);
        front->track(up);
        std::thread back([up, c, delay] { delayedPipe(up, c, delay); });
        delayedPipe(c, up, delay);
        back.join();
        front->untrack(up);
        ::close(up);
    });
    if (!front->start()) {
        std::fprintf(stderr, "rz_bench_recovery: the delay proxy cannot listen\n");
        return 2;
    }
    const uint16_t frontPort = front->port();
    testsupport::CloudApiServer api(leaf.cert, leaf.key,
                                    [frontPort](const auto& r) { return answer(r, frontPort); });

    Reports rep;
    int rc = 0;
    std::vector<Row> rows;
    {
        cloud::TCloudSession s;
        s.SetApiHost(api.HostSetting());
        int lists = 0, loginFailed = 0;
        s.OnListLoaded = [&] { ++lists; };
        s.OnLoginRefused = [&] { ++loginFailed; };
        s.OnLoginFailed = [&](int, int) { ++loginFailed; };
        s.OnLinkLost = [&](int, int proto, const std::string&) {
            if (proto != cloud::ProtoKNX) return;
            std::lock_guard<std::mutex> g(rep.m);
            ++rep.lost;
        };
        s.OnLinkRecovered = [&](int, int proto, int) {
            if (proto != cloud::ProtoKNX) return;
            std::lock_guard<std::mutex> g(rep.m);
            ++rep.recovered;
        };
        s.OnDeviceChanged = [&](int devid) {
            const TZEMDevice* d = s.findDeviceById(devid);
            if (!d || devid != kDevice) return;
            std::lock_guard<std::mutex> g(rep.m);
            // The try number shows first when the try is scheduled.
            if (d->knx_heal > 0 && !rep.scheduled.count(d->knx_heal))
                rep.scheduled[d->knx_heal] = Clock::now();
            if (d->knx_heal > 0) rep.lastTry = d->knx_heal;
        };
        s.OnLinkFailed = [&](int, int, cloud::LinkFailure cause, const std::string& why) {
            std::lock_guard<std::mutex> g(rep.m);
            rep.failures.push_back(std::string(cloud::linkFailureName(cause)) + ": " + why);
        };

        s.LogIn("bench", "bench-password");
        if (!runUntil([&] { return lists > 0 || loginFailed > 0; }, 20000) || lists == 0) {
            std::fprintf(stderr, "rz_bench_recovery: log-in at the API stand-in failed\n");
            return 2;
        }
        s.StartStatusPoll();
        s.OpenLink(cloud::ProtoKNX, kDevice);
        if (!runUntil([&] { return s.findDeviceById(kDevice)->knx_con > 0; }, 20000)) {
            std::fprintf(stderr, "rz_bench_recovery: the KNX link did not open\n");
            return 2;
        }

        std::printf(
            "recovery after a relay restart, through the session: %d ms each way in a user-space "
            "delay proxy, %d rounds, the session's own back-off (first %d ms, doubling, jitter "
            "%.0f%%)\n",
            delayMs, rounds, s.Heal.firstMs, s.Heal.jitter * 100);

        // The KNX tool and the restarts run on a thread of their own; the session's thread
        // runs its event loop meanwhile, as the window's does.
        std::atomic<bool> done{false};
        bool setupFailed = false;
        std::thread driver([&] {
            rztest::LoopbackUdp tool;
            int seq = 0;
            // Repeats a datagram every 50 ms until one comes back; the time it did.
            auto probeUntilAnswered = [&](int timeoutMs, Clock::time_point& at) {
                const auto until = Clock::now() + milliseconds(timeoutMs);
                std::string drain;
                while (tool.recv(drain, 0)) {
                }
                while (Clock::now() < until) {
                    const std::string probe = "probe-" + std::to_string(++seq);
                    tool.sendTo(knxPort, probe);
                    std::string got;
                    const auto sent = Clock::now();
                    while (msBetween(sent, Clock::now()) < 50) {
                        if (tool.recv(got, 10) && got.rfind("probe-", 0) == 0) {
                            at = Clock::now();
                            return true;
                        }
                    }
                }
                return false;
            };
            auto reports = [&](auto read) {
                std::lock_guard<std::mutex> g(rep.m);
                return read();
            };
            Clock::time_point at;
            if (!probeUntilAnswered(10000, at)) {
                setupFailed = true;
                done = true;
                platform::notifyMainThread();
                return;
            }
            for (int round = 0; round < rounds; ++round) {
                for (int downMs : downs) {
                    Row row;
                    row.downMs = downMs;
                    // A settled link: the last heal is over and datagrams pass.
                    std::this_thread::sleep_for(milliseconds(500));
                    if (!probeUntilAnswered(10000, at)) {
                        setupFailed = true;
                        break;
                    }
                    const int lostBefore = reports([&] { return rep.lost; });
                    const int recoveredBefore = reports([&] { return rep.recovered; });
                    reports([&] {
                        rep.scheduled.clear();
                        rep.lastTry = 0;
                        return 0;
                    });
                    const auto down = Clock::now();
                    front->stop();
                    std::this_thread::sleep_until(down + milliseconds(downMs));
                    front->takeAccepts();
                    if (!front->start()) {
                        setupFailed = true;
                        break;
                    }
                    const auto back = Clock::now();
                    Clock::time_point answered;
                    row.healed = probeUntilAnswered(60000, answered);
                    // The session's own view: it lost the link and says it healed.
                    const auto until = Clock::now() + milliseconds(5000);
                    while (Clock::now() < until &&
                           reports([&] { return rep.recovered; }) == recoveredBefore)
                        std::this_thread::sleep_for(milliseconds(5));
                    const std::vector<Clock::time_point> tries = front->takeAccepts();
                    reports([&] {
                        row.healed =
                            row.healed && rep.lost > lostBefore && rep.recovered > recoveredBefore;
                        row.attempt = rep.lastTry;
                        if (rep.scheduled.count(row.attempt) && !tries.empty())
                            row.backoffMs = msBetween(rep.scheduled[row.attempt], tries.front());
                        return 0;
                    });
                    row.recoveryMs = msBetween(back, answered);
                    if (!tries.empty()) {
                        row.waitMs = msBetween(back, tries.front());
                        row.tryMs = msBetween(tries.front(), answered);
                    }
                    row.nominalMs = s.Heal.firstMs;
                    for (int i = 1; i < row.attempt && row.nominalMs < s.Heal.maxMs; ++i)
                        row.nominalMs *= 2;
                    row.nominalMs = std::min(row.nominalMs, s.Heal.maxMs);
                    rows.push_back(row);
                    at = answered;
                }
                if (setupFailed) break;
            }
            done = true;
            platform::notifyMainThread();
        });
        runUntil([&] { return done.load(); }, 30 * 60 * 1000);
        driver.join();
        if (setupFailed) {
            std::fprintf(stderr,
                         "rz_bench_recovery: the link never passed, or the proxy could "
                         "not listen again on its port\n");
            rc = 2;
        }

        std::printf(
            "\n  down ms | answered again after back ms | waited for the try ms | try to "
            "answer ms | try | back-off ms (nominal) | target ms | result\n");
        for (const Row& r : rows) {
            const double limit = 1000.0 + r.backoffMs;
            const bool met = r.healed && r.recoveryMs <= limit;
            if (!met && rc == 0) rc = 1;
            if (!r.healed) {
                std::printf(
                    "  %7d | not healed                                    | "
                    "                                                        | FAILED\n",
                    r.downMs);
                continue;
            }
            std::printf("  %7d | %28.1f | %21.1f | %17.1f | %3d | %11.0f (%5d) | %9.0f | %s\n",
                        r.downMs, r.recoveryMs, r.waitMs, r.tryMs, r.attempt, r.backoffMs,
                        r.nominalMs, limit, met ? "met" : "MISSED");
        }
        {
            std::lock_guard<std::mutex> g(rep.m);
            for (const std::string& f : rep.failures) std::printf("  link failed: %s\n", f.c_str());
        }
        s.Shutdown(5000);
    }
    DestroyRemoteConnections();
    front->stop();
    relay.stop();
    platform::setMainThreadWaker(nullptr);
    return rc;
}
