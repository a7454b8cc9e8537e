/*
 * Fuzz target: the name and address rules.
 *
 * Input: one byte choosing the code page (odd: 932, the double-byte one),
 * then the text, cut at its first zero as a dialog field would be.  What
 * must hold for any text:
 *   - SplitAddress gives back the text (host, ':', queue) when it fits, and
 *     never more than RULES_TEXT_SIZE - 1 bytes in either part;
 *   - text the address rule allows holds no blank, colon, slash, backslash
 *     or control byte, so it cannot add to an LPD command line or a path;
 *   - a name the port-name rule allows holds no control byte, and no
 *     backslash outside a double-byte character;
 *   - NormalizeDottedAddress never lengthens the text, gives only digits
 *     and dots when it rewrites, and a second pass changes nothing.
 */
#include <string.h>

#include <string>

#include "platform/text.h"
#include "tests/fuzz/fuzz.h"
#include "ui/rules.h"

namespace {

bool HasUnsafeByte(const char *text)
{
    for (const unsigned char *p = (const unsigned char *)text; *p; p++)
        if (*p <= 0x20 || *p == 0x7F || *p == ':' || *p == '/' || *p == '\\')
            return true;
    return false;
}

void CheckNormalize(const char *text)
{
    char work[RULES_TEXT_SIZE];
    strncpy(work, text, sizeof work - 1);
    work[sizeof work - 1] = '\0';
    std::string before = work;
    if (!NormalizeDottedAddress(work)) {
        FUZZ_CHECK(before == work, "a refused address is left unchanged");
        return;
    }
    FUZZ_CHECK(strlen(work) <= before.size(), "normalizing never lengthens the text");
    int dots = 0;
    for (const char *p = work; *p; p++) {
        FUZZ_CHECK((*p >= '0' && *p <= '9') || *p == '.', "a normalized address is digits and dots");
        dots += *p == '.';
    }
    FUZZ_CHECK(dots == 3, "a normalized address has four parts");
    std::string once = work;
    FUZZ_CHECK(NormalizeDottedAddress(work) && once == work, "normalizing twice changes nothing");
}

} // namespace

int FuzzRules(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    PlatSetCodePage((data[0] & 1) ? 932 : 1252);
    std::string text((const char *)data + 1, size - 1);
    text = text.c_str(); /* a field ends at its first zero */

    char host[RULES_TEXT_SIZE];
    char queue[RULES_TEXT_SIZE];
    memset(host, 'H', sizeof host);
    memset(queue, 'Q', sizeof queue);
    SplitAddress(text.c_str(), host, queue);
    FUZZ_CHECK(memchr(host, '\0', sizeof host) != nullptr, "the host part ends in its buffer");
    FUZZ_CHECK(memchr(queue, '\0', sizeof queue) != nullptr, "the queue name ends in its buffer");
    size_t colon = text.find(':');
    if (text.size() < RULES_TEXT_SIZE) {
        std::string joined = colon == std::string::npos ? host : std::string(host) + ":" + queue;
        FUZZ_CHECK(joined == text, "host, colon and queue give back the address");
    }
    FUZZ_CHECK(strchr(host, ':') == nullptr, "the host part holds no colon");

    for (const char *part : {text.c_str(), (const char *)host, (const char *)queue})
        if (IsAddressTextAllowed(part))
            FUZZ_CHECK(!HasUnsafeByte(part), "allowed address text holds no unsafe byte");

    if (IsPortNameTextAllowed(text.c_str())) {
        bool dbcs = (data[0] & 1) != 0;
        for (size_t i = 0; i < text.size(); i++) {
            unsigned char c = (unsigned char)text[i];
            if (dbcs && IsDBCSLeadByteEx(932, c) && i + 1 < text.size()) {
                i++;
                continue;
            }
            FUZZ_CHECK(c >= 0x20 && c != '\\', "an allowed port name holds no control byte or backslash");
        }
    }

    if (IsDottedAddress(host))
        FUZZ_CHECK(host[0] != '.' && strstr(host, "..") == nullptr, "a dotted address has no empty part");
    CheckNormalize(host);
    CheckNormalize(text.c_str());
    return 0;
}

#ifdef OVNBR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzRules(data, size);
}
#endif
