/*
 * UTF-8 as programs on Linux write it: the length of a well-formed sequence
 * (no overlong forms, no surrogates, nothing above U+10FFFF) and its code
 * point.  Text that is not well-formed is never guessed at: its bytes are
 * bytes, shown and cut as they always were.
 */
#pragma once

#include <cstddef>
#include <cstdint>

namespace qelm::term {

// The length (2 to 4) of the well-formed multi-byte sequence that starts at
// p, all of it before end, with its code point in *cp when cp is not null;
// 0 for an ASCII byte, a lone continuation byte, a bad lead byte or a
// sequence that is malformed or cut off by end.
int Utf8Sequence(const unsigned char* p, const unsigned char* end, char32_t* cp = nullptr) noexcept;

// Where a cut before `at` must go so that no well-formed sequence that
// starts in [begin, at) and ends after at is split: the start of that
// sequence, or at itself when there is none.
const unsigned char* Utf8CutBefore(const unsigned char* begin, const unsigned char* at,
                                   const unsigned char* end) noexcept;

} // namespace qelm::term
