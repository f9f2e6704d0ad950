#pragma once
// Byte-level relay protocol: handshake, verdict and the UDP frame. Pure functions, no
// sockets, so every split and merge of the stream can be pinned by a table.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relaywire {

/// First bytes of the handshake request; the token follows with no length or separator.
inline constexpr std::string_view kHandshakePrefix = "V1CCT1";
/// The relay server's 8-byte acceptance.
inline constexpr std::string_view kAccepted = "V1CCR200";
inline constexpr size_t kReplyLength = 8;

/// The token as it goes on the wire: 7-bit ASCII, one '?' per other character.
std::string TokenBytes(std::string_view token);

enum class Verdict { Incomplete, Accepted, Refused };
/// Judges the first 8 bytes of the reply; fewer than 8 are Incomplete. Exact and
/// case-sensitive.
Verdict CheckReply(std::string_view reply);

inline constexpr unsigned char kFrameMagic0 = 0xAA;
inline constexpr unsigned char kFrameMagic1 = 0x40;
inline constexpr size_t kFrameHeader = 4;
inline constexpr size_t kMaxPayload = 0xFFFF;

/// 170, 64, length big-endian, payload. Throws std::length_error above 65535 bytes.
std::string BuildFrame(std::string_view payload);

/// One frame at the front of bytes.
struct FrameParse {
    enum Status { Ok, Incomplete, Bad } status = Incomplete;
    std::string_view payload;  // valid when Ok (points into the input)
    size_t consumed = 0;       // header + payload when Ok, else 0
};
FrameParse ParseFrame(std::string_view bytes);

/// Reassembles frames across reads: a frame split over several chunks is kept until it
/// is complete, so one datagram comes out per frame in, byte for byte. Bytes that do not
/// start with 170, 64 are a protocol error: nothing more comes out after them.
class FrameReassembler {
public:
    /// Appends chunk and moves every complete payload to out, in order. Returns false
    /// once the stream is misaligned (then and for every later call).
    bool Feed(std::string_view chunk, std::vector<std::string>& out);
    size_t Pending() const { return buf_.size(); }
    bool Failed() const { return failed_; }

private:
    std::string buf_;  // the start of a frame not yet complete
    bool failed_ = false;
};

}  // namespace relaywire
