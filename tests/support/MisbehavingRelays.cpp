#include "tests/support/MisbehavingRelays.h"

#include <chrono>

#include "tests/support/LoopbackPeer.h"

namespace rztest {

// --- stalled ----------------------------------------------------------------------------

StalledRelay::StalledRelay(size_t handshakeBytes) : ScriptedRelay(16, 4096) {
    startAccepting([this, handshakeBytes](Connection& c) {
        if (readN(c, handshakeBytes).size() == handshakeBytes && sendAll(c.fd, "V1CCR200"))
            noteAnswered();
        // From here on nothing is read until released.
        std::unique_lock<std::mutex> lk(mutex_);
        waitUntil(lk, [this] { return released_; });
    });
}

StalledRelay::~StalledRelay() {
    releaseAll();
    finish();
}

void StalledRelay::releaseAll() {
    {
        std::lock_guard<std::mutex> g(mutex_);
        released_ = true;
    }
    notify();
    // A reset, not an orderly end (which would wait behind the unread bytes): the
    // writer blocked on the full path must wake.
    for (size_t i = 0, n = connections(); i < n; ++i) resetConnection(*connection(i));
}

// --- silent -----------------------------------------------------------------------------

SilentRelay::SilentRelay(size_t handshakeBytes, std::string partialReply)
    : partial_(std::move(partialReply)) {
    startAccepting([this, handshakeBytes](Connection& c) {
        if (readN(c, handshakeBytes).size() == handshakeBytes) {
            if (!partial_.empty()) sendAll(c.fd, partial_);
            noteAnswered();
        }
        if (readUntilEnd(c)) noteEnded();
    });
}

// --- flooding ---------------------------------------------------------------------------

FloodingRelay::FloodingRelay(size_t handshakeBytes, int replyDelayMs) : ScriptedRelay(16, 4096) {
    startAccepting([this, handshakeBytes, replyDelayMs](Connection& c) {
        if (readN(c, handshakeBytes).size() != handshakeBytes) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(replyDelayMs));
        if (!sendAll(c.fd, "V1CCR200")) return;
        noteAnswered();
        const std::string block(64 * 1024, 'f');
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (finishing()) return;
            }
            // Never waits for room: the tear-down must be able to stop it.
            if (sendSockNow(c.fd, block.data(), block.size()) > 0) continue;
            if (!lastWouldBlock()) break;
            if (waitReadable(c.stop->fd(), 20) != 0) return;
        }
        noteEnded();
    });
}

// --- never accepting --------------------------------------------------------------------

#ifndef _WIN32
NeverAcceptingRelay::NeverAcceptingRelay() {
    // Fill the accept queue: connections that complete but are never taken. Once it is
    // full the kernel drops further SYNs, so a new connector waits for its own time-out.
    for (int i = 0; i < 4; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in sa = loopbackAddress(port());
        (void)::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        fillers_.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

NeverAcceptingRelay::~NeverAcceptingRelay() {
    for (int fd : fillers_) ::close(fd);
}
#endif

}  // namespace rztest
