#pragma once
// The relay wire format: handshake and the frames that carry datagrams on a UDP link.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

using Bytes = std::vector<uint8_t>;

inline constexpr std::string_view kHandshakePrefix = "V1CCT1";
/// Tokens handed out by the stand-in always have this length, so the relay knows where
/// the handshake ends and the first frame begins (the client sends no length).
inline constexpr size_t kTokenLength = 32;
inline constexpr std::string_view kReplyAccept = "V1CCR200";
inline constexpr std::string_view kReplyBadRequest = "V1CCR400";
inline constexpr std::string_view kReplyRefused = "V1CCR403";

/// One frame: 0xAA 0x40, payload length (big-endian, 16 bits), payload. Payloads longer
/// than 65535 bytes cannot be framed: the result is then empty.
Bytes encodeFrame(const uint8_t* payload, size_t n);
inline Bytes encodeFrame(const Bytes& p) { return encodeFrame(p.data(), p.size()); }

/// Reassembles frames from a byte stream that arrives in arbitrary pieces.
class FrameReader {
public:
    enum class Status { Frame, NeedMore, Bad };
    void feed(const uint8_t* data, size_t n) { buf_.insert(buf_.end(), data, data + n); }
    /// Takes the next complete frame's payload. Bad: the stream does not start with the
    /// frame marker; nothing is consumed and the stream cannot be resynchronised.
    Status next(Bytes& payload);
    size_t buffered() const { return buf_.size() - pos_; }

private:
    Bytes buf_;
    size_t pos_ = 0;
};

}  // namespace standin
