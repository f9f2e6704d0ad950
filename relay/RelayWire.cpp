/*
 * Encodes and decodes the relay's byte stream without keeping state, except in FrameReassembler.
 * Feed appends each chunk to its buffer and runs ParseFrame from a moving offset until a frame is
 * incomplete or bad. BuildFrame writes the same four-byte header that ParseFrame reads.
 */
#include "relay/RelayWire.h"

#include <stdexcept>

#include "platform/TcpClient.h"

namespace relaywire {

std::string TokenBytes(std::string_view token) { return platform::AsciiBytes(token); }

Verdict CheckReply(std::string_view reply) {
    // Bytes past the eighth do not affect the verdict; they remain the caller's to handle.
    if (reply.size() < kReplyLength) return Verdict::Incomplete;
    return reply.substr(0, kReplyLength) == kAccepted ? Verdict::Accepted : Verdict::Refused;
}

std::string BuildFrame(std::string_view payload) {
    // A size of 65536 would wrap to 00 00 in the two length bytes.
    if (payload.size() > kMaxPayload) throw std::length_error("datagram too long for a relay frame");
    std::string f;
    f.reserve(kFrameHeader + payload.size());
    f.push_back(static_cast<char>(kFrameMagic0));
    f.push_back(static_cast<char>(kFrameMagic1));
    // High byte first: 300 bytes give 01 2C.
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xFF));
    f.append(payload);
    return f;
}

FrameParse ParseFrame(std::string_view bytes) {
    FrameParse r;
    // A wrong magic byte is known as soon as it arrives; no need to wait for four.
    if (bytes.size() >= 1 && static_cast<unsigned char>(bytes[0]) != kFrameMagic0) r.status = FrameParse::Bad;
    else if (bytes.size() >= 2 && static_cast<unsigned char>(bytes[1]) != kFrameMagic1) r.status = FrameParse::Bad;
    if (r.status == FrameParse::Bad || bytes.size() < kFrameHeader) return r;
    // Without the unsigned casts, a byte of 0x80 or more could sign-extend and corrupt the length.
    const size_t len = static_cast<size_t>(static_cast<unsigned char>(bytes[2])) << 8 |
                       static_cast<unsigned char>(bytes[3]);
    if (bytes.size() < kFrameHeader + len) return r;
    r.status = FrameParse::Ok;
    r.payload = bytes.substr(kFrameHeader, len);
    r.consumed = kFrameHeader + len;
    return r;
}

bool FrameReassembler::Feed(std::string_view chunk, std::vector<std::string>& out) {
    if (failed_) return false;
    buf_.append(chunk);
    size_t pos = 0;
    for (;;) {
        FrameParse f = ParseFrame(std::string_view(buf_).substr(pos));
        // Payloads from earlier frames in this call stay in out despite the false return.
        if (f.status == FrameParse::Bad) {
            failed_ = true;
            buf_.clear();
            return false;
        }
        if (f.status == FrameParse::Incomplete) break;
        // Copied, because the view points into buf_, which is erased below.
        out.emplace_back(f.payload);
        pos += f.consumed;
    }
    buf_.erase(0, pos);  // only an incomplete frame is kept
    return true;
}

}  // namespace relaywire
