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
__attribute__((target("sse4.2"))) uint32_t Hard(uint32_t c, const uint8_t* p, size_t n) noexcept {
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
