/*
 * Each accepted connection runs serve() on its own thread: it reads the handshake, replies,
 * records and perhaps echoes what arrives, then closes the socket. Test threads look in through
 * record() and step in through send(), close(), shutdownSend() and reset(). Two locks divide the
 * work: mutex_ guards the records, the changeable reply and the callback, while a connection's own
 * mutex guards writing and the closing of its descriptor. The base's finish() takes mutex_ first
 * and a connection's mutex inside it, so taking them the other way round here could deadlock.
 */
#include "tests/support/RelayServerFixture.h"

#include <algorithm>
#include <chrono>

#include "tests/support/LoopbackPeer.h"

namespace rztest {

RelayServerFixture::RelayServerFixture(Options opts) : ScriptedRelay(64), opts_(std::move(opts)) {
    startAccepting([this](Connection& c) { serve(c); });
}

RelayServerFixture::~RelayServerFixture() { finish(); }

// Grows the list up to i, since connection threads may get here out of order: if connection 2
// comes first, three entries are made and 0 and 1 stay blank until their threads fill them.
RelayServerFixture::State& RelayServerFixture::state(size_t i) {
    while (states_.size() <= i) states_.emplace_back();
    return states_[i];
}

void RelayServerFixture::setReply(std::string reply) {
    std::lock_guard<std::mutex> g(mutex_);
    opts_.reply = std::move(reply);
}

void RelayServerFixture::setOnChange(std::function<void()> f) {
    std::lock_guard<std::mutex> g(mutex_);
    onChange_ = std::move(f);
}

void RelayServerFixture::changed() {
    std::function<void()> f;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Copied out so that the call below runs without the lock; a callback that asks for
        // record() would otherwise block on mutex_, which is not recursive.
        f = onChange_;
    }
    if (f) f();
}

void RelayServerFixture::writeCut(Connection& c, const std::string& bytes) {
    size_t* segIndex;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // The pointer is used after mutex_ is released. That holds because adding to the end of a
        // deque moves no element, and because only this connection's serving thread advances the
        // index.
        segIndex = &state(c.index).segIndex;
    }
    // Held through the pauses too, so that bytes from a test's send() cannot land between two
    // pieces.
    std::lock_guard<std::mutex> g(c.mutex);
    if (opts_.segments.empty()) {
        sendAll(c.fd, bytes.data(), bytes.size());
        return;
    }
    size_t off = 0;
    while (off < bytes.size()) {
        // The cycle carries on from one call to the next. With segments {3, 5}, ten bytes go out
        // as 3, 5 and 2, and the next call begins with 5.
        size_t n = std::min(opts_.segments[(*segIndex)++ % opts_.segments.size()], bytes.size() - off);
        // A segment size of zero would make no progress and loop forever.
        if (n == 0) n = 1;
        if (!sendAll(c.fd, bytes.data() + off, n)) return;
        off += n;
        if (off < bytes.size() && opts_.segmentPauseMs > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(opts_.segmentPauseMs));
    }
}

void RelayServerFixture::serve(Connection& c) {
    const std::string expect = "V1CCT1" + opts_.token;
    std::string hs = readN(c, expect.size());
    std::string reply;
    bool sendReply = opts_.sendReply;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // An entry in the list overrides sendReply both ways: an empty one keeps this connection
        // silent, a filled one is sent even when sendReply is false.
        if (c.index < opts_.replies.size()) {
            sendReply = !opts_.replies[c.index].empty();
            reply = opts_.replies[c.index] + opts_.afterReply;
        } else {
            reply = opts_.reply + opts_.afterReply;
        }
    }
    // Only the length decides here. A handshake with the wrong token still gets the reply and
    // shows up as handshakeOk false; one cut short gets none.
    if (sendReply && hs.size() == expect.size()) {
        if (opts_.replyDelayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(opts_.replyDelayMs));
        std::lock_guard<std::mutex> g(c.mutex);
        if (opts_.replyPieces.empty()) {
            sendAll(c.fd, reply.data(), reply.size());
        } else {
            size_t off = 0;
            for (size_t piece : opts_.replyPieces) {
                // Clamped to what is left, so sizes beyond the end become empty writes. With
                // pieces {3, 5} and a 12-byte reply, 3 and 5 go out here and the last 4 after the
                // loop.
                piece = std::min(piece, reply.size() - off);
                sendAll(c.fd, reply.data() + off, piece);
                off += piece;
                std::this_thread::sleep_for(std::chrono::milliseconds(15));
            }
            if (off < reply.size()) sendAll(c.fd, reply.data() + off, reply.size() - off);
        }
    }
    if (opts_.closeAfterReply) shutdownSocket(c.fd, SHUT_RDWR);
    {
        // Recorded once the reply is out, so that bytes a test sends afterwards follow it.
        std::lock_guard<std::mutex> g(mutex_);
        state(c.index).rec.handshake = hs;
        state(c.index).rec.handshakeOk = hs == expect;
    }
    changed();

    std::string frameBuf;
    size_t framesHeld = 0;
    std::string held;
    std::vector<char> buf(1 << 20);
    for (;;) {
        long r = waitReadable(c.fd, -1, c.stop->fd()) == 1 ? recvSock(c.fd, buf.data(), buf.size()) : -1;
        if (r <= 0) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                // Only a read of zero counts as the client's end; a raised stop or a failed read
                // gives -1 and leaves sawEof false.
                state(c.index).rec.sawEof = r == 0;
            }
            changed();
            break;
        }
        const size_t n = size_t(r);
        {
            std::lock_guard<std::mutex> g(mutex_);
            Record& rec = state(c.index).rec;
            rec.receivedCount += n;
            rec.readSizes.push_back(n);
            if (opts_.keepBytes) rec.received.append(buf.data(), n);
        }
        changed();
        if (opts_.mode == Mode::Echo) {
            writeCut(c, std::string(buf.data(), n));
        } else if (opts_.mode == Mode::FrameEcho) {
            frameBuf.append(buf.data(), n);
            // Our own frame reading (independent of the code under test).
            while (frameBuf.size() >= 4) {
                // A frame is a 4-byte header plus a body, whose length stands high byte first in
                // bytes 2 and 3: 0x01 0x02 means 258, so the whole frame takes 262 bytes. A frame
                // still incomplete stays in frameBuf for the next read.
                size_t len = size_t(uint8_t(frameBuf[2])) << 8 | uint8_t(frameBuf[3]);
                if (frameBuf.size() < 4 + len) break;
                held.append(frameBuf, 0, 4 + len);
                frameBuf.erase(0, 4 + len);
                // Whole frames pile up in held until the batch is full, then leave in one
                // writeCut(). A batch of 0 acts like 1.
                if (++framesHeld >= opts_.batch) {
                    writeCut(c, held);
                    held.clear();
                    framesHeld = 0;
                }
            }
        }
    }
    // Frames short of a full batch still go back at the end; a partial frame left in frameBuf is
    // dropped.
    if (!held.empty()) writeCut(c, held);
    if (opts_.mode == Mode::Sink || !opts_.closeOnEof) {
        // Our end of the conversation is up to the test (it may still answer).
        std::unique_lock<std::mutex> lk(mutex_);
        // Released by close() or reset(), and also by finish(), so a test that does neither cannot
        // hang the tear-down.
        waitUntil(lk, [&] { return state(c.index).closeRequested; });
    }
    {
        // Closed here rather than at the end of the fixture, so that descriptor counts
        // of the process under test can be compared.
        std::lock_guard<std::mutex> w(c.mutex);
        closeSocket(c.fd);
        // Cleared under the same lock as the close, so that send() and shutdownConn() see -1
        // instead of using a number the system may already have given to another descriptor.
        c.fd = -1;
        c.stop.reset();
    }
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Set after the descriptors are gone, so a test that has seen closed can count them.
        state(c.index).rec.closed = true;
    }
    changed();
}

RelayServerFixture::Record RelayServerFixture::record(size_t i) const {
    std::lock_guard<std::mutex> g(mutex_);
    // Unlike state(), this adds nothing: an index without an entry yet reads as a blank record,
    // which lets a test poll before the client connects.
    return i < states_.size() ? states_[i].rec : Record{};
}

bool RelayServerFixture::send(size_t i, const std::string& bytes) {
    std::shared_ptr<Connection> c = connection(i);
    if (!c) return false;
    std::lock_guard<std::mutex> g(c->mutex);
    return c->fd >= 0 && sendAll(c->fd, bytes.data(), bytes.size());
}

void RelayServerFixture::shutdownConn(size_t i, int how) {
    std::shared_ptr<Connection> c = connection(i);
    if (!c) return;
    std::lock_guard<std::mutex> g(c->mutex);
    if (c->fd >= 0) shutdownSocket(c->fd, how);
    // Ending only the sending side leaves the script running, so it still records what the client
    // sends.
    if (how == SHUT_RDWR && c->stop) c->stop->raise();
}

void RelayServerFixture::close(size_t i) {
    // Checked first so that an index not yet accepted gets no entry with closeRequested already
    // set.
    if (!connection(i)) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        state(i).closeRequested = true;
    }
    notify();
    shutdownConn(i, SHUT_RDWR);
}

void RelayServerFixture::shutdownSend(size_t i) { shutdownConn(i, SHUT_WR); }

void RelayServerFixture::reset(size_t i) {
    std::shared_ptr<Connection> c = connection(i);
    if (!c) return;
    {
        std::lock_guard<std::mutex> g(mutex_);
        state(i).closeRequested = true;
    }
    notify();
    std::lock_guard<std::mutex> g(c->mutex);
    if (c->fd < 0) return;
    // The serving thread closes the socket as it ends; with no linger that close resets.
    linger l{};
    l.l_onoff = 1;
    l.l_linger = 0;
    ::setsockopt(c->fd, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
    // No shutdown comes first, unlike in close(): it would send the client an ordinary end of
    // stream ahead of the reset.
    if (c->stop) c->stop->raise();
}

}  // namespace rztest
