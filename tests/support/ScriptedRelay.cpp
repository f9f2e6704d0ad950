/*
 * Accepts connections on one thread and hands each to a script on a thread of its own, keeping
 * both the connection and the thread in lists under mutex_. Scripts block either on their socket
 * together with the connection's stop handle, or in waitUntil() on the shared condition. finish()
 * therefore has to shut sockets down, raise the handles and notify the condition before it can
 * join the threads.
 */
#include "tests/support/ScriptedRelay.h"

#include <algorithm>

namespace rztest {

// The port is copied because port() must still answer after stopAccepting() has dropped the
// listener.
ScriptedRelay::ScriptedRelay(int backlog, int rcvbuf)
    : listener_(std::make_unique<testsupport::StoppableListener>(backlog, rcvbuf)), port_(listener_->port()) {}

ScriptedRelay::~ScriptedRelay() { finish(); }

void ScriptedRelay::startAccepting(Script script) {
    script_ = std::move(script);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ScriptedRelay::acceptLoop() {
    for (;;) {
        const int fd = listener_->Accept();
        if (fd < 0) return;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        auto c = std::make_shared<Connection>();
        c->fd = fd;
        std::lock_guard<std::mutex> g(mutex_);
        // Taken under the same lock as the insertion, so index is the connection's place in conns_
        // and connection(index) finds it again.
        c->index = conns_.size();
        conns_.push_back(c);
        // The script outlives the accept loop: it is the stand-in's own.
        threads_.emplace_back([this, c] { script_(*c); });
    }
}

void ScriptedRelay::stopAccepting() {
    if (!listener_) return;
    listener_->Wake();
    // The accept thread uses listener_, so it must have ended before the listener is destroyed.
    if (acceptThread_.joinable()) acceptThread_.join();
    listener_.reset();
}

void ScriptedRelay::finish() {
    // With the accept thread joined, neither list can grow any more, so the loop below misses no
    // connection.
    stopAccepting();
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(mutex_);
        finishing_ = true;
        for (auto& c : conns_) {
            std::lock_guard<std::mutex> w(c->mutex);
            if (c->fd >= 0) shutdownSocket(c->fd, SHUT_RDWR);
            if (c->stop) c->stop->raise();
        }
        // Moved out so that the joins happen without mutex_, which scripts need to record their
        // last steps. A second call finds the list empty.
        ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts) t.join();
}

size_t ScriptedRelay::connections() const {
    std::lock_guard<std::mutex> g(mutex_);
    return conns_.size();
}

size_t ScriptedRelay::answered() const {
    std::lock_guard<std::mutex> g(mutex_);
    return answered_;
}

size_t ScriptedRelay::ended() const {
    std::lock_guard<std::mutex> g(mutex_);
    return ended_;
}

void ScriptedRelay::noteAnswered() {
    std::lock_guard<std::mutex> g(mutex_);
    ++answered_;
}

void ScriptedRelay::noteEnded() {
    std::lock_guard<std::mutex> g(mutex_);
    ++ended_;
}

std::shared_ptr<ScriptedRelay::Connection> ScriptedRelay::connection(size_t i) const {
    std::lock_guard<std::mutex> g(mutex_);
    return i < conns_.size() ? conns_[i] : nullptr;
}

std::string ScriptedRelay::readN(Connection& c, size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        if (waitReadable(c.fd, -1, c.stop->fd()) != 1) break;
        // Asks for no more than is missing, so bytes sent right behind the n wanted stay in the
        // socket for the next read.
        const long r = recvSock(c.fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

bool ScriptedRelay::readUntilEnd(Connection& c) {
    char buf[4096];
    for (;;) {
        if (waitReadable(c.fd, -1, c.stop->fd()) != 1) return false;
        if (recvSock(c.fd, buf, sizeof buf) <= 0) return true;
    }
}

void ScriptedRelay::resetConnection(Connection& c) {
    std::lock_guard<std::mutex> g(c.mutex);
    if (c.fd < 0) return;
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(c.fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    closeSocket(c.fd);
    c.fd = -1;
    if (c.stop) c.stop->raise();
}

void ScriptedRelay::waitUntil(std::unique_lock<std::mutex>& lock, const std::function<bool()>& pred) {
    // finishing_ also ends the wait, so a caller cannot take its return as proof that pred holds.
    cv_.wait(lock, [&] { return finishing_ || pred(); });
}

}  // namespace rztest
