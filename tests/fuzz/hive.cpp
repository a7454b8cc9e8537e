/*
 * Fuzz target: the REGEDIT4 hive parser.  The hive is read from disk and
 * may be damaged or edited by hand, so any bytes may reach it.
 *
 * What must hold: a refused text is refused with a line inside the text;
 * a text that parses is written back as a hive that parses to the same
 * tree, and writing that tree again gives the same text (no name or byte
 * can change the structure or be lost on the way); the text written is
 * bounded by the text read (no path can blow up into a huge hive).
 */
#include <string>

#include "platform/posix/hive_file.h"
#include "platform/text.h"
#include "tests/fuzz/fuzz.h"

namespace {

int SameName(const char *a, const char *b)
{
    return lstrcmpiA(a, b);
}

bool SameTree(const HiveKey &a, const HiveKey &b)
{
    if (a.name != b.name || a.values.size() != b.values.size() ||
        a.subkeys.size() != b.subkeys.size())
        return false;
    for (size_t i = 0; i < a.values.size(); i++)
        if (a.values[i].name != b.values[i].name || a.values[i].type != b.values[i].type ||
            a.values[i].data != b.values[i].data)
            return false;
    for (size_t i = 0; i < a.subkeys.size(); i++)
        if (!SameTree(a.subkeys[i], b.subkeys[i]))
            return false;
    return true;
}

size_t CountLines(const std::string &text)
{
    size_t lines = 1;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

} // namespace

int FuzzHive(const uint8_t *data, size_t size)
{
    std::string text((const char *)data, size);
    HiveKey tree;
    int line = 0;
    std::string error;
    if (!HiveParse(text, SameName, &tree, &line, &error)) {
        FUZZ_CHECK(line >= 1 && (size_t)line <= CountLines(text), "a refusal names a line of the text");
        FUZZ_CHECK(!error.empty(), "a refusal says why");
        return 0;
    }
    std::string written = HiveFormat(tree);
    /* A section line of the text read comes back as one section per level
     * of its path, at most HIVE_MAX_DEPTH of them, and a byte of a value as
     * at most four: linear in the text read, never quadratic. */
    FUZZ_CHECK(written.size() <= 64 + (HIVE_MAX_DEPTH + 8) * text.size(),
               "the hive written back is bounded by the text read");
    HiveKey again;
    FUZZ_CHECK(HiveParse(written, SameName, &again, &line, &error), "the hive written back parses");
    FUZZ_CHECK(SameTree(tree, again), "the hive written back reads as the same tree");
    FUZZ_CHECK(HiveFormat(again) == written, "writing the tree again gives the same text");
    return 0;
}

#ifdef OVNBR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzHive(data, size);
}
#endif
