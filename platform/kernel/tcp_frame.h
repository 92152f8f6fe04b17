/*
 * Length frames of the TCP wire: a u32 little-endian length, then that many
 * bytes.  The decoder takes the bytes of a stream as they come and hands on
 * each whole frame; a frame split across reads is gathered here.  An empty
 * frame carries nothing and is dropped here, so that no stream of them can
 * pile up behind the reader.  A length above the limit means a peer that
 * does not speak the wire: feed() then answers false and the caller ends the
 * connection.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qelm::kernel {

// The longest message: the reader passes record lengths on as 16 bits.
constexpr uint32_t kMaxMessage = 65535;

class FrameDecoder {
public:
    explicit FrameDecoder(uint32_t maxLen) noexcept : maxLen_(maxLen) {}

    // Calls onFrame(const uint8_t*, size_t) for every complete frame that
    // is not empty, in order.  False once a frame announces more than the
    // limit.
    template <class F>
    bool feed(const uint8_t* p, size_t n, F&& onFrame) noexcept {
        while (n > 0) {
            if (hdrGot_ < 4) {
                size_t take = 4 - hdrGot_ < n ? 4 - hdrGot_ : n;
                memcpy(hdr_ + hdrGot_, p, take);
                hdrGot_ += take, p += take, n -= take;
                if (hdrGot_ < 4) break;
                want_ = uint32_t(hdr_[0]) | uint32_t(hdr_[1]) << 8 | uint32_t(hdr_[2]) << 16 |
                        uint32_t(hdr_[3]) << 24;
                if (want_ > maxLen_) return false;
                partial_.clear();
                if (want_ == 0) {
                    hdrGot_ = 0;
                    continue;
                }
            }
            // Whole frame in this chunk and nothing gathered: no copy.
            if (partial_.empty() && n >= want_) {
                onFrame(p, size_t(want_));
                p += want_, n -= want_;
                hdrGot_ = 0;
                continue;
            }
            size_t take = want_ - partial_.size() < n ? want_ - partial_.size() : n;
            partial_.insert(partial_.end(), p, p + take);
            p += take, n -= take;
            if (partial_.size() == want_) {
                onFrame(partial_.data(), partial_.size());
                hdrGot_ = 0;
                release();
            }
        }
        return true;
    }

    // Bytes of the frame under way still to come (0 between frames).
    size_t remaining() const noexcept { return hdrGot_ < 4 ? 4 - hdrGot_ : want_ - partial_.size(); }
    // Bytes held for a frame under way.
    size_t held() const noexcept { return partial_.size(); }

private:
    void release() noexcept {
        partial_.clear();
        if (partial_.capacity() > 16384) std::vector<uint8_t>().swap(partial_);
    }

    uint32_t maxLen_;
    uint8_t hdr_[4] = {};
    size_t hdrGot_ = 0;
    uint32_t want_ = 0;
    std::vector<uint8_t> partial_;
};

// Writes the 4-byte header of a frame of len bytes.
inline void FrameHeader(uint8_t out[4], uint32_t len) noexcept {
    out[0] = uint8_t(len), out[1] = uint8_t(len >> 8), out[2] = uint8_t(len >> 16), out[3] = uint8_t(len >> 24);
}

} // namespace qelm::kernel
