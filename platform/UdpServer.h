#pragma once
// TIdUDPServer stand-in: one bound socket and a receiving thread that hands each
// datagram to the main thread synchronously.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/SocketError.h"

namespace platform {

class UdpServer {
public:
    UdpServer();
    ~UdpServer();  // SetActive(false)
    UdpServer(const UdpServer&) = delete;
    UdpServer& operator=(const UdpServer&) = delete;

    bool ReuseSocket = false;  // false: no other socket may bind the address meanwhile
    bool BroadcastEnabled = false;
    size_t BufferSize = 8192;  // longer datagrams are dropped before OnRead
    uint16_t DefaultPort = 0;
    std::string BindIP = "127.0.0.1";
    uint16_t BindPort = 0;

    /// Runs on the main thread (handed over synchronously) for every datagram.
    std::function<void(const std::string& data, const std::string& peerIP, uint16_t peerPort)>
        OnRead;

    /// On the receiving thread, before OnRead, for every datagram: false drops it unseen.
    std::function<bool(const std::string& peerIP, uint16_t peerPort)> OnAdmit;

    /// Creates and binds the socket and starts the receiving thread. Throws SocketError.
    void Bind();
    /// Joins a multicast group on the given interface address. Throws SocketError.
    void JoinMulticast(const std::string& group, const std::string& interfaceIP);
    /// false: closes the socket and ends the receiving thread (on the main thread it
    /// keeps running hand-offs while it waits).
    void SetActive(bool active);
    bool Active() const;
    uint16_t BoundPort() const;
    /// Sends one datagram from the bound socket; any thread. Throws SocketError.
    void SendTo(const std::string& ip, uint16_t port, const void* data, size_t len);

private:
    void receiveLoop();
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace platform
