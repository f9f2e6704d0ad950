#include "tests/support/TricklingTlsServer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include "tests/support/Sockets.h"

#include <chrono>

#include "tests/support/ScriptedServer.h"

namespace testsupport {

TricklingTlsServer::TricklingTlsServer(Behaviour behaviour, const std::string& certFile,
                                       const std::string& keyFile)
    : behaviour_(std::move(behaviour)) {
    ctx_ = NewTlsServerContext(certFile, keyFile);
    thread_ = std::thread([this] { Run(); });
}

TricklingTlsServer::~TricklingTlsServer() {
    stop_ = true;
    listener_.Wake();
    if (thread_.joinable()) thread_.join();
    SSL_CTX_free(ctx_);
}

bool TricklingTlsServer::WaitForClientGone(int timeoutMs) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return clientGone_; });
}

bool TricklingTlsServer::HandshakeDone() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return handshakeDone_;
}

std::string TricklingTlsServer::Request() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return request_;
}

void TricklingTlsServer::Run() {
    const int fd = listener_.Accept();
    if (fd < 0) return;
    SSL* ssl = SSL_new(ctx_);
    BIO* in = BIO_new(BIO_s_mem());   // bytes from the client, fed by this loop
    BIO* out = BIO_new(BIO_s_mem());  // bytes for the client, sent by this loop
    SSL_set_bio(ssl, in, out);
    SSL_set_accept_state(ssl);

    std::string pending;  // TLS bytes made but not yet sent
    bool handshook = false, answered = false;
    size_t sendNow = 0;  // of pending, how much may go out at once
    auto nextByte = std::chrono::steady_clock::now();
    const auto giveUp = nextByte + std::chrono::milliseconds(behaviour_.giveUpMs);
    char buf[16384];
    const auto gone = [&] {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            clientGone_ = true;
        }
        cv_.notify_all();
    };
    while (!stop_ && std::chrono::steady_clock::now() < giveUp) {
        // What the engine made goes to pending; during a trickled handshake byte by byte.
        for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;) pending.append(buf, static_cast<size_t>(n));
        if (!handshook && behaviour_.handshakeByteMs > 0) {
            if (!pending.empty() && std::chrono::steady_clock::now() >= nextByte) {
                sendNow = 1;
                nextByte = std::chrono::steady_clock::now() +
                           std::chrono::milliseconds(behaviour_.handshakeByteMs);
            }
        } else if (!answered) {
            sendNow = pending.size();
        }
        if (sendNow > 0) {
            const long w = rztest::sendSockNow(fd, pending.data(), sendNow);
            if (w > 0) {
                pending.erase(0, static_cast<size_t>(w));
                sendNow -= static_cast<size_t>(w);
            }
        }

        const bool reading = !handshook || behaviour_.readAfterHandshake;
        const bool readable = reading ? rztest::waitReadable(fd, 5, listener_.WakeFd()) == 1
                                      : (rztest::waitReadable(listener_.WakeFd(), 5), false);
        if (readable) {
            const long r = rztest::recvSock(fd, buf, sizeof buf);
            if (r <= 0) {
                gone();
                break;
            }
            BIO_write(in, buf, static_cast<int>(r));
        }
        if (!handshook) {
            ERR_clear_error();
            if (SSL_do_handshake(ssl) == 1) {
                handshook = true;
                std::lock_guard<std::mutex> lock(mutex_);
                handshakeDone_ = true;
            }
            continue;
        }
        for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) {
            std::lock_guard<std::mutex> lock(mutex_);
            request_.append(buf, static_cast<size_t>(n));
        }
        ERR_clear_error();
        if (!answered && ScriptedServer::RequestLength(Request()) > 0) {
            // Everything made so far goes out whole; the cut record all but its last byte.
            for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;)
                pending.append(buf, static_cast<size_t>(n));
            if (!behaviour_.whole.empty())
                SSL_write(ssl, behaviour_.whole.data(), static_cast<int>(behaviour_.whole.size()));
            if (!behaviour_.cut.empty())
                SSL_write(ssl, behaviour_.cut.data(), static_cast<int>(behaviour_.cut.size()));
            for (int n; (n = BIO_read(out, buf, sizeof buf)) > 0;)
                pending.append(buf, static_cast<size_t>(n));
            sendNow = behaviour_.cut.empty() ? pending.size() : pending.size() - 1;
            answered = true;
        }
    }
    SSL_free(ssl);
    rztest::closeSocket(fd);
}

}  // namespace testsupport
