#include "Frames.h"

namespace standin {

Bytes encodeFrame(const uint8_t* payload, size_t n) {
    if (n > 0xFFFF) return {};
    Bytes f;
    f.reserve(n + 4);
    f.push_back(0xAA);
    f.push_back(0x40);
    f.push_back(static_cast<uint8_t>(n >> 8));
    f.push_back(static_cast<uint8_t>(n & 0xFF));
    f.insert(f.end(), payload, payload + n);
    return f;
}

FrameReader::Status FrameReader::next(Bytes& payload) {
    size_t avail = buf_.size() - pos_;
    if (avail >= 1 && buf_[pos_] != 0xAA) return Status::Bad;
    if (avail >= 2 && buf_[pos_ + 1] != 0x40) return Status::Bad;
    if (avail < 4) return Status::NeedMore;
    size_t len = (size_t{buf_[pos_ + 2]} << 8) | buf_[pos_ + 3];
    if (avail < 4 + len) return Status::NeedMore;
    payload.assign(buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4),
                   buf_.begin() + static_cast<std::ptrdiff_t>(pos_ + 4 + len));
    pos_ += 4 + len;
    // Compact once the consumed prefix dominates, so a long link does not grow the buffer.
    if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
    } else if (pos_ > 65536 && pos_ * 2 > buf_.size()) {
        buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
        pos_ = 0;
    }
    return Status::Frame;
}

}  // namespace standin
