#pragma once
// Tunnel relay: local listeners on the loopback address, relay links to the relay
// servers, and the process-wide registry of both.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/LockedList.h"
#include "platform/SocketError.h"

namespace platform {
class TcpClient;
class TcpServer;
class TcpContext;
class UdpServer;
class ThreadComponent;
class SocketError;
}  // namespace platform

class TRemoteConnection;
class TRemoteConnections;

/// Relay event: 1 relay connection open and handshake written; 2 this side closed the
/// relay connection; 3 (from a listener) a local program of another user was refused,
/// once per program: refusedAccount() names the account. Raised on whatever thread did it.
using TRemoteConnectionEvent = std::function<void(TRemoteConnection* Sender, int eventcode)>;
/// The relay server accepted a relay link; rttMs is the time from the relay connection's
/// open to the verdict. Raised on the link's worker.
using TRemoteConnectionAccepted = std::function<void(TRemoteConnection* Sender, int rttMs)>;

/// A listener (owns a local TCP or UDP server) or a relay link (owns a relay
/// connection and its worker).
class TRemoteConnection {
  public:
    explicit TRemoteConnection(TRemoteConnection* owner = nullptr);
    virtual ~TRemoteConnection();  // Destroy
    TRemoteConnection(const TRemoteConnection&) = delete;
    TRemoteConnection& operator=(const TRemoteConnection&) = delete;

    // Listener role: opens the local server and, for UDP, starts the relay link, which
    // looks the relay host up and connects on a thread of its own. Throws
    // platform::SocketError (port in use).
    void Connect(int devid, int proto, const std::string& server, int serverport, bool protoTCP,
                 const std::string& token, int localport);
    void DisConnect();
    /// Listener role: binds the local server only (throws platform::SocketError). Local
    /// clients and datagrams wait, bounded, for the relay endpoint of SetRelay.
    void Listen(int devid, int proto, bool protoTCP, int localport,
                const std::string& address = "127.0.0.1");
    /// Listener role: the relay endpoint for the links from now on. A UDP listener whose
    /// relay link is missing or over starts a new one. True when it started one.
    bool SetRelay(const std::string& server, int serverport, const std::string& token);
    /// Listener role: a UDP listener whose relay link is over starts a new one with the
    /// endpoint it has; a TCP listener looks the relay host up again for its next link.
    bool Reconnect();
    /// Listener role: the endpoint is void (the relay refused it); new local clients wait,
    /// bounded, for the next SetRelay, as before the first.
    void DropRelay();

    std::atomic<uint32_t> iid{0};
    std::string token;
    TRemoteConnection* UDPcon = nullptr;
    int devid = 0;
    int proto = 0;
    std::atomic<bool> isUDP{false};
    std::atomic<bool> done{false};
    std::atomic<bool> clconnected{false};
    /// Relay link: its relay connection was opened (the handshake went out). A link that
    /// ends without it never reached its relay server.
    std::atomic<bool> relayReached{false};
    /// Why its relay connection could not be opened: the system's text, written before the
    /// link's event 2 is raised and never after, so its receiver may read it there.
    std::string relayError;
    /// What kind of failure that was (a proxy's refusal among them), set with relayError.
    platform::SocketFailure relayFailure = platform::SocketFailure::Other;
    /// Relay link: ms from the relay connection's open to the verdict; listener: the last
    /// such figure of its links. -1 until known.
    std::atomic<int> rttMs{-1};
    /// Listener: the bytes its relay links have brought from their relay servers after the
    /// verdicts; it grows only while data passes.
    std::atomic<uint64_t> fromRelay{0};
    std::atomic<bool> finished{false};
    std::string serverhost;
    int serverport = 0;
    int udpport = 0;
    TRemoteConnectionEvent onEvent;
    TRemoteConnectionAccepted onAccepted;

    // Handles for lookups (identity only).
    platform::ThreadComponent* threadHandle() const;
    platform::TcpClient* clientHandle() const;
    platform::TcpContext* contextHandle() const;

    /// Local port the listener's server actually bound (0 if none).
    int boundPort() const;
    /// UDP listener: the peer whose datagram arrived last ("" and 0 before the first).
    void lastUDPreceived(std::string& host, int& port) const;
    /// The listener that owns this relay link (null for listeners).
    TRemoteConnection* owner() const;
    /// Listener: the account of the local program refused last (event 3), or "process N"
    /// where the system names only the process.
    std::string refusedAccount() const;

  private:
    friend class TRemoteConnections;
    struct Impl;
    std::unique_ptr<Impl> d;

    // Relay link side.
    void IdTCPClientConnected();
    void IdTCPClientDisconnected();
    void onClientThreadRun(platform::ThreadComponent* sender);
    void replyStep();
    void dataStep();
    void workerEnding();
    void openRelayConnection();
    std::string resolveRelayHost(const std::string& host);
    void raiseEventOne();
    void raiseEventTwo();
    /// Records why the relay connection failed, unless event 2 is already under way.
    void noteRelayError(const std::string& what,
                        platform::SocketFailure kind = platform::SocketFailure::Other);
    void udpSenderRun(platform::ThreadComponent* sender);
    void sendFrame(std::string frame);
    /// UDP link: what the gateway sends on its way to the local tool (endpoints made the
    /// link's own, channels noted), and the channels a local tool closes.
    void knxFromGateway(std::string& datagram);
    void noteChannels(std::string_view datagram);
    /// UDP link: releases at the gateway every channel whose tool's socket is gone,
    /// except those of the tool at (ip, port), which is talking; true when it released one.
    bool releaseChannelsOfGoneTools(const std::string& ip, uint16_t port);
    /// UDP link, before it closes: asks the gateway to drop the tunnels still open, so
    /// that a reopen finds the slots free. True when the answers are to be awaited.
    bool askTunnelsClosed();
    /// Waits, bounded, for the gateway's answers (off the closing thread).
    void awaitTunnelsClosed();
    /// The steps of a close after the relay connection has done its last work.
    void closeNow();
    /// Starts the thread that awaits the answers and then closes; false when no thread.
    bool startCloser();
    /// Waits for that thread to end (serving hand-offs on the main thread).
    void joinCloser();
    bool releasable() const;
    /// UDP listener: a new relay link with the endpoint it has (the old one is over).
    bool renewUdpLink();
    /// UDP listener: frees its relay links that are over and whose threads have ended.
    void dropEndedUdpLinks();
    // Listener side.
    void IdTCPServerConnect(platform::TcpContext* AContext);
    void IdTCPServerExecute(platform::TcpContext* AContext);
    void IdTCPServerDisconnect(platform::TcpContext* AContext);
    void forwardToServer(std::string bytes);
    void forwardToServer(const char* data, size_t len);
    /// The relay connection failed under a read or write of ours: unless this side or the
    /// relay server's orderly end caused it, the path is dead and this side ends the link.
    void relayFailed(const platform::SocketError& e);
    /// Ends the link from this side (event 2), noting why for the receiver.
    void endLink(const std::string& why);
    /// Listener: whether the local program at peer, talking to our local endpoint, may
    /// use the link (same user as this program); says a refusal once per program.
    bool admitLocal(bool udp, const std::string& localIp, uint16_t localPort,
                    const std::string& peerIp, uint16_t peerPort);
    void IdUDPServerUDPRead(const std::string& AData, const std::string& peerIP, uint16_t peerPort);
    TRemoteConnection* createLink(platform::TcpContext* AContext, bool udp);
    void releaseLink(TRemoteConnection* link);
    void destroyChildren();
    /// Stops the worker and waits for its end; a local client that takes nothing gets its
    /// connection cut after a while, so the wait ends.
    void stopWorkerDraining();
};

class TRemoteConnections {
  public:
    TRemoteConnections();
    virtual ~TRemoteConnections();  // Destroy: destroys every entry, front first

    uint32_t getNextNid();
    void addConnection(TRemoteConnection* c);
    void removeConnection(TRemoteConnection* c);

    TRemoteConnection* findContextById(uint32_t tid);
    TRemoteConnection* findContextByDevProto(int devid, int proto, bool TCP, int udpport);
    TRemoteConnection* findContextByThread(const platform::ThreadComponent* tid);
    TRemoteConnection* findContextByClient(const platform::TcpClient* tid);
    TRemoteConnection* findContextByContext(const platform::TcpContext* AContext);

    /// Opens a listener; throws what the listener's Connect throws (the listener stays).
    void Connect(int devid, int proto, const std::string& server, int serverport, bool protoTCP,
                 const std::string& token, int localport, TRemoteConnectionEvent onEvent);
    void DisConnect(int devid, int proto, bool protoTCP);

    /// Opens a listener that holds its port before its relay endpoint is known; throws
    /// what the bind throws, and then nothing of it stays.
    /// address: the loopback address to bind ("127.0.0.1", "127.0.0.2", ...).
    TRemoteConnection* Listen(int devid, int proto, bool protoTCP, int localport,
                              TRemoteConnectionEvent onEvent,
                              TRemoteConnectionAccepted onAccepted = nullptr,
                              const std::string& address = "127.0.0.1");
    /// The open listener of that device, kind and transport, or null.
    TRemoteConnection* findListener(int devid, int proto, bool protoTCP);
    /// Gives that listener its relay endpoint (TRemoteConnection::SetRelay); false when
    /// there is no such listener.
    bool SetRelay(int devid, int proto, bool protoTCP, const std::string& server, int serverport,
                  const std::string& token);
    /// TRemoteConnection::Reconnect of the listeners of that device and kind; true when a
    /// relay link was started.
    bool Reconnect(int devid, int proto);
    /// The last relay round-trip time of that device and kind's listeners, -1 if none.
    int relayRoundTrip(int devid, int proto);
    /// TRemoteConnection::DropRelay of that listener; false when there is none.
    bool DropRelay(int devid, int proto, bool protoTCP);
    /// The bytes that device and kind's listeners have had from their relay servers.
    uint64_t relayTraffic(int devid, int proto);
    /// Another socket holds the local port a listener would bind on address (the port as
    /// the caller knows it: 3671, 443).
    static bool LocalPortTaken(const std::string& address, int localport, bool protoTCP);

    /// Main thread: frees the listeners that are closed and whose relay links' threads
    /// have ended, with those links. Runs by itself after closes; callable any time.
    void releaseClosed();
    size_t connectionCount();

  private:
    std::atomic<uint32_t> nid{1};
    platform::LockedList<TRemoteConnection*> connectionlist;
};

/// The one registry of the process; null before CreateRemoteConnections and after
/// DestroyRemoteConnections.
TRemoteConnections* RemoteConnections();
void CreateRemoteConnections();
/// Clears the reference first, then destroys the registry (on the main thread).
void DestroyRemoteConnections();

/// Diagnostic hook: no-op unless a sink is attached; the sink runs on the main thread
/// (handed over synchronously), one call per line.
void Log(const std::string& text);
/// What the relay tells its sink. Events: a relay connection that fails or ends, with the
/// reason; tunnels released; datagrams dropped; a listener that cannot accept. Verbose
/// adds a line for each local client's relay connection and for each chunk and datagram
/// passed on, which a busy link turns into thousands of lines a minute.
enum class TLogLevel { Events, Verbose };
void SetLogSink(std::function<void(const std::string&)> sink, TLogLevel level = TLogLevel::Verbose);

/// Limits of the relay links (tests shorten them; a link takes those set when it is made).
struct TRelayLimits {
    int verdictMs = 10000;  // the relay server's reply to the handshake must come within this
    int stallMs = 30000;    // a link whose relay server takes no byte for this long ends
    size_t udpQueueBytes = 256 * 1024;  // frames waiting for a slow relay server, per UDP link
    // A TCP link one side of which has ended its sending ends when the other side then
    // sends nothing for this long.
    int halfCloseIdleMs = 60000;
    // A relay connection whose path died without a close ends within about 25 s, idle or
    // not: keep-alive probes (the relay server never sees them as data), and a bound on how
    // long sent bytes may stay unacknowledged.
    int keepAliveIdleMs = 10000;
    int keepAliveIntervalMs = 5000;
    int keepAliveProbes = 3;
    int unackedMs = 25000;
    bool knxReader = true;  // a UDP link reads KNXnet/IP on the way (off: bytes pass blind)
};
void SetRelayLimitsForTests(const TRelayLimits& limits);

/// Links serve only local programs that run as the same user as this program: another
/// account's connection is closed before anything reaches the relay, its datagrams are
/// dropped. true lets every account on the computer through (a visualisation server
/// under a service account). Process-wide; off by default.
void SetAllowOtherUsers(bool allow);
bool AllowOtherUsers();

/// Test-only seam: the next listener finds out again whether the system can tell the
/// users of local programs (and says so again when it cannot).
void ResetOwnerCheckForTests();

/// Test-only seam: looks the relay host up instead of the platform (unset: the platform).
void SetHostResolverForTests(std::function<std::string(const std::string&)> resolve);

/// Test-only seam: maps the local port a caller asks for to the one actually bound
/// (tests cannot bind 443 / 3671 outside their own network namespace). Production code
/// never sets it; unset means identity.
void SetLocalPortMapForTests(std::function<int(int)> map);
