#pragma once
// The local tools a user points at open links: a KNXnet/IP client on 127.0.0.1:3671 (UDP,
// now and then TCP) and a browser fetching the device page from 127.0.0.1:443 over TLS.
// They run on a thread of their own, as those tools are other programs; the main thread
// only says which links are open.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

typedef struct ssl_ctx_st SSL_CTX;

namespace soak {

struct TrafficCounts {
    std::atomic<uint64_t> knxSent{0}, knxAnswered{0};
    std::atomic<uint64_t> knxTcpTries{0}, knxTcpAnswered{0};
    std::atomic<uint64_t> webTries{0}, webOk{0}, webConnectFailed{0}, webTlsFailed{0},
        webBadAnswer{0};
};

class LocalTraffic {
  public:
    /// caFile verifies the device pages' certificate (issued for "localhost").
    explicit LocalTraffic(const std::string& caFile);
    ~LocalTraffic();
    void start();
    void stop();

    std::atomic<bool> knxOpen{false};
    std::atomic<bool> wwwOpen{false};
    TrafficCounts counts;

  private:
    void run();
    void knxBurst(bool tcpToo);
    void webFetch();

    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace soak
