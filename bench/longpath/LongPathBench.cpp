// Long-path benchmark: what the relay adds when its relay server is far away. A delay
// proxy in user space (this kernel has no netem) holds every chunk for 25 ms in each
// direction between the relay links and a stand-in relay server. The same exchanges go
// once through the relay and once straight through the proxy (a client that speaks the
// relay's handshake itself), taken in turns so that a busy machine hurts both alike.
//
//   rz_bench_longpath [--delay-ms D] [--exchanges N] [--connects N]
//
// Prints, with absolute values and ratios:
//   - KNX datagram round trips (one in flight) and WWW request/answer exchanges on an open
//     connection: p50 and p90 of both paths, and what the relay adds at p50 (target: at
//     most 1 ms);
//   - a new WWW connection's time to the first answer byte, in path round trips (the
//     straight exchange's p50; target: at most 2.1: the relay handshake, then the data);
//   - recovery after a relay restart: the relay server resets the KNX link's relay
//     connection and refuses new ones for a while; the link is tried again the way the
//     session heals it (TRemoteConnections::Reconnect after a back-off of 500 ms doubling,
//     here without the session's jitter). From the moment the relay server is back to the
//     first KNX datagram answered again, against the back-off of the try that healed it
//     (target: at most 1 s plus that back-off).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/longpath/BenchSockets.h"
#include "platform/Handoff.h"
#include "relay/RelayWire.h"
#include "relay/RemoteConnector.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "bench-token-0123456789";

double usSince(Clock::time_point t) {
    return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

int listenLoopback(uint16_t& port) {
    port = 0;
    const int fd = benchsock::listenOn(port, 128);
    if (fd < 0) {
        std::perror("listen");
        std::exit(2);
    }
    return fd;
}

using benchsock::noDelay;
using benchsock::readN;

// Accepts on a thread of its own and serves each connection on a detached thread; ends
// once every connection has ended.
class Acceptor {
  public:
    template <class Serve>
    explicit Acceptor(Serve serve) {
        fd_ = listenLoopback(port_);
        thread_ = std::thread([this, serve] {
            for (;;) {
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) return;
                noDelay(c);
                ++active_;
                std::thread([this, serve, c] {
                    serve(c);
                    --active_;
                }).detach();
            }
        });
    }
    ~Acceptor() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint16_t port() const { return port_; }

  private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> active_{0};
};

// A restart of the relay server: while down it resets every connection it has and every
// new one; each restart ends the connections of before it.
std::atomic<bool> g_relayDown{false};
std::atomic<int> g_relayEpoch{0};

void resetClose(int c) {
    linger l{1, 0};
    ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(c);
}

// The stand-in relay server: reads "V1CCT1" + token, accepts, then echoes every byte
// (frames come back unchanged, so it serves the KNX link as well).
void serveRelay(int c) {
    const int epoch = g_relayEpoch;
    if (g_relayDown) {
        resetClose(c);
        return;
    }
    std::string hs(6 + kToken.size(), '\0');
    if (readN(c, hs.data(), hs.size()) && hs == "V1CCT1" + kToken &&
        rztest::sendAll(c, "V1CCR200", 8)) {
        char buf[65536];
        for (;;) {
            // Data is taken at once; the short wait only lets a restart be seen.
            pollfd p{c, POLLIN, 0};
            const int n = ::poll(&p, 1, 20);
            if (g_relayEpoch != epoch) {
                resetClose(c);
                return;
            }
            if (n <= 0) continue;
            const ssize_t r = ::recv(c, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !rztest::sendAll(c, buf, size_t(r))) break;
        }
    }
    ::close(c);
}

// What the session does with a lost link, as far as the relay layer sees it: the ends of
// the KNX link's relay connections are counted, and a try is a Reconnect on the main
// thread.
struct LinkEnds {
    std::mutex m;
    std::condition_variable cv;
    int ends = 0;

    void note() {
        std::lock_guard<std::mutex> g(m);
        ++ends;
        cv.notify_all();
    }
    int count() {
        std::lock_guard<std::mutex> g(m);
        return ends;
    }
    bool waitPast(int seen, int timeoutMs) {
        std::unique_lock<std::mutex> lk(m);
        return cv.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return ends > seen; });
    }
};
LinkEnds g_knxEnds;

bool reconnectOnMain(int devid, int proto) {
    std::mutex m;
    std::condition_variable cv;
    bool ran = false, started = false;
    platform::post([&] {
        const bool s = RemoteConnections()->Reconnect(devid, proto);
        std::lock_guard<std::mutex> g(m);
        started = s;
        ran = true;
        cv.notify_all();
    });
    platform::notifyMainThread();
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return ran; });
    return started;
}

struct Recovery {
    int downMs = 0;
    double recoveryMs = -1;  // relay back -> first datagram answered
    int backoffMs = 0;       // the delay of the try that healed the link
    double dueMs = 0;        // relay back -> that try
    int tries = 0;
};

// One restart: the relay server goes down for downMs, the link is tried again with the
// back-off until a datagram is answered through it.
Recovery relayRestart(rztest::LoopbackUdp& knx, uint16_t udpPort, int downMs) {
    using std::chrono::milliseconds;
    Recovery out;
    out.downMs = downMs;
    std::string drain;
    while (knx.recv(drain, 0)) {
    }
    int seen = g_knxEnds.count();
    const auto down = Clock::now();
    g_relayDown = true;
    ++g_relayEpoch;
    if (!g_knxEnds.waitPast(seen, 5000)) return out;
    seen = g_knxEnds.count();
    auto lost = Clock::now();
    const auto backAt = down + milliseconds(downMs);
    bool up = false;
    Clock::time_point back;
    int delay = 500;
    for (int attempt = 0; attempt < 8; ++attempt, delay = std::min(delay * 2, 30000)) {
        const auto due = lost + milliseconds(delay);
        if (!up && backAt < due) {
            std::this_thread::sleep_until(backAt);
            g_relayDown = false;
            up = true;
            back = Clock::now();
        }
        std::this_thread::sleep_until(due);
        ++out.tries;
        const bool wasUp = up;
        const auto tried = Clock::now();
        if (reconnectOnMain(1, 1) && wasUp) {
            // A KNX tool repeats its request until answered.
            for (int i = 0; i < 40; ++i) {
                const std::string probe = "probe-" + std::to_string(i);
                knx.sendTo(udpPort, probe);
                std::string answer;
                if (knx.recv(answer, 50) && answer.rfind("probe-", 0) == 0) {
                    out.recoveryMs = usSince(back) / 1000;
                    out.backoffMs = delay;
                    out.dueMs = std::chrono::duration<double, std::milli>(tried - back).count();
                    return out;
                }
            }
        }
        if (!g_knxEnds.waitPast(seen, 5000)) return out;
        seen = g_knxEnds.count();
        lost = Clock::now();
    }
    return out;
}

// One direction of the delay proxy: what the reader takes leaves the writer `delay`
// later, in order; the end of the stream too.
struct DelayedPipe {
    std::mutex m;
    std::condition_variable cv;
    std::deque<std::pair<Clock::time_point, std::string>> q;  // empty string: end of stream
    bool broken = false;

    static void run(int from, int to, Clock::duration delay) {
        auto p = std::make_shared<DelayedPipe>();
        std::thread writer([p, to] {
            for (;;) {
                std::pair<Clock::time_point, std::string> item;
                {
                    std::unique_lock<std::mutex> lk(p->m);
                    p->cv.wait(lk, [&] { return !p->q.empty() || p->broken; });
                    if (p->q.empty()) {
                        ::shutdown(to, SHUT_RDWR);  // a reset on the way in: the way out ends too
                        return;
                    }
                    item = std::move(p->q.front());
                    p->q.pop_front();
                }
                std::this_thread::sleep_until(item.first);
                if (item.second.empty()) {
                    ::shutdown(to, SHUT_WR);
                    return;
                }
                if (!rztest::sendAll(to, item.second)) {
                    ::shutdown(to, SHUT_RDWR);
                    return;
                }
            }
        });
        char buf[65536];
        for (;;) {
            const ssize_t r = ::recv(from, buf, sizeof buf, 0);
            if (r < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> g(p->m);
            if (r < 0) {
                p->broken = true;
            } else {
                p->q.emplace_back(Clock::now() + delay, std::string(buf, size_t(r)));
            }
            p->cv.notify_one();
            if (r <= 0) break;
        }
        writer.join();
    }
};

// The delay proxy in front of `target`: every connection it accepts is forwarded with
// `delay` added in each direction. A connection's opening costs nothing extra here: the
// relay connection's own handshake is what the long path makes slow.
void serveProxy(int c, uint16_t target, Clock::duration delay) {
    const int up = rztest::loopbackConnect(target);
    if (up < 0) {
        ::close(c);
        return;
    }
    noDelay(up);
    std::thread back([up, c, delay] { DelayedPipe::run(up, c, delay); });
    DelayedPipe::run(c, up, delay);
    back.join();
    ::close(up);
    ::close(c);
}

// A client that goes straight through the proxy: speaks the handshake itself.
int straightConnection(uint16_t proxyPort) {
    const int fd = rztest::loopbackConnect(proxyPort);
    if (fd < 0) return -1;
    noDelay(fd);
    std::string hs = "V1CCT1" + kToken;
    char verdict[8];
    if (!rztest::sendAll(fd, hs) || !readN(fd, verdict, 8) ||
        std::memcmp(verdict, "V1CCR200", 8) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

struct Stats {
    std::vector<double> us;
    int failed = 0;
    double pct(int p) const {
        if (us.empty()) return -1;
        std::vector<double> v = us;
        std::sort(v.begin(), v.end());
        return v[std::min(v.size() - 1, v.size() * size_t(p) / 100)];
    }
};

// One request of `size` bytes, its echo read back in full; the time it took.
bool tcpExchange(int fd, const std::string& request, Stats& s) {
    std::string back(request.size(), '\0');
    const auto t0 = Clock::now();
    if (!rztest::sendAll(fd, request) || !readN(fd, back.data(), back.size()) || back != request) {
        ++s.failed;
        return false;
    }
    s.us.push_back(usSince(t0));
    return true;
}

bool udpExchange(rztest::LoopbackUdp& knx, uint16_t port, const std::string& datagram, Stats& s) {
    const auto t0 = Clock::now();
    knx.sendTo(port, datagram);
    std::string back;
    if (!knx.recv(back, 2000) || back != datagram) {
        ++s.failed;
        return false;
    }
    s.us.push_back(usSince(t0));
    return true;
}

// A new connection to port: the request goes out at once, the time to its answer's first
// byte. straight: the connection speaks the handshake first (its own round trip).
bool firstByte(uint16_t port, bool straight, const std::string& request, Stats& s) {
    const auto t0 = Clock::now();
    const int fd = straight ? straightConnection(port) : rztest::loopbackConnect(port);
    if (fd < 0) {
        ++s.failed;
        return false;
    }
    noDelay(fd);
    char c;
    const bool ok = rztest::sendAll(fd, request) && readN(fd, &c, 1);
    if (ok)
        s.us.push_back(usSince(t0));
    else
        ++s.failed;
    ::close(fd);
    return ok;
}

int arg(int argc, char** argv, const char* name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

// The median of what each relayed exchange took over the straight one taken right after
// it: a busy spell of the machine (the proxy's own timers wake late then) hurts a pair
// alike, so this figure holds where the two p50s drift apart.
double pairedAddedUs(const Stats& relay, const Stats& straight) {
    const size_t n = std::min(relay.us.size(), straight.us.size());
    if (n == 0) return 0;
    Stats d;
    for (size_t i = 0; i < n; ++i) d.us.push_back(relay.us[i] - straight.us[i]);
    return d.pct(50);
}

void line(const char* what, const Stats& relay, const Stats& straight) {
    std::printf(
        "  %-34s relay p50 %8.2f ms  p90 %8.2f ms | straight p50 %8.2f ms  p90 %8.2f ms | "
        "added p50 %+.3f ms (ratio %.4f), paired %+.3f ms%s\n",
        what, relay.pct(50) / 1000, relay.pct(90) / 1000, straight.pct(50) / 1000,
        straight.pct(90) / 1000, (relay.pct(50) - straight.pct(50)) / 1000,
        relay.pct(50) / straight.pct(50), pairedAddedUs(relay, straight) / 1000,
        relay.failed + straight.failed > 0 ? "  (failures!)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const int delayMs = arg(argc, argv, "--delay-ms", 25);
    const int exchanges = arg(argc, argv, "--exchanges", 100);
    const int connects = arg(argc, argv, "--connects", 30);
    // The relay server's down times of the restarts: back before the first try, and after
    // one and two failed tries.
    const std::vector<int> downs = {300, 1200, 2500};
    const auto delay = std::chrono::milliseconds(delayMs);

    platform::setMainThread();
    SetLocalPortMapForTests([](int) { return 0; });
    CreateRemoteConnections();

    Acceptor relayServer(serveRelay);
    const uint16_t relayPort = relayServer.port();
    Acceptor proxy([relayPort, delay](int c) { serveProxy(c, relayPort, delay); });

    RemoteConnections()->Connect(1, 1, "127.0.0.1", proxy.port(), false, kToken, 3671,
                                 [](TRemoteConnection* sender, int code) {
                                     if (code == 2 && sender->owner()) g_knxEnds.note();
                                 });
    RemoteConnections()->Connect(2, 2, "127.0.0.1", proxy.port(), true, kToken, 443, nullptr);
    const uint16_t udpPort =
        uint16_t(RemoteConnections()->findContextByDevProto(1, 1, true, 0)->boundPort());
    const uint16_t tcpPort =
        uint16_t(RemoteConnections()->findContextByDevProto(2, 2, true, 0)->boundPort());

    std::printf(
        "long-path benchmark: %d ms each way in a user-space delay proxy, %d exchanges, %d new "
        "connections per path\n",
        delayMs, exchanges, connects);
    Stats knxRelay, knxStraight, wwwRelay, wwwStraight, newRelay, newStraight;
    std::vector<Recovery> recoveries;
    std::atomic<bool> done{false};
    std::thread load([&] {
        // KNX: a tunnelling request's size; one in flight, in turns.
        const std::string datagram(40, 'k');
        rztest::LoopbackUdp knx;
        const int straightKnx = straightConnection(proxy.port());
        const std::string frame = relaywire::BuildFrame(datagram);
        udpExchange(knx, udpPort, datagram, knxRelay);  // the relay link opens meanwhile
        knxRelay = Stats{};
        for (int i = 0; i < exchanges; ++i) {
            udpExchange(knx, udpPort, datagram, knxRelay);
            tcpExchange(straightKnx, frame, knxStraight);
        }
        ::close(straightKnx);

        for (int downMs : downs) recoveries.push_back(relayRestart(knx, udpPort, downMs));

        // WWW on an open connection: a small request, its echo as the answer.
        const std::string request =
            "GET /status.json HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n";
        const int viaRelay = rztest::loopbackConnect(tcpPort);
        noDelay(viaRelay);
        const int straight = straightConnection(proxy.port());
        tcpExchange(viaRelay, request, wwwRelay);  // its relay connection is up
        wwwRelay = Stats{};
        for (int i = 0; i < exchanges; ++i) {
            tcpExchange(viaRelay, request, wwwRelay);
            tcpExchange(straight, request, wwwStraight);
        }
        ::close(viaRelay);
        ::close(straight);

        // New WWW connections: each one's first answer byte.
        for (int i = 0; i < connects; ++i) {
            firstByte(tcpPort, false, request, newRelay);
            firstByte(proxy.port(), true, request, newStraight);
        }
        done = true;
        platform::notifyMainThread();
    });
    platform::waitWhileServicing([&] { return done.load(); });
    load.join();

    const double pathRtt = wwwStraight.pct(50);
    std::printf("\npath round trip (straight WWW exchange, p50): %.2f ms\n\n", pathRtt / 1000);
    line("KNX datagram round trip", knxRelay, knxStraight);
    line("WWW request/answer, open conn.", wwwRelay, wwwStraight);
    std::printf(
        "  %-34s relay p50 %8.2f ms = %.3f path round trips (target <= 2.1) | straight p50 %8.2f "
        "ms = "
        "%.3f round trips%s\n",
        "new WWW connection, first byte", newRelay.pct(50) / 1000, newRelay.pct(50) / pathRtt,
        newStraight.pct(50) / 1000, newStraight.pct(50) / pathRtt,
        newRelay.failed + newStraight.failed > 0 ? "  (failures!)" : "");
    const double knxAdded = (knxRelay.pct(50) - knxStraight.pct(50)) / 1000;
    const double wwwAdded = (wwwRelay.pct(50) - wwwStraight.pct(50)) / 1000;
    const double newRtts = newRelay.pct(50) / pathRtt;
    std::printf(
        "\ntargets: KNX added p50 %.3f ms (<= 1: %s), WWW added p50 %.3f ms (<= 1: %s), new "
        "connection "
        "%.3f round trips (<= 2.1: %s)\n",
        knxAdded, knxAdded <= 1 ? "met" : "MISSED", wwwAdded, wwwAdded <= 1 ? "met" : "MISSED",
        newRtts, newRtts <= 2.1 ? "met" : "MISSED");

    std::printf("\nrecovery after a relay restart (KNX link, back-off from 500 ms doubling):\n");
    for (const Recovery& r : recoveries) {
        if (r.recoveryMs < 0) {
            std::printf("  down %5d ms: not healed after %d tries (failure!)\n", r.downMs, r.tries);
            continue;
        }
        const double limit = 1000.0 + r.backoffMs;
        std::printf(
            "  down %5d ms: first datagram answered %8.1f ms after the relay was back | try %d, "
            "back-off %5d ms, due %7.1f ms after it was back, then %6.1f ms to the answer | "
            "target <= %.0f ms: %s\n",
            r.downMs, r.recoveryMs, r.tries, r.backoffMs, r.dueMs, r.recoveryMs - r.dueMs, limit,
            r.recoveryMs <= limit ? "met" : "MISSED");
    }

    RemoteConnections()->DisConnect(1, 1, true);
    RemoteConnections()->DisConnect(1, 1, false);
    RemoteConnections()->DisConnect(2, 2, true);
    DestroyRemoteConnections();
    return 0;
}
