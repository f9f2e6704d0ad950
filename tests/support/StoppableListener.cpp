#include "tests/support/StoppableListener.h"

#include "tests/support/LoopbackPeer.h"

#include <stdexcept>

namespace testsupport {

StoppableListener::StoppableListener(int backlog, int rcvbuf) {
    fd_ = rztest::openSocket(SOCK_STREAM);
    if (fd_ >= 0 && rcvbuf > 0)
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&rcvbuf), sizeof rcvbuf);
    sockaddr_in a = rztest::loopbackAddress(0);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, backlog) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0 || wake_.fd() < 0) {
        rztest::closeSocket(fd_);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(a.sin_port);
}

StoppableListener::~StoppableListener() { rztest::closeSocket(fd_); }

int StoppableListener::Accept() {
    for (;;) {
        const int ready = rztest::waitReadable(fd_, -1, wake_.fd());
        if (ready == 2) return -1;
        if (ready != 1) continue;
        const int c = rztest::acceptSocket(fd_);
        if (c >= 0) return c;
    }
}

void StoppableListener::Wake() {
    wake_.raise();  // stays readable: every later wait sees it too
}

SSL_CTX* NewTlsServerContext(const std::string& certFile, const std::string& keyFile) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        if (ctx) SSL_CTX_free(ctx);
        throw std::runtime_error("cannot load the server certificate " + certFile);
    }
    return ctx;
}

}  // namespace testsupport
