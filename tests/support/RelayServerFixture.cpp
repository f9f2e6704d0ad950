#include "tests/support/RelayServerFixture.h"

#include <algorithm>

#include "tests/support/LoopbackPeer.h"

#include <chrono>

namespace rztest {

struct RelayServerFixture::Conn {
    int fd = -1;
    // Ends the wait for the client's bytes when the test or the fixture closes this
    // connection (shutting it down does not wake a waiting recv on Windows). Closed with
    // fd, under writeMutex.
    std::unique_ptr<WakeHandle> stop = std::make_unique<WakeHandle>();
    Record rec;
    std::mutex writeMutex;
    size_t segIndex = 0;
    bool closeRequested = false;  // guarded by the fixture's mutex
    ~Conn() { closeSocket(fd); }
};

namespace {

// Reads exactly n bytes (or fewer when the peer ends first or stop is raised).
std::string readN(int fd, size_t n, int stopFd) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        if (waitReadable(fd, -1, stopFd) != 1) break;
        long r = recvSock(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, size_t(r));
    }
    return out;
}

}  // namespace

RelayServerFixture::RelayServerFixture(Options opts) : opts_(std::move(opts)) {
    listenFd_ = openSocket(SOCK_STREAM);
    sockaddr_in sa = loopbackAddress(0);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listenFd_, 64);
    socklen_t len = sizeof sa;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
}

RelayServerFixture::~RelayServerFixture() {
    stopAccepting();
    std::vector<std::thread> ts;
    {
        std::lock_guard<std::mutex> g(m_);
            for (auto& c : conns_) {
            c->closeRequested = true;
            std::lock_guard<std::mutex> w(c->writeMutex);
            if (c->fd >= 0) shutdownSocket(c->fd, SHUT_RDWR);
            if (c->stop) c->stop->raise();
        }
        ts.swap(threads_);
    }
    cv_.notify_all();
    for (auto& t : ts) t.join();
}

void RelayServerFixture::stopAccepting() {
    if (!acceptThread_.joinable()) return;
    wake_.raise();
    acceptThread_.join();
    closeSocket(listenFd_);
    listenFd_ = -1;
}

void RelayServerFixture::setReply(std::string reply) {
    std::lock_guard<std::mutex> g(m_);
    opts_.reply = std::move(reply);
}

void RelayServerFixture::setOnChange(std::function<void()> f) {
    std::lock_guard<std::mutex> g(m_);
    onChange_ = std::move(f);
}

void RelayServerFixture::changed() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> g(m_);
        f = onChange_;
    }
    if (f) f();
}

void RelayServerFixture::acceptLoop() {
    for (;;) {
        const int ready = waitReadable(listenFd_, -1, wake_.fd());
        if (ready == 2) return;
        if (ready != 1) continue;
        int fd = acceptSocket(listenFd_);
        if (fd < 0) continue;
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        std::lock_guard<std::mutex> g(m_);
        conns_.push_back(c);
        threads_.emplace_back([this, c] { serve(c); });
    }
}

void RelayServerFixture::writeCut(Conn& c, const std::string& bytes) {
    std::lock_guard<std::mutex> g(c.writeMutex);
    if (opts_.segments.empty()) {
        sendAll(c.fd, bytes.data(), bytes.size());
        return;
    }
    size_t off = 0;
    while (off < bytes.size()) {
        size_t n = std::min(opts_.segments[c.segIndex++ % opts_.segments.size()], bytes.size() - off);
        if (n == 0) n = 1;
        if (!sendAll(c.fd, bytes.data() + off, n)) return;
        off += n;
        if (off < bytes.size() && opts_.segmentPauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(opts_.segmentPauseMs));
    }
}

void RelayServerFixture::serve(std::shared_ptr<Conn> c) {
    const std::string expect = "V1CCT1" + opts_.token;
    std::string hs = readN(c->fd, expect.size(), c->stop->fd());
    std::string reply;
    bool sendReply = opts_.sendReply;
    {
        std::lock_guard<std::mutex> g(m_);
        const size_t index = size_t(std::find(conns_.begin(), conns_.end(), c) - conns_.begin());
        if (index < opts_.replies.size()) {
            sendReply = !opts_.replies[index].empty();
            reply = opts_.replies[index] + opts_.afterReply;
        } else {
            reply = opts_.reply + opts_.afterReply;
        }
    }
    if (sendReply && hs.size() == expect.size()) {
        if (opts_.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts_.replyDelayMs));
        std::lock_guard<std::mutex> g(c->writeMutex);
        if (opts_.replyPieces.empty()) {
            sendAll(c->fd, reply.data(), reply.size());
        } else {
            size_t off = 0;
            for (size_t piece : opts_.replyPieces) {
                piece = std::min(piece, reply.size() - off);
                sendAll(c->fd, reply.data() + off, piece);
                off += piece;
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            if (off < reply.size()) sendAll(c->fd, reply.data() + off, reply.size() - off);
        }
    }
    if (opts_.closeAfterReply) shutdownSocket(c->fd, SHUT_RDWR);
    {
        // Recorded once the reply is out, so that bytes a test sends afterwards follow it.
        std::lock_guard<std::mutex> g(m_);
        c->rec.handshake = hs;
        c->rec.handshakeOk = hs == expect;
    }
    changed();

    std::string frameBuf;
    size_t framesHeld = 0;
    std::string held;
    std::vector<char> buf(1 << 20);
    for (;;) {
        long r = waitReadable(c->fd, -1, c->stop->fd()) == 1 ? recvSock(c->fd, buf.data(), buf.size()) : -1;
        if (r <= 0) {
            {
                std::lock_guard<std::mutex> g(m_);
                c->rec.sawEof = r == 0;
            }
            changed();
            break;
        }
        const size_t n = size_t(r);
        {
            std::lock_guard<std::mutex> g(m_);
            c->rec.receivedCount += n;
            c->rec.readSizes.push_back(n);
            if (opts_.keepBytes) c->rec.received.append(buf.data(), n);
        }
        changed();
        if (opts_.mode == Mode::Echo) {
            writeCut(*c, std::string(buf.data(), n));
        } else if (opts_.mode == Mode::FrameEcho) {
            frameBuf.append(buf.data(), n);
            // Our own frame reading (independent of the code under test).
            while (frameBuf.size() >= 4) {
                size_t len = size_t(uint8_t(frameBuf[2])) << 8 | uint8_t(frameBuf[3]);
                if (frameBuf.size() < 4 + len) break;
                held.append(frameBuf, 0, 4 + len);
                frameBuf.erase(0, 4 + len);
                if (++framesHeld >= opts_.batch) {
                    writeCut(*c, held);
                    held.clear();
                    framesHeld = 0;
                }
            }
        }
    }
    if (!held.empty()) writeCut(*c, held);
    if (opts_.mode == Mode::Sink || !opts_.closeOnEof) {
        // Our end of the conversation is up to the test (it may still answer).
        std::unique_lock<std::mutex> lk(m_);
        cv_.wait(lk, [&] { return c->closeRequested; });
    }
    {
        // Closed here rather than at the end of the fixture, so that descriptor counts
        // of the process under test can be compared.
        std::lock_guard<std::mutex> w(c->writeMutex);
        closeSocket(c->fd);
        c->fd = -1;
        c->stop.reset();
    }
    {
        std::lock_guard<std::mutex> g(m_);
        c->rec.closed = true;
    }
    changed();
}

size_t RelayServerFixture::connections() const {
    std::lock_guard<std::mutex> g(m_);
    return conns_.size();
}

RelayServerFixture::Record RelayServerFixture::record(size_t i) const {
    std::lock_guard<std::mutex> g(m_);
    return i < conns_.size() ? conns_[i]->rec : Record{};
}

bool RelayServerFixture::send(size_t i, const std::string& bytes) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> g(m_);
        if (i >= conns_.size()) return false;
        c = conns_[i];
    }
    std::lock_guard<std::mutex> g(c->writeMutex);
    return c->fd >= 0 && sendAll(c->fd, bytes.data(), bytes.size());
}

void RelayServerFixture::shutdownConn(size_t i, int how) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> g(m_);
        if (i >= conns_.size()) return;
        c = conns_[i];
    }
    std::lock_guard<std::mutex> g(c->writeMutex);
    if (c->fd >= 0) shutdownSocket(c->fd, how);
    if (how == SHUT_RDWR && c->stop) c->stop->raise();
}

void RelayServerFixture::close(size_t i) {
    {
        std::lock_guard<std::mutex> g(m_);
        if (i < conns_.size()) conns_[i]->closeRequested = true;
    }
    cv_.notify_all();
    shutdownConn(i, SHUT_RDWR);
}

void RelayServerFixture::shutdownSend(size_t i) { shutdownConn(i, SHUT_WR); }

void RelayServerFixture::reset(size_t i) {
    std::shared_ptr<Conn> c;
    {
        std::lock_guard<std::mutex> g(m_);
        if (i >= conns_.size()) return;
        c = conns_[i];
        c->closeRequested = true;
    }
    cv_.notify_all();
    std::lock_guard<std::mutex> g(c->writeMutex);
    if (c->fd < 0) return;
    // The serving thread closes the socket as it ends; with no linger that close resets.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    if (c->stop) c->stop->raise();
}

}  // namespace rztest
