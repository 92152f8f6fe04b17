/*
 * UTF-8 sequences: see utf8.h.  The second byte's range depends on the lead
 * byte (the table of well-formed sequences), which rules out overlong forms,
 * surrogates and code points above U+10FFFF in one comparison.
 */
#include "platform/term/utf8.h"

namespace qelm::term {

int Utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t* cp) noexcept
{
    if (p >= end)
        return 0;
    const unsigned b = *p;
    int n;
    unsigned lo = 0x80, hi = 0xBF; // the second byte's range
    char32_t v;
    if (b < 0xC2 || b > 0xF4) {
        return 0;
    } else if (b < 0xE0) {
        n = 2;
        v = b & 0x1F;
    } else if (b < 0xF0) {
        n = 3;
        v = b & 0x0F;
        if (b == 0xE0)
            lo = 0xA0;
        else if (b == 0xED)
            hi = 0x9F;
    } else {
        n = 4;
        v = b & 0x07;
        if (b == 0xF0)
            lo = 0x90;
        else if (b == 0xF4)
            hi = 0x8F;
    }
    if (end - p < n || p[1] < lo || p[1] > hi)
        return 0;
    v = (v << 6) | (p[1] & 0x3F);
    for (int i = 2; i < n; ++i) {
        if ((p[i] & 0xC0) != 0x80)
            return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    if (cp)
        *cp = v;
    return n;
}

const unsigned char* Utf8CutBefore(const unsigned char* begin, const unsigned char* at,
                                   const unsigned char* end) noexcept
{
    if (at >= end || (*at & 0xC0) != 0x80)
        return at; // the byte after the cut starts no continuation
    // back against at - begin: a pointer before begin may not even be formed.
    for (int back = 1; back <= 3 && back <= at - begin; ++back) {
        const unsigned char* lead = at - back;
        if ((*lead & 0xC0) == 0x80)
            continue;
        int n = Utf8Sequence(lead, end);
        return n > back ? lead : at;
    }
    return at;
}

} // namespace qelm::term
