/*
 * Windows build: the bounded string functions of platform/win32/text.h.
 *
 * The monitor formats only short protocol lines, registry paths and file
 * names, so the formatter knows the conversions those use and nothing more:
 * an unknown one is a caller's mistake and fails the call rather than
 * printing something half right.  No C runtime is called: the DLL imports
 * nothing but the system DLLs every Windows 95 has.
 */
#include "platform/win32/text.h"

namespace {

/* The destination as it fills: `used` bytes written, `cut` once a byte did
 * not fit (the terminator's byte is always kept free). */
struct Output {
    LPSTR dest;
    size_t cch;
    size_t used;
    BOOL cut;
};

void Put(Output *out, char c)
{
    if (out->used + 1 < out->cch)
        out->dest[out->used++] = c;
    else
        out->cut = TRUE;
}

void PutRepeated(Output *out, char c, size_t count)
{
    for (size_t i = 0; i < count; i++)
        Put(out, c);
}

/* One converted field: `body` (length `length`) after `prefix` (a sign),
 * widened to `width` with spaces on the left, on the right (`left`), or
 * with zeros between prefix and body (`zeros`). */
void PutField(Output *out, const char *prefix, const char *body, size_t length, size_t width,
              BOOL left, BOOL zeros)
{
    size_t prefixLength = 0;
    while (prefix[prefixLength] != '\0')
        prefixLength++;
    size_t pad = width > prefixLength + length ? width - prefixLength - length : 0;
    if (!left && !zeros)
        PutRepeated(out, ' ', pad);
    for (size_t i = 0; i < prefixLength; i++)
        Put(out, prefix[i]);
    if (zeros)
        PutRepeated(out, '0', pad);
    for (size_t i = 0; i < length; i++)
        Put(out, body[i]);
    if (left)
        PutRepeated(out, ' ', pad);
}

/* Reads a width or precision: digits, or * taking an int argument.  A
 * negative * width means left alignment, as in C. */
size_t ReadCount(LPCSTR *format, va_list *args, BOOL *left, BOOL *given)
{
    size_t count = 0;
    *given = FALSE;
    if (**format == '*') {
        int value = va_arg(*args, int);
        (*format)++;
        *given = value >= 0 || left != nullptr;
        if (value < 0 && left != nullptr) {
            *left = TRUE;
            value = -value;
        }
        return value < 0 ? 0 : (size_t)value;
    }
    while (**format >= '0' && **format <= '9') {
        /* Fields wider than any buffer the monitor has are cut anyway. */
        if (count < 0x10000)
            count = count * 10 + (size_t)(**format - '0');
        (*format)++;
        *given = TRUE;
    }
    return count;
}

} // namespace

HRESULT StringCchVPrintfA(LPSTR dest, size_t cch, LPCSTR format, va_list args)
{
    if (dest == nullptr || cch == 0)
        return STRSAFE_E_INVALID_PARAMETER;
    Output out = {dest, cch, 0, FALSE};
    va_list rest;
    va_copy(rest, args);
    while (*format != '\0') {
        if (*format != '%') {
            Put(&out, *format++);
            continue;
        }
        format++;
        BOOL left = FALSE, zeros = FALSE, given = FALSE;
        for (;; format++) {
            if (*format == '-')
                left = TRUE;
            else if (*format == '0')
                zeros = TRUE;
            else
                break;
        }
        size_t width = ReadCount(&format, &rest, &left, &given);
        BOOL hasPrecision = FALSE;
        size_t precision = 0;
        if (*format == '.') {
            format++;
            precision = ReadCount(&format, &rest, nullptr, &hasPrecision);
            /* "%.d" is precision 0; "%.*d" with a negative value is none. */
            if (!hasPrecision && format[-1] == '.')
                hasPrecision = TRUE;
        }
        char size = 0;
        if (*format == 'h' || *format == 'l')
            size = *format++;
        char conversion = *format++;
        if (left)
            zeros = FALSE;

        char digits[32]; /* a 32-bit number's digits and a precision up to 32 */
        switch (conversion) {
        case '%':
            Put(&out, '%');
            break;
        case 'c': {
            char c = (char)va_arg(rest, int);
            PutField(&out, "", &c, 1, width, left, FALSE);
            break;
        }
        case 's': {
            LPCSTR text = va_arg(rest, LPCSTR);
            if (text == nullptr)
                text = "(null)";
            size_t length = 0;
            while (text[length] != '\0' && (!hasPrecision || length < precision))
                length++;
            PutField(&out, "", text, length, width, left, FALSE);
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X': {
            BOOL isSigned = conversion == 'd' || conversion == 'i';
            ULONG_PTR magnitude;
            BOOL negative = FALSE;
            if (isSigned) {
                long value = size == 'l' ? va_arg(rest, long) : (long)va_arg(rest, int);
                if (size == 'h')
                    value = (short)value;
                negative = value < 0;
                /* Through unsigned arithmetic: -LONG_MIN does not fit a long. */
                magnitude = negative ? 0UL - (unsigned long)value : (unsigned long)value;
            } else {
                unsigned long value = size == 'l' ? va_arg(rest, unsigned long)
                                                  : (unsigned long)va_arg(rest, unsigned int);
                if (size == 'h')
                    value = (unsigned short)value;
                magnitude = value;
            }
            unsigned base = (conversion == 'x' || conversion == 'X') ? 16 : 10;
            const char *symbols = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            /* Digits from the right end of the buffer. */
            size_t start = sizeof digits;
            while (magnitude != 0) {
                digits[--start] = symbols[magnitude % base];
                magnitude /= base;
            }
            size_t minimum = hasPrecision ? precision : 1;
            if (minimum > sizeof digits)
                minimum = sizeof digits;
            while (sizeof digits - start < minimum)
                digits[--start] = '0';
            /* With a precision the 0 flag is ignored, as in C. */
            PutField(&out, negative ? "-" : "", digits + start, sizeof digits - start, width,
                     left, zeros && !hasPrecision);
            break;
        }
        default:
            va_end(rest);
            dest[0] = '\0';
            return STRSAFE_E_INVALID_PARAMETER;
        }
    }
    va_end(rest);
    dest[out.used] = '\0';
    return out.cut ? STRSAFE_E_INSUFFICIENT_BUFFER : S_OK;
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
    size_t used = 0;
    while (used < cch && dest[used] != '\0')
        used++;
    if (used == cch)
        return STRSAFE_E_INVALID_PARAMETER; /* dest was not terminated */
    return StringCchCopyA(dest + used, cch - used, src);
}

HRESULT StringCchLengthA(LPCSTR text, size_t cchMax, size_t *length)
{
    if (text == nullptr) {
        if (length)
            *length = 0;
        return STRSAFE_E_INVALID_PARAMETER;
    }
    size_t n = 0;
    while (n < cchMax && text[n] != '\0')
        n++;
    if (length)
        *length = n < cchMax ? n : 0;
    return n < cchMax ? S_OK : STRSAFE_E_INVALID_PARAMETER;
}
