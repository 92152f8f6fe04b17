/*
 * WinSetClipbrdText: text for the terminal's clipboard.  The bytes are
 * encoded here, so the display writes nothing but the base64 alphabet
 * inside its OSC 52 sequence; the display thread sends it at its next
 * paint pass, as it does the title.
 */
#include <string>

#include "platform/window/core.h"

namespace qelm::win {

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string Base64(const unsigned char* p, size_t n)
{
    std::string out;
    out.reserve((n + 2) / 3 * 4);
    for (size_t i = 0; i < n; i += 3) {
        unsigned v = p[i] << 16 | (i + 1 < n ? p[i + 1] << 8 : 0) | (i + 2 < n ? p[i + 2] : 0);
        out += kBase64[v >> 18 & 63];
        out += kBase64[v >> 12 & 63];
        out += i + 1 < n ? kBase64[v >> 6 & 63] : '=';
        out += i + 2 < n ? kBase64[v & 63] : '=';
    }
    return out;
}

} // namespace

extern "C" BOOL WinSetClipbrdText(HAB, const VOID* pv, ULONG cb)
{
    if (!pv && cb)
        return FALSE;
    std::string text = Base64(static_cast<const unsigned char*>(pv), cb);
    Locked l;
    auto& s = State();
    if (!s.display)
        return FALSE;
    s.clipboard.swap(text);
    s.clipboard_pending = true;
    MarkDirty();
    return TRUE;
}

} // namespace qelm::win
