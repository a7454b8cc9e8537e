/*
 * Control-file text for IPP (see ipp_text.h).
 */
#include "server/ipp_text.h"

namespace {

/* Windows-1252's characters 0x80 to 0x9F; 0 where the code page has none. */
const unsigned short kWindows1252High[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/* Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF. */
bool IsUtf8(const std::string &text)
{
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = (unsigned char)text[i];
        size_t more;
        unsigned long code;
        if (c < 0x80) {
            i++;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            code = c & 0x07;
        } else {
            return false;
        }
        if (n - i - 1 < more)
            return false;
        for (size_t k = 1; k <= more; k++) {
            unsigned char next = (unsigned char)text[i + k];
            if ((next & 0xC0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((more == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (more == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += more + 1;
    }
    return true;
}

void AppendUtf8(unsigned long code, std::string *out)
{
    if (code < 0x80) {
        *out += (char)code;
    } else if (code < 0x800) {
        *out += (char)(0xC0 | (code >> 6));
        *out += (char)(0x80 | (code & 0x3F));
    } else {
        *out += (char)(0xE0 | (code >> 12));
        *out += (char)(0x80 | ((code >> 6) & 0x3F));
        *out += (char)(0x80 | (code & 0x3F));
    }
}

/* Controls (C0, DEL, C1) and the marks that turn the direction of the text
 * that follows: CUPS drops a name that holds a C0 control or DEL, and the
 * others would reach every lpq and web page that shows it, reordering or
 * hiding what comes after them. */
bool Unwanted(unsigned long code)
{
    return code < 0x20 || (code >= 0x7F && code <= 0x9F) || (code >= 0x202A && code <= 0x202E) ||
           (code >= 0x2066 && code <= 0x2069);
}

/* `utf8` (valid) with each unwanted character replaced: the blanks by a
 * space, so that words stay apart, the others by '?'. */
std::string Cleaned(const std::string &utf8)
{
    std::string out;
    for (size_t i = 0; i < utf8.size();) {
        unsigned char c = (unsigned char)utf8[i];
        size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        unsigned long code = length == 1 ? c : c & (0x7F >> length);
        for (size_t k = 1; k < length; k++)
            code = (code << 6) | ((unsigned char)utf8[i + k] & 0x3F);
        if (!Unwanted(code))
            out.append(utf8, i, length);
        else
            out += code == '\t' || code == '\n' || code == '\v' || code == '\f' || code == '\r'
                       ? ' '
                       : '?';
        i += length;
    }
    return out;
}

} // namespace

std::string IppText(const std::string &text, size_t limit)
{
    std::string out;
    if (IsUtf8(text)) {
        out = text;
    } else {
        for (char ch : text) {
            unsigned char c = (unsigned char)ch;
            unsigned long code = c;
            if (c >= 0x80 && c <= 0x9F)
                code = kWindows1252High[c - 0x80] != 0 ? kWindows1252High[c - 0x80] : '?';
            AppendUtf8(code, &out);
        }
    }
    out = Cleaned(out);
    if (out.size() > limit) {
        size_t end = limit;
        while (end > 0 && ((unsigned char)out[end] & 0xC0) == 0x80)
            end--;
        out.resize(end);
    }
    return out;
}
