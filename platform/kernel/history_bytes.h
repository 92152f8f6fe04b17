/*
 * A growing byte buffer that leaves what it adds uninitialised (the caller
 * writes it at once): the history's queue and batches are filled a record
 * at a time, and zeroing each record's bytes first would cost a second
 * pass over every byte kept.
 */
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace qelm::kernel {

class HistoryBytes {
public:
    uint8_t* data() noexcept { return p_.get(); }
    const uint8_t* data() const noexcept { return p_.get(); }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    void clear() noexcept { size_ = 0; }
    void swap(HistoryBytes& o) noexcept {
        p_.swap(o.p_);
        std::swap(size_, o.size_);
        std::swap(cap_, o.cap_);
    }
    // n more bytes at the end, uninitialised; their address.
    uint8_t* Grow(size_t n) {
        if (size_ + n > cap_) {
            size_t cap = cap_ ? cap_ : 64 * 1024;
            while (cap < size_ + n) cap *= 2;
            std::unique_ptr<uint8_t[]> q(new uint8_t[cap]);
            if (size_ != 0) memcpy(q.get(), p_.get(), size_);
            p_ = std::move(q);
            cap_ = cap;
        }
        uint8_t* at = p_.get() + size_;
        size_ += n;
        return at;
    }

private:
    std::unique_ptr<uint8_t[]> p_;
    size_t size_ = 0;
    size_t cap_ = 0;
};

} // namespace qelm::kernel
