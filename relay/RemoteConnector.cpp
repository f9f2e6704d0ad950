#include "relay/RemoteConnector.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <vector>

#include "platform/Handoff.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "platform/Thread.h"
#include "platform/UdpServer.h"
#include "relay/RelayWire.h"

using platform::SocketError;
using platform::TcpClient;
using platform::TcpContext;
using platform::TcpServer;
using platform::ThreadComponent;
using platform::UdpServer;

namespace {

std::mutex g_logMutex;
std::function<void(const std::string&)> g_logSink;
std::mutex g_portMapMutex;
std::function<int(int)> g_portMap;
std::atomic<TRemoteConnections*> g_registry{nullptr};
std::atomic<bool> g_logging{false};
std::mutex g_limitsMutex;
TRelayLimits g_limits;
std::function<std::string(const std::string&)> g_resolver;

// The per-chunk and per-datagram lines are only built when someone listens.
template <class Make>
void LogLazy(Make make) {
    if (g_logging.load(std::memory_order_relaxed)) Log(make());
}

constexpr int kRelayConnectTimeoutMs = 2000;
constexpr size_t kRelayRecvChunk = 409600;
// Most bytes one pass of an open TCP link moves in either direction. Large chunks keep
// a bulk transfer at few system calls; the buffer's pages are touched only as far as
// a receive fills them.
constexpr size_t kForwardChunk = 1 << 20;
constexpr int kMaxLocalClients = 10;
constexpr int kSettleMs = 100;
// How long an ended link's worker may take to hand the bytes it still holds to a local
// client that does not read them; then the client's connection is cut, which ends the write.
constexpr int kDrainMs = 1000;
// Waits that must notice a stop request also wake at once on the event itself (a socket
// shut down, the link's state signalled); this bound only caps a missed wake-up.
constexpr int kStopCheckMs = 1000;
const char* const kKnxMulticastGroup = "224.0.23.12";
const char* const kLoopback = "127.0.0.1";

int mapLocalPort(int port) {
    std::lock_guard<std::mutex> g(g_portMapMutex);
    return g_portMap ? g_portMap(port) : port;
}

TRelayLimits currentLimits() {
    std::lock_guard<std::mutex> g(g_limitsMutex);
    return g_limits;
}

bool isIPv4Literal(const std::string& host) {
    int dots = 0, digits = 0;
    for (char c : host) {
        if (c == '.') {
            if (digits == 0) return false;
            ++dots;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            if (++digits > 3) return false;
        } else {
            return false;
        }
    }
    return dots == 3 && digits > 0;
}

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

void releaseClosedSoon() {
    platform::post([] {
        if (TRemoteConnections* r = RemoteConnections()) r->releaseClosed();
    });
}

}  // namespace

void Log(const std::string& text) {
    std::function<void(const std::string&)> sink;
    {
        std::lock_guard<std::mutex> g(g_logMutex);
        sink = g_logSink;
    }
    if (!sink) return;
    platform::synchronize([&] { sink(text); });
}

void SetLogSink(std::function<void(const std::string&)> sink) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_logging = static_cast<bool>(sink);
    g_logSink = std::move(sink);
}

void SetRelayLimitsForTests(const TRelayLimits& limits) {
    std::lock_guard<std::mutex> g(g_limitsMutex);
    g_limits = limits;
}

void SetHostResolverForTests(std::function<std::string(const std::string&)> resolve) {
    std::lock_guard<std::mutex> g(g_limitsMutex);
    g_resolver = std::move(resolve);
}

void SetLocalPortMapForTests(std::function<int(int)> map) {
    std::lock_guard<std::mutex> g(g_portMapMutex);
    g_portMap = std::move(map);
}

TRemoteConnections* RemoteConnections() { return g_registry.load(); }

void CreateRemoteConnections() {
    if (!g_registry.load()) g_registry = new TRemoteConnections();
}

void DestroyRemoteConnections() {
    TRemoteConnections* r = g_registry.exchange(nullptr);
    delete r;
}

// ---------------------------------------------------------------------------------------

struct TRemoteConnection::Impl {
    TRemoteConnection* owner = nullptr;
    TRemoteConnections* registry = nullptr;
    bool quiet = false;  // released after its local client went away: no closing pauses
    bool destroying = false;  // main thread: the listener's destruction has begun
    bool listener = false;    // made by the registry's Connect (freed by it once closed)
    int closing = 0;          // main thread: inside DisConnect, or deleting one of its links
    TRelayLimits limits = currentLimits();

    // Listener.
    std::unique_ptr<UdpServer> IdUDPServer;
    std::unique_ptr<TcpServer> IdTCPServer;
    mutable std::mutex udpPeerMutex;  // the reply target is read by the worker as one pair
    std::string lastUDPreceivedHost;
    int lastUDPreceivedPort = 0;
    std::mutex childrenMutex;
    std::vector<TRemoteConnection*> children;  // the relay links this listener owns
    // The relay host's address, once looked up for one of the links: the next links use it
    // until a connect to it fails.
    std::mutex relayIpMutex;
    std::string relayIp;

    // Relay link.
    std::shared_ptr<TcpContext> context;
    std::unique_ptr<TcpClient> client;
    std::unique_ptr<ThreadComponent> thread;
    relaywire::FrameReassembler frames;  // worker only
    std::atomic<bool> workerEnded{false};
    std::atomic<bool> localGone{false};
    bool localHalfClosed = false;  // local client's thread only
    bool sentShutdown = false;     // local client's thread only
    // Bytes of before the verdict. The worker sends them as soon as the verdict is in;
    // from then on the local client's thread writes, under the same lock, so nothing
    // overtakes them.
    std::mutex heldMutex;
    std::string held;

    std::chrono::steady_clock::time_point verdictDeadline;  // worker only, once connected
    std::shared_ptr<HostLookup> lookup;  // under stateMutex: the name lookup under way

    // UDP link: frames on their way to the relay server. The main thread writes a frame
    // itself when the socket takes it at once; what it cannot write, and frames of before
    // the connection, wait here for the sender thread, which also opens the connection.
    std::unique_ptr<ThreadComponent> sender;
    std::atomic<bool> senderEnded{false};
    std::mutex sendMutex;
    std::condition_variable sendCv;
    std::string queued;
    bool wired = false;       // the handshake is out: frames may follow
    bool senderBusy = false;  // the sender is writing what it took from the queue
    bool sendFailed = false;  // the connection failed or ended: frames are lost
    uint64_t dropped = 0;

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
        if (!b) b.reset(new char[kForwardChunk]);
        return b.get();
    }

    // Wakes whoever waits on the link (the link is over): those a verdict wakes, the
    // local client's read too, and a name lookup in progress.
    void notifyState() {
        notifyVerdict();
        if (context) context->Interrupt();
        std::shared_ptr<HostLookup> l;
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
    void waitState(Pred pred) {
        std::unique_lock<std::mutex> lk(stateMutex);
        stateCv.wait_for(lk, std::chrono::milliseconds(kStopCheckMs), pred);
    }
};

TRemoteConnection::TRemoteConnection(TRemoteConnection* owner) : d(std::make_unique<Impl>()) {
    d->owner = owner;
}

TRemoteConnection::~TRemoteConnection() {
    DisConnect();
    if (!d->quiet) platform::pauseServicing(kSettleMs);
    destroyChildren();
    UDPcon = nullptr;
    if (d->sender) d->sender->StopAndWait();
    stopWorkerDraining();
    d->context.reset();
    if (d->client) {
        d->client->Disconnect();  // already closed: no second event
        d->client.reset();
    }
    if (d->IdUDPServer) {
        d->IdUDPServer->SetActive(false);
        d->IdUDPServer.reset();
    }
    if (d->IdTCPServer) {
        d->IdTCPServer->StopListening();
        d->IdTCPServer.reset();
    }
}

void TRemoteConnection::stopWorkerDraining() {
    if (!d->thread || d->thread->StopAndWaitFor(kDrainMs)) return;
    if (d->context) d->context->Close();
    d->thread->StopAndWait();
}

platform::ThreadComponent* TRemoteConnection::threadHandle() const { return d->thread.get(); }
platform::TcpClient* TRemoteConnection::clientHandle() const { return d->client.get(); }
platform::TcpContext* TRemoteConnection::contextHandle() const { return d->context.get(); }
TRemoteConnection* TRemoteConnection::owner() const { return d->owner; }

int TRemoteConnection::boundPort() const {
    if (d->IdTCPServer) return d->IdTCPServer->BoundPort();
    if (d->IdUDPServer) return d->IdUDPServer->BoundPort();
    return 0;
}

void TRemoteConnection::lastUDPreceived(std::string& host, int& port) const {
    std::lock_guard<std::mutex> g(d->udpPeerMutex);
    host = d->lastUDPreceivedHost;
    port = d->lastUDPreceivedPort;
}

// --- listener --------------------------------------------------------------------------

void TRemoteConnection::Connect(int devid_, int proto_, const std::string& server, int serverport_,
                                bool protoTCP, const std::string& token_, int localport) {
    devid = devid_;
    proto = proto_;
    token = token_;
    serverhost = server;
    serverport = serverport_;
    if (!d->registry) d->registry = RemoteConnections();
    const int port = mapLocalPort(localport);

    if (protoTCP) {
        auto srv = std::make_unique<TcpServer>();
        srv->MaxConnections = kMaxLocalClients;
        srv->ReuseSocket = false;  // nobody else may bind the port while we listen
        srv->NoDelay = true;  // KNX over TCP is small request/acknowledge exchanges
        srv->RecvChunk = kRelayRecvChunk;
        srv->DefaultPort = static_cast<uint16_t>(port);
        srv->OnExecute = [this](TcpContext* c) { IdTCPServerExecute(c); };
        srv->OnConnect = [this](TcpContext* c) { IdTCPServerConnect(c); };
        srv->OnDisconnect = [this](TcpContext* c) { IdTCPServerDisconnect(c); };
        Log("Start Listening");
        srv->Bindings.clear();
        srv->Bindings.push_back({kLoopback, static_cast<uint16_t>(port)});
        d->IdTCPServer = std::move(srv);
        d->IdTCPServer->StartListening();
        return;
    }

    auto udp = std::make_unique<UdpServer>();
    udp->ReuseSocket = false;  // another user's socket must not share the KNX port
    udp->BroadcastEnabled = true;
    udp->BindIP = kLoopback;
    udp->BindPort = static_cast<uint16_t>(port);
    udp->OnRead = [this](const std::string& data, const std::string& ip, uint16_t p) {
        IdUDPServerUDPRead(data, ip, p);
    };
    d->IdUDPServer = std::move(udp);
    d->IdUDPServer->Bind();
    try {
        d->IdUDPServer->JoinMulticast(kKnxMulticastGroup, kLoopback);
    } catch (const SocketError&) {
        // Some systems refuse the group on the loopback interface; unicast still works.
    }
    d->IdUDPServer->DefaultPort = static_cast<uint16_t>(port);
    // The relay link looks the host up and connects on its sender thread: neither may
    // hold the main thread. Datagrams that come meanwhile wait in its queue.
    TRemoteConnection* link = createLink(nullptr, true);
    UDPcon = link;
    link->d->sender->Start();
}

void TRemoteConnection::DisConnect() {
    // Closing serves hand-offs while it waits; the release of closed entries, one of
    // them, must leave this one alone until it is through.
    ++d->closing;
    struct Closed {
        Impl& d;
        ~Closed() { --d.closing; }
    } closed{*d};
    done = true;
    d->notifyState();
    if (d->thread && d->thread->Started()) d->thread->Stop();
    if (d->client) d->client->Disconnect();
    if (d->IdUDPServer) d->IdUDPServer->SetActive(false);
    if (d->IdTCPServer) {
        if (!d->quiet) platform::pauseServicing(kSettleMs);
        d->IdTCPServer->StopListening();
    }
}

TRemoteConnection* TRemoteConnection::createLink(TcpContext* AContext, bool udp) {
    auto* link = new TRemoteConnection(this);
    Impl& ld = *link->d;
    ld.registry = d->registry;
    if (AContext) {
        ld.context = AContext->shared_from_this();
        AContext->Data = link;
    }
    link->iid = d->registry->getNextNid();
    link->isUDP = udp;
    link->devid = devid;
    link->proto = proto;
    link->onEvent = onEvent;

    auto c = std::make_unique<TcpClient>();
    c->ReuseSocket = true;
    c->ConnectTimeoutMs = kRelayConnectTimeoutMs;
    c->NoDelay = true;
    c->Host = serverhost;
    c->Port = static_cast<uint16_t>(serverport);
    c->OnConnected = [link] { link->IdTCPClientConnected(); };
    c->OnDisconnected = [link] { link->IdTCPClientDisconnected(); };
    ld.client = std::move(c);
    ld.limits = d->limits;
    link->finished = false;

    ld.thread = std::make_unique<ThreadComponent>([link](ThreadComponent* tc) {
        try {
            link->onClientThreadRun(tc);
        } catch (...) {
            link->workerEnding();
            throw;
        }
        if (tc->Stopped()) link->workerEnding();
    });
    if (udp) {
        ld.sender = std::make_unique<ThreadComponent>([link](ThreadComponent* tc) {
            try {
                link->udpSenderRun(tc);
            } catch (...) {
            }
            link->d->senderEnded = true;
            if (link->done) releaseClosedSoon();
        });
    }
    link->clconnected = false;
    link->token = token;
    {
        std::lock_guard<std::mutex> g(d->childrenMutex);
        d->children.push_back(link);
    }
    d->registry->addConnection(link);
    return link;
}

void TRemoteConnection::IdTCPServerConnect(TcpContext* AContext) {
    if (!d->registry) throw SocketError("relay registry gone");
    if (done) throw SocketError("listener closed");
    Log("Server connect");
    TRemoteConnection* link = createLink(AContext, false);
    // A failure leaves through the server, which closes the local client and runs
    // IdTCPServerDisconnect; that releases the link. The link's owner hears of it as of
    // any end of a relay connection that was never accepted, before the link is gone.
    try {
        link->openRelayConnection();
    } catch (const SocketError& e) {
        Log(std::string("relay connect failed: ") + e.what());
        link->noteRelayError(e.what());
        if (!link->done) link->raiseEventTwo();
        throw;
    }
}

std::string TRemoteConnection::resolveRelayHost(const std::string& host) {
    std::function<std::string(const std::string&)> resolver;
    {
        std::lock_guard<std::mutex> g(g_limitsMutex);
        resolver = g_resolver;
    }
    if (!resolver) {
        if (isIPv4Literal(host)) return host;
        resolver = [](const std::string& h) { return platform::ResolveIPv4(h); };
    }
    auto l = std::make_shared<HostLookup>();
    {
        std::lock_guard<std::mutex> g(d->stateMutex);
        d->lookup = l;
    }
    if (done || finished) throw SocketError("link closed");
    std::thread([l, host, resolver] {
        std::string ip, error;
        try {
            ip = resolver(host);
        } catch (const std::exception& e) {
            error = e.what();
            if (error.empty()) error = "cannot resolve " + host;
        }
        {
            std::lock_guard<std::mutex> g(l->m);
            l->ip = ip;
            l->error = error;
            l->finished = true;
        }
        l->cv.notify_all();
    }).detach();
    std::unique_lock<std::mutex> lk(l->m);
    l->cv.wait(lk, [&] { return l->finished || l->abandoned; });
    if (!l->finished) throw SocketError("link closed during the lookup of " + host);
    if (!l->error.empty()) throw SocketError(l->error);
    return l->ip;
}

void TRemoteConnection::openRelayConnection() {
    TcpClient& c = *d->client;
    // A browser opens several connections at once; each would otherwise cost a thread and
    // a name query before its relay connect.
    Impl* listener = d->owner ? d->owner->d.get() : nullptr;
    std::string ip;
    if (listener) {
        std::lock_guard<std::mutex> g(listener->relayIpMutex);
        ip = listener->relayIp;
    }
    if (ip.empty()) {
        ip = resolveRelayHost(c.Host);
        if (listener) {
            std::lock_guard<std::mutex> g(listener->relayIpMutex);
            listener->relayIp = ip;
        }
    }
    c.Host = ip;
    try {
        c.Connect();
    } catch (const SocketError&) {
        // The address may be stale: the next link looks the name up again.
        if (listener) {
            std::lock_guard<std::mutex> g(listener->relayIpMutex);
            if (listener->relayIp == ip) listener->relayIp.clear();
        }
        throw;
    }
}

void TRemoteConnection::IdTCPServerExecute(TcpContext* AContext) {
    auto* link = static_cast<TRemoteConnection*>(AContext->Data);
    if (!link) throw SocketError("no relay link");
    Impl& ld = *link->d;
    auto over = [link, &ld] { return link->done || link->finished || ld.workerEnded; };

    if (over()) {
        // The relay link has ended: the worker writes what it still holds for this
        // client, then the client is let go so that it sees the end. A client that reads
        // nothing cannot hold the worker past the drain time.
        link->stopWorkerDraining();
        throw SocketError("relay link ended");
    }
    if (ld.localHalfClosed) {
        if (link->clconnected && !ld.sentShutdown) {
            ld.sentShutdown = true;
            link->forwardToServer("");  // what came before the verdict goes ahead of the end
            ld.client->ShutdownSend();
        }
        // The reply direction goes on until the relay server ends it too.
        ld.waitState([&] { return over() || (link->clconnected && !ld.sentShutdown); });
        return;
    }
    if (!link->clconnected && [&] {
            std::lock_guard<std::mutex> g(ld.heldMutex);
            return ld.held.size() >= kRelayRecvChunk;
        }()) {
        // Enough held: leave the rest in the socket, so that the client waits too.
        ld.waitState([&] { return over() || link->clconnected.load(); });
        return;
    }
    // A read that finds the client's sending side ended passes that on, as ssh and
    // stunnel do; false then.
    auto readLocal = [&](auto read) {
        try {
            read();
            return true;
        } catch (const SocketError&) {
            if (!AContext->PeerSendClosed()) throw;  // reset or closed by us: client gone
            ld.localHalfClosed = true;
            return false;
        }
    };
    if (link->clconnected) {
        char* buf = Impl::chunk(ld.toRelay);
        size_t n = 0;
        if (readLocal([&] { n = AContext->ReadSome(buf, kForwardChunk, kStopCheckMs); }) && n > 0)
            link->forwardToServer(buf, n);
        return;
    }
    bool data = false;
    if (!readLocal([&] { data = AContext->WaitForData(kStopCheckMs); }) || !data) return;
    // Held until the verdict. Taking them here keeps the wait above reading, so that
    // everything that came before the verdict goes out in one write.
    std::string bytes = AContext->TakeAll();
    {
        std::lock_guard<std::mutex> g(ld.heldMutex);
        if (!link->clconnected) {
            ld.held += bytes;
            return;
        }
    }
    link->forwardToServer(std::move(bytes));  // the verdict came meanwhile
}

void TRemoteConnection::forwardToServer(std::string bytes) { forwardToServer(bytes.data(), bytes.size()); }

void TRemoteConnection::forwardToServer(const char* data, size_t len) {
    std::lock_guard<std::mutex> g(d->heldMutex);
    std::string joined;
    if (!d->held.empty()) {
        joined.swap(d->held);
        joined.append(data, len);
        data = joined.data();
        len = joined.size();
    }
    if (len == 0) return;
    LogLazy([&] { return "bytes to server: " + std::to_string(len); });
    d->client->Write(data, len);
}

void TRemoteConnection::IdTCPServerDisconnect(TcpContext* AContext) {
    auto* link = static_cast<TRemoteConnection*>(AContext->Data);
    if (!link) return;
    Impl& ld = *link->d;
    // A link closed by DisConnect is invisible to the registry's lookups: its end is
    // not logged. It is released all the same.
    if (ld.registry && ld.registry->findContextByContext(AContext) == link) Log("server disconnect");
    ld.localGone = true;
    link->finished = true;
    if (ld.thread) ld.thread->Stop();
    if (ld.registry) ld.registry->removeConnection(link);
    // The local side is over: close the relay connection too. Not this side's decision
    // about the link, so no event is raised. A link that is done has been closed by
    // this side, or is being closed right now: DisConnect sets done before it closes
    // the relay connection, and this client may have ended in between because of it.
    // That close, with its event 2, is left to DisConnect.
    if (!link->done) ld.client->Abort();
    if (ld.thread) ld.thread->StopAndWait();
    AContext->Data = nullptr;
    // Freed on the main thread, where every other use of a link happens.
    platform::synchronize([this, link] { releaseLink(link); });
}

void TRemoteConnection::releaseLink(TRemoteConnection* link) {
    // Once the listener is being destroyed its links are destroyed there, one after
    // the other, each with the pause of every entry's destruction.
    if (d->destroying) return;
    {
        std::lock_guard<std::mutex> g(d->childrenMutex);
        auto it = std::find(d->children.begin(), d->children.end(), link);
        if (it == d->children.end()) return;
        d->children.erase(it);
    }
    // Deleting the link serves hand-offs while it waits for its threads. A release pass
    // among them must leave this listener alone until the link is gone: destroying the
    // listener there would wait for the local client thread that is waiting for this.
    ++d->closing;
    link->d->quiet = true;
    delete link;
    --d->closing;
    // A closed listener waits for its last link to go; this may have been it.
    if (done) releaseClosedSoon();
}

void TRemoteConnection::destroyChildren() {
    std::vector<TRemoteConnection*> open;
    {
        std::lock_guard<std::mutex> g(d->childrenMutex);
        open = d->children;
    }
    if (open.empty() && !d->IdTCPServer) return;
    d->destroying = true;
    // Close every relay connection of ours while its link is whole: one event 2 each.
    for (TRemoteConnection* c : open)
        if (!c->done) c->DisConnect();
    // Local clients end now; their threads release their links through hand-offs,
    // which run here while we wait.
    if (d->IdTCPServer) d->IdTCPServer->DisconnectAll();
    for (;;) {
        TRemoteConnection* c = nullptr;
        {
            std::lock_guard<std::mutex> g(d->childrenMutex);
            if (d->children.empty()) break;
            c = d->children.front();
            d->children.erase(d->children.begin());
        }
        if (d->registry) d->registry->removeConnection(c);
        if (d->quiet) c->d->quiet = true;
        delete c;
    }
}

void TRemoteConnection::IdUDPServerUDPRead(const std::string& AData, const std::string& peerIP,
                                           uint16_t peerPort) {
    {
        std::lock_guard<std::mutex> g(d->udpPeerMutex);
        d->lastUDPreceivedHost = peerIP;
        d->lastUDPreceivedPort = peerPort;
    }
    LogLazy([&] { return "lastUDPreceivedPort " + std::to_string(peerPort); });
    if (AData.empty()) return;
    LogLazy([&] { return "from UDP bytes to server: " + std::to_string(AData.size()); });
    if (!UDPcon) return;  // no relay link: dropped
    UDPcon->sendFrame(relaywire::BuildFrame(AData));
}

void TRemoteConnection::sendFrame(std::string frame) {
    Impl& ld = *d;
    std::unique_lock<std::mutex> lk(ld.sendMutex);
    // A link that has ended loses its datagrams, like any UDP path.
    if (done || finished || ld.sendFailed) return;
    if (ld.wired && !ld.senderBusy && ld.queued.empty()) {
        // The usual case: one frame, one write that does not wait, before the next
        // datagram is handled.
        size_t n = 0;
        try {
            n = ld.client->WriteSome(frame.data(), frame.size());
        } catch (const SocketError&) {
            ld.sendFailed = true;
            return;
        }
        if (n == frame.size()) return;
        // The rest of a frame that has begun must follow it, whatever the bound.
        ld.queued.append(frame, n, std::string::npos);
    } else if (ld.queued.size() + frame.size() > ld.limits.udpQueueBytes) {
        // A datagram transport may drop: the newest goes, the queued ones keep their order.
        const uint64_t dropped = ++ld.dropped;
        lk.unlock();
        Log("UDP queue full, datagrams dropped: " + std::to_string(dropped));
        return;
    } else {
        ld.queued += frame;
    }
    lk.unlock();
    ld.sendCv.notify_one();
}

void TRemoteConnection::udpSenderRun(ThreadComponent* sender) {
    sender->Stop();  // one pass: the whole sending life of the link
    Impl& ld = *d;
    try {
        openRelayConnection();
    } catch (const SocketError& e) {
        noteRelayError(e.what());
        {
            std::lock_guard<std::mutex> g(ld.sendMutex);
            ld.sendFailed = true;
            ld.queued.clear();
        }
        if (done) return;  // closed while it opened: nothing to report
        // The caller of Connect is long gone: the failure reaches the receiver as the end
        // of a link that was never accepted, as a refusal would. The listener stays and
        // drops its datagrams.
        raiseEventTwo();
        finished = true;
        Log("finished " + std::to_string(iid));
        done = true;
        ld.notifyState();
        return;
    }
    auto over = [this] { return done || finished; };
    for (;;) {
        std::string batch;
        {
            std::unique_lock<std::mutex> lk(ld.sendMutex);
            ld.senderBusy = false;
            ld.sendCv.wait(lk, [&] { return !ld.queued.empty() || over() || ld.sendFailed; });
            if (over() || ld.sendFailed) return;
            batch.swap(ld.queued);
            ld.senderBusy = true;
        }
        try {
            ld.client->WriteWithProgress(batch.data(), batch.size(), ld.limits.stallMs);
        } catch (const SocketError& e) {
            {
                std::lock_guard<std::mutex> g(ld.sendMutex);
                ld.sendFailed = true;
                ld.queued.clear();
            }
            // A relay server that took nothing for so long has ended the link for us:
            // closed by this side, with event 2, like any close of ours.
            if (!e.ConnectionClosed() && !over()) ld.client->Disconnect();
            return;
        }
    }
}

// --- relay link ------------------------------------------------------------------------

void TRemoteConnection::IdTCPClientConnected() {
    if (done) {
        // Closed while it was opening: nobody waits for it, and nothing is reported.
        d->client->Abort();
        return;
    }
    Log("IdTCPClientConnected");
    relayReached = true;
    d->client->RecvChunk = kRelayRecvChunk;
    Log("writing init to " + std::to_string(iid));
    d->verdictDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(d->limits.verdictMs);
    {
        // Frames that came while the connection opened follow the handshake.
        std::lock_guard<std::mutex> g(d->sendMutex);
        // Two writes; the first tells the system the second follows at once, so that the
        // relay server gets the handshake in one segment and reads it in one go.
        d->client->WriteMore(relaywire::kHandshakePrefix);
        d->client->Write(relaywire::TokenBytes(token));
        d->wired = true;
    }
    raiseEventOne();
    // The worker starts only now: a quick refusal (event 2 from the worker) can then
    // never be reported before this link's event 1.
    d->thread->Start();
}

void TRemoteConnection::raiseEventOne() {
    {
        std::lock_guard<std::mutex> g(d->eventMutex);
        if (d->eventTwoRaised) return;  // already closed and reported
        d->eventOneRunning = true;
    }
    if (onEvent) onEvent(this, 1);
    bool two, waited;
    {
        std::lock_guard<std::mutex> g(d->eventMutex);
        d->eventOneRunning = false;
        two = d->eventTwoPending;
        d->eventTwoRaised = d->eventTwoRaised || two;
        waited = d->mainWaitsForEventOne;
    }
    // Only a close that waits is woken: waking the main thread for every new connection
    // would put a thread switch on the path of its first byte.
    if (waited) platform::notifyMainThread();
    // Closed by another thread while event 1 was being handled: event 2 right behind it.
    if (two && onEvent) onEvent(this, 2);
}

void TRemoteConnection::noteRelayError(const std::string& what) {
    // The receiver reads it in event 2, on whichever thread raises that: once event 2 is
    // under way it stays as it is.
    std::lock_guard<std::mutex> g(d->eventMutex);
    if (!d->eventTwoRaised) relayError = what;
}

void TRemoteConnection::raiseEventTwo() {
    std::unique_lock<std::mutex> lk(d->eventMutex);
    if (d->eventOneRunning) {
        if (!platform::isMainThread()) {
            d->eventTwoPending = true;
            return;
        }
        // The receiver may be handing event 1 to this very thread: serve it until it is
        // through, then report the close here, where it happened.
        d->mainWaitsForEventOne = true;
        lk.unlock();
        platform::waitWhileServicing([this] {
            std::lock_guard<std::mutex> g(d->eventMutex);
            return !d->eventOneRunning;
        });
        lk.lock();
    }
    d->eventTwoRaised = true;
    lk.unlock();
    if (onEvent) onEvent(this, 2);
}

void TRemoteConnection::IdTCPClientDisconnected() {
    Log("IdTCPClientDisConnected");
    raiseEventTwo();
    clconnected = false;
    finished = true;
    if (d->thread) d->thread->Stop();
    Log("finished " + std::to_string(iid));
    done = true;
    d->notifyState();
}

void TRemoteConnection::workerEnding() {
    d->workerEnded = true;
    d->notifyState();
    if (done) releaseClosedSoon();
}

bool TRemoteConnection::releasable() const {
    auto threadsOver = [](const TRemoteConnection* e) {
        const Impl& x = *e->d;
        return (!x.thread || !x.thread->Started() || x.workerEnded) &&
               (!x.sender || !x.sender->Started() || x.senderEnded);
    };
    if (!done || !d->listener || d->closing > 0) return false;
    std::lock_guard<std::mutex> g(d->childrenMutex);
    // TCP links are freed by their local client's thread as it ends; the listener waits
    // for that. The UDP listener's link is freed with it, once its threads have ended.
    if (d->IdTCPServer) return d->children.empty();
    for (const TRemoteConnection* c : d->children)
        if (!c->done || c->d->closing > 0 || !threadsOver(c)) return false;
    return true;
}

void TRemoteConnection::onClientThreadRun(ThreadComponent* sender) {
    TRemoteConnection* found = d->registry ? d->registry->findContextByThread(sender) : nullptr;
    if (found != this || finished) {
        // Over: hand the local client what already came for it, then end (returning
        // would only bring the next pass straight back).
        if (!isUDP && !d->localGone && d->context && d->client->Buffered() > 0) {
            try {
                d->context->Write(d->client->TakeAll());
            } catch (const SocketError&) {
            }
        }
        sender->Stop();
        return;
    }
    if (!clconnected)
        replyStep();
    else
        dataStep();
}

void TRemoteConnection::replyStep() {
    // Blocks until the reply comes or its time is up: every way of ending the link
    // shuts the relay connection down, which wakes this read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d->verdictDeadline -
                                                                            std::chrono::steady_clock::now());
    std::string reply;
    try {
        if (left.count() <= 0) throw SocketError("no verdict in time");
        if (!d->client->WaitForData(static_cast<int>(left.count()))) return;  // the next pass ends it
        // Exactly 8 bytes; what follows stays buffered for the data step.
        d->client->ReadTimeoutMs = std::max<int>(1, static_cast<int>(left.count()));
        reply = d->client->ReadExact(relaywire::kReplyLength);
        d->client->ReadTimeoutMs = 0;
    } catch (const SocketError& e) {
        if (e.ConnectionClosed()) throw;
        // A relay server that gives no verdict in time is taken as refusing.
        d->client->Disconnect();
        return;
    }
    if (relaywire::CheckReply(reply) == relaywire::Verdict::Accepted) {
        {
            std::lock_guard<std::mutex> g(d->heldMutex);
            clconnected = true;
            Log("connected " + std::to_string(iid));
            // The local client's bytes of before the verdict go out from here: waking its
            // thread to write them would cost a connection's first byte a thread switch.
            if (!d->held.empty()) {
                std::string bytes;
                bytes.swap(d->held);
                LogLazy([&] { return "bytes to server: " + std::to_string(bytes.size()); });
                d->client->Write(bytes);
            }
        }
        d->notifyVerdict();
        return;
    }
    d->client->Disconnect();  // refused: our own close, event 2 from here
}

void TRemoteConnection::dataStep() {
    if (!isUDP) {
        char* buf = Impl::chunk(d->toLocal);
        const size_t n = d->client->ReadSome(buf, kForwardChunk, -1);
        if (n == 0) return;
        LogLazy([&] { return "bytes from server: " + std::to_string(n); });
        if (d->localGone) return;  // nothing goes to a client after it has gone
        d->context->Write(buf, n);
        return;
    }
    if (d->client->Buffered() == 0) d->client->WaitForData(-1);
    std::string chunk = d->client->TakeAll();
    if (chunk.empty()) return;
    LogLazy([&] { return "bytes from server: " + std::to_string(chunk.size()); });
    std::vector<std::string> datagrams;
    const bool aligned = d->frames.Feed(chunk, datagrams);
    TRemoteConnection* listener = d->owner;
    for (const std::string& payload : datagrams) {
        std::string host;
        int port = 0;
        listener->lastUDPreceived(host, port);
        LogLazy([&] { return "returning to UDP: " + std::to_string(payload.size()); });
        LogLazy([&] { return "returning to UDP port: " + std::to_string(port); });
        if (port == 0 || host.empty()) continue;  // no local peer yet: nobody to reply to
        UdpServer* udp = listener->d->IdUDPServer.get();
        if (!udp || !udp->Active()) continue;
        try {
            udp->SendTo(host, static_cast<uint16_t>(port), payload.data(), payload.size());
        } catch (const SocketError&) {
            // A datagram that cannot be sent is lost like any UDP datagram.
        }
    }
    if (!aligned) {
        // Misaligned stream: nothing after this point can be trusted as a frame.
        d->client->Disconnect();
    }
}

// --- registry --------------------------------------------------------------------------

TRemoteConnections::TRemoteConnections() = default;

TRemoteConnections::~TRemoteConnections() {
    // Front first: a listener before its relay links. The lock is not held while an
    // entry is destroyed, because the relay threads need it to finish.
    TRemoteConnection* e = nullptr;
    while (connectionlist.takeFirst(e)) delete e;
}

uint32_t TRemoteConnections::getNextNid() { return nid.fetch_add(1) + 1; }

void TRemoteConnections::addConnection(TRemoteConnection* c) { connectionlist.add(c); }

void TRemoteConnections::removeConnection(TRemoteConnection* c) { connectionlist.remove(c); }

namespace {
template <class Match>
TRemoteConnection* findLast(platform::LockedList<TRemoteConnection*>& list, Match match) {
    return list.withLock([&](std::vector<TRemoteConnection*>& items) {
        TRemoteConnection* found = nullptr;
        for (TRemoteConnection* e : items)
            if (!e->done && match(e)) found = e;
        return found;
    });
}
}  // namespace

TRemoteConnection* TRemoteConnections::findContextById(uint32_t tid) {
    return findLast(connectionlist, [tid](TRemoteConnection* e) { return e->iid == tid; });
}

TRemoteConnection* TRemoteConnections::findContextByDevProto(int devid, int proto, bool TCP, int udpport) {
    return findLast(connectionlist, [=](TRemoteConnection* e) {
        if (e->devid != devid || e->proto != proto || e->isUDP == TCP) return false;
        return TCP || udpport == 0 || e->udpport == udpport;
    });
}

TRemoteConnection* TRemoteConnections::findContextByThread(const platform::ThreadComponent* tid) {
    return findLast(connectionlist, [tid](TRemoteConnection* e) { return e->threadHandle() == tid; });
}

TRemoteConnection* TRemoteConnections::findContextByClient(const platform::TcpClient* tid) {
    return findLast(connectionlist, [tid](TRemoteConnection* e) { return e->clientHandle() == tid; });
}

TRemoteConnection* TRemoteConnections::findContextByContext(const platform::TcpContext* AContext) {
    return findLast(connectionlist, [AContext](TRemoteConnection* e) { return e->contextHandle() == AContext; });
}

void TRemoteConnections::Connect(int devid, int proto, const std::string& server, int serverport,
                                 bool protoTCP, const std::string& token, int localport,
                                 TRemoteConnectionEvent onEvent) {
    auto* listener = new TRemoteConnection(nullptr);
    listener->d->registry = this;
    listener->d->listener = true;
    listener->onEvent = std::move(onEvent);
    addConnection(listener);
    listener->Connect(devid, proto, server, serverport, protoTCP, token, localport);
}

void TRemoteConnections::DisConnect(int devid, int proto, bool protoTCP) {
    while (TRemoteConnection* e = findContextByDevProto(devid, proto, protoTCP, 0)) e->DisConnect();
    releaseClosedSoon();
}

void TRemoteConnections::releaseClosed() {
    std::vector<TRemoteConnection*> closed = connectionlist.withLock([](std::vector<TRemoteConnection*>& items) {
        std::vector<TRemoteConnection*> out;
        for (auto it = items.begin(); it != items.end();) {
            if ((*it)->releasable()) {
                out.push_back(*it);
                it = items.erase(it);
            } else {
                ++it;
            }
        }
        return out;
    });
    for (TRemoteConnection* e : closed) {
        e->d->quiet = true;  // already closed: none of the pauses of closing
        delete e;
    }
}

size_t TRemoteConnections::connectionCount() { return connectionlist.size(); }
