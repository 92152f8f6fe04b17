/*
 * CRC-32C for the history's records: the processor's crc32 instruction
 * where there is one (a record is checked on every read, so a scan of the
 * history is bounded by it), else a table, a byte at a time.
 */
#include "platform/kernel/history_format.h"

#include <cstring>

namespace qelm::kernel {

namespace {

struct Table {
    uint32_t t[256];
    Table() noexcept {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0x82F63B78u : c >> 1;
            t[i] = c;
        }
    }
};

uint32_t Soft(uint32_t c, const uint8_t* p, size_t n) noexcept {
    static const Table table;
    while (n--) c = table.t[(c ^ *p++) & 0xFF] ^ (c >> 8);
    return c;
}

#if defined(__x86_64__)
// The tables of a linear update from its images of the state's 32 bits:
// one a byte of the state.
void FillUpdate(uint32_t (&t)[4][256], const uint32_t* basis) noexcept {
    for (int j = 0; j < 4; j++)
        for (uint32_t b = 0; b < 256; b++) {
            uint32_t v = 0;
            for (int bit = 0; bit < 8; bit++)
                if (b & (1u << bit)) v ^= basis[j * 8 + bit];
            t[j][b] = v;
        }
}

// A state's update over 2^k zero bytes: the update over any n zeros is
// theirs for n's bits, one after the other (each linear: four lookups).
struct ZeroShifts {
    static constexpr int kLevels = 10;  // up to 1023 zeros: two blocks of the rest below
    uint32_t t[kLevels][4][256];
    ZeroShifts() noexcept {
        static const uint8_t zero[1] = {};
        uint32_t basis[32];
        for (int bit = 0; bit < 32; bit++) basis[bit] = Soft(1u << bit, zero, 1);
        for (int k = 0; k < kLevels; k++) {
            FillUpdate(t[k], basis);
            for (int bit = 0; bit < 32; bit++) basis[bit] = Apply(k, Apply(k, 1u << bit));  // twice as many zeros
        }
    }
    uint32_t Apply(int k, uint32_t c) const noexcept {
        return t[k][0][c & 0xFF] ^ t[k][1][(c >> 8) & 0xFF] ^ t[k][2][(c >> 16) & 0xFF] ^ t[k][3][c >> 24];
    }
    uint32_t Over(uint32_t c, size_t n) const noexcept {
        for (int k = 0; n != 0 && k < kLevels; k++, n >>= 1)
            if (n & 1) c = Apply(k, c);
        return c;
    }
};

const ZeroShifts& Zeros() noexcept {
    static const ZeroShifts shifts;
    return shifts;
}

__attribute__((target("sse4.2"))) uint32_t HardOne(uint32_t c, const uint8_t* p, size_t n) noexcept {
    uint64_t c64 = c;
    while (n >= 8) {
        uint64_t w;
        memcpy(&w, p, 8);
        c64 = __builtin_ia32_crc32di(c64, w);
        p += 8;
        n -= 8;
    }
    c = static_cast<uint32_t>(c64);
    while (n--) c = __builtin_ia32_crc32qi(c, *p++);
    return c;
}

// The instruction takes 3 cycles and starts one a cycle: three blocks run
// side by side and are joined by moving the earlier ones' states over the
// bytes behind them, which a state's update over zeros (linear) does with
// four table lookups.
constexpr size_t kBlock = 512;

struct Shift {
    uint32_t t[4][256];
    explicit Shift(size_t zeros) noexcept {
        static const uint8_t none[3 * kBlock] = {};
        uint32_t basis[32];
        for (int bit = 0; bit < 32; bit++) basis[bit] = Soft(1u << bit, none, zeros);
        FillUpdate(t, basis);
    }
    uint32_t operator()(uint32_t c) const noexcept {
        return t[0][c & 0xFF] ^ t[1][(c >> 8) & 0xFF] ^ t[2][(c >> 16) & 0xFF] ^ t[3][c >> 24];
    }
};

// Three blocks of `block` bytes side by side: the states of the first
// two in a and b, the last's returned.
__attribute__((target("sse4.2"), always_inline)) inline uint32_t Three(uint32_t c, const uint8_t* p, size_t block,
                                                                       uint64_t& a, uint64_t& b) noexcept {
    a = c;
    b = 0;
    uint64_t d = 0;
    for (size_t i = 0; i < block; i += 8) {
        uint64_t wa, wb, wd;
        memcpy(&wa, p + i, 8);
        memcpy(&wb, p + block + i, 8);
        memcpy(&wd, p + 2 * block + i, 8);
        a = __builtin_ia32_crc32di(a, wa);
        b = __builtin_ia32_crc32di(b, wb);
        d = __builtin_ia32_crc32di(d, wd);
    }
    return static_cast<uint32_t>(d);
}

// Blocks shorter than this run one after the other: joining costs more.
constexpr size_t kMinBlock = 64;

__attribute__((target("sse4.2"))) uint32_t Hard(uint32_t c, const uint8_t* p, size_t n) noexcept {
    static const Shift one(kBlock), two(2 * kBlock);
    uint64_t a, b;
    while (n >= 3 * kBlock) {
        uint32_t d = Three(c, p, kBlock, a, b);
        c = two(static_cast<uint32_t>(a)) ^ one(static_cast<uint32_t>(b)) ^ d;
        p += 3 * kBlock;
        n -= 3 * kBlock;
    }
    // The rest as three blocks of a length of its own, joined by the
    // updates over any number of zeros.
    size_t block = (n / 3) & ~size_t{7};
    if (block >= kMinBlock) {
        const ZeroShifts& zeros = Zeros();
        uint32_t d = Three(c, p, block, a, b);
        c = zeros.Over(static_cast<uint32_t>(a), 2 * block) ^ zeros.Over(static_cast<uint32_t>(b), block) ^ d;
        p += 3 * block;
        n -= 3 * block;
    }
    return HardOne(c, p, n);
}

bool HaveHard() noexcept {
    static const bool have = __builtin_cpu_supports("sse4.2");
    return have;
}
#endif

} // namespace

uint32_t HistoryCrc(const void* data, size_t n) noexcept {
    const uint8_t* p = static_cast<const uint8_t*>(data);
#if defined(__x86_64__)
    if (HaveHard()) return ~Hard(~0u, p, n);
#endif
    return ~Soft(~0u, p, n);
}

} // namespace qelm::kernel
