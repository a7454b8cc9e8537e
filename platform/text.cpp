/*
 * Text in the system's ANSI code page (1252 or 932).
 *
 * Contents: code page tables; lstrcmp/lstrcmpi; character classes; the
 * bounded strsafe functions.
 *
 * lstrcmpiA compares byte by byte after folding letters to upper case
 * (the trail byte of a double-byte character is never folded).  Windows
 * compares linguistically; for the equality tests the monitor makes
 * (port names, monitor names) the two agree.
 */
#include "platform/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

// Every character class, case fold and double-byte test here depends on this one process-wide
// setting. PlatSetCodePage writes it, and the byte helpers read it afresh on each test, so a
// change affects the calls that follow. The comparison and upper-casing functions walk strings
// byte by byte through those helpers, tracking double-byte pairs. The strsafe functions ignore it
// and cut at byte counts.
std::atomic<UINT> g_codePage{1252};

bool Is932Lead(BYTE c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

bool IsLead(BYTE c) { return g_codePage.load() == 932 && Is932Lead(c); }

/* Upper-case form of a single-byte character in the current code page. */
BYTE FoldUpper(BYTE c)
{
    if (c >= 'a' && c <= 'z')
        return (BYTE)(c - 'a' + 'A');
    if (g_codePage.load() != 1252)
        return c;
    switch (c) {
    case 0x9A: return 0x8A; /* s caron */
    case 0x9C: return 0x8C; /* oe */
    case 0x9E: return 0x8E; /* z caron */
    case 0xFF: return 0x9F; /* y diaeresis */
    default: break;
    }
    // Lower case sits 0x20 above upper case, so 0xE9 becomes 0xC9. 0xF7 is the division sign, not
    // a letter.
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7)
        return (BYTE)(c - 0x20);
    return c;
}

bool IsAlpha1252(BYTE c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    switch (c) {
    case 0x83: case 0x8A: case 0x8C: case 0x8E: case 0x9A: case 0x9C: case 0x9E:
    case 0x9F: case 0xAA: case 0xB5: case 0xBA:
        return true;
    default:
        break;
    }
    return c >= 0xC0 && c != 0xD7 && c != 0xF7;
}

bool IsAlpha932(BYTE c)
{
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))
        return true;
    return c >= 0xA6 && c <= 0xDF; /* half-width katakana */
}

// Bytes compare as unsigned values, so accented letters sort after ASCII. One flag taken from `a`
// serves both strings, because the loop goes on only while they match.
int Compare(LPCSTR a, LPCSTR b, bool fold)
{
    const BYTE *p = (const BYTE *)a;
    const BYTE *q = (const BYTE *)b;
    bool trail = false; /* the previous byte of `a` was a lead byte */
    for (;; p++, q++) {
        BYTE x = *p, y = *q;
        if (fold && !trail) {
            x = FoldUpper(x);
            y = FoldUpper(y);
        }
        if (x != y)
            return x < y ? -1 : 1;
        if (x == 0)
            return 0;
        // A trail byte can itself fall in the lead range, hence `!trail`: in 0x83 0x83 0x61 the
        // last byte is a letter of its own and still folds.
        trail = !trail && IsLead(*p);
    }
}

} // namespace

// Anything but 932 becomes 1252, so other code need only test for one of the two.
void PlatSetCodePage(UINT codePage) { g_codePage.store(codePage == 932 ? 932u : 1252u); }

UINT WINAPI GetACP(void) { return g_codePage.load(); }

int WINAPI lstrlenA(LPCSTR text) { return text ? (int)std::strlen(text) : 0; }

int WINAPI lstrcmpA(LPCSTR a, LPCSTR b) { return Compare(a ? a : "", b ? b : "", false); }

int WINAPI lstrcmpiA(LPCSTR a, LPCSTR b) { return Compare(a ? a : "", b ? b : "", true); }

BOOL WINAPI IsCharAlphaA(CHAR c)
{
    BYTE b = (BYTE)c;
    return g_codePage.load() == 932 ? IsAlpha932(b) : IsAlpha1252(b);
}

BOOL WINAPI IsCharAlphaNumericA(CHAR c)
{
    return (c >= '0' && c <= '9') || IsCharAlphaA(c);
}

BOOL WINAPI IsDBCSLeadByteEx(UINT codePage, BYTE c)
{
    // Pages other than 932 have no lead bytes here.
    UINT cp = codePage == CP_ACP ? g_codePage.load() : codePage;
    return cp == 932 && Is932Lead(c);
}

BOOL WINAPI IsDBCSLeadByte(BYTE c) { return IsDBCSLeadByteEx(CP_ACP, c); }

LPSTR WINAPI CharUpperA(LPSTR text)
{
    if (text == nullptr || IS_INTRESOURCE(text))
        return text;
    for (BYTE *p = (BYTE *)text; *p; p++) {
        // A lead byte just before the terminator isn't skipped as a pair; doing so would step over
        // the terminator and run past the string.
        if (IsLead(*p) && p[1] != 0) {
            p++;
            continue;
        }
        *p = FoldUpper(*p);
    }
    return text;
}

HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args)
{
    if (dest == nullptr || cch == 0)
        return STRSAFE_E_INVALID_PARAMETER;
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#endif
    int n = std::vsnprintf(dest, cch, format, args);
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif
    if (n < 0) {
        dest[0] = '\0';
        return STRSAFE_E_INVALID_PARAMETER;
    }
    // `n` is the untruncated length without terminator, so `n == cch` is already a cut: "hello"
    // into 5 bytes leaves "hell".
    return (size_t)n >= cch ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchPrintfA(LPSTR dest, size_t cch, LPCSTR format, ...)
{
    va_list args;
    va_start(args, format);
    HRESULT hr = StringCchVPrintfA(dest, cch, format, args);
    va_end(args);
    return hr;
}

HRESULT StringCchCopyNA(LPSTR dest, size_t cch, LPCSTR src, size_t count)
{
    if (dest == nullptr || cch == 0)
        return STRSAFE_E_INVALID_PARAMETER;
    size_t i = 0;
    // `count` is tested before `src[i]`, so `src` needs no terminator within `count` bytes.
    for (; i + 1 < cch && i < count && src[i] != '\0'; i++)
        dest[i] = src[i];
    dest[i] = '\0';
    return (i < count && src[i] != '\0') ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
}

HRESULT StringCchCopyA(LPSTR dest, size_t cch, LPCSTR src)
{
    return StringCchCopyNA(dest, cch, src, (size_t)-1);
}

HRESULT StringCchCatA(LPSTR dest, size_t cch, LPCSTR src)
{
    if (dest == nullptr || cch == 0)
        return STRSAFE_E_INVALID_PARAMETER;
    size_t used = strnlen(dest, cch);
    if (used == cch)
        return STRSAFE_E_INVALID_PARAMETER; /* dest was not terminated */
    // `cch` covers all of `dest`: with 8 and "abc" present, 5 bytes remain, terminator included.
    return StringCchCopyA(dest + used, cch - used, src);
}

HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t *length)
{
    if (text == nullptr) {
        if (length)
            *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = strnlen(text, cchMax);
    if (length)
        *length = n < cchMax ? n : 0;
    // The terminator must lie within `cchMax`: "abc" fails with 3 and gives 3 with 4.
    return n < cchMax ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}
