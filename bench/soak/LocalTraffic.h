#pragma once
// The local tools a user points at open links: a KNXnet/IP client on <address>:3671 (UDP,
// now and then TCP) and a browser fetching the device page from <address>:443 over TLS,
// taking the open links' loopback addresses in turns.
// They run on a thread of their own, as those tools are other programs; the main thread
// only says which links are open.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    /// The loopback addresses of the open links of each kind (any thread).
    void setAddresses(std::vector<std::string> knx, std::vector<std::string> www);
    TrafficCounts counts;

  private:
    void run();
    /// The next address of a kind in turn ("127.0.0.1" while none is known).
    std::string nextAddress(bool knx);
    void knxBurst(const std::string& address, bool tcpToo);
    void webFetch(const std::string& address);

    std::vector<std::string> knxAddresses_, wwwAddresses_;  // under m_
    unsigned knxTurn_ = 0, wwwTurn_ = 0;

    SSL_CTX* ctx_ = nullptr;
    std::thread thread_;
    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
};

}  // namespace soak
