/*
 * Forwards TCP connections to a target port and disturbs them at random times. startRelayProxy()
 * opens the listener and a pipe, then forks; the child stays in serve(), a single-threaded poll
 * loop that pairs each accepted client with a connection to the target and moves bytes through
 * bounded queues. stopRelayProxy() sends SIGTERM, on which the child writes its counts as JSON to
 * the pipe and exits, and the parent reads them and reaps it. A RelayProxy from a successful start
 * should be passed to stopRelayProxy(), which closes the pipe and collects the child.
 */
#include "RelayProxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <random>
#include <string>
#include <vector>

#include "tests/support/LoopbackPeer.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// The handler only sets this flag; the loop in serve() sees it after its current round, as poll()
// waits at most 100 ms.
volatile std::sig_atomic_t g_end = 0;
void onTerm(int) {
    g_end = 1;
}

constexpr size_t kBufferCap = 64 * 1024;  // per direction: a peer that floods waits

struct Side {
    int fd = -1;
    std::string out;  // bytes waiting to be written to this side
};
// Owns two descriptors but has no destructor, and a moved-from Pair still holds their numbers.
// Close them by hand, once, through the list that holds the pair now.
struct Pair {
    Side client, relay;
};

void setNonBlocking(int fd) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Moves what `from` has into `to`'s queue; false when `from` ended or failed.
bool pump(Side& from, Side& to, uint64_t& count) {
    char buf[16384];
    // With 60000 bytes queued, at most 5536 more are read. A full queue returns before recv(),
    // because a read of length zero would return 0 and look like the peer's end.
    const size_t room = kBufferCap - std::min(kBufferCap, to.out.size());
    if (room == 0) return true;
    const ssize_t r = ::recv(from.fd, buf, std::min(room, sizeof buf), 0);
    if (r == 0) return false;
    // These errors only mean nothing to read now; the connection is still good.
    if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
    to.out.append(buf, static_cast<size_t>(r));
    count += static_cast<uint64_t>(r);
    return true;
}

// Sends until the queue is empty or the kernel takes no more. What is left stays queued for a
// later POLLOUT, and false means the connection itself failed.
bool flush(Side& s) {
    while (!s.out.empty()) {
        const ssize_t w = ::send(s.fd, s.out.data(), s.out.size(), MSG_NOSIGNAL);
        if (w < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
        s.out.erase(0, static_cast<size_t>(w));
    }
    return true;
}

// The child's whole life. It leaves through _exit, so exit handlers and static destructors
// inherited from the parent do not run here.
[[noreturn]] void serve(int listenFd, int reportFd, uint16_t target, uint64_t seed,
                        StallPlan plan) {
    struct sigaction sa {};
    sa.sa_handler = onTerm;
    sigaction(SIGTERM, &sa, nullptr);
    // Sends already use MSG_NOSIGNAL; this covers the report write, should the parent have closed
    // its end of the pipe.
    signal(SIGPIPE, SIG_IGN);
    std::mt19937_64 rng(seed);
    auto pick = [&](int lo, int hi) {
        return std::chrono::milliseconds(std::uniform_int_distribution<int>(lo, hi)(rng));
    };

    std::vector<Pair> pairs;
    // Cut off: never read, written or closed until the end, like a path that died.
    std::vector<Pair> cut;
    uint64_t accepted = 0, connectFailed = 0, up = 0, down = 0, stalls = 0, resets = 0, cuts = 0;
    Clock::duration stalledFor{};
    Clock::duration longest{};
    bool stalled = false;
    // The moment the current phase ends, whether that is a run or a stall.
    auto switchAt = Clock::now() + pick(plan.runMinMs, plan.runMaxMs);
    Clock::time_point stallStart;

    while (!g_end) {
        const auto now = Clock::now();
        if (now >= switchAt) {
            if (stalled) {
                stalledFor += now - stallStart;
                longest = std::max(longest, now - stallStart);
                switchAt = now + pick(plan.runMinMs, plan.runMaxMs);
                stalled = false;
            } else {
                // One fault in three of each kind; a reset or a cut ends at once, and the
                // next fault comes after another run.
                const int kind = std::uniform_int_distribution<int>(0, 2)(rng);
                if (kind == 0) {
                    ++stalls;
                    stallStart = now;
                    switchAt = now + pick(plan.stallMinMs, plan.stallMaxMs);
                    stalled = true;
                } else {
                    if (kind == 1) {
                        ++resets;
                        for (Pair& p : pairs) {
                            // Lingering for zero seconds makes close() drop unsent data and send a
                            // reset instead of an orderly end.
                            linger l{1, 0};
                            ::setsockopt(p.client.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                            ::setsockopt(p.relay.fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                            ::close(p.client.fd);
                            ::close(p.relay.fd);
                        }
                    } else {
                        ++cuts;
                        for (Pair& p : pairs) cut.push_back(std::move(p));
                    }
                    // The descriptors here are now either closed or held by `cut`, so none may
                    // stay in the poll set.
                    pairs.clear();
                    switchAt = now + pick(plan.runMinMs, plan.runMaxMs);
                }
            }
        }

        std::vector<pollfd> pfd;
        // While stalled the listener is not watched, so new clients wait in the kernel's backlog.
        pfd.push_back({listenFd, static_cast<short>(stalled ? 0 : POLLIN), 0});
        for (const Pair& p : pairs) {
            // A stalled path neither reads nor writes: whatever the peers send piles up
            // in the socket buffers until they are full.
            short c = 0, r = 0;
            if (!stalled) {
                // Write readiness is asked for only with bytes waiting; an idle socket is nearly
                // always writable and would make poll() return at once, round after round.
                c = static_cast<short>(POLLIN | (p.client.out.empty() ? 0 : POLLOUT));
                r = static_cast<short>(POLLIN | (p.relay.out.empty() ? 0 : POLLOUT));
            }
            pfd.push_back({p.client.fd, c, 0});
            pfd.push_back({p.relay.fd, r, 0});
        }
        ::poll(pfd.data(), pfd.size(), 100);
        if (stalled) continue;

        std::vector<Pair> alive;
        for (size_t i = 0; i < pairs.size(); ++i) {
            Pair& p = pairs[i];
            // Entry 0 is the listener, and each pair follows with client then relay: pair 2 is at
            // entries 5 and 6.
            const pollfd& pc = pfd[1 + 2 * i];
            const pollfd& pr = pfd[2 + 2 * i];
            bool ok = true;
            if (pc.revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(p.client, p.relay, up) && ok;
            // pump() stands left of the && so that it runs even when the client has just ended,
            // and the relay's last bytes are still picked up. Hang-ups and errors go through it
            // too, as recv() tells what happened.
            if (pr.revents & (POLLIN | POLLHUP | POLLERR)) ok = pump(p.relay, p.client, down) && ok;
            // Flushing right after pumping sends fresh bytes in the same round, without waiting
            // for POLLOUT.
            ok = flush(p.client) && flush(p.relay) && ok;
            if (ok) {
                alive.push_back(std::move(p));
            } else {
                // One side ended: what is queued for the other goes out if it can, then
                // both close (the relay protocol has no half-close).
                flush(p.client);
                flush(p.relay);
                ::close(p.client.fd);
                ::close(p.relay.fd);
            }
        }
        pairs = std::move(alive);

        // Accepting comes after the loop over the pairs, since a pair added earlier would have no
        // entry in pfd.
        if (pfd[0].revents & POLLIN) {
            const int c = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                ++accepted;
                const int r = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                const sockaddr_in a = rztest::loopbackAddress(target);
                // The connect is made while the socket still blocks, so its result is known here;
                // both sides become non-blocking only once the pair is complete.
                if (r >= 0 && ::connect(r, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) {
                    setNonBlocking(c);
                    setNonBlocking(r);
                    pairs.push_back(Pair{Side{c, {}}, Side{r, {}}});
                } else {
                    ++connectFailed;
                    if (r >= 0) ::close(r);
                    ::close(c);
                }
            }
        }
    }
    // A stall still running at the end counts up to now, though no switch closed it.
    if (stalled) {
        stalledFor += Clock::now() - stallStart;
        longest = std::max(longest, Clock::now() - stallStart);
    }
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    // Bytes up go from client to relay and are counted when read, not when delivered. Pairs that
    // were cut are not in open_at_end.
    const nlohmann::json report{{"connections", accepted},
                                {"connect_failed", connectFailed},
                                {"bytes_up", up},
                                {"bytes_down", down},
                                {"stalls", stalls},
                                {"resets", resets},
                                {"cuts", cuts},
                                {"stalled_ms", ms(stalledFor)},
                                {"longest_stall_ms", ms(longest)},
                                {"open_at_end", pairs.size()}};
    const std::string text = report.dump() + "\n";
    [[maybe_unused]] ssize_t w = ::write(reportFd, text.data(), text.size());
    ::_exit(0);
}

}  // namespace

RelayProxy startRelayProxy(uint16_t target, uint64_t seed, const StallPlan& plan) {
    RelayProxy p;
    const int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel choose a free one, and getsockname() then reads it back into a.
    // Listening before the fork means a client can connect as soon as this function returns.
    sockaddr_in a = rztest::loopbackAddress(0);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (l >= 0) ::close(l);
        return p;
    }
    // The child keeps the write end and the parent the read end. The parent must close its own
    // copy of the write end, or it would never see end of file after the child exits.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(l);
        return p;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(report[0]);
        serve(l, report[1], target, seed, plan);
    }
    ::close(l);
    ::close(report[1]);
    if (pid < 0) {
        ::close(report[0]);
        return p;
    }
    p.pid = pid;
    p.port = ntohs(a.sin_port);
    p.reportFd = report[0];
    return p;
}

nlohmann::json stopRelayProxy(RelayProxy& p) {
    // Also keeps kill() from getting 0 or -1, which address a whole group of processes. As pid is
    // set to -1 below, a second call returns null.
    if (p.pid <= 0) return nullptr;
    ::kill(p.pid, SIGTERM);
    std::string text;
    // The three seconds cover the whole report, not each read.
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd pf{p.reportFd, POLLIN, 0};
        // A child that does not finish in time is killed, so that waitpid() below cannot hang.
        if (left <= 0 || ::poll(&pf, 1, static_cast<int>(left)) <= 0) {
            ::kill(p.pid, SIGKILL);
            break;
        }
        char buf[1024];
        const ssize_t r = ::read(p.reportFd, buf, sizeof buf);
        // End of file, once the child has exited and its write end is closed, is the normal way
        // out.
        if (r <= 0) break;
        text.append(buf, static_cast<size_t>(r));
    }
    ::close(p.reportFd);
    ::waitpid(p.pid, nullptr, 0);
    p.pid = -1;
    // Parsing without exceptions: an empty or broken report gives a discarded value, for which
    // is_object() is false.
    return nlohmann::json::parse(text, nullptr, false);
}

}  // namespace soak
