#pragma once
// TIdTCPServer stand-in: accept thread plus one thread per client.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/SocketError.h"

namespace platform {

/// An accepted local client (TIdContext stand-in). Read on its server thread, written
/// from any thread. Whoever writes to it from another thread keeps shared_from_this():
/// the object (and its descriptor) then outlives the client's thread, and a late write
/// fails cleanly.
class TcpContext : public std::enable_shared_from_this<TcpContext> {
public:
    virtual ~TcpContext() = default;
    /// Waits up to ms for data (see TcpClient::WaitForData). Throws when the peer closed
    /// and nothing is buffered.
    virtual bool WaitForData(int ms) = 0;
    virtual size_t Buffered() const = 0;
    virtual std::string TakeAll() = 0;
    /// Waits like WaitForData, then moves up to len bytes into buf: buffered ones
    /// first, else what one receive brings, straight from the socket. Returns 0 on
    /// time-out or Interrupt; throws as WaitForData does. A forwarder's bytes then go
    /// from socket to socket through one buffer of its own, never copied in between.
    virtual size_t ReadSome(char* buf, size_t len, int ms) = 0;
    virtual void Write(const void* data, size_t len) = 0;
    void Write(const std::string& s) { Write(s.data(), s.size()); }
    /// True once the peer ended its sending direction and every byte has been taken.
    virtual bool PeerSendClosed() const = 0;
    /// Ends our sending direction (the peer reads end of stream).
    virtual void ShutdownSend() = 0;
    /// Closes the connection from any thread; the server thread then leaves Execute,
    /// runs OnDisconnect and ends.
    virtual void Close() = 0;
    virtual std::string PeerIP() const = 0;
    virtual uint16_t PeerPort() const = 0;
    /// Wakes a WaitForData in progress on the client's thread (it returns false as on a
    /// time-out), or the next one. Any thread.
    virtual void Interrupt() = 0;

    /// Free for the handlers (TIdContext.Data); set and read on the client's thread.
    void* Data = nullptr;
};

struct Binding {
    std::string IP;
    uint16_t Port = 0;
};

class TcpServer {
public:
    TcpServer();
    ~TcpServer();  // stops listening and closes every client, joining their threads
    TcpServer(const TcpServer&) = delete;
    TcpServer& operator=(const TcpServer&) = delete;

    int MaxConnections = 0;     // 0: no limit; the client over it is accepted and closed
    bool ReuseSocket = false;   // false: no other socket may bind the address meanwhile
    bool NoDelay = false;       // TCP_NODELAY on accepted sockets
    size_t RecvChunk = 32768;   // most bytes a context takes from its socket in one recv
    uint16_t DefaultPort = 0;
    std::vector<Binding> Bindings;

    /// On the client's own thread, first. An exception ends the client: the
    /// connection is closed and OnDisconnect still runs.
    std::function<void(TcpContext*)> OnConnect;
    /// Called over and over while the client is connected; it should block in a short
    /// WaitForData rather than return at once. An exception (peer gone, write failed)
    /// ends the client.
    std::function<void(TcpContext*)> OnExecute;
    /// Last, on the client's thread, after the client has gone or OnConnect failed.
    std::function<void(TcpContext*)> OnDisconnect;
    /// On the accepting thread, once when accepting starts to fail for want of
    /// descriptors or memory (and again after an accept succeeded in between). It must
    /// not wait for the main thread. Meanwhile accepting is tried every kAcceptBackoffMs.
    std::function<void(const std::string&)> OnAcceptError;
    static constexpr int kAcceptBackoffMs = 100;

    /// Binds and listens on every binding (127.0.0.1:DefaultPort when none); throws
    /// SocketError when a bind fails. Starts the accept thread.
    void StartListening();
    /// Closes the listening sockets; accepted clients stay connected.
    void StopListening();
    /// The port actually bound by the first binding (useful with port 0).
    uint16_t BoundPort() const;
    /// Closes every client and waits for their threads (on the main thread it keeps
    /// running hand-offs).
    void DisconnectAll();
    size_t ClientCount() const;

private:
    void acceptLoop();
    void clientLoop(std::shared_ptr<TcpContext> ctx);
    struct Impl;
    std::unique_ptr<Impl> d;
};

}  // namespace platform
