// Relay benchmark. Runs the relay (listeners + relay links) in a child process of its own
// (this program started with --forwarder) so that its CPU time can be read apart from
// the load generators and the stand-in relay servers, which run here.
//
//   rz_bench_relay [--gib N | --mib N] [--udp-count N] [--idle-seconds N] [--connects N]
//   rz_bench_relay --connect-rounds R [--connects N]
//   rz_bench_relay --admission-rounds R [--connects N] [--udp-count N] [--mib N]
//
// The second form measures only connect-to-first-byte, R rounds of N connections through
// the relay and direct, taken in turns so that a busy machine hurts both alike; it prints
// every round and the median of the rounds' p50 figures. The third weighs the same-user
// check (a link serves only local programs of its own user): every figure with the check
// on and off, in turns.
//
// Defaults: 1 GiB, 20000 datagrams per size and path, 200 connects, 10 s idle (about
// 15 s in all). socat must be installed (it is one of the project's packages).
//
// Prints, from one run: bulk TCP through the relay vs direct vs socat (same two-hop
// chain), forwarder CPU seconds per GiB, UDP round trips (64 B and 1400 B, 32 in flight)
// through the framed relay vs direct echo vs socat UDP->TCP with every process pinned to
// one CPU, datagrams in vs out, connect-to-first-byte, and idle CPU ticks with 10
// relayed connections.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "platform/Thread.h"
#include "relay/RemoteConnector.h"
#include "tests/support/LoopbackPeer.h"

namespace {

using Clock = std::chrono::steady_clock;
const std::string kToken = "bench-token-0123456789";

double secondsSince(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

int listenOn(uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = rztest::loopbackAddress(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 128) != 0) {
        perror("listen");
        exit(2);
    }
    socklen_t len = sizeof sa;
    getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

bool readN(int fd, char* p, size_t n) {
    while (n > 0) {
        ssize_t r = ::recv(fd, p, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= size_t(r);
    }
    return true;
}

// --- the forwarder process ---------------------------------------------------------------

// Stripped-down forwarders built from the same platform parts as the relay, each adding
// one step of a relayed connection's start to the one before, so that the cost of a new
// connection can be taken apart:
//   1 accept: the listener's thread takes the client and echoes its first bytes itself
//     (accept, hand-over of the acceptor role, first read wake-up);
//   2 + relay connect: that thread opens a connection to an echo server, forwards the
//     bytes and copies the answer back (connect, one more hop);
//   3 + handshake: the same with the handshake written and its verdict read first;
//   4 + worker: the answer is copied back by a worker thread started per connection.
// The relay itself adds its own bookkeeping on top of stage 4.
struct StageLink {
    platform::TcpClient relay;
    std::unique_ptr<platform::ThreadComponent> worker;
};

std::unique_ptr<platform::TcpServer> stageServer(int stage, uint16_t echoPort) {
    auto srv = std::make_unique<platform::TcpServer>();
    srv->NoDelay = true;
    srv->Bindings.push_back({"127.0.0.1", 0});
    if (stage >= 2) {
        srv->OnConnect = [stage, echoPort](platform::TcpContext* c) {
            auto* l = new StageLink;
            c->Data = l;
            l->relay.Host = "127.0.0.1";
            l->relay.Port = echoPort;
            l->relay.NoDelay = true;
            l->relay.Connect();
            if (stage >= 3) {
                l->relay.Write("V1CCT1");
                l->relay.Write(kToken);
                if (l->relay.ReadExact(8) != "V1CCR200") throw platform::SocketError("refused");
            }
            if (stage >= 4) {
                auto ctx = c->shared_from_this();
                l->worker = std::make_unique<platform::ThreadComponent>([l, ctx](platform::ThreadComponent*) {
                    l->relay.WaitForData(-1);
                    ctx->Write(l->relay.TakeAll());
                });
                l->worker->Start();
            }
        };
        srv->OnDisconnect = [](platform::TcpContext* c) {
            auto* l = static_cast<StageLink*>(c->Data);
            if (!l) return;
            l->relay.Abort();
            if (l->worker) l->worker->StopAndWait();
            delete l;
            c->Data = nullptr;
        };
    }
    srv->OnExecute = [stage](platform::TcpContext* c) {
        if (!c->WaitForData(1000)) return;
        if (stage == 1) {
            c->Write(c->TakeAll());
            return;
        }
        auto* l = static_cast<StageLink*>(c->Data);
        l->relay.Write(c->TakeAll());
        if (stage < 4) {
            l->relay.WaitForData(-1);
            c->Write(l->relay.TakeAll());
        }
    };
    srv->StartListening();
    return srv;
}

int forwarderMain() {
    platform::setMainThread();
    SetLocalPortMapForTests([](int) { return 0; });
    CreateRemoteConnections();
    std::atomic<bool> quit{false};
    std::vector<std::unique_ptr<platform::TcpServer>> stages;
    std::thread control([&] {
        std::string line;
        int devid = 1;
        while (std::getline(std::cin, line)) {
            std::istringstream in(line);
            std::string cmd;
            in >> cmd;
            if (cmd == "tcp" || cmd == "udp" || cmd == "udp-blind") {
                int relayPort = 0;
                std::string relayHost = "127.0.0.1";
                in >> relayPort >> relayHost;
                int port = -1;
                const int id = devid++;
                // A link takes the limits in force when it is made: the KNXnet/IP reader
                // off for this one only, to weigh what it costs.
                TRelayLimits limits;
                limits.knxReader = cmd != "udp-blind";
                SetRelayLimitsForTests(limits);
                platform::synchronize([&] {
                    try {
                        RemoteConnections()->Connect(id, 1, relayHost, relayPort, cmd == "tcp", kToken,
                                                     cmd == "tcp" ? 443 : 3671, nullptr);
                        port = RemoteConnections()->findContextByDevProto(id, 1, true, 0)->boundPort();
                    } catch (const std::exception& e) {
                        std::cerr << "forwarder: " << e.what() << "\n";
                    }
                });
                std::cout << "port " << port << std::endl;
            } else if (cmd == "stage") {
                int stage = 0, echoPort = 0;
                in >> stage >> echoPort;
                stages.push_back(stageServer(stage, static_cast<uint16_t>(echoPort)));
                std::cout << "port " << stages.back()->BoundPort() << std::endl;
            } else if (cmd == "allow") {
                // The same-user check off (1) or on (0), for the links' next connections
                // and datagrams.
                int allow = 0;
                in >> allow;
                SetAllowOtherUsers(allow == 1);
                std::cout << "ok " << allow << std::endl;
            } else if (cmd == "cpu") {
                rusage ru{};
                getrusage(RUSAGE_SELF, &ru);
                double u = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6;
                double s = ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
                std::cout << "cpu " << u + s << std::endl;
            } else if (cmd == "quit") {
                break;
            }
        }
        quit = true;
        platform::notifyMainThread();
    });
    platform::waitWhileServicing([&] { return quit.load(); });
    control.join();
    stages.clear();
    DestroyRemoteConnections();
    return 0;
}

class Forwarder {
public:
    Forwarder() {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) exit(2);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            execl("/proc/self/exe", "rz_bench_relay", "--forwarder", nullptr);
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        to_ = fdopen(in[1], "w");
        from_ = fdopen(out[0], "r");
    }
    ~Forwarder() {
        fputs("quit\n", to_);
        fflush(to_);
        fclose(to_);
        int st;
        waitpid(pid_, &st, 0);
        fclose(from_);
    }
    std::string ask(const std::string& cmd) {
        fputs((cmd + "\n").c_str(), to_);
        fflush(to_);
        char buf[256] = {};
        if (!fgets(buf, sizeof buf, from_)) return "";
        std::string s(buf);
        return s.substr(s.find(' ') + 1);
    }
    uint16_t listener(bool tcp, uint16_t relayPort, const std::string& relayHost = "127.0.0.1") {
        return static_cast<uint16_t>(
            std::stoi(ask(std::string(tcp ? "tcp " : "udp ") + std::to_string(relayPort) + " " + relayHost)));
    }
    // A UDP listener whose link passes datagrams without reading KNXnet/IP.
    uint16_t blindUdpListener(uint16_t relayPort) {
        return static_cast<uint16_t>(
            std::stoi(ask("udp-blind " + std::to_string(relayPort) + " 127.0.0.1")));
    }
    double cpu() { return std::stod(ask("cpu")); }
    uint16_t stage(int n, uint16_t echoPort) {
        return static_cast<uint16_t>(std::stoi(ask("stage " + std::to_string(n) + " " + std::to_string(echoPort))));
    }
    long ticks() {
        std::ifstream f("/proc/" + std::to_string(pid_) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        std::istringstream in(stat.substr(stat.rfind(')') + 2));
        std::string field;
        long ut = 0, st = 0;
        for (int i = 3; i <= 15 && in >> field; ++i) {
            if (i == 14) ut = std::stol(field);
            if (i == 15) st = std::stol(field);
        }
        return ut + st;
    }

private:
    pid_t pid_ = -1;
    FILE* to_ = nullptr;
    FILE* from_ = nullptr;
};

// --- stand-in relay servers ------------------------------------------------------------------

// Accepts connections; with handshake it reads "V1CCT1" + token and replies "V1CCR200".
// Sink: counts and drops until end of stream, then closes. Echo: returns every byte (a
// frame echo too, since frames pass unchanged).
class StandIn {
public:
    StandIn(bool handshake, bool echo) : handshake_(handshake), echo_(echo) {
        fd_ = listenOn(port_);
        thread_ = std::thread([this] { acceptLoop(); });
    }
    ~StandIn() {
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
        // Connection threads are detached (thousands of them in a connect run); each
        // ends once its client has closed.
        while (active_ > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    uint16_t port() const { return port_; }
    uint64_t received() const { return received_; }
    Clock::time_point lastByte() const { return last_; }
    // Waits until a connection has ended.
    void waitEnded(int n) {
        while (ended_ < n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

private:
    void acceptLoop() {
        for (;;) {
            int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) return;
            int one = 1;
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            ++active_;
            std::thread([this, c] {
                serve(c);
                --active_;
            }).detach();
        }
    }
    void serve(int c) {
        if (handshake_) {
            std::string hs(6 + kToken.size(), '\0');
            if (!readN(c, hs.data(), hs.size()) || hs != "V1CCT1" + kToken) {
                ::close(c);
                ++ended_;
                return;
            }
            rztest::sendAll(c, "V1CCR200", 8);
        }
        const size_t size = echo_ ? 65536 : 1 << 20;
        std::unique_ptr<char[]> buf(new char[size]);  // not zero-filled: no cost per connection
        for (;;) {
            ssize_t r = ::recv(c, buf.get(), size, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0) break;
            if (echo_) {
                if (!rztest::sendAll(c, buf.get(), size_t(r))) break;
            } else {
                received_ += uint64_t(r);
                last_ = Clock::now();
            }
        }
        ::close(c);
        ++ended_;
    }
    bool handshake_, echo_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<int> active_{0};
    std::atomic<uint64_t> received_{0};
    std::atomic<Clock::time_point> last_{};
    std::atomic<int> ended_{0};
};

class UdpEcho {
public:
    UdpEcho() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa = rztest::loopbackAddress(0);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        socklen_t len = sizeof sa;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
        thread_ = std::thread([this] {
            char buf[65536];
            for (;;) {
                sockaddr_in from{};
                socklen_t l = sizeof from;
                ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &l);
                if (n < 0 || stop_) return;
                ::sendto(fd_, buf, size_t(n), 0, reinterpret_cast<sockaddr*>(&from), l);
            }
        });
    }
    ~UdpEcho() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        int s = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in sa = rztest::loopbackAddress(port_);
        ::sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        ::close(s);
        thread_.join();
        ::close(fd_);
    }
    uint16_t port() const { return port_; }

private:
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

pid_t startSocat(const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>("socat"));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        execvp("socat", argv.data());
        _exit(127);
    }
    return pid;
}

// The least a copying forwarder can do: one process that takes one connection and moves
// its bytes to the sink with recv and send through a 1 MiB buffer, nothing else. Its
// rate is the ceiling for any forwarder on this machine, against which the relay's own
// overhead shows apart from what the machine allows.
pid_t startBareForwarder(uint16_t& listenPort, uint16_t sinkPort) {
    const int l = listenOn(listenPort);
    const pid_t pid = fork();
    if (pid == 0) {
        const int in = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
        const int out = rztest::loopbackConnect(sinkPort);
        if (in < 0 || out < 0) _exit(2);
        std::vector<char> buf(1 << 20);
        for (;;) {
            const ssize_t r = ::recv(in, buf.data(), buf.size(), 0);
            if (r < 0 && errno == EINTR) continue;
            if (r <= 0 || !rztest::sendAll(out, buf.data(), size_t(r))) break;
        }
        ::shutdown(out, SHUT_WR);
        _exit(0);
    }
    ::close(l);
    return pid;
}

// HAProxy in TCP mode with splice-auto, in the foreground, loopback only. Its
// configuration goes to a temporary file that is removed with the process.
struct Haproxy {
    pid_t pid = -1;
    std::string cfg;
};

Haproxy startHaproxy(uint16_t listenPort, uint16_t serverPort) {
    Haproxy h;
    char path[] = "/tmp/rz_bench_haproxy_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return h;
    h.cfg = path;
    const std::string conf = "global\n  maxconn 256\n"
                             "defaults\n  mode tcp\n  option splice-auto\n  timeout connect 5s\n"
                             "  timeout client 60s\n  timeout server 60s\n"
                             "listen fwd\n  bind 127.0.0.1:" + std::to_string(listenPort) +
                             "\n  server s1 127.0.0.1:" + std::to_string(serverPort) + "\n";
    (void)!::write(fd, conf.data(), conf.size());
    ::close(fd);
    h.pid = fork();
    if (h.pid == 0) {
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 1);
        dup2(devnull, 2);
        execlp("haproxy", "haproxy", "-db", "-f", path, nullptr);
        _exit(127);
    }
    return h;
}

double reapCpu(pid_t pid) {
    int st = 0;
    rusage ru{};
    wait4(pid, &st, 0, &ru);
    return ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
}

// --- measurements ----------------------------------------------------------------------

struct Bulk {
    double gibPerSec = 0;
    double seconds = 0;
};

// Sends bytes to port, ends the sending side and waits until the sink saw the last one.
Bulk bulkTransfer(uint16_t port, StandIn& sink, uint64_t bytes) {
    int fd = -1;
    for (int i = 0; i < 200 && fd < 0; ++i) {
        fd = rztest::loopbackConnect(port);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (fd < 0) {
        std::cerr << "cannot connect for bulk transfer\n";
        exit(2);
    }
    std::vector<char> block(256 * 1024, 'b');
    const uint64_t before = sink.received();
    auto t0 = Clock::now();
    for (uint64_t sent = 0; sent < bytes;) {
        size_t n = size_t(std::min<uint64_t>(block.size(), bytes - sent));
        if (!rztest::sendAll(fd, block.data(), n)) {
            std::cerr << "bulk write failed\n";
            exit(2);
        }
        sent += n;
    }
    ::shutdown(fd, SHUT_WR);
    while (sink.received() - before < bytes) std::this_thread::sleep_for(std::chrono::microseconds(200));
    Bulk b;
    b.seconds = std::chrono::duration<double>(sink.lastByte() - t0).count();
    b.gibPerSec = double(bytes) / (1 << 30) / b.seconds;
    ::close(fd);
    return b;
}

struct Rtt {
    double p50us = 0, p99us = 0, rate = 0;
    uint64_t sent = 0, received = 0;
    uint64_t datagramsBack = 0;  // fewer than received when a path merges datagrams
    bool identical = true;
};

// Each record is shaped as a KNXnet/IP TUNNELLING_REQUEST (header, then the sequence
// number where the connection header sits), so the relay's KNXnet/IP reader reads every
// one in full.
constexpr size_t kRecordSeqAt = 6;
void fillRecord(std::string& rec, uint32_t seq) {
    const char header[6] = {0x06, 0x10, 0x04, 0x20, char(rec.size() >> 8), char(rec.size() & 0xFF)};
    std::memcpy(rec.data(), header, 6);
    std::memcpy(rec.data() + kRecordSeqAt, &seq, 4);
    for (size_t i = kRecordSeqAt + 4; i < rec.size(); ++i) rec[i] = char((seq * 31 + i * 7) & 0xFF);
}

// Round trips of fixed-size records with `inflight` outstanding. Replies are cut into
// records by size, so a path that merges datagrams (socat UDP->TCP) is measured too.
Rtt udpRoundTrips(uint16_t port, size_t size, int total, int inflight) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in any = rztest::loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in to = rztest::loopbackAddress(port);
    std::vector<Clock::time_point> sentAt(total);
    std::vector<double> rtts;
    rtts.reserve(total);
    std::string rec(size, '\0');
    Rtt r;
    auto sendNext = [&] {
        fillRecord(rec, uint32_t(r.sent));
        sentAt[r.sent] = Clock::now();
        ::sendto(fd, rec.data(), rec.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
        ++r.sent;
    };
    auto t0 = Clock::now();
    for (int i = 0; i < inflight && int(r.sent) < total; ++i) sendNext();
    std::string pending;
    std::string expect(size, '\0');
    char buf[65536];
    while (r.received < r.sent) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 2000) <= 0) break;  // lost: stop counting
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        ++r.datagramsBack;
        pending.append(buf, size_t(n));
        while (pending.size() >= size) {
            uint32_t seq;
            std::memcpy(&seq, pending.data() + kRecordSeqAt, 4);
            fillRecord(expect, uint32_t(r.received));
            if (seq != r.received || pending.compare(0, size, expect) != 0) r.identical = false;
            if (seq < sentAt.size())
                rtts.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sentAt[seq]).count());
            pending.erase(0, size);
            ++r.received;
            if (int(r.sent) < total) sendNext();
        }
    }
    const double secs = secondsSince(t0);
    ::close(fd);
    if (!pending.empty()) r.identical = false;
    std::sort(rtts.begin(), rtts.end());
    if (!rtts.empty()) {
        r.p50us = rtts[rtts.size() / 2];
        r.p99us = rtts[std::min(rtts.size() - 1, rtts.size() * 99 / 100)];
    }
    r.rate = double(r.received) / secs;
    return r;
}

struct Latency {
    double p10 = -1, p50 = -1;
};

Latency connectToFirstByte(uint16_t port, int n) {
    std::vector<double> us;
    char c = 'c';
    for (int i = 0; i < n; ++i) {
        auto t0 = Clock::now();
        int fd = rztest::loopbackConnect(port);
        if (fd < 0) continue;
        bool ok = rztest::sendAll(fd, &c, 1) && readN(fd, &c, 1);
        double t = std::chrono::duration<double, std::micro>(Clock::now() - t0).count();
        ::close(fd);
        if (ok)
            us.push_back(t);
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(5));  // over the client limit: later

    }
    std::sort(us.begin(), us.end());
    Latency l;
    if (!us.empty()) {
        l.p10 = us[us.size() / 10];
        l.p50 = us[us.size() / 2];
    }
    return l;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// Where a relayed connection's start goes: p50 of each stage (see stageServer) in turns
// with the direct path and the relay over `rounds` rounds, as medians.
void connectBreakdown(Forwarder& fw, uint16_t relayPort, StandIn& relayEcho, StandIn& directEcho, int connects,
                      int rounds) {
    const char* names[] = {"direct", "1 accept + first read", "2 + relay connect", "3 + handshake, verdict",
                           "4 + worker thread", "relay"};
    std::vector<uint16_t> ports = {directEcho.port(), fw.stage(1, 0), fw.stage(2, directEcho.port()),
                                   fw.stage(3, relayEcho.port()), fw.stage(4, relayEcho.port()), relayPort};
    for (uint16_t p : ports) connectToFirstByte(p, 20);  // warm-up
    std::vector<std::vector<double>> p50(ports.size());
    for (int r = 0; r < rounds; ++r)
        for (size_t i = 0; i < ports.size(); ++i) p50[i].push_back(connectToFirstByte(ports[i], connects).p50);
    std::printf("Connect to first byte, step by step (median p50 of %d rounds of %d; added by the step)\n", rounds,
                connects);
    double prev = median(p50[0]);
    for (size_t i = 0; i < ports.size(); ++i) {
        const double m = median(p50[i]);
        std::printf("  %-26s %6.0f us  %+5.0f us\n", names[i], m, i == 0 ? 0.0 : m - prev);
        prev = m;
    }
    std::printf("\n");
}

int connectRounds(int rounds, int connects) {
    StandIn relayEcho(true, true), directEcho(false, true);
    Forwarder fw;
    const uint16_t ep = fw.listener(true, relayEcho.port());
    connectToFirstByte(ep, 20);  // warm-up: lazily created process state
    connectToFirstByte(directEcho.port(), 20);
    std::vector<double> via50, dir50, added50, added10;
    std::printf("Connect to first byte, %d rounds of %d connections (p10 / p50 us)\n", rounds, connects);
    for (int r = 0; r < rounds; ++r) {
        const Latency via = connectToFirstByte(ep, connects);
        const Latency dir = connectToFirstByte(directEcho.port(), connects);
        std::printf("  round %2d: relay %4.0f / %4.0f, direct %4.0f / %4.0f, added %4.0f / %4.0f\n", r + 1,
                    via.p10, via.p50, dir.p10, dir.p50, via.p10 - dir.p10, via.p50 - dir.p50);
        via50.push_back(via.p50);
        dir50.push_back(dir.p50);
        added50.push_back(via.p50 - dir.p50);
        added10.push_back(via.p10 - dir.p10);
    }
    std::printf("  median of rounds: relay p50 %.0f, direct p50 %.0f, added p10 %.0f, added p50 %.0f us "
                "(target <= 150)\n\n",
                median(via50), median(dir50), median(added10), median(added50));
    connectBreakdown(fw, ep, relayEcho, directEcho, connects, rounds);

    // The relay host as a name, as the service gives it: its lookup is the link's to pay.
    const uint16_t named = fw.listener(true, relayEcho.port(), "localhost");
    connectToFirstByte(named, 20);
    std::vector<double> namedAdded;
    for (int r = 0; r < rounds; ++r)
        namedAdded.push_back(connectToFirstByte(named, connects).p50 - connectToFirstByte(directEcho.port(), connects).p50);
    std::printf("Connect to first byte with the relay host named \"localhost\": added p50 %.0f us (median of "
                "%d rounds)\n\n",
                median(namedAdded), rounds);
    return 0;
}

void pinToCpu0() {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(0, &set);
    sched_setaffinity(0, sizeof set, &set);
}

// The same-user check's cost: new WWW connections, UDP round trips (one in flight) and a
// bulk transfer, each with the check on and off in turns in the same run, compared as the
// median of the per-round ratios.
int admissionRounds(int rounds, int connects, int udpCount, uint64_t bulkBytes) {
    pinToCpu0();
    StandIn relayEcho(true, true), frameEcho(true, true), sink(true, false);
    Forwarder fw;
    const uint16_t www = fw.listener(true, relayEcho.port());
    const uint16_t knx = fw.listener(false, frameEcho.port());
    const uint16_t bulk = fw.listener(true, sink.port());
    struct Figures {
        double connectP50 = 0, u64p50 = 0, u64p99 = 0, u1400p50 = 0, u1400p99 = 0, gibPerSec = 0;
    };
    auto measure = [&](bool check, int& bulks) {
        fw.ask(check ? "allow 0" : "allow 1");
        Figures f;
        f.connectP50 = connectToFirstByte(www, connects).p50;
        const Rtt small = udpRoundTrips(knx, 64, udpCount, 1);
        const Rtt large = udpRoundTrips(knx, 1400, udpCount, 1);
        f.u64p50 = small.p50us;
        f.u64p99 = small.p99us;
        f.u1400p50 = large.p50us;
        f.u1400p99 = large.p99us;
        f.gibPerSec = bulkTransfer(bulk, sink, bulkBytes).gibPerSec;
        sink.waitEnded(++bulks);
        return f;
    };
    std::vector<Figures> on, off;
    int bulks = 0;
    for (int r = 0; r < rounds; ++r) {
        // Turns in both orders: whichever runs second finds the caches warm.
        if (r % 2 == 0) {
            on.push_back(measure(true, bulks));
            off.push_back(measure(false, bulks));
        } else {
            off.push_back(measure(false, bulks));
            on.push_back(measure(true, bulks));
        }
    }
    auto ratio = [&](double Figures::*field) {
        std::vector<double> v;
        for (size_t i = 0; i < on.size(); ++i) v.push_back(on[i].*field / off[i].*field);
        return median(v);
    };
    auto med = [](const std::vector<Figures>& fs, double Figures::*field) {
        std::vector<double> v;
        for (const Figures& f : fs) v.push_back(f.*field);
        return median(v);
    };
    std::printf("Same-user check, on against off, %d rounds (medians; one process on CPU 0)\n", rounds);
    std::printf("  %-34s %10s %10s %8s  %s\n", "", "check on", "check off", "on/off", "target");
    const struct {
        const char* name;
        double Figures::*field;
        const char* target;
    } rows[] = {
        {"new WWW connection, p50 us", &Figures::connectP50, "<= 1.05"},
        {"UDP 64 B round trip, p50 us", &Figures::u64p50, "<= 1.10"},
        {"UDP 64 B round trip, p99 us", &Figures::u64p99, ""},
        {"UDP 1400 B round trip, p50 us", &Figures::u1400p50, "<= 1.10"},
        {"UDP 1400 B round trip, p99 us", &Figures::u1400p99, ""},
        {"TCP bulk, GiB/s", &Figures::gibPerSec, "~1 (noise)"},
    };
    for (const auto& row : rows)
        std::printf("  %-34s %10.2f %10.2f %8.3f  %s\n", row.name, med(on, row.field), med(off, row.field),
                    ratio(row.field), row.target);
    return 0;
}

int arg(int argc, char** argv, const char* name, int def) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return std::atoi(argv[i + 1]);
    return def;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--forwarder") == 0) return forwarderMain();
    signal(SIGPIPE, SIG_IGN);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (const int rounds = arg(argc, argv, "--connect-rounds", 0); rounds > 0)
        return connectRounds(rounds, arg(argc, argv, "--connects", 200));
    if (const int rounds = arg(argc, argv, "--admission-rounds", 0); rounds > 0)
        return admissionRounds(rounds, arg(argc, argv, "--connects", 200), arg(argc, argv, "--udp-count", 5000),
                               uint64_t(arg(argc, argv, "--mib", 256)) << 20);
    const uint64_t bytes = arg(argc, argv, "--mib", 0) > 0 ? uint64_t(arg(argc, argv, "--mib", 0)) << 20
                                                            : uint64_t(arg(argc, argv, "--gib", 1)) << 30;
    const int udpCount = arg(argc, argv, "--udp-count", 20000);
    const int idleSeconds = arg(argc, argv, "--idle-seconds", 10);
    const int connects = arg(argc, argv, "--connects", 200);
    const double gib = double(bytes) / (1 << 30);

    std::printf("relay benchmark: %.2f GiB bulk, %d datagrams per UDP run, %d connects, %d s idle\n\n", gib,
                udpCount, connects, idleSeconds);

    // Bulk TCP ------------------------------------------------------------------------
    Bulk viaRelay, direct, viaSocat, viaSocatDefault, viaHaproxy, viaBare;
    double relayCpu = 0, socatCpu = 0, socatDefaultCpu = 0, haproxyCpu = 0, bareCpu = 0;
    bool haveHaproxy = false;
    {
        // Servers first: the forwarder, declared last, ends before them.
        StandIn relaySink(true, false), plainSink(false, false), socatSink(false, false), socatSink2(false, false),
            haproxySink(false, false), bareSink(false, false);
        StandIn relayEcho(true, true), directEcho(false, true);
        Forwarder fw;
        uint16_t lp = fw.listener(true, relaySink.port());
        double c0 = fw.cpu();
        std::fprintf(stderr, "bulk through the relay...\n");
        viaRelay = bulkTransfer(lp, relaySink, bytes);
        relaySink.waitEnded(1);
        relayCpu = fw.cpu() - c0;

        std::fprintf(stderr, "bulk direct...\n");
        direct = bulkTransfer(plainSink.port(), plainSink, bytes);

        uint16_t sp = rztest::freeLoopbackPort();
        pid_t socat = startSocat({"-b", "409600", "TCP-LISTEN:" + std::to_string(sp) + ",bind=127.0.0.1,reuseaddr",
                                  "TCP:127.0.0.1:" + std::to_string(socatSink.port())});
        std::fprintf(stderr, "bulk through socat...\n");
        viaSocat = bulkTransfer(sp, socatSink, bytes);
        socatCpu = reapCpu(socat);

        std::fprintf(stderr, "bulk through socat, default buffer...\n");
        uint16_t sp2 = rztest::freeLoopbackPort();
        pid_t socat2 = startSocat({"TCP-LISTEN:" + std::to_string(sp2) + ",bind=127.0.0.1,reuseaddr",
                                   "TCP:127.0.0.1:" + std::to_string(socatSink2.port())});
        viaSocatDefault = bulkTransfer(sp2, socatSink2, bytes);
        socatDefaultCpu = reapCpu(socat2);

        std::fprintf(stderr, "bulk through a bare forwarder...\n");
        uint16_t bp = 0;
        const pid_t bare = startBareForwarder(bp, bareSink.port());
        viaBare = bulkTransfer(bp, bareSink, bytes);
        bareCpu = reapCpu(bare);

        std::fprintf(stderr, "bulk through haproxy...\n");
        const uint16_t hp = rztest::freeLoopbackPort();
        Haproxy haproxy = startHaproxy(hp, haproxySink.port());
        if (haproxy.pid > 0) {
            viaHaproxy = bulkTransfer(hp, haproxySink, bytes);
            kill(haproxy.pid, SIGTERM);
            haproxyCpu = reapCpu(haproxy.pid);
            haveHaproxy = viaHaproxy.gibPerSec > 0;
        }
        if (!haproxy.cfg.empty()) ::unlink(haproxy.cfg.c_str());

        // Connect to first byte -----------------------------------------------------------
        uint16_t ep = fw.listener(true, relayEcho.port());
        std::fprintf(stderr, "connect to first byte...\n");
        Latency via = connectToFirstByte(ep, connects);
        Latency dir = connectToFirstByte(directEcho.port(), connects);

        std::printf("Bulk TCP, %.2f GiB, one connection\n", gib);
        std::printf("  %-34s %8.2f GiB/s\n", "through listener + relay link", viaRelay.gibPerSec);
        std::printf("  %-34s %8.2f GiB/s\n", "direct to the sink", direct.gibPerSec);
        std::printf("  %-34s %8.2f GiB/s\n", "through socat (same two hops)", viaSocatDefault.gibPerSec);
        std::printf("  %-34s %8.2f GiB/s\n", "through socat -b 409600", viaSocat.gibPerSec);
        std::printf("  %-34s %8.2f GiB/s\n", "through a bare recv/send loop", viaBare.gibPerSec);
        if (haveHaproxy)
            std::printf("  %-34s %8.2f GiB/s\n", "through HAProxy (tcp, splice-auto)", viaHaproxy.gibPerSec);
        std::printf("  ratio relay/socat %.2f (target >= 1.3), relay/(socat -b 409600) %.2f, relay/direct %.2f "
                    "(target >= 0.6)\n",
                    viaRelay.gibPerSec / viaSocatDefault.gibPerSec, viaRelay.gibPerSec / viaSocat.gibPerSec,
                    viaRelay.gibPerSec / direct.gibPerSec);
        if (haveHaproxy)
            std::printf("  ratio relay/HAProxy %.2f (target >= 2.0), relay/direct %.2f (target >= 0.7)\n",
                        viaRelay.gibPerSec / viaHaproxy.gibPerSec, viaRelay.gibPerSec / direct.gibPerSec);
        else
            std::printf("  HAProxy not run (is the haproxy package installed?)\n");
        std::printf("  ratio relay/bare loop %.2f (the machine's ceiling is bare loop/direct %.2f)\n",
                    viaRelay.gibPerSec / viaBare.gibPerSec, viaBare.gibPerSec / direct.gibPerSec);
        std::printf("  CPU s/GiB: forwarder %.3f (target <= 0.5), bare loop %.3f, socat %.3f, socat -b 409600 %.3f, "
                    "HAProxy %.3f\n\n",
                    relayCpu / gib, bareCpu / gib, socatDefaultCpu / gib, socatCpu / gib,
                    haveHaproxy ? haproxyCpu / gib : -1.0);

        std::printf("Connect to first byte (%d connections; p10 / p50)\n", connects);
        std::printf("  through the relay %.0f / %.0f us, direct %.0f / %.0f us\n", via.p10, via.p50, dir.p10, dir.p50);
        std::printf("  added %.0f / %.0f us (target <= 150)\n\n", via.p10 - dir.p10, via.p50 - dir.p50);
        connectBreakdown(fw, ep, relayEcho, directEcho, connects / 2, 3);

        std::fprintf(stderr, "idle...\n");
        // Idle ----------------------------------------------------------------------------
        std::vector<int> idle;
        char c = 'i';
        for (int i = 0; i < 10; ++i) {
            int fd = rztest::loopbackConnect(ep);
            if (fd >= 0 && rztest::sendAll(fd, &c, 1) && readN(fd, &c, 1)) idle.push_back(fd);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        long t0 = fw.ticks();
        std::this_thread::sleep_for(std::chrono::seconds(idleSeconds));
        long t1 = fw.ticks();
        std::printf("Idle with %zu relayed connections for %d s: %ld CPU ticks (target 0)\n\n", idle.size(),
                    idleSeconds, t1 - t0);
        for (int fd : idle) ::close(fd);
    }

    // UDP round trips, every process on one CPU ----------------------------------------------
    std::fprintf(stderr, "UDP round trips...\n");
    pinToCpu0();
    {
        StandIn frameEcho(true, true);
        StandIn tcpEcho(false, true);
        UdpEcho udpEcho;
        Forwarder fw;
        uint16_t lp = fw.listener(false, frameEcho.port());
        uint16_t blind = fw.blindUdpListener(frameEcho.port());
        std::printf("UDP round trips, 32 in flight, all processes pinned to CPU 0\n");
        std::printf("  %-6s %-22s %9s %9s %10s %11s %s\n", "size", "path", "p50 us", "p99 us", "per s",
                    "records", "datagrams back");
        bool allIdentical = true;
        for (size_t size : {size_t(64), size_t(1400)}) {
            Rtt d = udpRoundTrips(udpEcho.port(), size, udpCount, 32);
            Rtt v = udpRoundTrips(lp, size, udpCount, 32);
            Rtt b = udpRoundTrips(blind, size, udpCount, 32);
            // The reader's cost is small beside the machine's noise: on and off in turns,
            // compared as medians.
            std::vector<double> rateRatio{v.rate / b.rate}, p50Ratio{v.p50us / b.p50us};
            bool readerRunsIdentical = true;
            for (int k = 0; k < 2; ++k) {
                const Rtt on = udpRoundTrips(lp, size, udpCount, 32);
                const Rtt off = udpRoundTrips(blind, size, udpCount, 32);
                rateRatio.push_back(on.rate / off.rate);
                p50Ratio.push_back(on.p50us / off.p50us);
                readerRunsIdentical = readerRunsIdentical && on.identical &&
                                      on.received == on.sent && off.identical &&
                                      off.received == off.sent;
            }
            uint16_t sp = rztest::freeLoopbackPort();
            pid_t socat = startSocat({"UDP-LISTEN:" + std::to_string(sp) + ",bind=127.0.0.1,reuseaddr",
                                      "TCP:127.0.0.1:" + std::to_string(tcpEcho.port())});
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            Rtt s = udpRoundTrips(sp, size, udpCount, 32);
            kill(socat, SIGTERM);
            reapCpu(socat);
            auto row = [&](const char* path, const Rtt& r) {
                std::printf("  %-6zu %-22s %9.0f %9.0f %10.0f %5llu/%-5llu %llu%s\n", size, path, r.p50us, r.p99us,
                            r.rate, (unsigned long long)r.received, (unsigned long long)r.sent,
                            (unsigned long long)r.datagramsBack,
                            !r.identical || r.received != r.sent ? " MISMATCH"
                            : r.datagramsBack != r.sent         ? " (merged)"
                                                                : "");
            };
            row("direct UDP echo", d);
            row("listener + relay", v);
            row("same, KNX reader off", b);
            row("socat UDP->TCP", s);
            std::printf(
                "  %-6zu KNX reader on/off, median of 3 runs each: rate %.2f, p50 %.2f "
                "(target rate >= 0.9)\n",
                size, median(rateRatio), median(p50Ratio));
            std::printf("  %-6zu added p50: relay %.0f us, socat %.0f us (target relay <= socat)\n", size,
                        v.p50us - d.p50us, s.p50us - d.p50us);
            allIdentical = allIdentical && v.identical && v.received == v.sent &&
                           v.datagramsBack == v.sent && b.identical && b.received == b.sent &&
                           readerRunsIdentical;
        }
        std::printf("  relayed datagrams in == out and identical: %s\n", allIdentical ? "yes" : "NO");
    }
    return 0;
}
