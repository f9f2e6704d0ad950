#pragma once
// A scripted relay server on 127.0.0.1, port 0. Per connection it reads the handshake
// ("V1CCT1" + the expected token bytes) and records whether it matched, replies (in
// pieces, refusing, or not at all), then sinks, echoes, or echoes frames with a chosen
// TCP segmentation. Plain POSIX sockets, independent of the code under test.
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/ScriptedRelay.h"

namespace rztest {

class RelayServerFixture : public ScriptedRelay {
public:
    enum class Mode {
        Sink,       // keep (or count) what arrives, answer nothing
        Echo,       // send back every byte, re-cut by `segments`
        FrameEcho,  // parse frames, send back `batch` frames at a time, re-cut by `segments`
    };
    struct Options {
        std::string token;                  // expected token bytes after "V1CCT1"
        std::string reply = "V1CCR200";     // 8 bytes; anything else refuses
        bool sendReply = true;              // false: stay silent after the handshake
        int replyDelayMs = 0;               // pause between handshake and reply
        std::vector<size_t> replyPieces;    // e.g. {3, 5}: the reply in two writes
        std::string afterReply;             // bytes written right behind the reply
        Mode mode = Mode::Echo;
        std::vector<size_t> segments;       // write sizes, cycled; empty: as read
        int segmentPauseMs = 2;             // pause between pieces so they stay apart
        size_t batch = 1;                   // FrameEcho: frames gathered per write
        bool keepBytes = true;              // Sink: false only counts
        bool closeOnEof = true;             // Echo/FrameEcho: close once we read EOF;
                                            // otherwise (and for Sink) close() ends it
        bool closeAfterReply = false;       // close right after replying
        // Per connection, in the order of acceptance: the reply for that connection ("":
        // none at all); connections beyond the list get `reply`.
        std::vector<std::string> replies;
    };

    explicit RelayServerFixture(Options opts);
    ~RelayServerFixture() override;

    /// Called (from fixture threads) whenever something was recorded; tests pass
    /// platform::notifyMainThread so their wait re-checks.
    void setOnChange(std::function<void()> f);

    struct Record {
        std::string handshake;       // the bytes read as handshake (set once replied)
        bool handshakeOk = false;
        std::string received;        // after the handshake (Sink with keepBytes, Echo)
        uint64_t receivedCount = 0;
        std::vector<size_t> readSizes;  // size of each read after the handshake
        bool sawEof = false;         // this side ended its sending direction
        bool closed = false;         // the connection is over
    };
    Record record(size_t i) const;
    /// Writes bytes on connection i from the relay side.
    bool send(size_t i, const std::string& bytes);
    /// Relay side closes connection i (or ends only its sending side).
    void close(size_t i);
    void shutdownSend(size_t i);
    /// Relay side resets connection i (RST: the close of a socket with a zero linger).
    void reset(size_t i);
    /// Answers handshakes from now on with `reply` (e.g. to refuse later connections).
    void setReply(std::string reply);

private:
    // What the fixture keeps of a connection beside its socket; under mutex_.
    struct State {
        Record rec;
        size_t segIndex = 0;
        bool closeRequested = false;
    };
    void serve(Connection& c);
    State& state(size_t i);  // under mutex_
    void changed();
    void writeCut(Connection& c, const std::string& bytes);
    void shutdownConn(size_t i, int how);

    Options opts_;
    std::deque<State> states_;  // by connection index; a deque keeps references stable
    std::function<void()> onChange_;
};

}  // namespace rztest
