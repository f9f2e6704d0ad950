/*
 * Runs a small HTTP proxy whose accept thread hands each connection to a worker of its own. A
 * worker collects one request head, records it, and then either plays the fault of its mode or,
 * when forwarding, checks credentials, connects to a loopback port and relays bytes both ways. The
 * list of heads is shared under a mutex, and the counters and stop flag are atomic. Tear-down
 * relies on the listener's wake signal, which ends the accept loop and the waits of workers that
 * watch it.
 */
#include "tests/support/MisbehavingProxy.h"

#include <openssl/evp.h>

#include <cstring>

namespace testsupport {

namespace {

std::string base64(const std::string& in) {
    // EVP_EncodeBlock writes four characters per three input bytes, rounded up, plus a closing
    // NUL. Three bytes such as "a:b" need 4 + 1 = 5, and the resize to its return value of 4 drops
    // the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(in.data()),
                                  static_cast<int>(in.size()));
    out.resize(static_cast<size_t>(n));
    return out;
}

bool sendText(int fd, const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
        const long n = rztest::sendSock(fd, s.data() + off, s.size() - off);
        if (n <= 0) return false;
        off += static_cast<size_t>(n);
    }
    return true;
}

// Bytes both ways until either side ends.
void pump(int a, int b) {
    char buf[16384];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        // Ten seconds without traffic in either direction end the tunnel, as does a poll error.
        if (::poll(p, 2, 10000) <= 0) return;
        for (int i = 0; i < 2; ++i) {
            // Reacts to hang-up and error events as well as data, since the recv that follows
            // reports the end.
            if (!p[i].revents) continue;
            const long n = rztest::recvSock(p[i].fd, buf, sizeof buf);
            // The index 1 - i picks the opposite side: what came from 0 goes to 1 and the reverse.
            if (n <= 0 || !sendText(p[1 - i].fd, std::string(buf, static_cast<size_t>(n)))) return;
        }
    }
}

}  // namespace

MisbehavingProxy::MisbehavingProxy(Options o) : o_(std::move(o)) {
    thread_ = std::thread([this] { Run(); });
}

MisbehavingProxy::~MisbehavingProxy() {
    // The order matters. The flag stops an endless head, the wake ends Accept, and the accept
    // thread is joined before the workers because it appends to workers_ without a lock.
    stop_ = true;
    listener_.Wake();
    thread_.join();
    for (auto& w : workers_) w.join();
}

std::vector<std::string> MisbehavingProxy::requests() const {
    std::lock_guard<std::mutex> g(m_);
    return requests_;
}

void MisbehavingProxy::Run() {
    for (;;) {
        const int fd = listener_.Accept();
        if (fd < 0) return;
        ++connections_;
        workers_.emplace_back([this, fd] {
            Serve(fd);
            // The worker closes the client's descriptor here, so Serve can return from anywhere
            // without closing it.
            rztest::closeSocket(fd);
        });
    }
}

// Loops only for a client that was sent a 407 and may try again on the same connection; every
// other path returns after one head.
void MisbehavingProxy::Serve(int fd) {
    std::string buf;
    for (;;) {
        // One request head.
        size_t end;
        // Searches before reading, since the buffer may already hold a complete head left over
        // from the previous round.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
            if (rztest::waitReadable(fd, 10000, listener_.WakeFd()) != 1) return;
            char chunk[4096];
            const long n = rztest::recvSock(fd, chunk, sizeof chunk);
            if (n <= 0) return;
            buf.append(chunk, static_cast<size_t>(n));
        }
        const std::string head = buf.substr(0, end + 4);
        // Bytes behind the blank line stay in buf: the next request, or early data for the tunnel.
        buf.erase(0, end + 4);
        {
            // Recorded before the mode acts, so a request that is never answered still shows up in
            // requests().
            std::lock_guard<std::mutex> g(m_);
            requests_.push_back(head);
        }
        switch (o_.mode) {
            case Mode::Stall:
                // Waits on the wake descriptor and not on the client, so tear-down ends the stall
                // early; otherwise the connection closes after 15 seconds.
                rztest::waitReadable(listener_.WakeFd(), 15000);
                return;
            case Mode::EndlessHead: {
                sendText(fd, "HTTP/1.1 200 OK\r\n");
                // Each line is 212 bytes, and the blank line that would end the head is never
                // sent. Only lines sent in full are counted.
                const std::string line = "X-Filler: " + std::string(200, 'x') + "\r\n";
                while (!stop_ && sendText(fd, line)) headBytes_ += line.size();
                return;
            }
            case Mode::OkThenClose:
                sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
                return;
            case Mode::Forbidden:
                sendText(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
                return;
            case Mode::BadGateway:
                sendText(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
                return;
            case Mode::NotHttp:
                sendText(fd, "SSH-2.0-OpenSSH_9.2\r\n\r\n");
                return;
            case Mode::Forward:
                break;
        }
        if (!o_.user.empty()) {
            // The closing line break is part of the match, so a longer value that merely begins
            // with the right one is refused.
            const std::string want =
                "Proxy-Authorization: Basic " + base64(o_.user + ":" + o_.password) + "\r\n";
            if (head.find(want) == std::string::npos) {
                const std::string body = "denied\n";
                sendText(fd,
                         "HTTP/1.1 407 Proxy Authentication Required\r\n"
                         "Proxy-Authenticate: Digest realm=\"twin\", nonce=\"abc\", "
                         "qop=\"auth-conf\"\r\n"
                         "Proxy-Authenticate: Basic realm=\"twin\"\r\n"
                         "Content-Length: " +
                             std::to_string(body.size()) + "\r\n" +
                             (o_.closeOn407 ? "Connection: close\r\n" : "") + "\r\n" + body);
                if (o_.closeOn407) return;
                // The connection stays open and the body's length was announced, so the client can
                // find the end of the answer and send its CONNECT again with credentials.
                continue;
            }
        }
        // "CONNECT 127.0.0.1:PORT HTTP/1.1": loopback destinations only.
        const size_t sp = head.find(' '), colon = head.find(':', sp), sp2 = head.find(' ', sp + 1);
        const int port =
            colon < sp2 ? std::atoi(head.substr(colon + 1, sp2 - colon - 1).c_str()) : 0;
        const int out = rztest::openSocket(SOCK_STREAM);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (head.compare(0, 8, "CONNECT ") != 0 || port <= 0 ||
            ::connect(out, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
            rztest::closeSocket(out);
            sendText(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        sendText(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
        // A client may send tunnel data right behind its head. Those bytes have already been read
        // from its socket, so pump would never see them.
        if (!buf.empty()) sendText(out, buf);
        pump(fd, out);
        rztest::closeSocket(out);
        return;
    }
}

}  // namespace testsupport
