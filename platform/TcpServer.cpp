#include "platform/TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <list>
#include <system_error>
#include <mutex>
#include <thread>

#include "platform/Handoff.h"
#include "platform/PortHolder.h"
#include "platform/SocketUtil.h"
#include "platform/ThreadCache.h"

namespace platform {

using namespace detail;

namespace {

// An accepted client. Shared between the server and the client's thread, and kept
// alive by whoever still holds it (the relay writes to it from another thread), so a
// late write meets a shut-down socket, never a freed or reused descriptor.
class Conn : public TcpContext {
public:
    Conn(Socket fd, const sockaddr_in& peer, size_t chunk, std::shared_ptr<const std::atomic<bool>> listening)
        : fd_(fd), listening_(std::move(listening)), chunk_(chunk) {
        ip_ = ipText(peer);
        port_ = ntohs(peer.sin_port);
        if (!net::kShutdownWakesReaders) {
            // Windows wakes no send blocked on a shut-down socket: a peer that stopped
            // reading would hold Close's writer for ever. Non-blocking, every send waits
            // in poll, together with the signal Close raises.
            setNonBlocking(fd_, true);
            closing_ = std::make_unique<net::WakeSignal>();
        }
    }
    ~Conn() override { net::closeSocket(fd_); }

    bool WaitForData(int ms) override {
        if (Buffered() > 0) return true;
        char* buf = scratch_.get(chunk_);
        const size_t n = receive(buf, chunk_, ms);
        if (n == 0) return false;
        std::lock_guard<std::mutex> g(m_);
        in_.append(buf, n);
        return true;
    }
    size_t ReadSome(char* buf, size_t len, int ms) override {
        {
            std::lock_guard<std::mutex> g(m_);
            if (!in_.empty()) {
                const size_t n = std::min(len, in_.size());
                std::memcpy(buf, in_.data(), n);
                in_.erase(0, n);
                return n;
            }
        }
        return receive(buf, len, ms);
    }
    // What one receive brings into dst, waiting up to ms for it; 0 on time-out or
    // Interrupt.
    size_t receive(char* dst, size_t len, int ms) {
        if (eof_) throw SocketError("connection closed by peer", true);
        if (closed_) throw SocketError("connection closed", true);
        // Under load data is usually there already: try once without waiting, so a busy
        // connection costs one system call per chunk instead of two.
        if (size_t n = tryRecv(dst, len)) return n;
        // The wake signal ends the wait for Interrupt and Close alike: on Windows a
        // shutdown socket does not wake a waiting poll.
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_.pollHandle(), POLLIN, 0}};
        int rc;
        do {
            rc = net::pollSockets(p, wake_.ok() ? 2 : 1, ms);
        } while (rc < 0 && net::isInterrupted(net::lastError()));
        if (rc < 0) throw SocketError(errnoText("poll", net::lastError()));
        if (rc == 0) return 0;
        if (p[1].revents) {
            wake_.clear();
            if (!(p[0].revents)) return 0;
        }
        if (closed_) throw SocketError("connection closed", true);
        return tryRecv(dst, len);
    }
    // One non-blocking receive into dst; 0 when nothing was waiting.
    size_t tryRecv(char* dst, size_t len) {
        long n = recvSome(fd_, dst, len, true);
        if (n < 0) {
            const int err = net::lastError();
            if (net::isWouldBlock(err)) return 0;
            throw SocketError(errnoText("recv", err), true);
        }
        if (n == 0) {
            eof_ = true;
            throw SocketError("connection closed by peer", true);
        }
        return static_cast<size_t>(n);
    }
    size_t Buffered() const override {
        std::lock_guard<std::mutex> g(m_);
        return in_.size();
    }
    std::string TakeAll() override {
        std::lock_guard<std::mutex> g(m_);
        std::string out;
        out.swap(in_);
        return out;
    }
    void Write(const void* data, size_t len) override {
        if (closed_) throw SocketError("connection closed", true);
        std::lock_guard<std::mutex> g(writeMutex_);
        sendAll(fd_, static_cast<const char*>(data), len, false, closing_.get());
    }
    bool PeerSendClosed() const override { return eof_ && Buffered() == 0; }
    void ShutdownSend() override { ::shutdown(fd_, SHUT_WR); }
    void Close() override {
        if (!closed_.exchange(true)) {
#ifdef _WIN32
            // Once the listener has closed (the link was closed), a graceful close would
            // leave this side of the connection in TIME_WAIT for minutes. The listener is
            // not exclusive, which Windows would keep from binding beside it (see
            // setListenerAddressUse), but nothing is left behind at all when the
            // connection ends with a reset as the socket is closed; the wake signals end
            // every wait meanwhile.
            if (!listening_->load()) {
                linger abortive{1, 0};
                ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
                ::shutdown(fd_, SD_RECEIVE);
            } else {
                ::shutdown(fd_, SHUT_RDWR);
            }
#else
            ::shutdown(fd_, SHUT_RDWR);
#endif
            wake_.raise();
            if (closing_) closing_->raise();
        }
    }
    void Interrupt() override { wake_.raise(); }
    std::string PeerIP() const override { return ip_; }
    uint16_t PeerPort() const override { return port_; }
    bool closed() const { return closed_; }

private:
    Socket fd_;
    std::shared_ptr<const std::atomic<bool>> listening_;  // the server's listener is open
    net::WakeSignal wake_;  // Interrupt and Close, for the reader (which takes it back)
    std::unique_ptr<net::WakeSignal> closing_;  // Close, for writers; raised for good
    size_t chunk_;
    std::string ip_;
    uint16_t port_ = 0;
    mutable std::mutex m_;
    std::mutex writeMutex_;
    std::string in_;
    RecvBuffer scratch_;
    std::atomic<bool> eof_{false};
    std::atomic<bool> closed_{false};
};

// A failed accept that concerns only the client it was for (or nothing at all): the
// next one may succeed at once.
bool acceptRetryAtOnce(int err) {
    if (net::isInterrupted(err) || net::isWouldBlock(err)) return true;
#ifdef _WIN32
    return err == WSAECONNRESET || err == WSAECONNABORTED;
#else
    return err == ECONNABORTED || err == EPROTO || err == EPERM;
#endif
}

}  // namespace

struct TcpServer::Impl {
    // Whether the listening sockets are open; its connections outlive the server.
    std::shared_ptr<std::atomic<bool>> listening = std::make_shared<std::atomic<bool>>(false);
    std::vector<Socket> listenFds;
    uint16_t boundPort = 0;
    // Stops the acceptor (never cleared: every later poll sees it).
    std::unique_ptr<net::WakeSignal> wake;

    mutable std::mutex m;
    std::condition_variable cv;
    std::list<std::shared_ptr<Conn>> conns;
    size_t running = 0;      // client threads not yet ended
    bool accepting = false;  // a thread holds the acceptor role (see acceptLoop)

    // The listening sockets and the wake pipe; only once no acceptor polls them.
    void closeListeners() {
        for (Socket fd : listenFds) net::closeSocket(fd);
        listenFds.clear();
        wake.reset();
    }
};

TcpServer::TcpServer() : d(std::make_unique<Impl>()) {}

TcpServer::~TcpServer() {
    StopListening();
    DisconnectAll();
}

void TcpServer::StartListening() {
    if (!d->listenFds.empty()) return;
    std::vector<Binding> binds = Bindings;
    if (binds.empty()) binds.push_back({"127.0.0.1", DefaultPort});
    std::vector<Socket> fds;
    try {
        for (const Binding& b : binds) {
            sockaddr_in sa = ipv4Endpoint(b.IP.empty() ? "0.0.0.0" : b.IP, b.Port);
            if (!ReuseSocket)
                if (auto taken = portTakenByOther(b.IP.empty() ? "0.0.0.0" : b.IP, b.Port, false))
                    throw *taken;
            Socket fd = net::openSocket(SOCK_STREAM);
            if (fd == net::kNoSocket) throw SocketError(errnoText("socket", net::lastError()));
            fds.push_back(fd);
            setListenerAddressUse(fd, true, ReuseSocket);
            if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0)
                throw bindError(b.IP, b.Port, false, net::lastError());
            if (::listen(fd, 64) != 0) throw SocketError(errnoText("listen", net::lastError()));
        }
        d->wake = std::make_unique<net::WakeSignal>();
        if (!d->wake->ok()) throw SocketError(errnoText("wake signal", net::lastError()));
    } catch (...) {
        d->wake.reset();
        for (Socket fd : fds) net::closeSocket(fd);
        throw;
    }
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fds.front(), reinterpret_cast<sockaddr*>(&sa), &len);
    d->boundPort = ntohs(sa.sin_port);
    d->listenFds = fds;
    *d->listening = true;
    {
        std::lock_guard<std::mutex> g(d->m);
        d->accepting = true;
    }
    try {
        detail::runOnThread([this] { acceptLoop(); });
    } catch (const std::system_error& e) {
        {
            std::lock_guard<std::mutex> g(d->m);
            d->accepting = false;
        }
        *d->listening = false;
        d->closeListeners();
        throw SocketError(std::string("no thread for the listener: ") + e.what());
    }
}

// The acceptor role moves from thread to thread (leader/follower): the thread that
// accepts a client hands the role to a parked thread and serves that client itself.
// The client's handlers then start without waiting for another thread to wake, and
// the next acceptor wakes while they run. A client over the limit is closed by the
// acceptor, which keeps the role.
void TcpServer::acceptLoop() {
    std::vector<pollfd> pfds;
    pfds.push_back({d->wake->pollHandle(), POLLIN, 0});
    for (Socket fd : d->listenFds) pfds.push_back({fd, POLLIN, 0});
    auto releaseRole = [this] {
        // The last touch of the server by the acceptor: StopListening may return now.
        std::lock_guard<std::mutex> g(d->m);
        d->accepting = false;
        d->cv.notify_all();
    };
    bool acceptTrouble = false;  // told once per run of failures
    for (;;) {
        for (auto& p : pfds) p.revents = 0;
        if (net::pollSockets(pfds.data(), pfds.size(), -1) < 0) {
            if (net::isInterrupted(net::lastError())) continue;
            releaseRole();
            return;
        }
        if (pfds[0].revents) {
            releaseRole();
            return;
        }
        for (size_t i = 1; i < pfds.size(); ++i) {
            if (!(pfds[i].revents & POLLIN)) continue;
            sockaddr_in peer{};
            Socket fd = net::acceptSocket(pfds[i].fd, &peer);
            if (fd == net::kNoSocket) {
                const int err = net::lastError();
                if (acceptRetryAtOnce(err)) continue;
                // Out of descriptors (or memory): the client stays queued and poll reports
                // it again at once. Waiting a little instead of spinning lets whatever
                // holds descriptors finish; the client is served once one is free.
                if (!acceptTrouble) {
                    acceptTrouble = true;
                    if (OnAcceptError)
                        OnAcceptError("accepting a local client failed: " + net::errorText(err) +
                                      "; trying again every " + std::to_string(kAcceptBackoffMs) +
                                      " ms");
                }
                pollfd w{d->wake->pollHandle(), POLLIN, 0};
                if (net::pollSockets(&w, 1, kAcceptBackoffMs) > 0) {
                    releaseRole();
                    return;
                }
                break;
            }
            acceptTrouble = false;
            std::shared_ptr<Conn> c;
            {
                std::lock_guard<std::mutex> g(d->m);
                if (MaxConnections > 0 && d->running >= static_cast<size_t>(MaxConnections)) {
                    net::closeSocket(fd);  // over the limit: accepted and closed, no handler
                    continue;
                }
                if (NoDelay) setNoDelay(fd);
                c = std::make_shared<Conn>(fd, peer, RecvChunk, d->listening);
                d->conns.push_back(c);
                ++d->running;
            }
            try {
                detail::runOnThread([this] { acceptLoop(); });
            } catch (const std::system_error&) {
                // No thread to take the role: this one keeps accepting and the client
                // is closed like one over the limit.
                c->Close();
                {
                    std::lock_guard<std::mutex> g(d->m);
                    d->conns.remove(c);
                    --d->running;
                    d->cv.notify_all();
                }
                notifyMainThread();
                continue;
            }
            clientLoop(std::move(c));
            return;
        }
    }
}

void TcpServer::clientLoop(std::shared_ptr<TcpContext> ctx) {
    auto* c = static_cast<Conn*>(ctx.get());
    bool ok = true;
    try {
        if (OnConnect) OnConnect(c);
    } catch (...) {
        ok = false;
    }
    while (ok && !c->closed()) {
        try {
            if (OnExecute)
                OnExecute(c);
            else
                c->WaitForData(200);
        } catch (...) {
            ok = false;
        }
    }
    c->Close();
    try {
        if (OnDisconnect) OnDisconnect(c);
    } catch (...) {
    }
    {
        std::lock_guard<std::mutex> g(d->m);
        d->conns.remove_if([c](const std::shared_ptr<Conn>& p) { return p.get() == c; });
    }
    ctx.reset();
    {
        // The last touch of the server: once running drops, it may be destroyed.
        std::lock_guard<std::mutex> g(d->m);
        --d->running;
        d->cv.notify_all();
    }
    notifyMainThread();
}

void TcpServer::StopListening() {
    if (d->listenFds.empty()) return;
    *d->listening = false;
    d->wake->raise();
    {
        // The acceptor never waits for the main thread, so a plain wait is safe here.
        std::unique_lock<std::mutex> lk(d->m);
        d->cv.wait(lk, [this] { return !d->accepting; });
    }
    d->closeListeners();
}

uint16_t TcpServer::BoundPort() const { return d->boundPort; }

void TcpServer::DisconnectAll() {
    {
        std::lock_guard<std::mutex> g(d->m);
        for (auto& c : d->conns) c->Close();
    }
    auto allEnded = [this] {
        std::lock_guard<std::mutex> g(d->m);
        return d->running == 0;
    };
    if (isMainThread()) {
        waitWhileServicing(allEnded);
    } else {
        std::unique_lock<std::mutex> lk(d->m);
        d->cv.wait(lk, [this] { return d->running == 0; });
    }
}

size_t TcpServer::ClientCount() const {
    std::lock_guard<std::mutex> g(d->m);
    return d->running;
}

}  // namespace platform
