/*
 * One thread accepts connections and serves them one after another, pairing each with the script
 * entry of the same index. For each it takes the TLS handshake if there is a context, waits for a
 * request, plays the reply, and then records on until the client closes. The records and counters
 * sit under mutex_, and each change to the requests, accepted_ or closed_ notifies cv_, on which
 * the WaitFor methods sleep. Waits for the client are cut into short slices so that the
 * destructor's stop_ is noticed.
 */
#include "tests/support/ScriptedServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cctype>
#include <chrono>
#include <csignal>

namespace testsupport {

namespace {

using Clock = std::chrono::steady_clock;

// A null ssl means plain TCP; ReadSome and WriteAll choose their calls by it.
struct Conn {
    int fd = -1;
    SSL* ssl = nullptr;
};

// > 0 bytes read, 0 peer closed (or broken), -1 nothing within timeoutMs.
int ReadSome(Conn& c, char* buf, size_t n, int timeoutMs) {
    // OpenSSL may hold decrypted bytes from an earlier record. The socket does not show as
    // readable for those, so waiting on it could time out with data at hand.
    if (!(c.ssl && SSL_pending(c.ssl) > 0)) {
        if (rztest::waitReadable(c.fd, timeoutMs) == 0) return -1;
    }
    if (c.ssl) {
        const int r = SSL_read(c.ssl, buf, static_cast<int>(n));
        if (r > 0) return r;
        // The socket can be readable without a full record, or with one that carries no
        // application data. That counts as nothing yet, not as the client's end.
        return SSL_get_error(c.ssl, r) == SSL_ERROR_WANT_READ ? -1 : 0;
    }
    const long r = rztest::recvSock(c.fd, buf, n);
    return r > 0 ? static_cast<int>(r) : 0;
}

bool WriteAll(Conn& c, const char* data, size_t n) {
    while (n > 0) {
        long w;
        if (c.ssl) {
            w = SSL_write(c.ssl, data, static_cast<int>(n));
        } else {
            w = rztest::sendSock(c.fd, data, n);
        }
        if (w <= 0) return false;
        data += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

}  // namespace

ScriptedServer::ScriptedServer(std::vector<ScriptedReply> script) {
    Init(std::move(script));
}

ScriptedServer::ScriptedServer(std::vector<ScriptedReply> script, const std::string& certFile,
                               const std::string& keyFile) {
    // Must come before Init(), which starts the thread that reads sslCtx_.
    sslCtx_ = NewTlsServerContext(certFile, keyFile);
    Init(std::move(script));
}

void ScriptedServer::Init(std::vector<ScriptedReply> script) {
#ifdef SIGPIPE
    // This holds for the whole process, not just this server. Writing to a closed peer then fails
    // with an error that WriteAll reports, instead of ending the test program.
    std::signal(SIGPIPE, SIG_IGN);  // SSL_write to a closed peer
#endif
    script_ = std::move(script);
    thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
    // Set before the wake-up, so that Run() sees it even if Accept() hands it one more connection.
    // The context is freed only after the join, as the thread may still be using it.
    stop_ = true;
    listener_.Wake();
    if (thread_.joinable()) thread_.join();
    if (sslCtx_) SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::vector<std::string> ScriptedServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t ScriptedServer::Accepted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

size_t ScriptedServer::HandshakeFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakeFailures_;
}

std::vector<bool> ScriptedServer::Resumed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return resumed_;
}

bool ScriptedServer::WaitForAccepted(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return accepted_ >= n; });
}

bool ScriptedServer::WaitForRequest(size_t index, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        // Asks for a complete request, so a test that wakes up finds the head and the announced
        // body in Requests().
        return index < requests_.size() && RequestLength(requests_[index]) > 0;
    });
}

bool ScriptedServer::WaitForClosed(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return closed_ >= n; });
}

// For "POST / HTTP/1.1", "Content-Length: 5" and the body "hello", the head with its blank line is
// 38 bytes and the result 43; with one body byte missing it is 0. Without a Content-Length the
// head alone is complete.
size_t ScriptedServer::RequestLength(const std::string& buf) {
    const size_t end = buf.find("\r\n\r\n");
    if (end == std::string::npos) return 0;
    const size_t headLen = end + 4;
    size_t length = 0;
    size_t pos = 0;
    while (pos < end) {
        size_t eol = buf.find("\r\n", pos);
        if (eol == std::string::npos || eol > end) eol = end;
        std::string line = buf.substr(pos, eol - pos);
        // Header names ignore case, so the line is lowered before the comparison.
        for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (line.rfind("content-length:", 0) == 0) length = std::stoul(line.substr(15));
        pos = eol + 2;
    }
    return buf.size() >= headLen + length ? headLen + length : 0;
}

void ScriptedServer::Run() {
    for (size_t index = 0;; ++index) {
        const int fd = listener_.Accept();
        if (fd < 0) break;
        if (stop_) {
            rztest::closeSocket(fd);
            break;
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++accepted_;
            // The slot is made before Serve() runs, because its record step appends to
            // requests_[index]. A connection that sends nothing keeps an empty entry, so indexes
            // stay in step with the script.
            requests_.emplace_back();
        }
        cv_.notify_all();
        // Runs on this same thread: the next client waits in the listener's queue until this one
        // is done.
        Serve(fd, index);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts every return from Serve(), failed handshakes included.
            ++closed_;
        }
        cv_.notify_all();
    }
}

void ScriptedServer::Serve(int fd, size_t index) {
    Conn c{fd, nullptr};
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    const auto record = [&](const char* data, size_t n) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            requests_[index].append(data, n);
        }
        cv_.notify_all();
    };
    if (sslCtx_) {
        // Bounds the blocking receives inside SSL_accept, so a client that connects and says
        // nothing cannot hold the thread for good.
        rztest::setRecvTimeout(fd, 5000);
        c.ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
        SSL_set_fd(c.ssl, fd);
        if (SSL_accept(c.ssl) != 1) {
            // OpenSSL keeps errors in a queue per thread; leftovers would mislead SSL_get_error on
            // the next connection.
            ERR_clear_error();
            {
                std::lock_guard<std::mutex> lock(mutex_);
                ++handshakeFailures_;
            }
            SSL_free(c.ssl);
            rztest::closeSocket(fd);
            return;
        }
        std::lock_guard<std::mutex> lock(mutex_);
        // Failed handshakes add no entry, so after one the positions here no longer match those of
        // Requests().
        resumed_.push_back(SSL_session_reused(c.ssl) == 1);
    }
    // Null beyond the end of the script: the waiting and the playback are skipped, and the
    // connection goes straight to the closing steps.
    const ScriptedReply* reply = index < script_.size() ? &script_[index] : nullptr;
    std::string got;
    char buf[16384];
    bool alive = true;
    if (reply && reply->waitForRequest) {
        while (alive && !stop_ && Clock::now() < deadline && RequestLength(got) == 0) {
            const int n = ReadSome(c, buf, sizeof buf, 100);
            if (n == 0) alive = false;
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                record(buf, static_cast<size_t>(n));
            }
        }
    }
    if (reply && reply->delayMs > 0) {
        rztest::waitReadable(listener_.WakeFd(), reply->delayMs);  // readable only once the server stops
    }
    if (reply) {
        std::string out = reply->bytes;
        // Replaced before the cutting into pieces, so dripBytes counts the real port digits. With
        // port 40123 the six-character mark becomes five characters.
        for (size_t at; (at = out.find("@PORT@")) != std::string::npos;)
            out.replace(at, 6, std::to_string(port()));
        // Without dripBytes the whole reply is one piece. Ten bytes with dripBytes 4 go out as 4,
        // 4 and 2. For an empty reply the step is zero, but the loop does not run.
        const size_t step = reply->dripBytes ? reply->dripBytes : out.size();
        for (size_t off = 0; off < out.size() && !stop_; off += step) {
            if (!WriteAll(c, out.data() + off, std::min(step, out.size() - off))) break;
            if (reply->dripDelayMs)
                std::this_thread::sleep_for(std::chrono::milliseconds(reply->dripDelayMs));
        }
    }
    // Ends only the sending side: the client sees the end of the reply but can still send, and the
    // loop below records it. With hold the client is left waiting for more.
    if (!reply || !reply->hold) {
        if (c.ssl) SSL_shutdown(c.ssl);
        rztest::shutdownSocket(fd, SHUT_WR);
    }
    // Keep recording until the client closes, so the record holds every byte it sent.
    while (alive && !stop_ && Clock::now() < deadline) {
        const int n = ReadSome(c, buf, sizeof buf, 100);
        if (n == 0) break;
        if (n > 0) record(buf, static_cast<size_t>(n));
    }
    if (c.ssl) SSL_free(c.ssl);
    rztest::closeSocket(fd);
}

}  // namespace testsupport
