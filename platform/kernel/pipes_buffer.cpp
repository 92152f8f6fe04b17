/*
 * The message buffer of a pipe instance.  Messages sit back to back in one
 * byte vector behind a 4-byte length; reading moves a head forward, and the
 * space before the head is given back when the buffer empties or when the
 * head has passed half of it.  A buffer that grew large under a burst is
 * freed once empty, so that 200 idle connections hold little memory.
 */
#include "platform/kernel/pipes_buffer.h"

#include <cstring>

namespace qelm::kernel {

namespace {
constexpr size_t kKeepCapacity = 16384;  // kept across bursts; more is freed when empty
// The most a taker's batch or a pump's staging keeps between uses: a
// flooding connection's storage then circulates between the pumps and the
// reader instead of being freed and faulted in anew on every take.
constexpr size_t kHandOverKeep = 1 << 19;

// Storage a take left behind, waiting for the next staging, so that an
// idle instance holds none of it.  A few suffice: one per pump and taker.
// Guarded by the pipes' lock, under which every take and append runs.
constexpr size_t kSpares = 4;
std::vector<uint8_t> g_spares[kSpares];
size_t g_spareCount = 0;

// Keeps s's storage as a spare when it is worth keeping and there is room.
void Spare(std::vector<uint8_t>& s) noexcept {
    if (s.capacity() <= kKeepCapacity || g_spareCount == kSpares) return;
    s.clear();
    g_spares[g_spareCount++].swap(s);
}

// Gives s a spare's storage in place of a small one.
void Unspare(std::vector<uint8_t>& s) noexcept {
    if (s.capacity() > kKeepCapacity || g_spareCount == 0) return;
    s.swap(g_spares[--g_spareCount]);
    g_spares[g_spareCount] = std::vector<uint8_t>();
}
}

void MessageBuffer::FreeSpares() noexcept {
    while (g_spareCount) g_spares[--g_spareCount] = std::vector<uint8_t>();
}

size_t MessageBuffer::frontLen() const noexcept {
    uint32_t len;
    memcpy(&len, store_.data() + head_, 4);
    return len;
}

void MessageBuffer::makeRoom() noexcept {
    if (count_ == 0) {
        store_.clear();
        head_ = frontOff_ = 0;
    } else if (head_ > 4096 && head_ * 2 > store_.size()) {
        store_.erase(store_.begin(), store_.begin() + static_cast<ptrdiff_t>(head_));
        head_ = 0;
    }
}

void MessageBuffer::push(const uint8_t* p, size_t n) {
    makeRoom();
    uint32_t len = static_cast<uint32_t>(n);
    const uint8_t* h = reinterpret_cast<const uint8_t*>(&len);
    store_.insert(store_.end(), h, h + 4);
    store_.insert(store_.end(), p, p + n);
    ++count_;
    bytes_ += n;
}

void MessageBuffer::append(MessageBuffer& from) {
    if (from.count_ != 0 && count_ == 0) {
        std::swap(store_, from.store_);
        head_ = from.head_;
        frontOff_ = 0;
        given_ = false;
    } else if (from.count_ != 0) {
        makeRoom();
        store_.insert(store_.end(), from.store_.begin() + static_cast<ptrdiff_t>(from.head_), from.store_.end());
    }
    count_ += from.count_;
    bytes_ += from.bytes_;
    from.drop();
    Unspare(from.store_);
}

void MessageBuffer::release() noexcept {
    store_.clear();
    if (store_.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(store_);
    head_ = frontOff_ = 0;
}

void MessageBuffer::clear() noexcept {
    count_ = bytes_ = 0;
    given_ = false;
    release();
}

void MessageBuffer::discard() noexcept {
    clear();
    std::vector<uint8_t>().swap(store_);
}

const uint8_t* MessageBuffer::frontData() const noexcept {
    return count_ ? store_.data() + head_ + 4 + frontOff_ : nullptr;
}

size_t MessageBuffer::frontLeft() const noexcept { return count_ ? frontLen() - frontOff_ : 0; }

void MessageBuffer::consume(size_t n) noexcept {
    if (!count_) return;
    size_t len = frontLen();
    frontOff_ += n;
    bytes_ -= n;
    if (frontOff_ < len) return;
    head_ += 4 + len;
    frontOff_ = 0;
    if (--count_ == 0) release();
}

void MessageBuffer::drop() noexcept {
    count_ = bytes_ = 0;
    given_ = false;
    store_.clear();
    if (store_.capacity() > kHandOverKeep) std::vector<uint8_t>().swap(store_);
    head_ = frontOff_ = 0;
}

void MessageBuffer::handOver(MessageBuffer& out) noexcept {
    out.drop();
    Spare(out.store_);
    std::swap(store_, out.store_);
    std::swap(head_, out.head_);
    std::swap(frontOff_, out.frontOff_);
    std::swap(count_, out.count_);
    std::swap(bytes_, out.bytes_);
    std::swap(given_, out.given_);
    if (store_.capacity() > kKeepCapacity) std::vector<uint8_t>().swap(store_);
}

bool MessageBuffer::next(const uint8_t** p, size_t* n) noexcept {
    if (given_ && count_ == 1) {
        drop();  // the last: its storage stays for the next take
        return false;
    }
    if (given_) consume(frontLeft());
    given_ = false;
    if (!count_) return false;
    *p = frontData();
    *n = frontLeft();
    given_ = true;
    // A message taken now would free the storage under *p when it is the
    // last: the take waits for the next call.
    return true;
}

USHORT MessageBuffer::available(USHORT cap) const noexcept {
    size_t all = bytes_ + 2 * count_;
    if (all <= cap) return static_cast<USHORT>(all);
    size_t sum = 0, at = head_, off = frontOff_;
    for (size_t i = 0; i < count_; ++i) {
        uint32_t len;
        memcpy(&len, store_.data() + at, 4);
        size_t need = len - off + 2;
        if (sum + need > cap) break;
        sum += need;
        at += 4 + len;
        off = 0;
    }
    return static_cast<USHORT>(sum ? sum : cap);
}

} // namespace qelm::kernel
