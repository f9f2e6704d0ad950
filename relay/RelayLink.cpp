// The relay link role: the connection to the relay server, its handshake and verdict,
// the relay side of an open link's bytes, the UDP frames, and the link's events.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <system_error>
#include <vector>

#include "http/ProxyConnect.h"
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

namespace {

// A resolver that never answers keeps each lookup's thread until the system gives up on
// it: only so many may be under way at once, whatever local clients do.
constexpr int kMaxLookups = 8;
std::atomic<int> lookupsUnderWay{0};

const char* const kNotResolvedInTime = "relay host name not resolved in time";

}  // namespace

std::string TRemoteConnection::resolveRelayHost(const std::string& host) {
    std::function<std::string(const std::string&)> resolver = hostResolverForTests();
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
    if (lookupsUnderWay.fetch_add(1) >= kMaxLookups) {
        --lookupsUnderWay;
        throw SocketError(kNotResolvedInTime);
    }
    try {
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
            --lookupsUnderWay;
            l->cv.notify_all();
        }).detach();
    } catch (const std::system_error&) {
        --lookupsUnderWay;
        throw SocketError(kNotResolvedInTime);
    }
    // The lookup has the connect's deadline: a resolver that never answers must not hold
    // the link, or the user, longer than a relay that never answers would.
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::milliseconds(d->client->ConnectTimeoutMs > 0 ? d->client->ConnectTimeoutMs : 10000);
    std::unique_lock<std::mutex> lk(l->m);
    l->cv.wait_until(lk, until, [&] { return l->finished || l->abandoned; });
    if (l->abandoned && !l->finished) throw SocketError("link closed during the lookup of " + host);
    if (!l->finished) throw SocketError(kNotResolvedInTime);
    if (!l->error.empty()) throw SocketError(l->error);
    return l->ip;
}

void TRemoteConnection::openRelayConnection() {
    TcpClient& c = *d->client;
    // The relay goes the way an https URL to its host would: through the proxy chosen
    // for that name, which then looks the name up itself.
    const proxy::Choice route = proxy::ProxyFor(c.Host);
    if (route.proxy) {
        const std::string& proxyHost = route.proxy->host;
        proxy::Route(c, *route.proxy, isIPv4Literal(proxyHost) ? proxyHost : resolveRelayHost(proxyHost));
        c.Connect();
        return;
    }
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
        } catch (const SocketError& e) {
            ld.sendFailed = true;
            lk.unlock();
            relayFailed(e);  // a dead path may show here first, and only here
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
        noteRelayError(e.what(), e.Kind());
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
        LogVerbose([&] { return "finished " + std::to_string(iid); });
        done = true;
        ld.notifyState();
        return;
    }
    // The requests that end the tunnels of a closed link still go out.
    auto over = [this, &ld] { return (done && !ld.releasingChannels) || finished; };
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
            if (over()) return;
            if (e.ConnectionClosed() || e.Code() != 0)
                relayFailed(e);
            else
                endLink(stallText(ld.limits.stallMs));
            return;
        }
    }
}

void TRemoteConnection::IdTCPClientConnected() {
    if (done) {
        // Closed while it was opening: nobody waits for it, and nothing is reported.
        d->client->Abort();
        return;
    }
    LogVerbose("IdTCPClientConnected");
    relayReached = true;
    d->client->RecvChunk = kRelayRecvChunk;
    LogVerbose([&] { return "writing init to " + std::to_string(iid); });
    d->connectedAt = std::chrono::steady_clock::now();
    d->verdictDeadline = d->connectedAt + std::chrono::milliseconds(d->limits.verdictMs);
    {
        // Frames that came while the connection opened follow the handshake.
        std::lock_guard<std::mutex> g(d->sendMutex);
        // Two writes; the first tells the system the second follows at once, so that the
        // relay server gets the handshake in one segment and reads it in one go.
        d->client->WriteMore(relaywire::kHandshakePrefix);
        d->client->Write(relaywire::TokenBytes(token));
        // A link that replaces a lost one first ends the tunnels that one left open: the
        // lost connection could not, and the gateway would hold their slots for minutes.
        std::string release;
        for (uint8_t ch : d->inheritedChannels)
            release += relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(ch));
        d->inheritedChannels.clear();
        if (!release.empty()) {
            Log("releasing tunnel channels of the lost link");
            d->client->Write(release);
        }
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

void TRemoteConnection::noteRelayError(const std::string& what, platform::SocketFailure kind) {
    // The receiver reads it in event 2, on whichever thread raises that: once event 2 is
    // under way it stays as it is.
    std::lock_guard<std::mutex> g(d->eventMutex);
    // The first reason is the cause; what follows are its echoes on other threads.
    if (!d->eventTwoRaised && relayError.empty()) {
        relayError = what;
        relayFailure = kind;
    }
}

void TRemoteConnection::raiseEventTwo() {
    std::unique_lock<std::mutex> lk(d->eventMutex);
    // Once per link: a close that reported at once ends its relay connection later.
    if (d->eventTwoRaised) return;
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
    LogVerbose("IdTCPClientDisConnected");
    raiseEventTwo();
    clconnected = false;
    finished = true;
    if (d->thread) d->thread->Stop();
    LogVerbose([&] { return "finished " + std::to_string(iid); });
    done = true;
    d->notifyState();
}

void TRemoteConnection::relayFailed(const SocketError& e) {
    if (done || finished || d->localGone) return;  // our own close, or the local client's
    // The relay server's orderly end, or our close waking the other direction: nothing
    // died on the way. A failure met by another thread's call counts, whatever this one
    // saw after it.
    if (!d->client->Failed() && !d->client->Connected()) return;
    endLink(e.what());
}

void TRemoteConnection::endLink(const std::string& why) {
    noteRelayError(why);
    Log("relay ended " + std::to_string(iid) + ": " + why);
    d->client->Disconnect();  // event 2 from here, as for a refusal
}

void TRemoteConnection::workerEnding() {
    d->workerEnded = true;
    d->notifyState();  // a close waiting for the gateway's answers: none can come any more
    if (done) releaseClosedSoon();
}

void TRemoteConnection::onClientThreadRun(ThreadComponent* sender) {
    TRemoteConnection* found = d->registry ? d->registry->findContextByThread(sender) : nullptr;
    // A link that is done is found no more; one closed with tunnels open still reads the
    // gateway's answers until its close is through.
    if ((found != this && !d->releasingChannels) || finished) {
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
    try {
        if (!clconnected)
            replyStep();
        else
            dataStep();
    } catch (const SocketError& e) {
        // The relay side ended without us: closed, reset, or a path that died. The UDP
        // link, which serves every local peer, and a TCP link still waiting for its
        // verdict report it as their end; an open TCP link just ends with its client.
        if (!done && !finished && (isUDP || !clconnected))
            endLink(e.ConnectionClosed() ? "the relay server closed the connection" : e.what());
        throw;
    }
}

void TRemoteConnection::replyStep() {
    // Blocks until the reply comes or its time is up: every way of ending the link
    // shuts the relay connection down, which wakes this read.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        d->verdictDeadline - std::chrono::steady_clock::now());
    std::string reply;
    try {
        if (left.count() <= 0) throw SocketError("no verdict in time");
        if (!d->client->WaitForData(static_cast<int>(left.count())))
            return;  // the next pass ends it
        // Exactly 8 bytes; what follows stays buffered for the data step.
        d->client->ReadTimeoutMs = std::max<int>(1, static_cast<int>(left.count()));
        reply = d->client->ReadExact(relaywire::kReplyLength);
        d->client->ReadTimeoutMs = 0;
    } catch (const SocketError& e) {
        if (e.ConnectionClosed()) {
            relayFailed(e);
            throw;
        }
        // A relay server that gives no verdict in time is taken as refusing.
        noteRelayError("no answer from the relay server in time");
        d->client->Disconnect();
        return;
    }
    if (relaywire::CheckReply(reply) == relaywire::Verdict::Accepted) {
        bool rest = false;
        std::optional<SocketError> failed;
        {
            std::lock_guard<std::mutex> g(d->heldMutex);
            clconnected = true;
            LogVerbose([&] { return "connected " + std::to_string(iid); });
            // The local client's bytes of before the verdict go out from here: waking its
            // thread to write them would cost a connection's first byte a thread switch.
            // Only what the socket takes at once, though: this thread is the relay server's
            // only reader, and a relay server that sends without reading would hold a
            // waiting write here, and with it both directions. The local client's thread
            // writes the rest, ahead of anything new, with the stall limit.
            if (!d->held.empty()) {
                LogVerbose([&] { return "bytes to server: " + std::to_string(d->held.size()); });
                try {
                    d->held.erase(0, d->client->WriteSome(d->held.data(), d->held.size()));
                } catch (const SocketError& e) {
                    failed = e;
                }
                rest = !d->held.empty();
                d->heldLeft = rest;
            }
        }
        if (failed) {
            relayFailed(*failed);
            throw *failed;
        }
        d->notifyVerdict();
        if (rest && d->context) d->context->Interrupt();
        const auto rtt = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - d->connectedAt);
        rttMs = static_cast<int>(rtt.count());
        if (d->owner) d->owner->rttMs = rttMs.load();
        if (onAccepted) onAccepted(this, rttMs);
        return;
    }
    noteRelayError("the relay server refused the link");
    d->client->Disconnect();  // refused: our own close, event 2 from here
}

void TRemoteConnection::dataStep() {
    if (!isUDP) {
        char* buf = Impl::chunk(d->toLocal);
        size_t n = 0;
        try {
            n = d->client->ReadSome(buf, kForwardChunk, -1);
        } catch (const SocketError& e) {
            if (!d->client->PeerSendClosed() || done || finished || d->localGone) {
                relayFailed(e);
                throw;
            }
            // The relay server has said all it will say. The local client hears the same,
            // and its own bytes still go to the relay server until it ends them too.
            try {
                d->context->ShutdownSend();
            } catch (const SocketError&) {
            }
            d->relayHalfClosed = true;
            d->thread->Stop();
            return;
        }
        if (n == 0) return;
        d->noteFromRelay();
        if (d->owner) d->owner->fromRelay.fetch_add(n, std::memory_order_relaxed);
        LogVerbose([&] { return "bytes from server: " + std::to_string(n); });
        if (d->localGone) return;  // nothing goes to a client after it has gone
        d->context->Write(buf, n);
        return;
    }
    try {
        if (d->client->Buffered() == 0) d->client->WaitForData(-1);
    } catch (const SocketError& e) {
        relayFailed(e);
        throw;
    }
    std::string chunk = d->client->TakeAll();
    if (chunk.empty()) return;
    if (d->owner) d->owner->fromRelay.fetch_add(chunk.size(), std::memory_order_relaxed);
    LogVerbose([&] { return "bytes from server: " + std::to_string(chunk.size()); });
    std::vector<std::string> datagrams;
    const bool aligned = d->frames.Feed(chunk, datagrams);
    TRemoteConnection* listener = d->owner;
    for (std::string& payload : datagrams) {
        std::string host;
        int port = 0;
        listener->lastUDPreceived(host, port);
        if (d->limits.knxReader) {
            knxFromGateway(payload);
            const knxnetip::ChannelChange c = knxnetip::ReadChannelChange(payload);
            if (c.kind != knxnetip::ChannelChange::None) {
                std::lock_guard<std::mutex> g(d->channelsMutex);
                if (c.kind == knxnetip::ChannelChange::Opened && port != 0) {
                    d->channelTools[c.channel] = {host, static_cast<uint16_t>(port)};
                } else if (c.kind == knxnetip::ChannelChange::Closed &&
                           d->releasedForGoneTools.test(c.channel)) {
                    // The gateway's answer to a release of ours: its tool is gone.
                    d->releasedForGoneTools.reset(c.channel);
                    continue;
                }
            }
        }
        LogVerbose([&] { return "returning to UDP: " + std::to_string(payload.size()); });
        LogVerbose([&] { return "returning to UDP port: " + std::to_string(port); });
        if (port == 0 || host.empty()) continue;  // no local peer yet: nobody to reply to
        UdpServer* udp = listener->d->IdUDPServer.get();
        if (!udp || !udp->Active()) continue;
        // The port that passed may have changed hands since: asked again for each answer.
        if (!listener->admitLocal(true, udp->BindIP, udp->BoundPort(), host, static_cast<uint16_t>(port))) {
            // A tool that ended without closing its tunnel: the gateway's datagram to it
            // finds no socket. Its channel is released now.
            if (d->limits.knxReader) releaseChannelsOfGoneTools("", 0);
            continue;
        }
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

void TRemoteConnection::knxFromGateway(std::string& datagram) {
    if (d->knxSelfKnown) knxnetip::RewriteEndpoints(datagram, d->knxSelf);
    noteChannels(datagram);
}

void TRemoteConnection::noteChannels(std::string_view datagram) {
    const knxnetip::ChannelChange c = knxnetip::ReadChannelChange(datagram);
    if (c.kind == knxnetip::ChannelChange::None) return;
    {
        std::lock_guard<std::mutex> g(d->channelsMutex);
        if (c.kind == knxnetip::ChannelChange::Closed) d->channelTools.erase(c.channel);
        if (!d->channels.Apply(c)) return;
    }
    if (c.kind == knxnetip::ChannelChange::Closed && d->releasingChannels) {
        { std::lock_guard<std::mutex> g(d->stateMutex); }
        d->stateCv.notify_all();
    }
}

bool TRemoteConnection::releaseChannelsOfGoneTools(const std::string& ip, uint16_t port) {
    Impl& ld = *d;
    std::map<uint8_t, Impl::ToolEndpoint> held;
    {
        std::lock_guard<std::mutex> g(ld.channelsMutex);
        held = ld.channelTools;
    }
    std::vector<uint8_t> release;
    std::map<std::pair<std::string, uint16_t>, bool> gone;  // one lookup per tool
    for (const auto& [ch, tool] : held) {
        if (tool.ip == ip && tool.port == port) continue;
        const auto key = std::make_pair(tool.ip, tool.port);
        auto it = gone.find(key);
        if (it == gone.end()) it = gone.emplace(key, relaydetail::udpEndpointGone(tool.ip, tool.port)).first;
        if (!it->second) continue;
        release.push_back(ch);
        Log("KNX tool at " + tool.ip + ":" + std::to_string(tool.port) +
            " has ended without closing its tunnel: channel " + std::to_string(ch) +
            " released at the gateway");
    }
    if (release.empty()) return false;
    {
        std::lock_guard<std::mutex> g(ld.channelsMutex);
        for (uint8_t ch : release) {
            ld.channelTools.erase(ch);
            ld.releasedForGoneTools.set(ch);
        }
    }
    // Ahead of whatever the new tool sends next: the relay keeps the order, so the
    // gateway frees the slot before it reads the new tool's CONNECT_REQUEST.
    for (uint8_t ch : release) sendFrame(relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(ch)));
    return true;
}

bool TRemoteConnection::askTunnelsClosed() {
    Impl& ld = *d;
    std::vector<uint8_t> open;
    {
        std::lock_guard<std::mutex> g(ld.channelsMutex);
        open = ld.channels.Open();
    }
    // Nobody would hear the request, or the answer, on a link that has ended.
    if (open.empty() || done || finished || !clconnected || ld.workerEnded) return false;
    if (ld.releasingChannels.exchange(true)) return false;
    Log("releasing tunnel channels: " + std::to_string(open.size()));
    // The gateway keeps an abandoned tunnel for minutes, and most have only a few: a
    // tool that reopens the link at once would find none free.
    for (uint8_t ch : open) sendFrame(relaywire::BuildFrame(knxnetip::BuildDisconnectRequest(ch)));
    return true;
}

void TRemoteConnection::awaitTunnelsClosed() {
    Impl& ld = *d;
    // The link is done by now: only its own end, or the gateway's answers, count.
    auto over = [this, &ld] {
        if (finished || ld.workerEnded) return true;
        {
            std::lock_guard<std::mutex> g(ld.sendMutex);
            if (ld.sendFailed) return true;
        }
        std::lock_guard<std::mutex> g(ld.channelsMutex);
        return !ld.channels.Any();
    };
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTunnelReleaseMs);
    std::unique_lock<std::mutex> lk(ld.stateMutex);
    ld.stateCv.wait_until(lk, until, over);
}
