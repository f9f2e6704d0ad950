#include "platform/UdpServer.h"

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/PortHolder.h"
#include "platform/SocketUtil.h"

namespace platform {

using namespace detail;

struct UdpServer::Impl {
    std::mutex fdMutex;  // the descriptor's life: sends hold it, closing takes it
    Socket fd = net::kNoSocket;
    std::unique_ptr<net::WakeSignal> wake;
    uint16_t boundPort = 0;
    std::thread receiver;
    std::atomic<bool> active{false};
    std::atomic<bool> ended{true};
};

UdpServer::UdpServer() : d(std::make_unique<Impl>()) {}

UdpServer::~UdpServer() { SetActive(false); }

void UdpServer::Bind() {
    if (d->active) return;
    sockaddr_in sa = ipv4Endpoint(BindIP.empty() ? "0.0.0.0" : BindIP, BindPort ? BindPort : DefaultPort);
    // A listener meant for this computer alone must never be reachable from the network.
    if (!BindIP.empty() && !net::udpBindKeepsAddress(BindIP))
        throw SocketError("UDP " + BindIP + ":" + std::to_string(ntohs(sa.sin_port)) +
                              " cannot be bound here without listening on every address",
                          BindFailure::Other);
    if (!ReuseSocket)
        if (auto taken = portTakenByOther(BindIP.empty() ? "0.0.0.0" : BindIP, ntohs(sa.sin_port), true))
            throw *taken;
    Socket fd = net::openSocket(SOCK_DGRAM);
    if (fd == net::kNoSocket) throw SocketError(errnoText("socket", net::lastError()));
    setListenerAddressUse(fd, false, ReuseSocket);
    if (BroadcastEnabled) setBroadcast(fd);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
        int err = net::lastError();
        net::closeSocket(fd);
        throw bindError(BindIP, ntohs(sa.sin_port), true, err);
    }
    d->wake = std::make_unique<net::WakeSignal>();
    if (!d->wake->ok()) {
        int err = net::lastError();
        net::closeSocket(fd);
        d->wake.reset();
        throw SocketError(errnoText("wake signal", err));
    }
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    {
        std::lock_guard<std::mutex> g(d->fdMutex);
        d->fd = fd;
    }
    d->boundPort = ntohs(sa.sin_port);
    d->active = true;
    d->ended = false;
    d->receiver = std::thread([this] { receiveLoop(); });
}

void UdpServer::receiveLoop() {
    Socket fd;
    {
        std::lock_guard<std::mutex> g(d->fdMutex);
        fd = d->fd;
    }
    struct Datagram {
        std::string data;
        std::string ip;
        uint16_t port;
    };
    constexpr size_t kBatch = 64;
    std::vector<Datagram> batch;
    std::vector<char> buf(BufferSize + 1);
    pollfd p[2] = {{d->wake->pollHandle(), POLLIN, 0}, {fd, POLLIN, 0}};
    for (;;) {
        p[0].revents = p[1].revents = 0;
        if (net::pollSockets(p, 2, -1) < 0) {
            if (net::isInterrupted(net::lastError())) continue;
            break;
        }
        if (p[0].revents) break;
        if (!(p[1].revents & POLLIN)) continue;
        // Drain what is queued and hand it over in one go: every datagram still runs on
        // the main thread, in order, before this thread reads on; a burst just costs one
        // wake-up of the main thread instead of one per datagram.
        batch.clear();
        for (size_t i = 0; i < kBatch; ++i) {
            sockaddr_in peer{};
            // A datagram longer than the buffer is recognised and dropped instead of
            // being handed on cut short.
            bool tooLong = false;
            long n = net::recvFromNow(fd, buf.data(), buf.size(), &peer, &tooLong);
            if (n < 0) {
                if (net::isInterrupted(net::lastError())) continue;
                break;  // EAGAIN: drained; ECONNREFUSED and the like: nothing to hand on
            }
            if (tooLong || static_cast<size_t>(n) > BufferSize) continue;
            std::string ip = ipText(peer);
            if (OnAdmit && !OnAdmit(ip, ntohs(peer.sin_port))) continue;
            batch.push_back({std::string(buf.data(), static_cast<size_t>(n)), std::move(ip), ntohs(peer.sin_port)});
        }
        if (batch.empty() || !OnRead) continue;
        synchronize([&] {
            for (auto& dg : batch) {
                try {
                    OnRead(dg.data, dg.ip, dg.port);
                } catch (...) {
                    // One failed datagram must not take the rest of the burst with it.
                }
            }
        });
    }
    d->ended = true;
    notifyMainThread();
}

void UdpServer::JoinMulticast(const std::string& group, const std::string& interfaceIP) {
    std::lock_guard<std::mutex> g(d->fdMutex);
    if (d->fd == net::kNoSocket) throw SocketError("not bound");
    ip_mreq mr{};
    if (inet_pton(AF_INET, group.c_str(), &mr.imr_multiaddr) != 1) throw SocketError("bad group " + group);
    mr.imr_interface = resolveIPv4(interfaceIP);
    if (::setsockopt(d->fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, reinterpret_cast<const char*>(&mr), sizeof mr) != 0)
        throw SocketError(errnoText("join " + group + " on " + interfaceIP, net::lastError()));
}

void UdpServer::SetActive(bool active) {
    if (active) {
        Bind();
        return;
    }
    if (!d->receiver.joinable()) return;
    d->active = false;
    d->wake->raise();
    // The receiving thread may sit in a hand-off to the main thread: keep serving it.
    if (isMainThread()) waitWhileServicing([this] { return d->ended.load(); });
    d->receiver.join();
    std::lock_guard<std::mutex> g(d->fdMutex);
    net::closeSocket(d->fd);
    d->fd = net::kNoSocket;
    d->wake.reset();
}

bool UdpServer::Active() const { return d->active; }

uint16_t UdpServer::BoundPort() const { return d->boundPort; }

void UdpServer::SendTo(const std::string& ip, uint16_t port, const void* data, size_t len) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    if (inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) != 1) throw SocketError("bad address " + ip);
    std::lock_guard<std::mutex> g(d->fdMutex);
    if (d->fd == net::kNoSocket) throw SocketError("not bound");
    long n;
    do {
        n = net::sendToAddr(d->fd, data, len, sa);
    } while (n < 0 && net::isInterrupted(net::lastError()));
    if (n < 0) throw SocketError(errnoText("sendto " + ip, net::lastError()));
}

}  // namespace platform
