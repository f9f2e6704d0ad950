// The registry role: the process-wide list of listeners and relay links, looked up by
// id, device and kind, thread, relay connection or local client.
#include <vector>

#include "platform/PortProbe.h"
#include "relay/RemoteConnectionImpl.h"
#include "relay/RemoteConnector.h"

using namespace relaydetail;

// Keeps a locked list of raw pointers to listeners and relay links and deletes those still on it
// when it is destroyed. Connect and Listen create a listener, list it and then open it; SetRelay,
// Reconnect and DropRelay find it again by device, kind and transport and pass the call on.
// Lookups skip entries marked done, so a closed entry vanishes from them before it is freed.
// Closing therefore has two steps: DisConnect marks entries done, and a release pass posted for
// later unlists and deletes them.
TRemoteConnections::TRemoteConnections() = default;

TRemoteConnections::~TRemoteConnections() {
    // A UDP link with tunnels open gives the gateway up to a second to confirm their end:
    // all of them closed first wait side by side, not one after the other. Nothing frees
    // an entry meanwhile: the registry is no longer reachable for a release pass.
    std::vector<TRemoteConnection*> udpLinks =
        connectionlist.withLock([](std::vector<TRemoteConnection*>& items) {
            std::vector<TRemoteConnection*> out;
            for (TRemoteConnection* e : items)
                if (e->isUDP && !e->done) out.push_back(e);
            return out;
        });
    // Called with the lock released. A link with answers to await hands the wait to its own closer
    // thread and returns, so the waits overlap; the destructor of each entry below joins that
    // thread.
    for (TRemoteConnection* e : udpLinks) e->DisConnect();
    // Front first: a listener before its relay links. The lock is not held while an
    // entry is destroyed, because the relay threads need it to finish.
    TRemoteConnection* e = nullptr;
    while (connectionlist.takeFirst(e)) delete e;
}

uint32_t TRemoteConnections::getNextNid() {
    // fetch_add returns the value before the addition: nid starts at 1, so the first id given out
    // is 2.
    return nid.fetch_add(1) + 1;
}

void TRemoteConnections::addConnection(TRemoteConnection* c) {
    connectionlist.add(c);
}

void TRemoteConnections::removeConnection(TRemoteConnection* c) {
    // Only unlists the entry. Whoever calls this must delete it, as Listen does when its bind
    // fails.
    connectionlist.remove(c);
}

namespace {
template <class Match>
TRemoteConnection* findLast(platform::LockedList<TRemoteConnection*>& list, Match match) {
    // The scan does not stop at a match, so the last live entry in list order wins over earlier
    // ones. The match runs under the list lock, but the result is used after it is released, so
    // the caller relies on nothing freeing the entry meanwhile.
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

TRemoteConnection* TRemoteConnections::findContextByDevProto(int devid, int proto, bool TCP,
                                                             int udpport) {
    return findLast(connectionlist, [=](TRemoteConnection* e) {
        // isUDP and TCP are opposites, so equal values mean the wrong transport: a UDP entry
        // (true) asked for with TCP true is rejected.
        if (e->devid != devid || e->proto != proto || e->isUDP == TCP) return false;
        // A udpport of 0 matches any UDP entry of that device and kind; for TCP the port is
        // ignored.
        return TCP || udpport == 0 || e->udpport == udpport;
    });
}

// Pass a real handle: null would match a live entry that has no worker. The client and context
// lookups below behave the same way.
TRemoteConnection* TRemoteConnections::findContextByThread(const platform::ThreadComponent* tid) {
    return findLast(connectionlist,
                    [tid](TRemoteConnection* e) { return e->threadHandle() == tid; });
}

TRemoteConnection* TRemoteConnections::findContextByClient(const platform::TcpClient* tid) {
    return findLast(connectionlist,
                    [tid](TRemoteConnection* e) { return e->clientHandle() == tid; });
}

TRemoteConnection* TRemoteConnections::findContextByContext(const platform::TcpContext* AContext) {
    return findLast(connectionlist,
                    [AContext](TRemoteConnection* e) { return e->contextHandle() == AContext; });
}

void TRemoteConnections::Connect(int devid, int proto, const std::string& server, int serverport,
                                 bool protoTCP, const std::string& token, int localport,
                                 TRemoteConnectionEvent onEvent) {
    auto* listener = new TRemoteConnection(nullptr);
    listener->d->registry = this;
    listener->d->listener = true;
    listener->onEvent = std::move(onEvent);
    // Nothing here catches a throw from Connect, so a listener that failed to open stays listed
    // and owned by the registry, unlike in Listen.
    addConnection(listener);
    listener->Connect(devid, proto, server, serverport, protoTCP, token, localport);
}

TRemoteConnection* TRemoteConnections::Listen(int devid, int proto, bool protoTCP, int localport,
                                              TRemoteConnectionEvent onEvent,
                                              TRemoteConnectionAccepted onAccepted,
                                              const std::string& address) {
    auto* listener = new TRemoteConnection(nullptr);
    listener->d->registry = this;
    listener->d->listener = true;
    listener->onEvent = std::move(onEvent);
    listener->onAccepted = std::move(onAccepted);
    // Listed before its relay link, which the registry's destruction then frees with it.
    addConnection(listener);
    try {
        listener->Listen(devid, proto, protoTCP, localport, address);
    } catch (...) {
        // A port we could not have leaves nothing behind that a lookup could find.
        removeConnection(listener);
        delete listener;
        throw;
    }
    return listener;
}

TRemoteConnection* TRemoteConnections::findListener(int devid, int proto, bool protoTCP) {
    return findLast(connectionlist, [=](TRemoteConnection* e) {
        if (!e->d->listener || e->devid != devid || e->proto != proto) return false;
        // Goes by the server object the listener holds, not by isUDP, so a listener without that
        // server is not found.
        return protoTCP ? e->d->IdTCPServer != nullptr : e->d->IdUDPServer != nullptr;
    });
}

bool TRemoteConnections::SetRelay(int devid, int proto, bool protoTCP, const std::string& server,
                                  int serverport, const std::string& token) {
    TRemoteConnection* l = findListener(devid, proto, protoTCP);
    if (!l) return false;
    // The inner result, whether a new link was started, is dropped: true here means only that the
    // listener exists.
    l->SetRelay(server, serverport, token);
    return true;
}

bool TRemoteConnections::Reconnect(int devid, int proto) {
    bool started = false;
    // Reconnect stands left of the || so that it runs for both transports; the other way round, a
    // TCP success would skip the UDP listener.
    for (bool tcp : {true, false})
        if (TRemoteConnection* l = findListener(devid, proto, tcp))
            started = l->Reconnect() || started;
    return started;
}

bool TRemoteConnections::DropRelay(int devid, int proto, bool protoTCP) {
    TRemoteConnection* l = findListener(devid, proto, protoTCP);
    if (!l) return false;
    l->DropRelay();
    return true;
}

bool TRemoteConnections::LocalPortTaken(const std::string& address, int localport,
                                        bool protoTCP) {
    // Mapped first, so the probe asks about the port a listener would really bind; without a map,
    // 443 stays 443.
    return platform::localPortTaken(address, static_cast<uint16_t>(mapLocalPort(localport)),
                                    protoTCP);
}

// Closed listeners drop out of the sum, so the figure can fall between two calls, to 0 when none
// is open.
uint64_t TRemoteConnections::relayTraffic(int devid, int proto) {
    uint64_t bytes = 0;
    for (bool tcp : {false, true})
        if (TRemoteConnection* l = findListener(devid, proto, tcp))
            bytes += l->fromRelay.load(std::memory_order_relaxed);
    return bytes;
}

int TRemoteConnections::relayRoundTrip(int devid, int proto) {
    int rtt = -1;
    // UDP is asked first and TCP counts only while no figure is known: UDP 40 and TCP 25 give 40,
    // UDP -1 and TCP 25 give 25.
    for (bool tcp : {false, true})
        if (TRemoteConnection* l = findListener(devid, proto, tcp); l && rtt < 0) rtt = l->rttMs;
    return rtt;
}

void TRemoteConnections::DisConnect(int devid, int proto, bool protoTCP) {
    while (TRemoteConnection* e = findContextByDevProto(devid, proto, protoTCP, 0)) e->DisConnect();
    // The loop above ends because DisConnect leaves each entry done, which the lookup skips.
    // Freeing is posted, not done here.
    releaseClosedSoon();
}

void TRemoteConnections::releaseClosed() {
    // Entries are unlisted under the lock but deleted after it, since a destructor waits for
    // threads that may need the lock themselves.
    std::vector<TRemoteConnection*> closed =
        connectionlist.withLock([](std::vector<TRemoteConnection*>& items) {
            std::vector<TRemoteConnection*> out;
            for (auto it = items.begin(); it != items.end();) {
                if ((*it)->releasable()) {
                    out.push_back(*it);
                    // erase already yields the next element, so only the other branch advances.
                    // The order of the rest is kept, which the front-first destruction relies on.
                    it = items.erase(it);
                } else {
                    ++it;
                }
            }
            return out;
        });
    for (TRemoteConnection* e : closed) delete e;
}

size_t TRemoteConnections::connectionCount() {
    // Includes closed entries that no release pass has taken off the list yet.
    return connectionlist.size();
}
