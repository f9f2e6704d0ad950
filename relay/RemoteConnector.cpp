#include "relay/RemoteConnector.h"
// What every role shares: the diagnostic hook, the test seams, the one registry of the
// process, and the life of a listener or relay link (made, closed, destroyed).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/Handoff.h"
#include "platform/TcpClient.h"
#include "platform/TcpServer.h"
#include "platform/Thread.h"
#include "platform/UdpServer.h"
#include "relay/RelayWire.h"
#include "relay/RemoteConnectionImpl.h"

using platform::SocketError;
using platform::TcpClient;
using platform::TcpContext;
using platform::TcpServer;
using platform::ThreadComponent;
using platform::UdpServer;
using namespace relaydetail;

namespace {

std::mutex g_logMutex;
std::function<void(const std::string&)> g_logSink;
std::mutex g_portMapMutex;
std::function<int(int)> g_portMap;
std::atomic<TRemoteConnections*> g_registry{nullptr};
std::atomic<bool> g_logging{false};
std::atomic<bool> g_verboseLog{false};
std::mutex g_limitsMutex;
TRelayLimits g_limits;
std::function<std::string(const std::string&)> g_resolver;

}  // namespace

namespace relaydetail {

bool logging() {
    return g_logging.load(std::memory_order_relaxed);
}

bool verboseLogging() {
    return g_verboseLog.load(std::memory_order_relaxed);
}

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

std::function<std::string(const std::string&)> hostResolverForTests() {
    std::lock_guard<std::mutex> g(g_limitsMutex);
    return g_resolver;
}

std::string stallText(int ms) {
    return "the relay server took no data for " + std::to_string((ms + 999) / 1000) + " s";
}

void releaseClosedSoon() {
    platform::post([] {
        if (TRemoteConnections* r = RemoteConnections()) r->releaseClosed();
    });
}

}  // namespace relaydetail

void Log(const std::string& text) {
    if (!g_logging.load()) return;
    // The sink is taken where the line is handed over, not before: a sink removed while
    // the line waited for the main thread (its receiver gone) is never called.
    platform::synchronize([&] {
        std::function<void(const std::string&)> sink;
        {
            std::lock_guard<std::mutex> g(g_logMutex);
            sink = g_logSink;
        }
        if (sink) sink(text);
    });
}

void SetLogSink(std::function<void(const std::string&)> sink, TLogLevel level) {
    std::lock_guard<std::mutex> g(g_logMutex);
    g_verboseLog = sink && level == TLogLevel::Verbose;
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

TRemoteConnections* RemoteConnections() {
    return g_registry.load();
}

void CreateRemoteConnections() {
    if (!g_registry.load()) g_registry = new TRemoteConnections();
}

void DestroyRemoteConnections() {
    TRemoteConnections* r = g_registry.exchange(nullptr);
    delete r;
}

TRemoteConnection::TRemoteConnection(TRemoteConnection* owner) : d(std::make_unique<Impl>()) {
    d->owner = owner;
}

TRemoteConnection::~TRemoteConnection() {
    DisConnect();
    // A link still waiting for the gateway's answers finishes its close first (bounded).
    joinCloser();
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

platform::ThreadComponent* TRemoteConnection::threadHandle() const {
    return d->thread.get();
}
platform::TcpClient* TRemoteConnection::clientHandle() const {
    return d->client.get();
}
platform::TcpContext* TRemoteConnection::contextHandle() const {
    return d->context.get();
}
TRemoteConnection* TRemoteConnection::owner() const {
    return d->owner;
}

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

void TRemoteConnection::DisConnect() {
    // Closing serves hand-offs while it waits; the release of closed entries, one of
    // them, must leave this one alone until it is through.
    ++d->closing;
    struct Closed {
        Impl& d;
        ~Closed() { --d.closing; }
    } closed{*d};
    // Already closing: it ends by itself once the gateway has answered or its time is up.
    if (d->closerStarted) return;
    // Asked while the link still carries the gateway's answers. Nothing here waits for
    // them: the window's thread would stand still for as long as the gateway is silent.
    const bool awaitAnswers = isUDP && askTunnelsClosed();
    done = true;
    if (awaitAnswers) {
        // The link is closed for its receiver now, on this thread, as any close is: a link
        // opened again at once must not hear of this one's end later.
        raiseEventTwo();
        if (startCloser()) return;
    }
    closeNow();
}

void TRemoteConnection::closeNow() {
    d->releasingChannels = false;
    d->notifyState();
    if (d->thread && d->thread->Started()) d->thread->Stop();
    if (d->client) d->client->Disconnect();
    // The local ports are free once this returns: a link opened again at once binds them.
    if (d->IdUDPServer) d->IdUDPServer->SetActive(false);
    if (d->IdTCPServer) d->IdTCPServer->StopListening();
}

bool TRemoteConnection::startCloser() {
    d->closerStarted = true;
    try {
        d->closer = std::thread([this] {
            awaitTunnelsClosed();
            closeNow();  // its event 2 was raised by the close
            d->closerEnded = true;
            platform::notifyMainThread();
            releaseClosedSoon();
        });
        return true;
    } catch (const std::system_error&) {
        // No thread to wait on: the requests are out, the relay connection ends now.
        d->closerStarted = false;
        return false;
    }
}

void TRemoteConnection::joinCloser() {
    if (!d->closer.joinable()) return;
    // Its event 2 may wait for the main thread.
    if (platform::isMainThread())
        platform::waitWhileServicing([this] { return d->closerEnded.load(); });
    d->closer.join();
}
