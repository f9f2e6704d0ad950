/*
 * Accepts loopback connections, checks each one's handshake and token, and then carries its data
 * until one end stops. Every accepted socket gets a thread running serve, which hands the link to
 * pumpTcp, knxOverUdp or knxOverTcp and cleans up when that returns. Links are listed in live_
 * under m_, where cut, stop and state find them; a link's own wm orders its writers and its close.
 * Other threads end a link by shutting its sockets down, which makes a blocked recv return. Where
 * both locks are needed, m_ is taken before wm.
 */
#include "Relay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "Net.h"

namespace standin {

namespace {
constexpr int kHandshakeTimeoutMs = 10000;
constexpr size_t kReadChunk = 65536;
// Segment sizes for the odd-segment mode: small, odd-sized, never lining up with a frame.
constexpr size_t kSegments[] = {1, 3, 2, 5, 7, 4, 11, 6, 13, 9, 17, 31, 64, 129, 250};
}  // namespace

struct Relay::Conn {
    int id = 0;
    int fd = -1;
    Grant grant;
    std::mutex wm;  // one writer at a time; guards fd against use after close
    // Set together with the close under wm, since the number in fd may belong to another socket
    // from then on.
    bool closed = false;
    size_t segment = 0;
    std::atomic<uint64_t> bytesIn{0}, bytesOut{0}, framesIn{0}, framesOut{0};
    std::atomic<int> peerFd{-1};

    // Shuts down without closing: recv calls in progress return, and serve stays the one that
    // closes fd.
    void shutdownBoth() {
        std::lock_guard lk(wm);
        if (!closed) ::shutdown(fd, SHUT_RDWR);
        int p = peerFd.load();
        if (p >= 0) ::shutdown(p, SHUT_RDWR);
    }
};

Relay::Relay(Hooks hooks) : hooks_(std::move(hooks)) {}

Relay::~Relay() { stop(); }

bool Relay::start(uint16_t port) {
    std::lock_guard run(runM_);
    if (listenFd_ >= 0) return false;
    uint16_t bound = 0;
    listenFd_ = net::listenLoopback(port, bound);
    if (listenFd_ < 0) return false;
    port_ = bound;
    acceptThread_ = std::thread([this] { acceptLoop(); });
    return true;
}

// The order matters: the shutdown wakes accept4, and the join makes sure the accept thread has let
// go of the descriptor before it is closed.
void Relay::stop() {
    std::lock_guard run(runM_);
    if (listenFd_ < 0) return;
    ::shutdown(listenFd_, SHUT_RDWR);
    if (acceptThread_.joinable()) acceptThread_.join();
    ::close(listenFd_);
    listenFd_ = -1;
    std::unique_lock lk(m_);
    for (auto& [id, c] : live_) c->shutdownBoth();
    // Waiting releases m_, which each serve thread needs to take its link out of live_. After 3
    // seconds stop returns even if links remain.
    idle_.wait_for(lk, std::chrono::seconds(3), [&] { return live_.empty(); });
}

void Relay::acceptLoop() {
    for (;;) {
        int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            return;  // listening socket shut down
        }
        auto c = std::make_shared<Conn>();
        c->fd = fd;
        std::thread([this, c] { serve(c); }).detach();
    }
}

bool Relay::write(Conn& c, const uint8_t* data, size_t n) {
    std::lock_guard lk(c.wm);
    if (c.closed) return false;
    if (!oddSegments_) {
        if (!net::sendAll(c.fd, data, n)) return false;
    } else {
        net::setNoDelay(c.fd);
        size_t off = 0;
        while (off < n) {
            // segment carries on from one write to the next. Starting at 0, a 10-byte write goes
            // out as 1, 3, 2 and 4 bytes, the last cut to what remains, and the next write begins
            // with 7.
            size_t len = std::min(kSegments[c.segment++ % std::size(kSegments)], n - off);
            if (!net::sendAll(c.fd, data + off, len)) return false;
            off += len;
            // A pause lets each piece leave as a segment of its own and reach the client's
            // reads apart from the next one.
            std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
    }
    c.bytesOut += n;
    return true;
}

void Relay::serve(std::shared_ptr<Conn> c) {
    // Handshake: "V1CCT1" and a token of fixed length; anything behind it is link data.
    Bytes buf;
    const size_t need = kHandshakePrefix.size() + kTokenLength;
    // One deadline for the whole handshake, so a client that sends byte by byte cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandshakeTimeoutMs);
    bool ok = true;
    while (buf.size() < need) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !net::waitReadable(c->fd, static_cast<int>(left))) {
            ok = false;
            break;
        }
        uint8_t tmp[512];
        ssize_t r = ::recv(c->fd, tmp, sizeof tmp, 0);
        if (r <= 0) {
            ok = false;
            break;
        }
        buf.insert(buf.end(), tmp, tmp + r);
        // Compares what has arrived so far, so a wrong prefix is refused at once and not after a
        // full token's worth of bytes.
        size_t cmp = std::min(buf.size(), kHandshakePrefix.size());
        if (std::memcmp(buf.data(), kHandshakePrefix.data(), cmp) != 0) {
            net::sendAll(c->fd, kReplyBadRequest.data(), kReplyBadRequest.size());
            ok = false;
            break;
        }
    }
    std::optional<Grant> grant;
    if (ok) {
        std::string token(buf.begin() + static_cast<std::ptrdiff_t>(kHandshakePrefix.size()),
                          buf.begin() + static_cast<std::ptrdiff_t>(need));
        grant = hooks_.claim(token);
        if (!grant) net::sendAll(c->fd, kReplyRefused.data(), kReplyRefused.size());
    }
    if (!grant) {
        {
            std::lock_guard lk(m_);
            // Covers time-outs, bad prefixes and early disconnects as well as tokens that claim
            // turns down.
            ++refused_;
        }
        ::close(c->fd);
        return;
    }
    c->grant = *grant;
    // recv may have read past the token; these bytes are gone from the socket and must be passed
    // on.
    Bytes early(buf.begin() + static_cast<std::ptrdiff_t>(need), buf.end());
    {
        std::lock_guard lk(m_);
        c->id = nextId_++;
        ++accepted_;
        // Entered before the accept reply goes out, so that cut can find the link as soon as the
        // client knows of it.
        live_[c->id] = c;
    }
    if (write(*c, reinterpret_cast<const uint8_t*>(kReplyAccept.data()), kReplyAccept.size())) {
        if (grant->link == "www") {
            pumpTcp(c, early);
        } else if (grant->transport == 2) {
            knxOverUdp(c, early);
        } else {
            knxOverTcp(c, early);
        }
    }
    {
        std::lock_guard lk(c->wm);
        c->closed = true;
        ::close(c->fd);
    }
    std::lock_guard lk(m_);
    live_.erase(c->id);
    idle_.notify_all();
}

void Relay::pumpTcp(const std::shared_ptr<Conn>& c, const Bytes& early) {
    uint16_t web = hooks_.webPort ? hooks_.webPort(c->grant.device) : 0;
    int peer = web ? net::connectLoopback(web) : -1;
    if (peer < 0) return;
    c->peerFd = peer;
    bool peerOk = early.empty() || net::sendAll(peer, early.data(), early.size());
    c->bytesIn += early.size();

    // Device to client on a thread of its own, so neither direction can block the other.
    std::thread back([this, c, peer] {
        Bytes tmp(kReadChunk);
        for (;;) {
            ssize_t r = ::recv(peer, tmp.data(), tmp.size(), 0);
            if (r <= 0 || !write(*c, tmp.data(), static_cast<size_t>(r))) break;
        }
        std::lock_guard lk(c->wm);
        if (!c->closed) ::shutdown(c->fd, SHUT_WR);
    });
    Bytes tmp(kReadChunk);
    bool clean = false;
    while (peerOk) {
        ssize_t r = ::recv(c->fd, tmp.data(), tmp.size(), 0);
        // 0 is an orderly end by the client. Any other way out leaves clean false, and the full
        // shutdown below then stops the back thread's recv at once.
        if (r == 0) clean = true;
        if (r <= 0) break;
        c->bytesIn += static_cast<uint64_t>(r);
        if (!net::sendAll(peer, tmp.data(), static_cast<size_t>(r))) break;
    }
    // A half-close from the client still lets the device finish its answer.
    ::shutdown(peer, clean ? SHUT_WR : SHUT_RDWR);
    // back reads from peer, so it has to finish before the descriptor is closed.
    back.join();
    c->peerFd = -1;
    ::close(peer);
}

void Relay::knxOverUdp(const std::shared_ptr<Conn>& c, const Bytes& early) {
    knx::Endpoint* ep = hooks_.knxEndpoint ? hooks_.knxEndpoint(c->grant.device) : nullptr;
    // Weak, so that the sink held by the endpoint does not keep the link alive; a call after the
    // link has gone does nothing.
    std::weak_ptr<Conn> weak = c;
    // Without an endpoint sid stays 0, which no session has; frames are then counted and, unless
    // udpEcho_ is on, discarded.
    int sid = ep ? ep->openSession(
                       [this, weak](const Bytes& p) {
                           auto conn = weak.lock();
                           if (!conn) return;
                           Bytes f = encodeFrame(p);
                           if (write(*conn, f.data(), f.size())) ++conn->framesOut;
                       },
                       false)
                 : 0;
    FrameReader reader;
    // Fed before the first recv: a frame may already be complete, and the client may be waiting
    // for its answer.
    reader.feed(early.data(), early.size());
    c->bytesIn += early.size();
    Bytes tmp(kReadChunk), payload;
    for (;;) {
        FrameReader::Status st;
        while ((st = reader.next(payload)) == FrameReader::Status::Frame) {
            ++c->framesIn;
            if (udpEcho_) {
                Bytes f = encodeFrame(payload);
                if (write(*c, f.data(), f.size())) ++c->framesOut;
            } else if (ep) {
                ep->handle(sid, payload.data(), payload.size());
            }
        }
        // After a bad frame there is no telling where the next one begins, so the link is given
        // up.
        if (st == FrameReader::Status::Bad) {
            std::lock_guard lk(m_);
            ++badStreams_;
            std::fprintf(stderr, "standin relay: link %d lost frame sync, closing\n", c->id);
            break;
        }
        ssize_t r = ::recv(c->fd, tmp.data(), tmp.size(), 0);
        if (r <= 0) break;
        c->bytesIn += static_cast<uint64_t>(r);
        reader.feed(tmp.data(), static_cast<size_t>(r));
    }
    if (ep) ep->closeSession(sid);
}

void Relay::knxOverTcp(const std::shared_ptr<Conn>& c, const Bytes& early) {
    knx::Endpoint* ep = hooks_.knxEndpoint ? hooks_.knxEndpoint(c->grant.device) : nullptr;
    if (!ep) return;
    std::weak_ptr<Conn> weak = c;
    int sid = ep->openSession(
        [this, weak](const Bytes& p) {
            if (auto conn = weak.lock()) write(*conn, p.data(), p.size());
        },
        true);
    Bytes buf = early, tmp(kReadChunk);
    c->bytesIn += early.size();
    for (;;) {
        // KNXnet/IP over TCP: each packet's header announces its total length.
        bool bad = false;
        while (buf.size() >= 6) {
            size_t len = knx::announcedLength(buf.data(), buf.size());
            if (len == 0) {
                bad = true;
                break;
            }
            // The rest is still to come. With 30 bytes and an announced length of 20, one packet
            // is handled and the other 10 wait for the next recv.
            if (buf.size() < len) break;
            ep->handle(sid, buf.data(), len);
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len));
        }
        if (bad) {
            std::lock_guard lk(m_);
            ++badStreams_;
            break;
        }
        ssize_t r = ::recv(c->fd, tmp.data(), tmp.size(), 0);
        if (r <= 0) break;
        c->bytesIn += static_cast<uint64_t>(r);
        buf.insert(buf.end(), tmp.begin(), tmp.begin() + r);
    }
    ep->closeSession(sid);
}

void Relay::cut(const std::vector<std::string>& tokens) {
    std::lock_guard lk(m_);
    for (auto& [id, c] : live_) {
        for (const auto& t : tokens) {
            // The entry stays in live_ until serve removes it, so the map does not change under
            // this loop.
            if (c->grant.token == t) c->shutdownBoth();
        }
    }
}

nlohmann::json Relay::state() const {
    // m_ holds the list and the totals still; the byte and frame counts are atomic because links
    // update them without it, so they may move on while this reads them.
    std::lock_guard lk(m_);
    nlohmann::json j;
    j["port"] = port_.load();
    j["accepted"] = accepted_;
    j["refused"] = refused_;
    j["bad_streams"] = badStreams_;
    j["udp_echo"] = udpEcho_.load();
    j["odd_segments"] = oddSegments_.load();
    j["connections"] = nlohmann::json::array();
    for (const auto& [id, c] : live_) {
        j["connections"].push_back({{"id", id},
                                    {"device", c->grant.device},
                                    {"link", c->grant.link},
                                    {"transport", c->grant.transport == 2 ? "udp" : "tcp"},
                                    {"token", c->grant.token},
                                    {"bytes_in", c->bytesIn.load()},
                                    {"bytes_out", c->bytesOut.load()},
                                    {"frames_in", c->framesIn.load()},
                                    {"frames_out", c->framesOut.load()}});
    }
    return j;
}

}  // namespace standin
