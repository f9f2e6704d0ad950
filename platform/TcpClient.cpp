#include "platform/TcpClient.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <map>
#include <vector>

#include "platform/SocketUtil.h"
#include "platform/TlsTrust.h"

namespace platform {

using namespace detail;

std::string AsciiBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        // One '?' per character: skip the continuation bytes of a UTF-8 sequence.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        size_t j = 1;
        while (j < len && i + j < text.size() &&
               (static_cast<unsigned char>(text[i + j]) & 0xC0) == 0x80)
            ++j;
        out.push_back('?');
        i += j;
    }
    return out;
}

namespace {

enum class Fill { Data, Timeout, Eof };

using Clock = std::chrono::steady_clock;

// A refusal means the address is there with nothing on the port; the others that nothing
// there answers. Either way a user checks the address and the network.
SocketFailure connectFailure(int err) {
#ifdef _WIN32
    if (err == WSAECONNREFUSED) return SocketFailure::Refused;
#else
    if (err == ECONNREFUSED) return SocketFailure::Refused;
#endif
    return SocketFailure::Unreachable;
}

int remainingMs(Clock::time_point deadline) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

std::string opensslErrors() {
    std::string s;
    unsigned long e;
    while ((e = ERR_get_error()) != 0) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!s.empty()) s += "; ";
        s += buf;
    }
    return s;
}

// --- the process's client TLS context ---------------------------------------------------
//
// Loading the trusted roots (SSL_CTX_set_default_verify_paths with the system bundle)
// costs ~20 ms, which every HTTPS request paid when each connection built its own
// context. One context now serves every connection: SSL_CTX is reference counted and
// SSL_new on it is thread-safe. It is rebuilt whenever what it loaded may differ (see
// trustSourceKey), so verification answers as a fresh context would.
//
// The context also keeps the last session of each host:port: offered again, it saves
// the full handshake (a round trip and the certificate checks). An abbreviated
// handshake skips verification, so a session is only kept after a verified handshake,
// only ever offered to the host:port it was made with, and dropped with the context
// when the trusted roots change.

// Far more than the program's few hosts; past it the oldest-keyed entries make room.
constexpr size_t kMaxSessions = 64;

struct SharedClientContext {
    std::mutex m;
    SSL_CTX* ctx = nullptr;
    std::string source;
    std::map<std::string, SSL_SESSION*> sessions;  // "host:port" -> session made on ctx

    void dropSessions() {
        for (auto& entry : sessions) SSL_SESSION_free(entry.second);
        sessions.clear();
    }
};
// Never destroyed: connections on detached threads may still use it at exit.
SharedClientContext& sharedContext() {
    static SharedClientContext* s = new SharedClientContext;
    return *s;
}

SSL_CTX* newClientContext() {
    InitTls();
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx) return nullptr;
    // What a distribution's configuration file would otherwise set: keys and signatures of
    // at least 112 bits' strength.
    SSL_CTX_set_security_level(ctx, 2);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
    loadTrustedRoots(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    return ctx;
}

// A new connection on the shared context (built or rebuilt first when needed), offering
// the session kept for sessionKey if there is one; null when OpenSSL cannot make one.
SSL* newClientConnection(const std::string& sessionKey) {
    std::string source = trustSourceKey();
    SharedClientContext& s = sharedContext();
    std::lock_guard<std::mutex> g(s.m);
    if (!s.ctx || !(s.source == source)) {
        SSL_CTX* fresh = newClientContext();
        if (!fresh) return nullptr;
        // Sessions were verified against the old roots: none survives them.
        s.dropSessions();
        // Connections made on the old context keep it alive until they are freed.
        if (s.ctx) SSL_CTX_free(s.ctx);
        s.ctx = fresh;
        // Read again: loading may write the stores' keys itself (Wine imports its roots
        // into the registry whenever ROOT is opened), which must not count as a change.
        s.source = trustSourceKey();
    }
    SSL* ssl = SSL_new(s.ctx);
    if (!ssl) return nullptr;
    const auto kept = s.sessions.find(sessionKey);
    if (kept != s.sessions.end()) SSL_set_session(ssl, kept->second);
    return ssl;
}

// Keeps the session of a verified handshake for the next connection to sessionKey.
void keepSession(const std::string& sessionKey, SSL* ssl) {
    SSL_SESSION* session = SSL_get1_session(ssl);
    if (!session) return;
    SharedClientContext& s = sharedContext();
    std::lock_guard<std::mutex> g(s.m);
    // Made on a context replaced meanwhile, or not resumable: not worth offering.
    if (SSL_get_SSL_CTX(ssl) != s.ctx || !SSL_SESSION_is_resumable(session)) {
        SSL_SESSION_free(session);
        return;
    }
    auto at = s.sessions.find(sessionKey);
    if (at != s.sessions.end()) {
        SSL_SESSION_free(at->second);
        at->second = session;
        return;
    }
    if (s.sessions.size() >= kMaxSessions) {
        SSL_SESSION_free(s.sessions.begin()->second);
        s.sessions.erase(s.sessions.begin());
    }
    s.sessions.emplace(sessionKey, session);
}

void forgetSession(const std::string& sessionKey) {
    SharedClientContext& s = sharedContext();
    std::lock_guard<std::mutex> g(s.m);
    auto at = s.sessions.find(sessionKey);
    if (at == s.sessions.end()) return;
    SSL_SESSION_free(at->second);
    s.sessions.erase(at);
}

}  // namespace

void InitTls() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifndef _WIN32
        // OpenSSL writes with write(), not send(MSG_NOSIGNAL): a peer that closes while
        // our hello or a record goes out (a proxy that says yes and hangs up) would end
        // the process with SIGPIPE instead of failing the connection.
        std::signal(SIGPIPE, SIG_IGN);
#endif
        OPENSSL_init_ssl(OPENSSL_INIT_NO_LOAD_CONFIG | OPENSSL_INIT_LOAD_SSL_STRINGS |
                             OPENSSL_INIT_LOAD_CRYPTO_STRINGS,
                         nullptr);
    });
}

// The error of a write after the peer's orderly end (its reset answers what came after
// its close): that end is no failure of the path.
bool brokenPipe(int err) {
#ifdef _WIN32
    return err == WSAESHUTDOWN;
#else
    return err == EPIPE;
#endif
}

struct TcpClient::Impl {
    Socket fd = net::kNoSocket;
    // A send or receive met a reset or a dead path. The system reports that once, to
    // whichever call comes first; a read after it sees only an end of stream.
    std::atomic<bool> failed{false};
    void noteFailure(const SocketError& e) {
        if (e.Code() != 0 && !brokenPipe(e.Code())) failed = true;
    }
    // Runs op; a failure it meets is noted before it leaves.
    template <class Op>
    auto noting(Op op) -> decltype(op()) {
        try {
            return op();
        } catch (const SocketError& e) {
            noteFailure(e);
            throw;
        }
    }
    // Raised when this side closes: wakes a thread waiting in poll on the socket (a
    // shutdown socket does not, on Windows).
    net::WakeSignal wake;
    std::atomic<bool> open{false};
    // Connect is asking a proxy for the tunnel: reads and writes work, nobody else knows
    // of the connection yet.
    std::atomic<bool> tunnelling{false};
    bool usable() const { return open || tunnelling; }
    std::atomic<bool> peerClosed{false};
    SSL* ssl = nullptr;         // holds its own reference to the shared context
    bool tlsWantWrite = false;  // the last SSL_read waits for room to send (renegotiation)
    bool tlsBroken = false;     // a TLS read or write failed: the session is not kept

    mutable std::mutex bufMutex;
    std::string in;  // received, not yet taken: in[pos..]
    size_t pos = 0;
    RecvBuffer scratch;

    size_t buffered() const {
        std::lock_guard<std::mutex> g(bufMutex);
        return in.size() - pos;
    }

    void append(const char* p, size_t n) {
        std::lock_guard<std::mutex> g(bufMutex);
        if (pos > 0 && pos == in.size()) {
            in.clear();
            pos = 0;
        }
        in.append(p, n);
    }

    // Moves up to n buffered bytes to out; how many.
    size_t takeInto(char* out, size_t n) {
        std::lock_guard<std::mutex> g(bufMutex);
        n = std::min(n, in.size() - pos);
        std::memcpy(out, in.data() + pos, n);
        pos += n;
        if (pos == in.size()) {
            in.clear();
            pos = 0;
        }
        return n;
    }

    std::string take(size_t n) {
        std::lock_guard<std::mutex> g(bufMutex);
        n = std::min(n, in.size() - pos);
        std::string out;
        if (pos == 0 && n == in.size()) {
            out.swap(in);
        } else {
            out.assign(in, pos, n);
            pos += n;
            if (pos == in.size()) {
                in.clear();
                pos = 0;
            } else if (pos > 65536 && pos > in.size() / 2) {
                in.erase(0, pos);
                pos = 0;
            }
        }
        return out;
    }

    void freeTls() {
        if (!ssl) return;
        // Freed without a shutdown, OpenSSL takes the session for a broken one and never
        // resumes it. Only a TLS failure makes it one: a connection we simply close (the
        // exchange ended, a time-out, Disconnect) leaves its session worth offering again.
        if (!tlsBroken && SSL_is_init_finished(ssl)) SSL_set_shutdown(ssl, SSL_SENT_SHUTDOWN);
        SSL_free(ssl);
        ssl = nullptr;
        tlsBroken = false;
    }

    void closeFd() {
        freeTls();
        net::closeSocket(fd);
        fd = net::kNoSocket;
        wake.clear();
    }

    // One receive of up to chunk bytes, waiting at most timeoutMs (negative: no limit).
    // The bytes are appended to the buffer, or with into given they go there and
    // their count to got.
    Fill fill(int timeoutMs, size_t chunk, char* into = nullptr, size_t* got = nullptr) {
        if (!usable()) throw SocketError("not connected", true);
        if (chunk == 0) chunk = 1;
        char* buf = into ? into : scratch.get(chunk);
        auto deliver = [&](size_t n) {
            if (into)
                *got = n;
            else
                append(buf, n);
        };
        if (!ssl) {
            // Under load data is usually waiting: one system call instead of poll + recv.
            // A wait without limit simply blocks in recv where Disconnect's shutdown wakes
            // it; elsewhere it waits in the poll below, with the wake signal.
            long n = recvSome(fd, buf, chunk, timeoutMs >= 0 || !net::kShutdownWakesReaders);
            if (n > 0) {
                deliver(static_cast<size_t>(n));
                return Fill::Data;
            }
            if (n == 0) {
                if (!usable()) throw SocketError("connection closed", true);
                return Fill::Eof;
            }
            const int err = net::lastError();
            if (!net::isWouldBlock(err))
                throw SocketError(errnoText("recv", err), true, SocketFailure::Other, err);
        }
        if (ssl) {
            // The socket is non-blocking: a record that arrives only in part leaves
            // SSL_read wanting more, and the wait for it goes back to poll and its time-out.
            if (SSL_pending(ssl) == 0 && waitReady(tlsWantWrite ? POLLOUT : POLLIN, timeoutMs) == 0)
                return Fill::Timeout;
            if (!open) throw SocketError("connection closed", true);
            ERR_clear_error();
            int n = SSL_read(ssl, buf, static_cast<int>(chunk));
            tlsWantWrite = false;
            if (n > 0) {
                deliver(static_cast<size_t>(n));
                return Fill::Data;
            }
            int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_WANT_READ) return Fill::Timeout;
            if (err == SSL_ERROR_WANT_WRITE) {
                tlsWantWrite = true;
                return Fill::Timeout;
            }
            if (err == SSL_ERROR_ZERO_RETURN || (err == SSL_ERROR_SYSCALL && ERR_peek_error() == 0))
                return Fill::Eof;
            tlsBroken = true;
            throw SocketError("TLS read failed: " + opensslErrors(), true);
        }
        if (waitReady(POLLIN, timeoutMs) == 0) return Fill::Timeout;
        if (!usable()) throw SocketError("connection closed", true);
        long n = recvSome(fd, buf, chunk, !net::kShutdownWakesReaders);
        if (n < 0) {
            const int err = net::lastError();
            if (net::isWouldBlock(err)) return Fill::Timeout;
            throw SocketError(errnoText("recv", err), true, SocketFailure::Other, err);
        }
        if (n == 0) return Fill::Eof;
        deliver(static_cast<size_t>(n));
        return Fill::Data;
    }

    // Receives (as fill does) until bytes come or ms has passed (negative: no limit);
    // false on time-out. Throws once the peer has closed.
    bool receiveWithin(int ms, size_t chunk, char* into, size_t* got) {
        if (peerClosed) throwClosed();
        const auto deadline = Clock::now() + std::chrono::milliseconds(ms < 0 ? 0 : ms);
        for (;;) {
            switch (fill(ms < 0 ? -1 : remainingMs(deadline), chunk, into, got)) {
                case Fill::Data:
                    return true;
                case Fill::Eof:
                    throwClosed();
                case Fill::Timeout:
                    if (ms >= 0 && Clock::now() >= deadline) return false;
                    break;
            }
        }
    }

    // poll() for the socket and the wake signal: the socket's revents, 0 on time-out.
    // Throws when this side closed meanwhile.
    short waitReady(short events, int timeoutMs) {
        pollfd p[2] = {{fd, events, 0}, {wake.pollHandle(), POLLIN, 0}};
        for (;;) {
            int rc = net::pollSockets(p, wake.ok() ? 2 : 1, timeoutMs);
            if (rc > 0 && p[1].revents && !open) throw SocketError("connection closed", true);
            if (rc >= 0) return rc == 0 ? 0 : p[0].revents;
            const int err = net::lastError();
            if (!net::isInterrupted(err)) throw SocketError(errnoText("poll", err));
        }
    }

    [[noreturn]] void throwClosed() {
        peerClosed = true;
        if (!usable()) throw SocketError("connection closed", true);
        throw SocketError("connection closed by peer", true);
    }

    // One more receive (of up to chunk bytes) for a read that may take timeoutMs in all
    // (0: no limit) from the moment deadline was set; throws once the peer has closed or
    // that time is up.
    void readMore(int timeoutMs, Clock::time_point deadline, size_t chunk) {
        if (peerClosed) throwClosed();
        // Checked before the receive too: a peer that always has a little more ready
        // must not stretch the read past its time-out.
        if (timeoutMs > 0 && Clock::now() >= deadline)
            throw SocketError("read timed out", false, SocketFailure::TimedOut);
        switch (fill(timeoutMs > 0 ? remainingMs(deadline) : -1, chunk)) {
            case Fill::Data:
                break;
            case Fill::Eof:
                throwClosed();
            case Fill::Timeout:
                if (timeoutMs > 0 && Clock::now() >= deadline)
                    throw SocketError("read timed out", false, SocketFailure::TimedOut);
                break;
        }
    }

    // On the non-blocking socket, within timeoutMs for the whole handshake: a peer that
    // trickles its part cannot stretch it.
    void tlsHandshake(const std::string& host, uint16_t port, int timeoutMs) {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        const std::string sessionKey = host + ":" + std::to_string(port);
        ERR_clear_error();
        ssl = newClientConnection(sessionKey);
        if (!ssl) throw SocketError("TLS unavailable: " + opensslErrors());
        setVerifyDeadline(ssl, deadline);
        SSL_set_fd(ssl, static_cast<int>(fd));  // OpenSSL keeps a Windows SOCKET in an int
        in_addr lit{};
        if (inet_pton(AF_INET, host.c_str(), &lit) == 1) {
            // RFC 6066 3: literal IP addresses are not sent as server names; the address
            // is matched against the certificate's iPAddress entries instead.
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl, host.c_str());
            SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
            if (SSL_set1_host(ssl, host.c_str()) != 1)
                throw SocketError("TLS host name not usable: " + host);
        }
        for (;;) {
            ERR_clear_error();
            const int rc = SSL_connect(ssl);
            if (rc == 1) break;
            const int err = SSL_get_error(ssl, rc);
            short wait = err == SSL_ERROR_WANT_READ    ? POLLIN
                         : err == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                       : 0;
            if (wait == 0) {
                forgetSession(sessionKey);
                long vr = SSL_get_verify_result(ssl);
                // The verification may have waited for the system (a chain fetched).
                if (Clock::now() >= deadline)
                    throw SocketError("TLS handshake with " + host + " timed out", false,
                                      SocketFailure::TimedOut);
                std::string why =
                    vr != X509_V_OK ? X509_verify_cert_error_string(vr) + std::string(" (trusted: ") +
                                          trustSourceText() + ")"
                                    : opensslErrors();
                throw SocketError(
                    "TLS handshake with " + host + " failed: " + why, false,
                    vr != X509_V_OK ? SocketFailure::TlsUntrusted : SocketFailure::Tls);
            }
            if (Clock::now() >= deadline || waitReady(wait, remainingMs(deadline)) == 0)
                throw SocketError("TLS handshake with " + host + " timed out", false,
                                  SocketFailure::TimedOut);
        }
        if (SSL_get_verify_result(ssl) != X509_V_OK || !SSL_get0_peer_certificate(ssl)) {
            forgetSession(sessionKey);
            throw SocketError("TLS peer of " + host + " not verified", false,
                              SocketFailure::TlsUntrusted);
        }
        keepSession(sessionKey, ssl);
    }
};

TcpClient::TcpClient() : d(std::make_unique<Impl>()) {}

TcpClient::~TcpClient() {
    d->closeFd();
}

void TcpClient::Connect() {
    if (d->open) throw SocketError("already connected");
    if (Port == 0) throw SocketError("port 0");
    const bool viaProxy = !ProxyHost.empty();
    const int timeoutMs = ConnectTimeoutMs > 0 ? ConnectTimeoutMs : 10000;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    // A proxy that answers a 407 by closing wants the credentials on a new connection;
    // a third connection would only mean it closes every time.
    constexpr int kMaxProxyConnections = 3;
    for (int round = 1;; ++round) {
        d->closeFd();
        {
            std::lock_guard<std::mutex> g(d->bufMutex);
            d->in.clear();
            d->pos = 0;
        }
        d->peerClosed = false;
        d->failed = false;
        if (!viaProxy) {
            openSocket(Host, Port, timeoutMs, false);
        } else {
            const int left = remainingMs(deadline);
            if (left <= 0)
                throw SocketError("the proxy " + ProxyHost + " did not let the connection through in time",
                                  false, SocketFailure::ProxyNoAnswer);
            openSocket(ProxyHost, ProxyPort, left, true);
        }
        try {
            if (viaProxy && Tunnel) {
                d->tunnelling = true;
                bool through = false;
                try {
                    through = Tunnel(*this, deadline);
                } catch (...) {
                    d->tunnelling = false;
                    throw;
                }
                d->tunnelling = false;
                if (!through) {
                    if (round >= kMaxProxyConnections)
                        throw SocketError("the proxy " + ProxyHost + " closed every connection",
                                          false, SocketFailure::ProxyNoAnswer);
                    continue;
                }
                // TLS begins with our hello: a proxy that sent more than its answer
                // would have the handshake read its bytes as the server's.
                if (Tls.enabled && d->buffered() > 0)
                    throw SocketError("the proxy " + ProxyHost + " sent more than its answer",
                                      false, SocketFailure::ProxyNoAnswer);
            }
            // A TLS connection stays non-blocking for good (its waits are all poll's); a
            // plain one blocks in recv and send unless a time-out asks for poll. Where a
            // shutdown wakes no blocked recv (Windows) every wait is poll's: it stays
            // non-blocking too, and a send waits for room in poll.
            if (Tls.enabled)
                d->tlsHandshake(Host, Port, HandshakeTimeoutMs > 0 ? HandshakeTimeoutMs : timeoutMs);
            else if (net::kShutdownWakesReaders)
                setNonBlocking(d->fd, false);
        } catch (...) {
            d->closeFd();
            throw;
        }
        break;
    }
    d->open = true;
    if (OnConnected) OnConnected();
}

void TcpClient::openSocket(const std::string& host, uint16_t port, int timeoutMs, bool proxy) {
    // Every failure to reach a proxy is the proxy's: the destination was never asked.
    auto failure = [proxy](SocketFailure f) { return proxy ? SocketFailure::ProxyNoAnswer : f; };
    const std::string who = proxy ? "the proxy " + host : host;
    sockaddr_in sa{};
    try {
        sa = ipv4Endpoint(host, port);
    } catch (const SocketError& e) {
        if (!proxy) throw;
        throw SocketError(std::string(e.what()) + " (the proxy)", false, failure(e.Kind()));
    }
    Socket fd = net::openSocket(SOCK_STREAM);
    if (fd == net::kNoSocket) throw SocketError(errnoText("socket", net::lastError()));
    d->fd = fd;
    try {
        if (ReuseSocket) setReuseAddr(fd);
        if (NoDelay) setNoDelay(fd);
        if (KeepAlive.idleMs > 0)
            setKeepAlive(fd, KeepAlive.idleMs, KeepAlive.intervalMs, KeepAlive.probes,
                         KeepAlive.userTimeoutMs);
        setNonBlocking(fd, true);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
            const int err = net::lastError();
            if (!net::isConnectPending(err))
                throw SocketError(errnoText("connect to " + who, err), false,
                                  failure(connectFailure(err)));
            const int result = net::waitConnected(fd, timeoutMs);
            if (result < 0)
                throw SocketError("connect to " + who + " timed out", false,
                                  failure(SocketFailure::Unreachable));
            if (result != 0)
                throw SocketError(errnoText("connect to " + who, result), false,
                                  failure(connectFailure(result)));
        }
    } catch (...) {
        d->closeFd();
        throw;
    }
}

bool TcpClient::Connected() const {
    if (!d->open) return false;
    return !(d->peerClosed && d->buffered() == 0);
}

void TcpClient::Disconnect() {
    const bool wasOpen = d->open.exchange(false);
    // shutdown, not close: a thread blocked in a read or write on this socket wakes up,
    // and the descriptor cannot be reused under it. It is closed on destruction.
    if (wasOpen && d->fd != net::kNoSocket) {
        ::shutdown(d->fd, SHUT_RDWR);
        d->wake.raise();
    }
    if (wasOpen && OnDisconnected) OnDisconnected();
}

void TcpClient::Abort() {
    if (d->open.exchange(false) && d->fd != net::kNoSocket) {
        ::shutdown(d->fd, SHUT_RDWR);
        d->wake.raise();
    }
}

bool TcpClient::PeerSendClosed() const {
    return d->open && d->peerClosed && !d->failed;
}

bool TcpClient::Failed() const {
    return d->failed;
}

void TcpClient::ShutdownSend() {
    if (d->open && d->fd != net::kNoSocket) ::shutdown(d->fd, SHUT_WR);
}

void TcpClient::Write(const void* data, size_t len) {
    if (!d->usable()) throw SocketError("not connected", true);
    const char* p = static_cast<const char*>(data);
    if (!d->ssl) {
        d->noting([&] {
            if (WriteTimeoutMs > 0)
                sendAllWithin(d->fd, p, len, WriteTimeoutMs, false, &d->wake);
            else
                sendAll(d->fd, p, len, false, &d->wake);
        });
        return;
    }
    const auto deadline = Clock::now() + std::chrono::milliseconds(WriteTimeoutMs);
    while (len > 0) {
        ERR_clear_error();
        int chunk = static_cast<int>(std::min<size_t>(len, 1 << 30));
        int n = SSL_write(d->ssl, p, chunk);
        if (n > 0) {
            p += n;
            len -= static_cast<size_t>(n);
            continue;
        }
        const int err = SSL_get_error(d->ssl, n);
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) {
            d->tlsBroken = true;
            throw SocketError("TLS write failed: " + opensslErrors(), true);
        }
        if (!d->open) throw SocketError("connection closed", true);
        // The same bytes are offered again once the socket is ready (OpenSSL wants that).
        const short wait = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
        if (WriteTimeoutMs > 0 &&
            (Clock::now() >= deadline || d->waitReady(wait, remainingMs(deadline)) == 0))
            throw SocketError("write timed out", false, SocketFailure::TimedOut);
        if (WriteTimeoutMs <= 0) d->waitReady(wait, -1);
    }
}

void TcpClient::WriteAscii(std::string_view text) {
    Write(AsciiBytes(text));
}

void TcpClient::WriteLn(std::string_view text) {
    std::string line = AsciiBytes(text);
    line += "\r\n";
    Write(line);
}

bool TcpClient::WaitForData(int ms) {
    if (d->buffered() > 0) return true;
    return d->noting([&] { return d->receiveWithin(ms, RecvChunk, nullptr, nullptr); });
}

size_t TcpClient::ReadSome(char* buf, size_t len, int ms) {
    if (len == 0) return 0;
    if (size_t n = d->takeInto(buf, len)) return n;
    size_t got = 0;
    return d->noting([&] { return d->receiveWithin(ms, len, buf, &got); }) ? got : 0;
}

size_t TcpClient::Buffered() const {
    return d->buffered();
}

std::string TcpClient::TakeAll() {
    return d->take(std::string::npos);
}

void TcpClient::ReadExact(size_t n, char* out) {
    std::string s = ReadExact(n);
    std::memcpy(out, s.data(), s.size());
}

std::string TcpClient::ReadExact(size_t n) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReadTimeoutMs);
    d->noting([&] {
        while (d->buffered() < n) d->readMore(ReadTimeoutMs, deadline, RecvChunk);
    });
    return d->take(n);
}

std::string TcpClient::ReadLn(size_t maxLen) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ReadTimeoutMs);
    size_t scanned = 0;
    for (;;) {
        size_t lf = std::string::npos;
        {
            std::lock_guard<std::mutex> g(d->bufMutex);
            std::string_view avail(d->in.data() + d->pos, d->in.size() - d->pos);
            lf = avail.find('\n', scanned);
            scanned = avail.size();
        }
        if (lf != std::string::npos) {
            std::string line = d->take(lf + 1);
            line.pop_back();
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.size() > maxLen) throw SocketError("line too long");
            for (char& c : line)
                if (static_cast<unsigned char>(c) > 127) c = '?';
            return line;
        }
        if (scanned > maxLen + 1) throw SocketError("line too long");
        d->readMore(ReadTimeoutMs, deadline, RecvChunk);
    }
}

std::string ResolveIPv4(const std::string& host) {
    sockaddr_in sa{};
    sa.sin_addr = resolveIPv4(host);
    return ipText(sa);
}

void TcpClient::WriteMore(std::string_view bytes) {
    if (!d->open) throw SocketError("not connected", true);
    if (d->ssl) {
        Write(bytes);
        return;
    }
    d->noting([&] { sendAll(d->fd, bytes.data(), bytes.size(), true, &d->wake); });
}

size_t TcpClient::WriteSome(const void* data, size_t len) {
    if (!d->open) throw SocketError("not connected", true);
    return d->noting([&] { return sendNow(d->fd, static_cast<const char*>(data), len); });
}

void TcpClient::WriteWithProgress(const void* data, size_t len, int stallMs) {
    if (!d->open) throw SocketError("not connected", true);
    d->noting([&] {
        sendAllWithin(d->fd, static_cast<const char*>(data), len, stallMs, true, &d->wake);
    });
}

}  // namespace platform
