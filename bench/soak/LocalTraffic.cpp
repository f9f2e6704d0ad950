/*
 * Plays local KNX and web clients from one worker thread. run() wakes about every 100 ms and, for
 * each kind whose open flag is set and whose time has come, takes an address from nextAddress()
 * and hands it to knxBurst() or webFetch(), which block until done and add to the counts. The
 * address lists and the stop flag are guarded by m_, while the open flags and counts are atomics
 * that other threads may touch at will. Call start() once; stop() ends the thread for good.
 */
#include "LocalTraffic.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "tests/support/LoopbackPeer.h"

namespace soak {

namespace {

using Clock = std::chrono::steady_clock;

// KNXnet/IP description request with a NAT endpoint (0.0.0.0:0): the answer goes back to
// whoever sent it.
const uint8_t kDescriptionRequest[] = {0x06, 0x10, 0x02, 0x03, 0x00, 0x0E, 0x08,
                                       0x01, 0,    0,    0,    0,    0,    0};

// The length test comes first, so the header bytes are read only when they exist and an empty
// buffer with a null pointer is fine. Bytes 4 and 5 are the total length, high byte first: 0x00
// 0x36 requires n to be exactly 54.
bool isDescriptionResponse(const uint8_t* b, size_t n) {
    return n >= 6 && b[0] == 0x06 && b[1] == 0x10 && b[2] == 0x02 && b[3] == 0x04 &&
           (size_t{b[4]} << 8 | b[5]) == n;
}

sockaddr_in endpoint(const std::string& address, uint16_t port) {
    sockaddr_in a = rztest::loopbackAddress(port);
    ::inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

/// A TCP connection to address:port within timeoutMs, with every later read and write
/// bounded by ioMs. -1 when it cannot be made.
int connectLoopback(const std::string& address, uint16_t port, int timeoutMs, int ioMs) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const sockaddr_in a = endpoint(address, port);
    // The socket starts non-blocking so that poll() can limit the wait. It turns writable on
    // failure as well as on success, so SO_ERROR has to tell which it was.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        pollfd p{fd, POLLOUT, 0};
        int err = 0;
        socklen_t len = sizeof err;
        if (errno != EINPROGRESS || ::poll(&p, 1, timeoutMs) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
            ::close(fd);
            return -1;
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // These timeouts take effect only now that the socket blocks again. The microseconds must stay
    // below one million, hence the split: 2500 ms gives 2 s and 500000 us.
    timeval tv{ioMs / 1000, (ioMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

}  // namespace

LocalTraffic::LocalTraffic(const std::string& caFile) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    // With peer verification on, SSL_connect fails in webFetch() unless the certificate chains to
    // caFile.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
}

LocalTraffic::~LocalTraffic() {
    // The thread creates its SSL objects from ctx_, so it must have ended before the context is
    // freed.
    stop();
    SSL_CTX_free(ctx_);
}

void LocalTraffic::start() {
    thread_ = std::thread([this] { run(); });
}

void LocalTraffic::stop() {
    {
        // Changing the flag under the mutex keeps run() from missing the wake-up between testing
        // it and going to sleep.
        std::lock_guard lk(m_);
        stop_ = true;
    }
    cv_.notify_all();
    // A burst or fetch under way is finished first, so this can wait for their network timeouts.
    // The joinable() test allows a second call, such as the destructor's after an explicit stop().
    if (thread_.joinable()) thread_.join();
}

void LocalTraffic::setAddresses(std::vector<std::string> knx, std::vector<std::string> www) {
    std::lock_guard lk(m_);
    knxAddresses_ = std::move(knx);
    wwwAddresses_ = std::move(www);
}

std::string LocalTraffic::nextAddress(bool knx) {
    std::lock_guard lk(m_);
    const std::vector<std::string>& a = knx ? knxAddresses_ : wwwAddresses_;
    if (a.empty()) return "127.0.0.1";
    unsigned& turn = knx ? knxTurn_ : wwwTurn_;
    // The turn survives a change of the list and the modulo fits it to the new size: turn 4 is
    // index 1 of three addresses, but index 0 of two. Returning a copy lets the caller do its
    // network work without the lock.
    return a[turn++ % a.size()];
}

void LocalTraffic::run() {
    auto nextKnx = Clock::now();
    auto nextWeb = Clock::now();
    unsigned bursts = 0;
    for (;;) {
        {
            std::unique_lock lk(m_);
            if (cv_.wait_for(lk, std::chrono::milliseconds(100), [this] { return stop_; })) return;
        }
        const auto now = Clock::now();
        if (knxOpen && now >= nextKnx) {
            // Bursts 8, 16, 24 and so on also try TCP.
            knxBurst(nextAddress(true), ++bursts % 8 == 0);
            // The pause counts from the end of the burst, so slow answers stretch the cycle
            // instead of causing a backlog.
            nextKnx = Clock::now() + std::chrono::milliseconds(300);
        }
        if (wwwOpen && now >= nextWeb) {
            webFetch(nextAddress(false));
            nextWeb = Clock::now() + std::chrono::milliseconds(1000);
        }
    }
}

void LocalTraffic::knxBurst(const std::string& address, bool tcpToo) {
    // A fresh socket each time, as a tool started again would: the link answers whoever
    // sent last.
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        const sockaddr_in to = endpoint(address, 3671);
        int sent = 0;
        for (int i = 0; i < 3; ++i) {
            if (::sendto(fd, kDescriptionRequest, sizeof kDescriptionRequest, 0,
                         reinterpret_cast<const sockaddr*>(&to), sizeof to) > 0)
                ++sent;
        }
        counts.knxSent += static_cast<uint64_t>(sent);
        int answered = 0;
        // One deadline covers all answers together; a stray or malformed datagram does not extend
        // it.
        const auto deadline = Clock::now() + std::chrono::milliseconds(1000);
        while (answered < sent) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            pollfd p{fd, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) != 1) break;
            uint8_t buf[512];
            const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
            if (r > 0 && isDescriptionResponse(buf, static_cast<size_t>(r))) ++answered;
        }
        counts.knxAnswered += static_cast<uint64_t>(answered);
        ::close(fd);
    }
    if (!tcpToo) return;
    ++counts.knxTcpTries;
    const int t = connectLoopback(address, 3671, 2000, 3000);
    if (t < 0) return;
    if (::send(t, kDescriptionRequest, sizeof kDescriptionRequest, MSG_NOSIGNAL) ==
        static_cast<ssize_t>(sizeof kDescriptionRequest)) {
        std::vector<uint8_t> got;
        uint8_t buf[512];
        // The first six bytes reveal the total length, and reading goes on until that many have
        // come. Chunks of 4 and 50 bytes for a 54-byte answer take two rounds; a close or the 3 s
        // read timeout ends it early.
        while (got.size() < 6 || got.size() < (size_t{got[4]} << 8 | got[5])) {
            const ssize_t r = ::recv(t, buf, sizeof buf, 0);
            if (r <= 0) break;
            got.insert(got.end(), buf, buf + r);
        }
        if (isDescriptionResponse(got.data(), got.size())) ++counts.knxTcpAnswered;
    }
    ::close(t);
}

void LocalTraffic::webFetch(const std::string& address) {
    ++counts.webTries;
    const int fd = connectLoopback(address, 443, 2000, 5000);
    if (fd < 0) {
        ++counts.webConnectFailed;
        return;
    }
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    // The connection goes to a numeric address, so the name to check the certificate against has
    // to be given here.
    SSL_set1_host(ssl, "localhost");
    if (SSL_connect(ssl) != 1) {
        ++counts.webTlsFailed;
    } else {
        const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
        std::string answer;
        if (SSL_write(ssl, req.data(), static_cast<int>(req.size())) > 0) {
            char buf[4096];
            int r;
            // The request asks the server to close, which normally ends this loop. The cap is
            // tested before each read, so the answer can pass 65536 by up to one buffer less a
            // byte.
            while (answer.size() < 65536 && (r = SSL_read(ssl, buf, sizeof buf)) > 0)
                answer.append(buf, static_cast<size_t>(r));
        }
        // The closing tag shows that the page arrived to its end, not just its status line.
        if (answer.rfind("HTTP/1.1 200", 0) == 0 && answer.find("</html>") != std::string::npos)
            ++counts.webOk;
        else
            ++counts.webBadAnswer;
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    // OpenSSL's error queue belongs to the thread, which outlives this fetch; old entries must not
    // carry over into the next one.
    ERR_clear_error();
    ::close(fd);
}

}  // namespace soak
