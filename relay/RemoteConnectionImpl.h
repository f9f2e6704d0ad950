#pragma once
// What the relay's roles share inside the library: the state of a listener or relay link,
// the limits every link is made with, and the seams the tests set. Not for other layers.
#include <algorithm>
#include <bitset>
#include <map>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "platform/Thread.h"
#include "platform/UdpServer.h"
#include "relay/KnxNetIp.h"
#include "relay/RelayWire.h"
#include "relay/RemoteConnector.h"

namespace relaydetail {

/// True while a log sink listens.
bool logging();
/// True while a log sink takes the verbose lines.
bool verboseLogging();

/// A verbose line (a local client's relay connection, a chunk or a datagram passed on):
/// only built when a sink takes such lines.
template <class Make>
void LogVerbose(Make make) {
    if (verboseLogging()) Log(make());
}
inline void LogVerbose(const char* text) {
    if (verboseLogging()) Log(text);
}

// A relay that does not answer is given up after 2 s; one that refuses must be told as
// refused, which takes Windows 2 s more (kRefusedConnectMs). The heal's back-off runs from
// the end of each try and keeps its own figures.
constexpr int kRelayConnectTimeoutMs = 2000 + platform::kRefusedConnectMs;
constexpr size_t kRelayRecvChunk = 409600;
// Most bytes one pass of an open TCP link moves in either direction. Large chunks keep
// a bulk transfer at few system calls; the buffer's pages are touched only as far as
// a receive fills them.
constexpr size_t kForwardChunk = 1 << 20;
constexpr int kMaxLocalClients = 10;
// How long an ended link's worker may take to hand the bytes it still holds to a local
// client that does not read them; then the client's connection is cut, which ends the write.
constexpr int kDrainMs = 1000;
// Waits that must notice a stop request also wake at once on the event itself (a socket
// shut down, the link's state signalled); this bound only caps a missed wake-up.
constexpr int kStopCheckMs = 1000;
// How long a closing UDP link waits for the gateway to confirm that its tunnels are gone.
constexpr int kTunnelReleaseMs = 1000;
const char* const kKnxMulticastGroup = "224.0.23.12";
const char* const kLoopback = "127.0.0.1";

int mapLocalPort(int port);
TRelayLimits currentLimits();
/// The resolver a test set, or an empty function for the platform's.
std::function<std::string(const std::string&)> hostResolverForTests();
bool isIPv4Literal(const std::string& host);

// A name lookup runs on a thread of its own that owns this state, so that a link closed
// meanwhile stops waiting at once and the lookup ends whenever it ends.
struct HostLookup {
    std::mutex m;
    std::condition_variable cv;
    bool finished = false;
    bool abandoned = false;
    std::string ip;
    std::string error;
};

/// Whether listeners check the user of local programs: not when other users are
/// allowed, nor where the system cannot tell (found once, said once).
bool ownerCheckOn();
/// Whether the system can tell which sockets exist and whose they are (found once).
bool ownersKnown();
/// Whether nothing holds ip:port as a UDP socket any more (the program has ended); false
/// where that cannot be told.
bool udpEndpointGone(const std::string& ip, uint16_t port);

/// Posts a release pass of the registry to the main thread.
void releaseClosedSoon();

/// Why a link ended whose relay server took no byte for ms.
std::string stallText(int ms);

}  // namespace relaydetail

struct TRemoteConnection::Impl {
    TRemoteConnection* owner = nullptr;
    TRemoteConnections* registry = nullptr;
    bool destroying = false;  // main thread: the listener's destruction has begun
    bool listener = false;    // made by the registry's Connect (freed by it once closed)
    int closing = 0;          // main thread: inside DisConnect, or deleting one of its links
    TRelayLimits limits = relaydetail::currentLimits();

    // Listener.
    std::unique_ptr<platform::UdpServer> IdUDPServer;
    std::unique_ptr<platform::TcpServer> IdTCPServer;
    mutable std::mutex udpPeerMutex;  // the reply target is read by the worker as one pair
    std::string lastUDPreceivedHost;
    int lastUDPreceivedPort = 0;
    std::mutex childrenMutex;
    std::vector<TRemoteConnection*> children;  // the relay links this listener owns
    // The relay host's address, once looked up for one of the links: the next links use it
    // until a connect to it fails.
    std::mutex relayIpMutex;
    std::string relayIp;
    // The relay endpoint (serverhost, serverport, token), under endpointMutex: set once
    // the service's grant is in, after the port was bound; it may change on a new grant.
    std::mutex endpointMutex;
    std::atomic<bool> hasEndpoint{false};
    // Local programs of other users refused so far (account/pid), each said once.
    mutable std::mutex refusedMutex;
    std::set<std::string> refusedSaid;
    std::string refusedAccount;

    // Relay link.
    std::shared_ptr<platform::TcpContext> context;
    std::unique_ptr<platform::TcpClient> client;
    std::unique_ptr<platform::ThreadComponent> thread;
    relaywire::FrameReassembler frames;  // worker only
    std::atomic<bool> workerEnded{false};
    std::atomic<bool> localGone{false};
    bool localHalfClosed = false;  // local client's thread only
    bool sentShutdown = false;     // local client's thread only
    // The relay server ended its sending side in order and the local client was told so;
    // the worker is over, the local client's bytes still go to the relay server.
    std::atomic<bool> relayHalfClosed{false};
    // When the relay server last sent a byte (steady clock, ns): a local client that has
    // ended its sending waits for the answer only so long.
    std::atomic<int64_t> lastFromRelay{0};
    // Local client's thread only: since when the side still sending has been silent.
    std::chrono::steady_clock::time_point quietSince{};
    bool relayEndSeen = false;
    // The worker could write only part of the held bytes at once: the local client's
    // thread writes the rest, ahead of anything new.
    std::atomic<bool> heldLeft{false};
    // Bytes of before the verdict. The worker sends them as soon as the verdict is in;
    // from then on the local client's thread writes, under the same lock, so nothing
    // overtakes them.
    std::mutex heldMutex;
    std::string held;

    std::chrono::steady_clock::time_point verdictDeadline;  // worker only, once connected
    std::chrono::steady_clock::time_point connectedAt;      // worker only, once connected
    std::shared_ptr<relaydetail::HostLookup> lookup;  // under stateMutex: the name lookup under way

    // UDP link: frames on their way to the relay server. The main thread writes a frame
    // itself when the socket takes it at once; what it cannot write, and frames of before
    // the connection, wait here for the sender thread, which also opens the connection.
    std::unique_ptr<platform::ThreadComponent> sender;
    std::atomic<bool> senderEnded{false};
    std::mutex sendMutex;
    std::condition_variable sendCv;
    std::string queued;
    bool wired = false;       // the handshake is out: frames may follow
    bool senderBusy = false;  // the sender is writing what it took from the queue
    bool sendFailed = false;  // the connection failed or ended: frames are lost
    uint64_t dropped = 0;

    // UDP link: the local tool reaches the gateway only through the listener, so the
    // gateway's endpoints in its answers become the listener's own address and port.
    knxnetip::Endpoint knxSelf;
    bool knxSelfKnown = false;
    // The gateway's tunnel channels opened through this link and not yet closed: main
    // thread (the local tool's side) and worker (the gateway's side).
    std::mutex channelsMutex;
    knxnetip::Channels channels;
    // Which local tool opened each channel (where the gateway's CONNECT_RESPONSE went),
    // so that a tool that ended without a DISCONNECT_REQUEST (knxd stopped with Ctrl-C or
    // killed) has its channel released at once instead of holding the gateway's slot for
    // minutes; and the channels this side released so, whose answers no tool expects.
    struct ToolEndpoint {
        std::string ip;
        uint16_t port = 0;
    };
    std::map<uint8_t, ToolEndpoint> channelTools;
    std::bitset<256> releasedForGoneTools;
    // Set before the link is marked done: its worker goes on reading, and its sender
    // writing, until the gateway has answered or its time is up.
    std::atomic<bool> releasingChannels{false};
    // A link closed with tunnels open waits for the gateway's answers on a thread of its
    // own, which then ends the relay connection: the closing thread never waits on the
    // gateway. Started and joined by the thread that closes and destroys the link.
    std::thread closer;
    std::atomic<bool> closerStarted{false};
    std::atomic<bool> closerEnded{false};
    // Those still open on the link this one replaces: asked to close right behind the
    // handshake (sender thread, under sendMutex).
    std::vector<uint8_t> inheritedChannels;

    // Event 2 of a link never reaches the receiver before its event 1.
    std::mutex eventMutex;
    bool eventOneRunning = false;
    bool eventTwoPending = false;
    bool eventTwoRaised = false;
    bool mainWaitsForEventOne = false;  // a close on the main thread waits out event 1

    std::mutex stateMutex;
    std::condition_variable stateCv;

    // Where an open TCP link's bytes pass through, one per direction: the local
    // client's thread fills toRelay, the worker fills toLocal.
    std::unique_ptr<char[]> toRelay, toLocal;
    static char* chunk(std::unique_ptr<char[]>& b) {
        if (!b) b.reset(new char[relaydetail::kForwardChunk]);
        return b.get();
    }

    // Wakes whoever waits on the link (the link is over): those a verdict wakes, the
    // local client's read too, and a name lookup in progress.
    void notifyState() {
        notifyVerdict();
        if (context) context->Interrupt();
        std::shared_ptr<relaydetail::HostLookup> l;
        {
            std::lock_guard<std::mutex> g(stateMutex);
            l = lookup;
        }
        if (l) {
            {
                std::lock_guard<std::mutex> g(l->m);
                l->abandoned = true;
            }
            l->cv.notify_all();
        }
    }
    // The verdict is awaited on the state (a local client with a full hold, or one whose
    // sending side has ended) and by the sender. A local client's read has nothing to
    // learn from it: waking that thread would put a switch on the first byte's path.
    void notifyVerdict() {
        { std::lock_guard<std::mutex> g(stateMutex); }
        stateCv.notify_all();
        { std::lock_guard<std::mutex> g(sendMutex); }
        sendCv.notify_all();
    }
    template <class Pred>
    void waitState(Pred pred, int ms = relaydetail::kStopCheckMs) {
        std::unique_lock<std::mutex> lk(stateMutex);
        stateCv.wait_for(lk, std::chrono::milliseconds(std::max(1, ms)), pred);
    }
    void noteFromRelay() {
        lastFromRelay.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                            std::memory_order_relaxed);
    }
};
