#pragma once
// Shared harness of the relay tests: a fresh registry per test, local ports chosen by the
// test (TCP: port 0; UDP: a free port no other process can be handed), a recorder of
// relay events with the thread each came on, the relay token, and a watchdog for tests
// whose fault would otherwise hang the run.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/SocketError.h"
#include "relay/RemoteConnector.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/RelayServerFixture.h"

using rztest::LoopbackUdp;
using rztest::RelayServerFixture;
using Mode = RelayServerFixture::Mode;
using Clock = std::chrono::steady_clock;

// The token the relay stand-ins expect, and the size of the handshake that carries it.
const std::string kToken = "tok-1";
const size_t kHandshake = 6 + kToken.size();

class RelayHarness : public ::testing::Test {
protected:
    struct Event {
        TRemoteConnection* sender;
        uint32_t iid;
        int code;
        bool onMain;
        std::thread::id thread;
        bool isUDP;
        bool reached;       // its relay connection had been opened
        std::string error;  // why it could not be opened
    };

    void SetUp() override {
        SetLocalPortMapForTests([](int port) { return port == 3671 ? udpListenerPort() : 0; });
        CreateRemoteConnections();
    }
    void TearDown() override {
        SetLogSink(nullptr);  // the sink may point into the finished test's locals
        DestroyRemoteConnections();
        SetLocalPortMapForTests(nullptr);
        SetRelayLimitsForTests(TRelayLimits{});
        SetHostResolverForTests(nullptr);
    }

    TRemoteConnectionEvent recorder() {
        return [this](TRemoteConnection* s, int code) {
            // A receiver that takes its time over event 1 (the window's handler waits
            // for the main thread) must still see it before the same link's event 2.
            if (code == 1) ++eventOneEntered_;
            if (code == 1 && slowEventOneMs_ > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(slowEventOneMs_));
            {
                std::lock_guard<std::mutex> g(m_);
                events_.push_back({s, s->iid, code, platform::isMainThread(), std::this_thread::get_id(),
                                   s->isUDP.load(), s->relayReached.load(), s->relayError});
            }
            platform::notifyMainThread();
        };
    }
    std::vector<Event> events() {
        std::lock_guard<std::mutex> g(m_);
        return events_;
    }
    int count(int code) {
        int n = 0;
        for (const auto& e : events()) n += e.code == code;
        return n;
    }

    static uint16_t udpListenerPort() { return rztest::freeListenerPort(); }

    static bool waitFor(const std::function<bool()>& done, int ms = 3000) {
        return platform::waitWhileServicing(done, ms);
    }
    // For conditions nobody announces (socket state, /proc counts): re-check in short
    // blocking waits that keep serving hand-offs.
    static bool settleUntil(const std::function<bool()>& done, int ms = 3000, int stepMs = 20) {
        for (int waited = 0; waited < ms; waited += stepMs)
            if (platform::waitWhileServicing(done, stepMs)) return true;
        return done();
    }

    /// Whether a local client's connection ends within ms while hand-offs keep running: on
    /// Windows a closed link's local connection ends with a reset once its last user lets
    /// it go, and the link is let go on the main thread.
    static bool closedServing(int fd, int ms = 3000) {
        return settleUntil([fd] { return rztest::waitForClose(fd, 0); }, ms);
    }

    /// Reads n bytes from a local client while hand-offs keep running (relay threads may
    /// be waiting for the main thread, e.g. to log).
    static std::string recvServing(int fd, size_t n, int ms = 3000) {
        std::string got;
        settleUntil([&] {
            got += rztest::recvExact(fd, n - got.size(), 0);
            return got.size() >= n;
        }, ms);
        return got;
    }

    static RelayServerFixture::Options relayOpts(Mode mode, const std::string& token = kToken) {
        RelayServerFixture::Options o;
        o.mode = mode;
        o.token = token;
        return o;
    }

    /// Opens a TCP listener through the registry and returns it with its bound port.
    TRemoteConnection* openTcp(int devid, int proto, uint16_t relayPort, const std::string& token = "tok-1") {
        RemoteConnections()->Connect(devid, proto, "127.0.0.1", relayPort, true, token, 443, recorder());
        return RemoteConnections()->findContextByDevProto(devid, proto, true, 0);
    }
    TRemoteConnection* openUdp(int devid, int proto, uint16_t relayPort, const std::string& token = "tok-1") {
        RemoteConnections()->Connect(devid, proto, "127.0.0.1", relayPort, false, token, 3671, recorder());
        return RemoteConnections()->findContextByDevProto(devid, proto, true, 0);
    }

    /// A local TCP client of a listener that has got through the relay handshake.
    int connectClient(TRemoteConnection* listener) {
        return rztest::loopbackConnect(static_cast<uint16_t>(listener->boundPort()));
    }

    /// Writes without waiting until the path stays full for a while (or stop is set); the
    /// bytes written.
    static size_t fillPath(int fd, size_t blockBytes = 64 * 1024, const std::atomic<bool>* stop = nullptr) {
        const std::string block(blockBytes, 'u');
        size_t written = 0;
        for (int idle = 0; idle < 20 && !(stop && *stop);) {
            const long n = rztest::sendSockNow(fd, block.data(), block.size());
            if (n > 0) {
                written += size_t(n);
                idle = 0;
            } else {
                ++idle;
                settleUntil([] { return false; }, 10);
            }
        }
        return written;
    }

    /// Waits while hand-offs keep running until a counter of bytes pushed by a thread
    /// has stopped moving; its last value.
    static uint64_t waitUntilStill(const std::atomic<uint64_t>& counter) {
        uint64_t last = 0;
        for (int still = 0; still < 25;) {
            settleUntil([] { return false; }, 20);
            const uint64_t now = counter;
            still = now == last ? still + 1 : 0;
            last = now;
        }
        return last;
    }

    static double msSince(std::chrono::steady_clock::time_point t) {
        return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
    }

    /// Hands a no-op to the main thread every 10 ms from a thread of its own and keeps the
    /// longest time one took: how long the main thread was held.
    class MainThreadProbe {
    public:
        MainThreadProbe()
            : t_([this] {
                  std::unique_lock<std::mutex> lk(m_);
                  while (!cv_.wait_for(lk, std::chrono::milliseconds(10), [this] { return stop_; })) {
                      lk.unlock();
                      const auto t0 = std::chrono::steady_clock::now();
                      platform::synchronize([] {});
                      const double ms = msSince(t0);
                      lk.lock();
                      if (ms > max_) max_ = ms;
                  }
                  exited_ = true;
                  lk.unlock();
                  platform::notifyMainThread();
              }) {}
        ~MainThreadProbe() { stop(); }
        /// Longest hand-off so far, in milliseconds.
        double stop() {
            {
                std::lock_guard<std::mutex> g(m_);
                stop_ = true;
            }
            cv_.notify_all();
            // The probe may be waiting for the main thread, which is this one.
            if (t_.joinable()) {
                platform::waitWhileServicing([this] {
                    std::lock_guard<std::mutex> g(m_);
                    return exited_;
                });
                t_.join();
            }
            std::lock_guard<std::mutex> g(m_);
            return max_;
        }

    private:
        std::mutex m_;
        std::condition_variable cv_;
        bool stop_ = false;
        bool exited_ = false;
        double max_ = 0;
        std::thread t_;
    };

    // Runs release once ms have passed, unless destroyed first: a fault that would hold a
    // close or the main thread then fails the test instead of hanging the whole run.
    class Watchdog {
    public:
        Watchdog(int ms, std::function<void()> release)
            : t_([this, ms, release] {
                  std::unique_lock<std::mutex> lk(m_);
                  if (!cv_.wait_for(lk, std::chrono::milliseconds(ms), [this] { return done_; })) release();
              }) {}
        ~Watchdog() {
            {
                std::lock_guard<std::mutex> g(m_);
                done_ = true;
            }
            cv_.notify_all();
            t_.join();
        }

    private:
        std::mutex m_;
        std::condition_variable cv_;
        bool done_ = false;
        std::thread t_;
    };

    int slowEventOneMs_ = 0;
    std::atomic<int> eventOneEntered_{0};
    std::mutex m_;
    std::vector<Event> events_;
};
