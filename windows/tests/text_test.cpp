/*
 * The bounded string functions of platform/win32/text.cpp, run under Wine
 * by windows/stage.sh: each row a call and the text and result it must
 * give, against C's printf where the formatter follows it.  Prints every
 * failing row with what came out, then "N passed, N failed"; exit status 1
 * on any failure.
 */
#include "platform/win32/text.h"

#include <limits.h>
#include <stdio.h>
#include <string.h>

namespace {

int Passed = 0, Failed = 0;

void Check(const char *what, const char *got, HRESULT hr, const char *want, HRESULT wantHr)
{
    if (strcmp(got, want) == 0 && hr == wantHr) {
        Passed++;
        return;
    }
    Failed++;
    printf("FAIL %s: got \"%s\" (0x%08lx), want \"%s\" (0x%08lx)\n", what, got, (unsigned long)hr,
           want, (unsigned long)wantHr);
}

const HRESULT OK = S_OK;
const HRESULT CUT = STRSAFE_E_INSUFFICIENT_BUFFER;
const HRESULT BAD = STRSAFE_E_INVALID_PARAMETER;

/* One formatting row: CCH is the buffer's size given to the call. */
#define FORMAT(cch, want, wantHr, ...)                                                      \
    do {                                                                                    \
        char out[64];                                                                       \
        memset(out, 'X', sizeof out);                                                       \
        HRESULT hr_ = StringCchPrintfA(out, cch, __VA_ARGS__);                              \
        Check(#__VA_ARGS__, out, hr_, want, wantHr);                                        \
    } while (0)

void Formatting()
{
    /* What the monitor formats: paths, LPD lines, job numbers. */
    FORMAT(64, "a\\b\\c", OK, "%s\\%s\\%s", "a", "b", "c");
    FORMAT(64, "007", OK, "%03lu", 7UL);
    FORMAT(64, "999", OK, "%03lu", 999UL);
    FORMAT(64, "dfA042host", OK, "dfA%03d%s", 42, "host");
    FORMAT(64, "\x02lp\n", OK, "%c%s\n", '\x02', "lp");
    FORMAT(64, "\x03" "150000 dfA001h\n", OK, "%c%ld %s\n", '\x03', 150000L, "dfA001h");
    /* Signs, extremes, bases. */
    FORMAT(64, "-05", OK, "%03d", -5);
    FORMAT(64, "-2147483648", OK, "%d", INT_MIN);
    FORMAT(64, "-2147483648", OK, "%ld", LONG_MIN);
    FORMAT(64, "2147483647", OK, "%i", INT_MAX);
    FORMAT(64, "4294967295", OK, "%u", UINT_MAX);
    FORMAT(64, "0", OK, "%u", 0U);
    FORMAT(64, "beef BEEF", OK, "%x %X", 0xbeefU, 0xbeefU);
    FORMAT(64, "0000ffff", OK, "%08lx", 0xffffUL);
    FORMAT(64, "-1 5", OK, "%hd %hu", 65535, 65541);
    /* Widths, alignment, precision. */
    FORMAT(64, "ab   |   ab|", OK, "%-5s|%5s|", "ab", "ab");
    FORMAT(64, "ab", OK, "%.2s", "abcdef");
    FORMAT(64, "   7|7   |", OK, "%*d|%*d|", 4, 7, -4, 7);
    FORMAT(64, "abc", OK, "%.*s", 3, "abcdef");
    FORMAT(64, "007", OK, "%.3d", 7);
    FORMAT(64, "", OK, "%.0d", 0);
    FORMAT(64, "  x", OK, "%3c", 'x');
    FORMAT(64, "100%", OK, "%d%%", 100);
    /* Bounds: cut to fit, always terminated. */
    FORMAT(4, "abc", CUT, "%s", "abcdef");
    FORMAT(4, "abc", OK, "%s", "abc");
    FORMAT(4, "   ", CUT, "%5d", 12);
    FORMAT(1, "", CUT, "%d", 5);
    FORMAT(3, "-1", CUT, "%d", -12345);
    /* Conversions the formatter does not know fail whole. */
    FORMAT(64, "", BAD, "%o", 8U);
    FORMAT(64, "", BAD, "a%pb", (void *)&Passed);
}

void Bounds()
{
    char out[8] = "XXXXXXX";
    Check("cch 0", out, StringCchPrintfA(out, 0, "%d", 1), "XXXXXXX", BAD);
    Check("dest null", "", StringCchCopyA(nullptr, 4, "a"), "", BAD);
    Check("copy", out, StringCchCopyA(out, sizeof out, "abc"), "abc", OK);
    Check("copy cut", out, StringCchCopyA(out, 3, "abc"), "ab", CUT);
    Check("copy n", out, StringCchCopyNA(out, sizeof out, "abcdef", 4), "abcd", OK);
    Check("copy n cut", out, StringCchCopyNA(out, 4, "abcdef", 5), "abc", CUT);
    StringCchCopyA(out, sizeof out, "ab");
    Check("cat", out, StringCchCatA(out, sizeof out, "cde"), "abcde", OK);
    Check("cat cut", out, StringCchCatA(out, sizeof out, "fgh"), "abcdefg", CUT);
    memset(out, 'Z', sizeof out);
    Check("cat unterminated", "", StringCchCatA(out, sizeof out, "a"), "", BAD);
    size_t length = 99;
    Check("length", "", StringCchLengthA("abc", 4, &length), "", OK);
    Check("length value", length == 3 ? "3" : "other", OK, "3", OK);
    Check("length too long", "", StringCchLengthA("abcd", 4, &length), "", BAD);
}

} // namespace

int main()
{
    Formatting();
    Bounds();
    printf("%d passed, %d failed\n", Passed, Failed);
    return Failed == 0 ? 0 : 1;
}
