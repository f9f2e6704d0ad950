// The listener role: a local TCP or UDP server on the loopback address, one relay link per
// local TCP client or one for the UDP server, and the local side of each TCP link.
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
#include "relay/RemoteConnectionImpl.h"
#include "relay/RemoteConnector.h"

using platform::SocketError;
using platform::TcpClient;
using platform::TcpContext;
using platform::TcpServer;
using platform::ThreadComponent;
using platform::UdpServer;
using namespace relaydetail;

void TRemoteConnection::Connect(int devid_, int proto_, const std::string& server, int serverport_,
                                bool protoTCP, const std::string& token_, int localport) {
    Listen(devid_, proto_, protoTCP, localport);
    SetRelay(server, serverport_, token_);
}

void TRemoteConnection::Listen(int devid_, int proto_, bool protoTCP, int localport,
                               const std::string& address) {
    devid = devid_;
    proto = proto_;
    if (!d->registry) d->registry = RemoteConnections();
    const int port = mapLocalPort(localport);
    relaydetail::ownerCheckOn();  // finds out once, at the first link, whether it can run

    if (protoTCP) {
        auto srv = std::make_unique<TcpServer>();
        srv->MaxConnections = kMaxLocalClients;
        srv->ReuseSocket = false;  // nobody else may bind the port while we listen
        srv->NoDelay = true;       // KNX over TCP is small request/acknowledge exchanges
        srv->RecvChunk = kRelayRecvChunk;
        srv->DefaultPort = static_cast<uint16_t>(port);
        srv->OnExecute = [this](TcpContext* c) { IdTCPServerExecute(c); };
        srv->OnConnect = [this](TcpContext* c) { IdTCPServerConnect(c); };
        srv->OnDisconnect = [this](TcpContext* c) { IdTCPServerDisconnect(c); };
        // The acceptor must not wait for the main thread: the line goes there by post.
        srv->OnAcceptError = [](const std::string& t) { platform::post([t] { Log(t); }); };
        LogVerbose("Start Listening");
        srv->Bindings.clear();
        srv->Bindings.push_back({address, static_cast<uint16_t>(port)});
        d->IdTCPServer = std::move(srv);
        d->IdTCPServer->StartListening();
        return;
    }

    auto udp = std::make_unique<UdpServer>();
    udp->ReuseSocket = false;  // another user's socket must not share the KNX port
    udp->BroadcastEnabled = true;
    udp->BindIP = address;
    udp->BindPort = static_cast<uint16_t>(port);
    udp->OnRead = [this](const std::string& data, const std::string& ip, uint16_t p) {
        IdUDPServerUDPRead(data, ip, p);
    };
    // On the receiving thread: another user's datagram is dropped before the main thread
    // sees it, and its sender never becomes the one answers go to.
    udp->OnAdmit = [this](const std::string& ip, uint16_t p) {
        const UdpServer* s = d->IdUDPServer.get();
        return admitLocal(true, s->BindIP, s->BoundPort(), ip, p);
    };
    d->IdUDPServer = std::move(udp);
    d->IdUDPServer->Bind();
    try {
        d->IdUDPServer->JoinMulticast(kKnxMulticastGroup, address);
    } catch (const SocketError&) {
        // Some systems refuse the group on the loopback interface; unicast still works.
    }
    d->IdUDPServer->DefaultPort = static_cast<uint16_t>(port);
    // The relay link is made now, so that datagrams of before the grant wait in its
    // bounded queue; its sender starts once the endpoint is known.
    UDPcon = createLink(nullptr, true);
}

bool TRemoteConnection::SetRelay(const std::string& server, int serverport_,
                                 const std::string& token_) {
    {
        std::lock_guard<std::mutex> g(d->endpointMutex);
        serverhost = server;
        serverport = serverport_;
        token = token_;
        d->hasEndpoint = true;
    }
    {
        std::lock_guard<std::mutex> g(d->relayIpMutex);
        d->relayIp.clear();  // the host may be another one now
    }
    d->notifyVerdict();  // local clients that wait for the endpoint
    if (!d->IdUDPServer || done) return false;
    TRemoteConnection* link = UDPcon;
    if (link && !link->done && !link->finished && !link->d->sender->Started()) {
        // The link made with the listener: it takes the endpoint and opens now. The
        // relay link looks the host up and connects on its sender thread: neither may
        // hold the main thread. Datagrams that come meanwhile wait in its queue.
        link->token = token_;
        link->d->client->Host = server;
        link->d->client->Port = static_cast<uint16_t>(serverport_);
        link->d->sender->Start();
        return true;
    }
    return renewUdpLink();
}

bool TRemoteConnection::Reconnect() {
    if (done) return false;
    {
        std::lock_guard<std::mutex> g(d->relayIpMutex);
        d->relayIp.clear();
    }
    if (!d->IdUDPServer) return false;
    return renewUdpLink();
}

void TRemoteConnection::DropRelay() {
    std::lock_guard<std::mutex> g(d->endpointMutex);
    d->hasEndpoint = false;
}

bool TRemoteConnection::renewUdpLink() {
    if (done || !d->IdUDPServer || !d->hasEndpoint) return false;
    if (UDPcon && !UDPcon->done && !UDPcon->finished) {
        // A link that has reported its end is over, though its thread may still be on
        // the way out.
        std::lock_guard<std::mutex> g(UDPcon->d->eventMutex);
        if (!UDPcon->d->eventTwoRaised) return false;  // still alive
    }
    dropEndedUdpLinks();
    // The local peers keep talking to the same bound socket; only the relay side is new.
    TRemoteConnection* link = createLink(nullptr, true);
    if (TRemoteConnection* lost = UDPcon) {
        // The tunnels the lost link leaves open stay the new one's to end.
        std::lock_guard<std::mutex> g(lost->d->channelsMutex);
        link->d->channels = lost->d->channels;
        link->d->inheritedChannels = lost->d->channels.Open();
    }
    UDPcon = link;
    link->d->sender->Start();
    return true;
}

void TRemoteConnection::dropEndedUdpLinks() {
    std::vector<TRemoteConnection*> ended;
    {
        std::lock_guard<std::mutex> g(d->childrenMutex);
        for (auto it = d->children.begin(); it != d->children.end();) {
            const Impl& x = *(*it)->d;
            const bool over = (*it)->done && x.closing == 0 &&
                              (!x.thread || !x.thread->Started() || x.workerEnded) &&
                              (!x.sender || !x.sender->Started() || x.senderEnded) &&
                              (!x.closerStarted || x.closerEnded);
            if (*it != UDPcon && over) {
                ended.push_back(*it);
                it = d->children.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (TRemoteConnection* c : ended) {
        if (d->registry) d->registry->removeConnection(c);
        delete c;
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
    link->onAccepted = onAccepted;
    std::string host, tok;
    int port = 0;
    {
        std::lock_guard<std::mutex> g(d->endpointMutex);
        host = serverhost;
        port = serverport;
        tok = token;
    }

    auto c = std::make_unique<TcpClient>();
    c->ReuseSocket = true;
    c->ConnectTimeoutMs = kRelayConnectTimeoutMs;
    c->NoDelay = true;
    c->KeepAlive.idleMs = d->limits.keepAliveIdleMs;
    c->KeepAlive.intervalMs = d->limits.keepAliveIntervalMs;
    c->KeepAlive.probes = d->limits.keepAliveProbes;
    c->KeepAlive.userTimeoutMs = d->limits.unackedMs;
    c->Host = host;
    c->Port = static_cast<uint16_t>(port);
    c->OnConnected = [link] { link->IdTCPClientConnected(); };
    c->OnDisconnected = [link] { link->IdTCPClientDisconnected(); };
    ld.client = std::move(c);
    ld.limits = d->limits;
    link->finished = false;
    if (udp && d->IdUDPServer) {
        // Whatever address and port the listener holds: that is where the local tool
        // finds the gateway.
        ld.knxSelfKnown = knxnetip::ParseIPv4(d->IdUDPServer->BindIP, ld.knxSelf);
        ld.knxSelf.port = d->IdUDPServer->BoundPort();
    }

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
    link->token = tok;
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
    // Another user's program is let go before a relay connection is made for it.
    if (!admitLocal(false, d->IdTCPServer->Bindings.front().IP, d->IdTCPServer->BoundPort(),
                    AContext->PeerIP(), AContext->PeerPort()))
        throw SocketError("local program of another user");
    if (!d->hasEndpoint) {
        // The port was bound before the service granted the link: the client waits for
        // the grant, as long as a relay server's verdict may take.
        const auto end =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(d->limits.verdictMs);
        while (!d->hasEndpoint && !done && std::chrono::steady_clock::now() < end)
            d->waitState([&] { return d->hasEndpoint.load() || done.load(); });
        if (!d->hasEndpoint || done) throw SocketError("no relay endpoint");
    }
    LogVerbose("Server connect");
    TRemoteConnection* link = createLink(AContext, false);
    // A failure leaves through the server, which closes the local client and runs
    // IdTCPServerDisconnect; that releases the link. The link's owner hears of it as of
    // any end of a relay connection that was never accepted, before the link is gone.
    try {
        link->openRelayConnection();
    } catch (const SocketError& e) {
        Log(std::string("relay connect failed: ") + e.what());
        link->noteRelayError(e.what(), e.Kind());
        if (!link->done) link->raiseEventTwo();
        throw;
    }
}

void TRemoteConnection::IdTCPServerExecute(TcpContext* AContext) {
    using Clock = std::chrono::steady_clock;
    auto* link = static_cast<TRemoteConnection*>(AContext->Data);
    if (!link) throw SocketError("no relay link");
    Impl& ld = *link->d;
    // A relay server that ended its sending in order has not ended the link: the local
    // client may still have things to say.
    auto over = [link, &ld] {
        return link->done || link->finished || (ld.workerEnded && !ld.relayHalfClosed);
    };
    // How much longer the side still sending may stay silent; <= 0: too long.
    auto quietLeftMs = [&ld](Clock::time_point since) {
        const auto quiet =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since);
        return static_cast<int>(
            std::min<int64_t>(ld.limits.halfCloseIdleMs - quiet.count(), kStopCheckMs));
    };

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
        // Both sides have ended their sending: the link is over, as when the relay
        // server closes after its answer.
        if (ld.relayHalfClosed) throw SocketError("both directions ended");
        if (!ld.sentShutdown) {
            ld.waitState([&] { return over() || link->clconnected.load(); });
            return;
        }
        // The reply direction goes on until the relay server ends it too, as long as it
        // does not stay silent for too long.
        const Clock::time_point heard{
            Clock::duration(ld.lastFromRelay.load(std::memory_order_relaxed))};
        const int left = quietLeftMs(std::max(ld.quietSince, heard));
        if (left <= 0) {
            link->endLink("no answer from the relay server for " +
                          std::to_string((ld.limits.halfCloseIdleMs + 999) / 1000) + " s");
            return;  // the next pass lets the client go
        }
        ld.waitState([&] { return over() || ld.relayHalfClosed.load(); }, left);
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
            ld.quietSince = Clock::now();
            return false;
        }
    };
    if (link->clconnected) {
        // Held bytes the worker could not write at once go first.
        if (ld.heldLeft.load(std::memory_order_relaxed) && ld.heldLeft.exchange(false))
            link->forwardToServer("");
        int waitMs = kStopCheckMs;
        if (ld.relayHalfClosed) {
            if (!ld.relayEndSeen) {
                ld.relayEndSeen = true;
                ld.quietSince = Clock::now();
            }
            // The relay server has answered and ended; a client that neither sends nor
            // closes is let go, as if it had gone. The relay link did nothing wrong: no
            // event.
            waitMs = quietLeftMs(ld.quietSince);
            if (waitMs <= 0) throw SocketError("local client silent after the relay server's end");
        }
        char* buf = Impl::chunk(ld.toRelay);
        size_t n = 0;
        if (readLocal([&] { n = AContext->ReadSome(buf, kForwardChunk, waitMs); }) && n > 0) {
            link->forwardToServer(buf, n);
            if (ld.relayEndSeen) ld.quietSince = Clock::now();
        }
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

void TRemoteConnection::forwardToServer(std::string bytes) {
    forwardToServer(bytes.data(), bytes.size());
}

void TRemoteConnection::forwardToServer(const char* data, size_t len) {
    try {
        std::lock_guard<std::mutex> g(d->heldMutex);
        std::string joined;
        if (!d->held.empty()) {
            joined.swap(d->held);
            joined.append(data, len);
            data = joined.data();
            len = joined.size();
        }
        if (len == 0) return;
        LogVerbose([&] { return "bytes to server: " + std::to_string(len); });
        // A relay server that takes nothing holds this client's thread only so long.
        d->client->WriteWithProgress(data, len, d->limits.stallMs);
    } catch (const SocketError& e) {
        // Outside the lock: the end's event may wait for the main thread.
        if (e.ConnectionClosed() || e.Code() != 0)
            relayFailed(e);
        else if (!done && !finished)
            endLink(stallText(d->limits.stallMs));
        throw;
    }
}

void TRemoteConnection::IdTCPServerDisconnect(TcpContext* AContext) {
    auto* link = static_cast<TRemoteConnection*>(AContext->Data);
    if (!link) return;
    Impl& ld = *link->d;
    // A link closed by DisConnect is invisible to the registry's lookups: its end is
    // not logged. It is released all the same.
    if (ld.registry && ld.registry->findContextByContext(AContext) == link)
        LogVerbose("server disconnect");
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
    // the other.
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
    LogVerbose([&] { return "lastUDPreceivedPort " + std::to_string(peerPort); });
    if (AData.empty()) return;
    LogVerbose([&] { return "from UDP bytes to server: " + std::to_string(AData.size()); });
    if (!UDPcon) return;  // no relay link: dropped
    if (UDPcon->d->limits.knxReader) {
        // Another tool talks while channels are held: a tool that ended without closing
        // its tunnel (knxd stopped with Ctrl-C) frees its slot for this one first.
        bool otherHolds = false;
        {
            std::lock_guard<std::mutex> g(UDPcon->d->channelsMutex);
            for (const auto& [ch, tool] : UDPcon->d->channelTools)
                otherHolds = otherHolds || tool.ip != peerIP || tool.port != peerPort;
        }
        if (otherHolds) UDPcon->releaseChannelsOfGoneTools(peerIP, peerPort);
        // Sent as it came; only a channel it closes is noted.
        UDPcon->noteChannels(AData);
    }
    UDPcon->sendFrame(relaywire::BuildFrame(AData));
}

bool TRemoteConnection::releasable() const {
    auto threadsOver = [](const TRemoteConnection* e) {
        const Impl& x = *e->d;
        return (!x.thread || !x.thread->Started() || x.workerEnded) &&
               (!x.sender || !x.sender->Started() || x.senderEnded) &&
               (!x.closerStarted || x.closerEnded);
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
