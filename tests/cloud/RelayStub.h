/*
 * Plays the relay's side of a connection with one accepting thread and one further thread per
 * connection. The accepting thread sleeps on the listening socket and a wake pipe; each connection
 * thread records its handshake, answers, and waits for the peer to close. Lists and flags shared
 * between threads are guarded by m_, and cv_ is signalled after a handshake or a close so that
 * WaitFor can look again.
 */
#pragma once
// A small relay server for the window tests: accepts relay connections on 127.0.0.1,
// port 0, reads the handshake ("V1CCT1" and the token, sent as two writes), accepts it
// with "V1CCR200" and then holds the connection until the program closes it. Records the
// handshakes and counts open connections. POSIX sockets only.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

class RelayStub {
  public:
    RelayStub() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::listen(fd_, 16) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 ||
            ::pipe2(wake_, O_CLOEXEC) != 0)
            throw std::runtime_error("relay stub: cannot listen");
        // The bind asked for port 0, so the real number is known only after getsockname has filled
        // in the address.
        port_ = ntohs(a.sin_port);
        accept_ = std::thread([this] { run(); });
    }

    // Sockets are shut down, not closed, which ends a blocked recv while the connection thread
    // still owns the descriptor. With stop_ set under the same lock, a connection accepted
    // afterwards is closed by run().
    ~RelayStub() {
        {
            std::lock_guard<std::mutex> lock(m_);
            stop_ = true;
            for (int c : open_) ::shutdown(c, SHUT_RDWR);
        }
        char b = 1;
        (void)!::write(wake_[1], &b, 1);
        accept_.join();
        std::vector<std::thread> ts;
        {
            // The threads are joined without the lock, because serve() needs it to finish.
            std::lock_guard<std::mutex> lock(m_);
            ts.swap(conns_);
        }
        for (auto& t : ts) t.join();
        ::close(fd_);
        ::close(wake_[0]);
        ::close(wake_[1]);
    }

    int port() const { return port_; }
    /// From now on, answer handshakes with a refusal instead.
    void SetRefuse(bool on) {
        std::lock_guard<std::mutex> lock(m_);
        refuse_ = on;
    }

    std::vector<std::string> Handshakes() const {
        std::lock_guard<std::mutex> lock(m_);
        return handshakes_;
    }
    int OpenConnections() const {
        std::lock_guard<std::mutex> lock(m_);
        return static_cast<int>(open_.size());
    }
    /// Waits until cond(handshakes so far, open connections) holds.
    bool WaitFor(const std::function<bool(size_t, int)>& cond, int timeoutMs = 5000) const {
        // The condition runs with m_ held, so it must use its arguments and not call Handshakes()
        // or OpenConnections(), which would lock again.
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
            return cond(handshakes_.size(), static_cast<int>(open_.size()));
        });
    }

  private:
    void run() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            if (p[1].revents) return;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0) continue;
            std::lock_guard<std::mutex> lock(m_);
            if (stop_) {
                ::close(c);
                return;
            }
            open_.push_back(c);
            conns_.emplace_back([this, c] { serve(c); });
        }
        cv_.notify_all();
    }

    void serve(int c) {
        std::string hs;
        char buf[4096];
        // The token has no length on the wire: take what arrives until a short quiet spell.
        for (;;) {
            pollfd p{c, POLLIN, 0};
            // Waits up to 5 s for each piece until the six bytes of "V1CCT1" are in; after that,
            // 100 ms of silence ends the token.
            const int r = ::poll(&p, 1, hs.size() >= 6 ? 100 : 5000);
            if (r <= 0) break;
            const ssize_t n = ::recv(c, buf, sizeof buf, 0);
            if (n <= 0) break;
            hs.append(buf, static_cast<size_t>(n));
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            // Recorded before the answer is sent, so a client that has its answer finds its
            // handshake listed.
            handshakes_.push_back(hs);
        }
        cv_.notify_all();
        bool refuse;
        {
            std::lock_guard<std::mutex> lock(m_);
            refuse = refuse_;
        }
        if (hs.compare(0, 6, "V1CCT1") == 0) {
            (void)!::send(c, refuse ? "V1CCR403" : "V1CCR200", 8, MSG_NOSIGNAL);
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            // Removal and close share one lock, so the destructor cannot shut down a descriptor
            // number that has been reused.
            open_.erase(std::remove(open_.begin(), open_.end(), c), open_.end());
            ::close(c);
        }
        cv_.notify_all();
    }

    int fd_ = -1;
    int wake_[2] = {-1, -1};
    int port_ = 0;
    std::thread accept_;
    mutable std::mutex m_;
    mutable std::condition_variable cv_;
    bool stop_ = false;
    bool refuse_ = false;
    std::vector<int> open_;
    std::vector<std::thread> conns_;
    std::vector<std::string> handshakes_;
};
