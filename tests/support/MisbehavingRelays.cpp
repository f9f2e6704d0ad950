#include "tests/support/MisbehavingRelays.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "tests/support/LoopbackPeer.h"

namespace rztest {
namespace {

int listenLoopback(uint16_t& port, int backlog, int rcvbuf = 0) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before listen: accepted sockets take it over, and the window they offer
    // stays small from the first byte.
    if (rcvbuf > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd, backlog);
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    port = ntohs(sa.sin_port);
    return fd;
}

// Accepts until the wake pipe is readable; hands each connection to serve.
template <class Serve>
void acceptUntilWoken(int listenFd, int wakeFd, Serve serve) {
    pollfd p[2] = {{wakeFd, POLLIN, 0}, {listenFd, POLLIN, 0}};
    for (;;) {
        p[0].revents = p[1].revents = 0;
        if (::poll(p, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents) return;
        int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) serve(fd);
    }
}

bool readExactly(int fd, size_t n) {
    char buf[256];
    while (n > 0) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n), 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        n -= size_t(r);
    }
    return true;
}

void stopAcceptor(int wake[2], std::thread& t, int& listenFd) {
    char b = 1;
    (void)!::write(wake[1], &b, 1);
    if (t.joinable()) t.join();
    ::close(listenFd);
    listenFd = -1;
    ::close(wake[0]);
    ::close(wake[1]);
}

}  // namespace

// --- stalled ----------------------------------------------------------------------------

StalledRelay::StalledRelay(size_t handshakeBytes) : handshakeBytes_(handshakeBytes) {
    listenFd_ = listenLoopback(port_, 16, 4096);
    (void)!::pipe2(wake_, O_CLOEXEC);
    acceptThread_ = std::thread([this] {
        acceptUntilWoken(listenFd_, wake_[0], [this](int fd) {
            std::lock_guard<std::mutex> g(m_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] {
                if (readExactly(fd, handshakeBytes_) && sendAll(fd, "V1CCR200")) {
                    std::lock_guard<std::mutex> g2(m_);
                    ++answered_;
                }
                // From here on nothing is read until released.
                std::unique_lock<std::mutex> lk(m_);
                cv_.wait(lk, [this] { return released_; });
            });
        });
    });
}

StalledRelay::~StalledRelay() {
    stopAcceptor(wake_, acceptThread_, listenFd_);
    releaseAll();
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(m_);
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
}

size_t StalledRelay::answered() const {
    std::lock_guard<std::mutex> g(m_);
    return answered_;
}

void StalledRelay::releaseAll() {
    std::lock_guard<std::mutex> g(m_);
    released_ = true;
    // A reset, not an orderly end (which would wait behind the unread bytes): the
    // writer blocked on the full path must wake.
    for (int& fd : fds_) {
        if (fd < 0) continue;
        linger l{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        ::shutdown(fd, SHUT_RD);  // wakes a thread of ours still reading the handshake
        ::close(fd);
        fd = -1;
    }
    cv_.notify_all();
}

// --- silent -----------------------------------------------------------------------------

SilentRelay::SilentRelay(size_t handshakeBytes, std::string partialReply)
    : handshakeBytes_(handshakeBytes), partial_(std::move(partialReply)) {
    listenFd_ = listenLoopback(port_, 16);
    (void)!::pipe2(wake_, O_CLOEXEC);
    acceptThread_ = std::thread([this] {
        acceptUntilWoken(listenFd_, wake_[0], [this](int fd) {
            std::lock_guard<std::mutex> g(m_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] {
                if (readExactly(fd, handshakeBytes_)) {
                    if (!partial_.empty()) sendAll(fd, partial_);
                    std::lock_guard<std::mutex> g2(m_);
                    ++handshakes_;
                }
                char buf[4096];
                for (;;) {
                    ssize_t r = ::recv(fd, buf, sizeof buf, 0);
                    if (r < 0 && errno == EINTR) continue;
                    if (r <= 0) break;
                }
                std::lock_guard<std::mutex> g2(m_);
                ++ended_;
            });
        });
    });
}

SilentRelay::~SilentRelay() {
    stopAcceptor(wake_, acceptThread_, listenFd_);
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(m_);
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    for (int fd : fds_) ::close(fd);
}

size_t SilentRelay::handshakes() const {
    std::lock_guard<std::mutex> g(m_);
    return handshakes_;
}

size_t SilentRelay::ended() const {
    std::lock_guard<std::mutex> g(m_);
    return ended_;
}

// --- flooding ---------------------------------------------------------------------------

FloodingRelay::FloodingRelay(size_t handshakeBytes, int replyDelayMs)
    : handshakeBytes_(handshakeBytes), replyDelayMs_(replyDelayMs) {
    listenFd_ = listenLoopback(port_, 16, 4096);
    (void)!::pipe2(wake_, O_CLOEXEC);
    acceptThread_ = std::thread([this] {
        acceptUntilWoken(listenFd_, wake_[0], [this](int fd) {
            std::lock_guard<std::mutex> g(m_);
            fds_.push_back(fd);
            threads_.emplace_back([this, fd] {
                if (!readExactly(fd, handshakeBytes_)) return;
                std::this_thread::sleep_for(std::chrono::milliseconds(replyDelayMs_));
                if (!sendAll(fd, "V1CCR200")) return;
                {
                    std::lock_guard<std::mutex> g2(m_);
                    ++answered_;
                }
                const std::string block(64 * 1024, 'f');
                for (;;) {
                    {
                        std::lock_guard<std::mutex> g2(m_);
                        if (stopping_) return;
                    }
                    // Never blocks for long: the destructor must be able to stop it.
                    pollfd p{fd, POLLOUT, 0};
                    if (::poll(&p, 1, 50) <= 0) continue;
                    const ssize_t n =
                        ::send(fd, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
                    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (n <= 0) break;
                }
                std::lock_guard<std::mutex> g2(m_);
                ++ended_;
            });
        });
    });
}

FloodingRelay::~FloodingRelay() {
    stopAcceptor(wake_, acceptThread_, listenFd_);
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(m_);
        stopping_ = true;
        for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);  // wakes a handshake read
        ts.swap(threads_);
    }
    for (auto& t : ts) t.join();
    for (int fd : fds_) ::close(fd);
}

size_t FloodingRelay::answered() const {
    std::lock_guard<std::mutex> g(m_);
    return answered_;
}

size_t FloodingRelay::ended() const {
    std::lock_guard<std::mutex> g(m_);
    return ended_;
}

// --- never accepting --------------------------------------------------------------------

NeverAcceptingRelay::NeverAcceptingRelay() {
    listenFd_ = listenLoopback(port_, 0);
    // Fill the accept queue: connections that complete but are never taken. Once it is
    // full the kernel drops further SYNs, so a new connector waits for its own time-out.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa = loopbackAddress(port_);
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

NeverAcceptingRelay::~NeverAcceptingRelay() {
    for (int fd : fillers_) ::close(fd);
    ::close(listenFd_);
}

}  // namespace rztest
