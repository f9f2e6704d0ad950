/*
 * Runs a TLS server on loopback that reads one HTTP request per connection, records it and sends
 * the handler's answer. An accept thread starts a thread for each connection, and these are joined
 * only in the destructor. mutex_ guards the recorded requests, counters, flags, open sockets and
 * thread list, and cv_ announces changes to them; handlerMutex_ guards the handler alone. An
 * AnswerGate can hold back a single answer through its beforeSending hook.
 */
#include "tests/support/CloudApiServer.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>

namespace testsupport {

namespace {

std::string lower(std::string s) {
    // tolower is undefined for negative values, which a plain char above 0x7F can be.
    for (char& c : s) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

// "\r" is stripped only at the end. For a lone "\r", a is 0 and b is npos, so b - a + 1 wraps to 0
// and the result is empty.
std::string trim(const std::string& s) {
    size_t a = s.find_first_not_of(" \t");
    size_t b = s.find_last_not_of(" \t\r");
    return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

std::string reason(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

}  // namespace

// The first pair with the name wins, and its value is returned as sent, without percent-decoding.
// A missing name and a name without '=' both give an empty string. For "a=1&b=2" the pairs start
// at 0 and 4, then pos becomes 8, past the size of 7, and the loop ends.
std::string CloudApiRequest::Field(const std::string& name) const {
    size_t pos = 0;
    while (pos <= body.size()) {
        size_t end = body.find('&', pos);
        if (end == std::string::npos) end = body.size();
        const std::string pair = body.substr(pos, end - pos);
        const size_t eq = pair.find('=');
        if (pair.substr(0, eq) == name) return eq == std::string::npos ? "" : pair.substr(eq + 1);
        pos = end + 1;
    }
    return {};
}

CloudApiServer::CloudApiServer(const std::string& certFile, const std::string& keyFile,
                               Handler handler)
    : handler_(std::move(handler)) {
    std::signal(SIGPIPE, SIG_IGN);  // SSL_write or SSL_shutdown to a peer that has gone
    SSL_CTX* ctx = NewTlsServerContext(certFile, keyFile);
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    sslCtx_ = ctx;
    // Started last, because connection threads use sslCtx_ as soon as a client is accepted.
    acceptThread_ = std::thread([this] { Run(); });
}

CloudApiServer::~CloudApiServer() {
    {
        // Run checks stop_ and registers a socket under this same lock, so an accepted connection
        // is either in openFds_ here or closed by Run itself.
        std::lock_guard<std::mutex> lock(mutex_);
        stop_ = true;
        // Wakes connection threads blocked in a read.
        for (int fd : openFds_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    listener_.Wake();
    // Joined before the list is taken, since Run could otherwise still add a connection thread.
    if (acceptThread_.joinable()) acceptThread_.join();
    std::vector<std::thread> conns;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The threads are joined without the lock, because each one needs mutex_ in finish before
        // it can end.
        conns.swap(connections_);
    }
    // Nothing here interrupts a beforeSending hook, so a gate that holds an answer must be
    // released before the server is destroyed.
    for (auto& t : conns) t.join();
    SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx_));
}

std::string CloudApiServer::HostSetting() const {
    return "127.0.0.1:" + std::to_string(port());
}

AnswerGate::~AnswerGate() {
    Release();
    // A held answer's thread may still be on its way out of the wait.
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait(lock, [this] { return waiting_ == 0; });
}

// The returned function keeps a pointer to the gate, so it must not be called once the gate is
// gone. The destructor waits only for calls already counted in waiting_.
std::function<void()> AnswerGate::Hold() {
    return [this] {
        std::unique_lock<std::mutex> lock(mutex_);
        ++waiting_;
        cv_.wait(lock, [this] { return released_; });
        --waiting_;
        // Notified with the lock held: the destructor needs that lock to see waiting_ at 0, so it
        // cannot destroy cv_ during this call.
        cv_.notify_all();
    };
}

// Nothing sets released_ back, so after this every later call to a held function passes straight
// through.
void AnswerGate::Release() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        released_ = true;
    }
    cv_.notify_all();
}

// Waits for a running handler to return, as that runs under the same mutex. A handler must
// therefore not call this itself.
void CloudApiServer::SetHandler(Handler handler) {
    std::lock_guard<std::mutex> lock(handlerMutex_);
    handler_ = std::move(handler);
}

// While on, requests are still read and recorded; only their answers wait.
void CloudApiServer::Hold(bool on) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hold_ = on;
    }
    cv_.notify_all();
}

std::vector<CloudApiRequest> CloudApiServer::Requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

size_t CloudApiServer::Answered() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answered_;
}

size_t CloudApiServer::HandshakeFailures() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakeFailures_;
}

// n counts from the server's start, not from this call. Returns at once if it is already reached,
// and false on timeout.
bool CloudApiServer::WaitForRequests(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                        [&] { return requests_.size() >= n; });
}

bool CloudApiServer::WaitForAnswered(size_t n, int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return answered_ >= n; });
}

void CloudApiServer::Run() {
    for (;;) {
        const int fd = listener_.Accept();
        if (fd < 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        if (stop_) {
            ::close(fd);
            return;
        }
        openFds_.push_back(fd);
        connections_.emplace_back([this, fd] { Serve(fd); });
    }
}

void CloudApiServer::Serve(int fd) {
    // A client that stalls cannot keep the thread forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(sslCtx_));
    SSL_set_fd(ssl, fd);
    // The socket leaves openFds_ before it is closed, under the lock, so the destructor cannot
    // shut down a descriptor number that has been reused. It takes mutex_, so callers must not
    // hold it.
    auto finish = [&] {
        SSL_free(ssl);
        std::lock_guard<std::mutex> lock(mutex_);
        openFds_.erase(std::remove(openFds_.begin(), openFds_.end(), fd), openFds_.end());
        ::close(fd);
    };
    if (SSL_accept(ssl) != 1) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++handshakeFailures_;
        }
        cv_.notify_all();
        finish();
        return;
    }

    std::string buf;
    size_t headEnd = std::string::npos;
    size_t total = 0;
    char chunk[4096];
    // Reads until the head and the announced body are in. "GET / HTTP/1.1" with "Content-Length:
    // 5" has headEnd 33, so total is 33 + 4 + 5 = 42. Without that header the body counts as
    // empty.
    for (;;) {
        if (headEnd == std::string::npos) {
            headEnd = buf.find("\r\n\r\n");
            if (headEnd != std::string::npos) {
                size_t clen = 0;
                const std::string head = lower(buf.substr(0, headEnd));
                const size_t p = head.find("\r\ncontent-length:");
                if (p != std::string::npos) clen = std::stoul(head.substr(p + 17));
                total = headEnd + 4 + clen;
            }
        }
        if (headEnd != std::string::npos && buf.size() >= total) break;
        const int n = SSL_read(ssl, chunk, sizeof chunk);
        // Closed, timed out or shut down before the request was complete: it is not recorded.
        if (n <= 0) {
            finish();
            return;
        }
        buf.append(chunk, static_cast<size_t>(n));
    }

    CloudApiRequest req;
    const std::string head = buf.substr(0, headEnd);
    const size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Lowercasing keeps the length, so positions found here also fit head, from which the value is
    // taken in its original case.
    const std::string lhead = lower(head);
    if (size_t p = lhead.find("\r\ncontent-type:"); p != std::string::npos)
        req.contentType = trim(head.substr(p + 15, head.find("\r\n", p + 2) - p - 15));
    req.body = buf.substr(headEnd + 4, total - headEnd - 4);

    {
        std::unique_lock<std::mutex> lock(mutex_);
        // Recorded before the hold, so WaitForRequests can return while the answer is still held
        // back.
        requests_.push_back(req);
        cv_.notify_all();
        cv_.wait(lock, [&] { return !hold_ || stop_; });
        if (stop_) {
            lock.unlock();
            finish();
            return;
        }
    }

    CloudApiAnswer answer;
    {
        std::lock_guard<std::mutex> lock(handlerMutex_);
        // Handlers run one at a time under this lock. beforeSending is called after it is
        // released, so a held answer does not block other connections.
        if (handler_) answer = handler_(req);
    }
    if (answer.beforeSending) answer.beforeSending();
    std::string out = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
                      "\r\nContent-Type: " + answer.contentType;
    if (answer.chunked) {
        char size[20];
        // The whole body goes out as one chunk, its size in hex: 300 bytes are announced as 12c.
        std::snprintf(size, sizeof size, "%zx", answer.body.size());
        out += "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" +
               std::string(size) + "\r\n" + answer.body + "\r\n0\r\n\r\n";
    } else {
        out += "\r\nContent-Length: " + std::to_string(answer.body.size()) +
               "\r\nConnection: close\r\n\r\n" + answer.body;
    }
    SSL_write(ssl, out.data(), static_cast<int>(out.size()));
    SSL_shutdown(ssl);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Counted after the write, whatever its result. Requests dropped by the stop are not
        // counted.
        ++answered_;
    }
    cv_.notify_all();
    finish();
}

}  // namespace testsupport
