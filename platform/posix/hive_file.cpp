/*
 * The registry hive file: REGEDIT4 text, replaced atomically, shared by
 * processes under an advisory lock.
 *
 * Contents: the text form (HiveFormat, HiveParse); the lock file and the
 * change check (HiveOpen, HiveLock, HiveChanged); reading and atomic
 * replacement of the hive (HiveLoad, HiveStore).
 *
 * ---- The text form ----
 *
 * The hive is what the Windows registry editor exports in its REGEDIT4
 * form, lines ended by CR LF, so that ordinary entries read and import on
 * Windows as they are:
 *
 *     REGEDIT4
 *
 *     [HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet]
 *     "name"="text"
 *     "number"=dword:0000002a
 *     "bytes"=hex:01,02,ff
 *     "other"=hex(7):61,00,00
 *     @="the default value"
 *
 * Every key has its own section, parents before children, subkeys and
 * values in creation order.  Blank lines and lines starting with ';' are
 * ignored on reading; hex data may continue over lines ending in '\'.
 *
 * Texts.  A quoted text stands for exactly its bytes, without a terminating
 * zero: the monitor stores its texts that way, and keeping them plain keeps
 * the hive readable (the registry editor adds a zero on import, which
 * readers of REG_SZ accept).  Inside quotes, '\' is written "\\" and '"' is
 * written "\"", as the registry editor does.  A REG_SZ that holds a control
 * byte (below 0x20, or 0x7F) or a zero byte, including a terminating zero,
 * is written as hex(1): with its exact bytes.  REG_DWORD of four bytes is
 * dword:; REG_BINARY is hex:; every other type, or a DWORD of another size,
 * is hex(N): with N in hexadecimal.  Bytes 0x80 and above are written as
 * they are (texts are in the ANSI code page).
 *
 * Value names are quoted the same way; "@" is the default (empty) name, and
 * "@" quoted is a value named @.  Extension: a control byte in a value name,
 * which REGEDIT4 cannot express, is written \xHH (two hex digits).
 *
 * Key names.  A key name component holds no '\' of its own (only as the
 * second byte of a double-byte character).  One that holds neither that
 * nor a control byte is written as it is (blanks, '[', ']', '"', '=', '%'
 * and bytes 0x80 and above included: the section ends at the last ']' on
 * its line).  Extension: any other component is written after an empty
 * component (so "\\" comes before it in the path), with each control byte,
 * '%' and '\' as %HH; REGEDIT4 has no way to write such names, and an empty
 * component can never be a real key name.  For example the key "a<LF>b"
 * under HKEY_LOCAL_MACHINE is the section [HKEY_LOCAL_MACHINE\\a%0Ab].
 *
 * Nothing a name or a text holds can end a line, a quote or a section, so
 * no key or value can break or add to the hive's structure, and a hive read
 * back gives every name and byte unchanged.  Deletion entries of the
 * registry editor ("[-KEY]", "name"=-) are refused: a hive states the whole
 * registry.
 *
 * ---- Sharing the file ----
 *
 * Each registry call holds an flock on ROOT/registry.reg.lock: shared to
 * read, exclusive around a read-modify-write.  Under the lock a process
 * reloads the hive when it is not the version it last read or wrote: the
 * file's device, inode, size, modification and change times, and a write
 * counter kept in the lock file (timestamps are coarse and inode numbers
 * come back, so a fast second writer could otherwise go unseen).  A change
 * is written to a fresh name beside the hive, flushed, renamed over it, and
 * the directory flushed, so that the hive on disk is always one whole
 * version.
 */
#include "platform/posix/hive_file.h"

#include "platform/posix/fresh_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <unordered_map>
#include <utility>

/* ---- the text form ---- */

static const char kHeader[] = "REGEDIT4";
static const char kEol[] = "\r\n";
static const uint32_t kTypeSz = 1;
static const uint32_t kTypeBinary = 3;
static const uint32_t kTypeDword = 4;
static const size_t kHexLineWidth = 76; /* the registry editor wraps near 80 columns */

/* Whether `c` must not appear as it is in a line of the hive. */
static bool IsControlByte(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

/* `prefix` and two hex digits, in upper or lower case. */
static void AppendHexByte(std::string *out, const char *prefix, unsigned char c, bool upper)
{
    const char *digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    *out += prefix;
    out->push_back(digits[c >> 4]);
    out->push_back(digits[c & 15]);
}

/* A name or text in double quotes, with the registry editor's escapes and
 * \xHH for control bytes. */
static void AppendQuoted(std::string *out, const std::string &text)
{
    out->push_back('"');
    for (unsigned char c : text) {
        if (c == '\\')
            *out += "\\\\";
        else if (c == '"')
            *out += "\\\"";
        else if (IsControlByte(c))
            AppendHexByte(out, "\\x", c, true);
        else
            out->push_back((char)c);
    }
    out->push_back('"');
}

/* One key name component, after its separating backslash. */
static void AppendKeyName(std::string *out, const std::string &name)
{
    bool plain = true;
    for (unsigned char c : name)
        if (IsControlByte(c) || c == '\\')
            plain = false;
    if (plain) {
        *out += name;
        return;
    }
    out->push_back('\\'); /* the empty component that marks an encoded name */
    for (unsigned char c : name) {
        if (IsControlByte(c) || c == '%' || c == '\\')
            AppendHexByte(out, "%", c, true);
        else
            out->push_back((char)c);
    }
}

/* Comma-separated hex bytes, wrapped as the registry editor wraps them. */
static void AppendHexData(std::string *out, size_t lineStart, const std::string &data)
{
    for (size_t i = 0; i < data.size(); i++) {
        if (i > 0) {
            out->push_back(',');
            if (out->size() - lineStart > kHexLineWidth) {
                *out += "\\";
                *out += kEol;
                *out += "  ";
                lineStart = out->size() - 2;
            }
        }
        AppendHexByte(out, "", (unsigned char)data[i], false);
    }
}

static bool IsPlainText(const std::string &data)
{
    for (unsigned char c : data)
        if (c == 0 || IsControlByte(c))
            return false;
    return true;
}

static void AppendValue(std::string *out, const HiveValue &value)
{
    size_t lineStart = out->size();
    if (value.name.empty())
        out->push_back('@');
    else
        AppendQuoted(out, value.name);
    out->push_back('=');
    if (value.type == kTypeSz && IsPlainText(value.data)) {
        AppendQuoted(out, value.data);
    } else if (value.type == kTypeDword && value.data.size() == 4) {
        const unsigned char *b = (const unsigned char *)value.data.data();
        char digits[16];
        snprintf(digits, sizeof digits, "dword:%08x",
                 (unsigned)(b[0] | (b[1] << 8) | (b[2] << 16) | ((uint32_t)b[3] << 24)));
        *out += digits;
    } else {
        if (value.type == kTypeBinary) {
            *out += "hex:";
        } else {
            char prefix[24];
            snprintf(prefix, sizeof prefix, "hex(%x):", (unsigned)value.type);
            *out += prefix;
        }
        AppendHexData(out, lineStart, value.data);
    }
    *out += kEol;
}

static void AppendKey(std::string *out, const HiveKey &key, const std::string &path, bool isRoot)
{
    if (!isRoot || !key.values.empty()) {
        *out += "[" + path + "]" + kEol;
        for (const HiveValue &value : key.values)
            AppendValue(out, value);
        *out += kEol;
    }
    for (const HiveKey &sub : key.subkeys) {
        std::string subPath = path + "\\";
        AppendKeyName(&subPath, sub.name);
        AppendKey(out, sub, subPath, false);
    }
}

std::string HiveFormat(const HiveKey &root)
{
    std::string out = std::string(kHeader) + kEol + kEol;
    AppendKey(&out, root, HIVE_ROOT_NAME, true);
    return out;
}

/* A parse failure: the message of the first error found. */
struct ParseError {
    std::string message;
};

static bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

static int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

static void SkipBlanks(const std::string &line, size_t *pos)
{
    while (*pos < line.size() && IsBlank(line[*pos]))
        (*pos)++;
}

static void ExpectOnlyBlanks(const std::string &line, size_t pos, const char *after)
{
    SkipBlanks(line, &pos);
    if (pos < line.size())
        throw ParseError{std::string("unexpected text after ") + after};
}

/* A quoted string starting at line[*pos] == '"'; *pos ends past the closing
 * quote. */
static std::string ParseQuoted(const std::string &line, size_t *pos)
{
    std::string out;
    size_t i = *pos + 1;
    for (;;) {
        if (i >= line.size())
            throw ParseError{"missing closing quote"};
        char c = line[i++];
        if (c == '"')
            break;
        if (c != '\\') {
            out.push_back(c);
            continue;
        }
        if (i >= line.size())
            throw ParseError{"missing closing quote"};
        char e = line[i++];
        if (e == '\\' || e == '"') {
            out.push_back(e);
        } else if (e == 'x' && i + 1 < line.size() && HexDigit(line[i]) >= 0 &&
                   HexDigit(line[i + 1]) >= 0) {
            out.push_back((char)(HexDigit(line[i]) * 16 + HexDigit(line[i + 1])));
            i += 2;
        } else {
            throw ParseError{std::string("unknown escape \\") + e + " in quotes (write \\\\ for a backslash)"};
        }
    }
    *pos = i;
    return out;
}

/* Finding a sibling by name while parsing.  A hive may hold tens of
 * thousands of keys or values side by side, and scanning them for each new
 * one takes minutes, so names are hashed by a loose form that any two names
 * the registry counts as the same share (ASCII letters in one case, every
 * byte from 0x80 up alike); the few names of one loose form are then told
 * apart by the registry's own comparison.  Keys are known by a number,
 * since a key moves in memory while its siblings are added. */
struct ParseIndex {
    HiveNameCompare same;
    size_t nextKeyId;
    /* "<parent id>\\<loose name>" -> index among the parent's subkeys, id */
    std::unordered_multimap<std::string, std::pair<size_t, size_t>> keys;
    /* "<key id>\"<loose name>" -> index among the key's values */
    std::unordered_multimap<std::string, size_t> values;
};

static std::string IndexName(size_t owner, char kind, const std::string &name)
{
    std::string out = std::to_string(owner);
    out.push_back(kind);
    for (unsigned char c : name)
        out.push_back(c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c >= 0x80 ? '\x80' : (char)c);
    return out;
}

/* The loose form of a name alone, as IndexName makes it. */
static std::string LooseName(const std::string &name)
{
    std::string out;
    out.reserve(name.size());
    for (unsigned char c : name)
        out.push_back(c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c >= 0x80 ? '\x80' : (char)c);
    return out;
}

/* Below this many entries a scan is as quick as the index. */
static const size_t kIndexFrom = 16;

template <typename Entry>
static long FindByName(const std::vector<Entry> &entries, HiveNameIndex::Side *side,
                       const std::string &name, HiveNameCompare same)
{
    if (entries.size() < kIndexFrom) {
        for (size_t i = 0; i < entries.size(); i++)
            if (same(entries[i].name.c_str(), name.c_str()) == 0)
                return (long)i;
        return -1;
    }
    size_t from = 0; /* entries the index holds already */
    if (side->count == entries.size() && side->last == entries.back().name)
        from = entries.size();
    else if (side->count != (size_t)-1 && side->count > 0 && side->count < entries.size() &&
             entries[side->count - 1].name == side->last)
        from = side->count; /* only added to since: index the new ones */
    else
        side->at.clear();
    for (size_t i = from; i < entries.size(); i++)
        side->at.emplace(LooseName(entries[i].name), i);
    side->count = entries.size();
    side->last = entries.back().name;
    auto range = side->at.equal_range(LooseName(name));
    for (auto it = range.first; it != range.second; ++it)
        if (it->second < entries.size() &&
            same(entries[it->second].name.c_str(), name.c_str()) == 0)
            return (long)it->second;
    return -1;
}

long HiveFindValue(const HiveKey &key, const std::string &name, HiveNameCompare same)
{
    return FindByName(key.values, &key.index.values, name, same);
}

long HiveFindSubkey(const HiveKey &key, const std::string &name, HiveNameCompare same)
{
    return FindByName(key.subkeys, &key.index.subkeys, name, same);
}

/* The subkey `name` of `key` (whose id is *id), added when missing; *id
 * becomes the subkey's. */
static HiveKey *FindOrAddSubkey(HiveKey *key, size_t *id, const std::string &name,
                                ParseIndex *index)
{
    std::string loose = IndexName(*id, '\\', name);
    auto range = index->keys.equal_range(loose);
    for (auto it = range.first; it != range.second; ++it) {
        HiveKey *sub = &key->subkeys[it->second.first];
        if (index->same(sub->name.c_str(), name.c_str()) == 0) {
            *id = it->second.second;
            return sub;
        }
    }
    key->subkeys.push_back(HiveKey{name, {}, {}});
    *id = index->nextKeyId++;
    index->keys.emplace(loose, std::make_pair(key->subkeys.size() - 1, *id));
    return &key->subkeys.back();
}

/* Decode %HH in an encoded key name component. */
static std::string DecodeKeyName(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '%') {
            out.push_back(text[i]);
            continue;
        }
        if (i + 2 >= text.size())
            throw ParseError{"incomplete %HH in an encoded key name"};
        int hi = HexDigit(text[i + 1]), lo = HexDigit(text[i + 2]);
        if (hi < 0 || lo < 0)
            throw ParseError{"bad %HH in an encoded key name"};
        out.push_back((char)(hi * 16 + lo));
        i += 2;
    }
    return out;
}

static void CheckKeyName(const std::string &name)
{
    if (name.empty())
        throw ParseError{"empty key name"};
    if (name.size() > HIVE_KEY_NAME_MAX)
        throw ParseError{"key name longer than 255 characters"};
    if (name.find('\0') != std::string::npos)
        throw ParseError{"zero byte in a key name"};
}

/* "[HKEY_LOCAL_MACHINE\...]" : the key it names, created in the tree. */
static HiveKey *ParseSection(const std::string &line, ParseIndex *index, HiveKey *root,
                             size_t *keyId)
{
    HiveNameCompare same = index->same;
    size_t close = line.rfind(']');
    if (close == std::string::npos)
        throw ParseError{"missing ']' at the end of the key line"};
    ExpectOnlyBlanks(line, close + 1, "']'");
    std::string path = line.substr(1, close - 1);
    if (!path.empty() && path[0] == '-')
        throw ParseError{"deleting a key ([-...]) has no place in a hive"};

    std::vector<std::string> parts;
    size_t start = 0;
    for (;;) {
        size_t sep = path.find('\\', start);
        parts.push_back(path.substr(start, sep == std::string::npos ? std::string::npos : sep - start));
        if (sep == std::string::npos)
            break;
        start = sep + 1;
    }
    if (same(parts[0].c_str(), HIVE_ROOT_NAME) != 0)
        throw ParseError{"expected [" HIVE_ROOT_NAME "\\...]: this hive keeps HKEY_LOCAL_MACHINE only"};
    HiveKey *key = root;
    *keyId = 0;
    size_t depth = 0;
    for (size_t i = 1; i < parts.size(); i++) {
        std::string name = parts[i];
        if (name.empty()) {
            if (i + 1 >= parts.size() || parts[i + 1].empty())
                throw ParseError{"empty key name"};
            name = DecodeKeyName(parts[++i]);
        }
        CheckKeyName(name);
        /* The registry nests keys at most this deep; a deeper path is a
         * damaged hive, and would cost memory and time on every write. */
        if (++depth > HIVE_MAX_DEPTH)
            throw ParseError{"key path deeper than " + std::to_string(HIVE_MAX_DEPTH) + " levels"};
        key = FindOrAddSubkey(key, keyId, name, index);
    }
    return key;
}

/* Hex bytes "aa,bb,..." of a value, continued over lines ending in '\'. */
static std::string ParseHexBytes(const std::vector<std::string> &lines, size_t *index, size_t pos)
{
    std::string text = lines[*index].substr(pos);
    for (;;) {
        size_t end = text.size();
        while (end > 0 && IsBlank(text[end - 1]))
            end--;
        if (end == 0 || text[end - 1] != '\\') {
            text.resize(end);
            break;
        }
        text.resize(end - 1);
        if (++*index >= lines.size())
            throw ParseError{"hex data continued past the end of the hive"};
        const std::string &next = lines[*index];
        size_t from = 0;
        SkipBlanks(next, &from);
        text += next.substr(from);
    }
    std::string out;
    size_t i = 0;
    SkipBlanks(text, &i);
    if (i == text.size())
        return out;
    for (;;) {
        SkipBlanks(text, &i);
        int value = 0, digits = 0;
        while (i < text.size() && HexDigit(text[i]) >= 0 && digits < 3) {
            value = value * 16 + HexDigit(text[i++]);
            digits++;
        }
        if (digits == 0 || digits > 2)
            throw ParseError{"expected a hex byte (two hex digits)"};
        out.push_back((char)value);
        SkipBlanks(text, &i);
        if (i == text.size())
            return out;
        if (text[i] != ',')
            throw ParseError{"expected ',' between hex bytes"};
        i++;
    }
}

static void ParseValue(const std::vector<std::string> &lines, size_t *index, size_t pos,
                       ParseIndex *names, HiveKey *key, size_t keyId)
{
    const std::string &line = lines[*index];
    HiveValue value;
    if (line[pos] == '@') {
        pos++;
    } else {
        value.name = ParseQuoted(line, &pos);
        if (value.name.empty())
            throw ParseError{"empty value name (the default value is written @)"};
        if (value.name.find('\0') != std::string::npos)
            throw ParseError{"zero byte in a value name"};
        if (value.name.size() > HIVE_VALUE_NAME_MAX)
            throw ParseError{"value name longer than 16383 characters"};
    }
    SkipBlanks(line, &pos);
    if (pos >= line.size() || line[pos] != '=')
        throw ParseError{"expected '=' after the value name"};
    pos++;
    SkipBlanks(line, &pos);
    std::string rest = line.substr(pos);
    if (rest.compare(0, 1, "\"") == 0) {
        value.type = kTypeSz;
        value.data = ParseQuoted(line, &pos);
        ExpectOnlyBlanks(line, pos, "the closing quote");
    } else if (rest.compare(0, 6, "dword:") == 0) {
        pos += 6;
        uint32_t number = 0;
        int digits = 0;
        while (pos < line.size() && HexDigit(line[pos]) >= 0 && digits < 9) {
            number = number * 16 + (uint32_t)HexDigit(line[pos++]);
            digits++;
        }
        if (digits == 0 || digits > 8)
            throw ParseError{"expected dword: and one to eight hex digits"};
        ExpectOnlyBlanks(line, pos, "the dword");
        value.type = kTypeDword;
        for (int i = 0; i < 4; i++)
            value.data.push_back((char)((number >> (8 * i)) & 0xFF));
    } else if (rest.compare(0, 4, "hex:") == 0) {
        value.type = kTypeBinary;
        value.data = ParseHexBytes(lines, index, pos + 4);
    } else if (rest.compare(0, 4, "hex(") == 0) {
        size_t i = pos + 4;
        uint64_t type = 0;
        int digits = 0;
        while (i < line.size() && HexDigit(line[i]) >= 0 && digits < 9) {
            type = type * 16 + (uint64_t)HexDigit(line[i++]);
            digits++;
        }
        if (digits == 0 || digits > 8 || line.compare(i, 2, "):") != 0)
            throw ParseError{"expected hex(N): with N in hex"};
        value.type = (uint32_t)type;
        value.data = ParseHexBytes(lines, index, i + 2);
    } else if (rest.compare(0, 1, "-") == 0) {
        throw ParseError{"deleting a value (=-) has no place in a hive"};
    } else {
        throw ParseError{"expected \"text\", dword:, hex: or hex(N): after '='"};
    }
    std::string loose = IndexName(keyId, '"', value.name);
    auto range = names->values.equal_range(loose);
    for (auto it = range.first; it != range.second; ++it) {
        HiveValue &old = key->values[it->second];
        if (names->same(old.name.c_str(), value.name.c_str()) == 0) {
            old.type = value.type;
            old.data = value.data;
            return;
        }
    }
    key->values.push_back(value);
    names->values.emplace(loose, key->values.size() - 1);
}

bool HiveParse(const std::string &text, HiveNameCompare same, HiveKey *root, int *errorLine,
               std::string *error)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }

    HiveKey tree{HIVE_ROOT_NAME, {}, {}};
    HiveKey *key = nullptr;
    size_t keyId = 0;
    ParseIndex names{same, 1, {}, {}};
    size_t index = 0;
    try {
        std::string first = lines.empty() ? std::string() : lines[0];
        while (!first.empty() && IsBlank(first.back()))
            first.pop_back();
        if (first != kHeader)
            throw ParseError{"expected REGEDIT4 on the first line"};
        for (index = 1; index < lines.size(); index++) {
            const std::string &line = lines[index];
            size_t pos = 0;
            SkipBlanks(line, &pos);
            if (pos == line.size() || line[pos] == ';')
                continue;
            if (line[pos] == '[') {
                key = ParseSection(line.substr(pos), &names, &tree, &keyId);
            } else if (line[pos] == '"' || line[pos] == '@') {
                if (!key)
                    throw ParseError{"value before the first [key] line"};
                ParseValue(lines, &index, pos, &names, key, keyId);
            } else {
                throw ParseError{"expected a [key] line, a \"name\"= or @= value line"};
            }
        }
    } catch (const ParseError &failure) {
        size_t last = lines.empty() ? 0 : lines.size() - 1;
        *errorLine = (int)(index < last ? index : last) + 1;
        *error = failure.message;
        return false;
    }
    *root = std::move(tree);
    return true;
}

/* ---- the lock file and the change check ---- */

static const size_t kGenerationSize = 21; /* twenty digits and a line feed */

static std::string Describe(const std::string &path, const char *what, int error)
{
    return "registry hive " + path + ": " + what + ": " + strerror(error);
}

static int OpenLockFile(HiveFile *file, std::string *error)
{
    file->lockFd =
        open(file->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
    bool writable = file->lockFd >= 0;
    /* A user who may only read the machine still reads its registry (an
     * flock needs no write access); a change then fails when it is stored. */
    if (file->lockFd < 0 && errno == EACCES)
        file->lockFd = open(file->lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (file->lockFd < 0) {
        *error = Describe(file->lockPath, "cannot open the lock file", errno);
        return HIVE_IO_ERROR;
    }
    struct stat st;
    if (fstat(file->lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(file->lockFd);
        file->lockFd = -1;
        *error = Describe(file->lockPath, "cannot open the lock file", EINVAL) +
                 " (it is not a regular file)";
        return HIVE_IO_ERROR;
    }
    /* Readers of the machine open it too, whatever the umask of its maker. */
    if (writable && st.st_uid == geteuid() && (st.st_mode & 07777) != 0644)
        fchmod(file->lockFd, 0644);
    file->lockPid = (long)getpid();
    return HIVE_OK;
}

int HiveOpen(HiveFile *file, const std::string &path, std::string *error)
{
    file->path = path;
    file->lockPath = path + ".lock";
    file->lockFd = -1;
    file->lockPid = 0;
    file->stamp = HiveStamp();
    return OpenLockFile(file, error);
}

void HiveClose(HiveFile *file)
{
    /* A forked child must not close what is its parent's lock description
     * in use; closing its own copy of the descriptor is harmless. */
    if (file->lockFd >= 0)
        close(file->lockFd);
    file->lockFd = -1;
    file->stamp = HiveStamp();
}

int HiveLock(HiveFile *file, bool exclusive, std::string *error)
{
    /* flock belongs to the open file description, which a forked child
     * shares with its parent: the child takes a description of its own, or
     * the two would not exclude each other. */
    if (file->lockFd >= 0 && file->lockPid != (long)getpid()) {
        close(file->lockFd);
        file->lockFd = -1;
    }
    if (file->lockFd < 0 && OpenLockFile(file, error) != HIVE_OK)
        return HIVE_IO_ERROR;
    while (flock(file->lockFd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
        if (errno != EINTR) {
            *error = Describe(file->lockPath, "cannot lock", errno);
            return HIVE_IO_ERROR;
        }
    }
    return HIVE_OK;
}

void HiveUnlock(HiveFile *file)
{
    if (file->lockFd >= 0)
        flock(file->lockFd, LOCK_UN);
}

static uint64_t ReadGeneration(const HiveFile *file)
{
    char text[kGenerationSize + 1];
    ssize_t got = pread(file->lockFd, text, kGenerationSize, 0);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    return strtoull(text, nullptr, 10);
}

static void WriteGeneration(const HiveFile *file, uint64_t generation)
{
    char text[kGenerationSize + 1];
    snprintf(text, sizeof text, "%020llu\n", (unsigned long long)generation);
    /* Only live processes compare the counter, so it needs no flush; a
     * failed write leaves the file times to show the change. */
    if (pwrite(file->lockFd, text, kGenerationSize, 0) != (ssize_t)kGenerationSize)
        return;
}

static void FillStamp(HiveStamp *stamp, const struct stat &info)
{
    stamp->exists = true;
    stamp->dev = (uint64_t)info.st_dev;
    stamp->ino = (uint64_t)info.st_ino;
    stamp->size = (uint64_t)info.st_size;
    stamp->mtimeNs = (int64_t)info.st_mtim.tv_sec * 1000000000 + info.st_mtim.tv_nsec;
    stamp->ctimeNs = (int64_t)info.st_ctim.tv_sec * 1000000000 + info.st_ctim.tv_nsec;
}

static HiveStamp CurrentStamp(const HiveFile *file)
{
    HiveStamp stamp = HiveStamp();
    stamp.valid = true;
    stamp.generation = ReadGeneration(file);
    struct stat info;
    if (stat(file->path.c_str(), &info) == 0)
        FillStamp(&stamp, info);
    return stamp;
}

static bool SameStamp(const HiveStamp &a, const HiveStamp &b)
{
    if (!a.valid || !b.valid || a.exists != b.exists || a.generation != b.generation)
        return false;
    return !a.exists || (a.dev == b.dev && a.ino == b.ino && a.size == b.size &&
                         a.mtimeNs == b.mtimeNs && a.ctimeNs == b.ctimeNs);
}

bool HiveChanged(HiveFile *file)
{
    return !SameStamp(file->stamp, CurrentStamp(file));
}

/* ---- reading and replacing the hive ---- */

int HiveLoad(HiveFile *file, HiveNameCompare same, HiveKey *root, std::string *error)
{
    HiveStamp stamp = HiveStamp();
    stamp.valid = true;
    stamp.generation = ReadGeneration(file);
    /* Opened without waiting: a FIFO or device in the hive's place would
     * otherwise block every registry call, under the lock, for good. */
    int fd = open(file->path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        if (errno != ENOENT) {
            *error = Describe(file->path, "cannot open", errno);
            return HIVE_IO_ERROR;
        }
        *root = HiveKey{HIVE_ROOT_NAME, {}, {}};
        file->stamp = stamp;
        return HIVE_OK;
    }
    struct stat info;
    std::string text;
    bool ok = fstat(fd, &info) == 0;
    int readError = errno;
    if (ok && !S_ISREG(info.st_mode)) {
        close(fd);
        *error = "registry hive " + file->path + ": not a regular file";
        return HIVE_IO_ERROR;
    }
    char buffer[65536];
    while (ok) {
        ssize_t got = read(fd, buffer, sizeof buffer);
        if (got > 0) {
            text.append(buffer, (size_t)got);
        } else if (got == 0) {
            break;
        } else if (errno != EINTR) {
            readError = errno;
            ok = false;
        }
    }
    close(fd);
    if (!ok) {
        *error = Describe(file->path, "cannot read", readError);
        return HIVE_IO_ERROR;
    }
    FillStamp(&stamp, info);
    file->stamp = stamp;

    int line = 0;
    std::string why;
    if (!HiveParse(text, same, root, &line, &why)) {
        *error = "registry hive " + file->path + " line " + std::to_string(line) + ": " + why;
        return HIVE_BAD_TEXT;
    }
    return HIVE_OK;
}

static bool WriteAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t put = write(fd, text.data() + done, text.size() - done);
        if (put < 0 && errno == EINTR)
            continue;
        if (put <= 0)
            return false;
        done += (size_t)put;
    }
    return true;
}

/* Flush the directory holding `path`, so that a rename in it is durable. */
static bool SyncDirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = fsync(fd) == 0;
    close(fd);
    return ok;
}

int HiveStore(HiveFile *file, const HiveKey &root, bool failBeforeRename, std::string *error)
{
    std::string text = HiveFormat(root);
    /* Keep the permissions someone gave the hive; a new one is readable by
     * every user of the machine, whatever the umask of its writer. */
    struct stat old;
    mode_t mode = stat(file->path.c_str(), &old) == 0 ? old.st_mode & 07777 : 0644;
    FreshFileRemoveStale(file->path);
    std::string temp;
    int fd = FreshFileCreate(file->path, mode, &temp);
    if (fd < 0) {
        *error = Describe(temp, "cannot create", errno);
        return HIVE_IO_ERROR;
    }
    bool ok = WriteAll(fd, text) && fsync(fd) == 0;
    int writeError = errno;
    if (close(fd) != 0 && ok) {
        ok = false;
        writeError = errno;
    }
    if (ok && failBeforeRename) {
        ok = false;
        writeError = EIO;
    }
    if (!ok) {
        unlink(temp.c_str());
        *error = Describe(temp, "cannot write", writeError);
        return HIVE_IO_ERROR;
    }
    if (rename(temp.c_str(), file->path.c_str()) != 0) {
        writeError = errno;
        unlink(temp.c_str());
        *error = Describe(file->path, "cannot replace", writeError);
        return HIVE_IO_ERROR;
    }
    /* Should the directory not flush, the new hive is still in place and
     * whole, and the change has taken effect: only its durability across a
     * crash of the machine is in doubt, so the call still succeeds. */
    SyncDirectoryOf(file->path);
    WriteGeneration(file, ReadGeneration(file) + 1);
    file->stamp = CurrentStamp(file);
    return HIVE_OK;
}

void HiveRemoveStale(HiveFile *file)
{
    FreshFileRemoveStale(file->path);
}
