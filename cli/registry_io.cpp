/*
 * registry export / import: the monitor's key as a registry editor file.
 *
 *   export   the key (ports and settings) as REGEDIT4, which the Windows
 *            registry editor imports as it is
 *   import   merges such a file, also one exported on Windows: REGEDIT4 in
 *            the ANSI code page, or "Windows Registry Editor Version 5.00"
 *            in UTF-16 with a byte-order mark
 *
 * Both read and write the machine's hive through the hive file's own
 * functions under its lock, so an import is one replacement of the hive:
 * every port of the file or none.  The file is read with the hive's parser;
 * every port is checked with the setup dialog's name and address rules
 * (ui/rules.cpp, compiled into this program) before anything is written.
 * Unlike the dialog, an import does not ask the name service for a host
 * name: a file written on another network names hosts this one may not
 * know yet.
 */
#include "cli/registry_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "cli/host.h"
#include "monitor/port.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/posix/hive_file.h"
#include "platform/text.h"
#include "platform/winsock.h"
#include "ui/rules.h"

/* The rules take their buffers from the monitor's heap helper, which lives
 * in the monitor module; the program has its own. */
LPVOID AllocZeroed(DWORD bytes) { return GlobalAlloc(GPTR, bytes); }

namespace {

const char *const kMonitorPath[] = {"SYSTEM", "CurrentControlSet", "Control", "Print", "Monitors",
                                    "Ovrane TCP/IP Nimbrel Port"};
const size_t kMonitorDepth = sizeof kMonitorPath / sizeof kMonitorPath[0];
const char kV5Header[] = "Windows Registry Editor Version 5.00";
const uint32_t kSz = 1, kExpandSz = 2, kDword = 4, kMultiSz = 7;
const size_t kTextMax = 255;       /* the monitor reads texts into 256 bytes */
const size_t kNameLimit = 40;      /* the setup dialog's port name field */
const std::string kSvrPortName = "SvrPort";
const size_t kFileLimit = 16 << 20; /* far above any monitor key */

const char kRegistryHelp[] =
    "usage: ovnbr [--root DIR] registry export [FILE|-]\n"
    "       ovnbr [--root DIR] registry import FILE\n"
    "export writes the monitor's key (ports and settings) as a REGEDIT4 file that\n"
    "the Windows registry editor imports (standard output without FILE).\n"
    "import merges such a file, also one exported on Windows (REGEDIT4, or version\n"
    "5.00 in UTF-16): only the monitor's key, every port checked as the setup dialog\n"
    "checks it; a bad file is refused with its line and nothing changes.\n";

int SameName(const char *a, const char *b) { return lstrcmpiA(a, b); }

std::string HivePath(const std::string &root) { return root + "/registry.reg"; }

HiveKey *FindSubkey(HiveKey *key, const std::string &name)
{
    long at = HiveFindSubkey(*key, name, SameName);
    return at < 0 ? nullptr : &key->subkeys[(size_t)at];
}

HiveKey *FindOrAddSubkey(HiveKey *key, const std::string &name)
{
    HiveKey *found = FindSubkey(key, name);
    if (found != nullptr)
        return found;
    key->subkeys.push_back(HiveKey{name, {}, {}});
    return &key->subkeys.back();
}

void SetValue(HiveKey *key, const std::string &name, uint32_t type, const std::string &data)
{
    long at = HiveFindValue(*key, name, SameName);
    if (at >= 0) {
        key->values[(size_t)at].type = type;
        key->values[(size_t)at].data = data;
        return;
    }
    key->values.push_back(HiveValue{name, type, data});
}

/* The monitor's key in a tree, or NULL. */
HiveKey *MonitorKey(HiveKey *root)
{
    HiveKey *key = root;
    for (size_t i = 0; key != nullptr && i < kMonitorDepth; i++)
        key = FindSubkey(key, kMonitorPath[i]);
    return key;
}

/* ---- export ---- */

/* Writes `text` to a fresh name of its own beside `path` and renames it
 * over `path`.  The fresh name matters when root exports into a folder
 * others may write to: a link or file planted at a name chosen in advance
 * would be written through. */
bool WriteFileAtomically(const std::string &path, const std::string &text, std::string *why)
{
    std::string temp = path + ".XXXXXX";
    int fd = mkostemp(&temp[0], O_CLOEXEC);
    bool ok = fd >= 0 && fchmod(fd, 0644) == 0 &&
              write(fd, text.data(), text.size()) == (ssize_t)text.size();
    int error = errno;
    if (fd >= 0 && close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        if (fd >= 0)
            unlink(temp.c_str());
        *why = std::strerror(error);
    }
    return ok;
}

int Export(const std::string &root, const std::string &file)
{
    if (!InstallMachine(root))
        return EXIT_ENVIRONMENT;
    PlatMachineClose();
    HiveFile hive;
    HiveKey tree;
    std::string why;
    if (HiveOpen(&hive, HivePath(root), &why) != HIVE_OK ||
        HiveLock(&hive, false, &why) != HIVE_OK) {
        Complain(why);
        return EXIT_ENVIRONMENT;
    }
    int loaded = HiveLoad(&hive, SameName, &tree, &why);
    HiveUnlock(&hive);
    HiveClose(&hive);
    if (loaded != HIVE_OK) {
        Complain(why);
        return EXIT_ENVIRONMENT;
    }
    HiveKey *monitor = MonitorKey(&tree);
    if (monitor == nullptr) {
        Complain("the machine in " + root + " has no monitor key");
        return EXIT_ENVIRONMENT;
    }
    /* Only the monitor's key: its ancestors, which every Windows machine
     * has, are left out as the registry editor leaves them out when it
     * exports one key. */
    HiveKey only{HIVE_ROOT_NAME, {}, {}};
    HiveKey *at = &only;
    for (size_t i = 0; i + 1 < kMonitorDepth; i++)
        at = FindOrAddSubkey(at, kMonitorPath[i]);
    at->subkeys.push_back(*monitor);
    std::string text = HiveFormat(only);
    size_t start = text.find("\r\n\r\n") + 4, section = start;
    for (size_t skipped = 0; skipped + 1 < kMonitorDepth; skipped++)
        section = text.find("\r\n\r\n", section) + 4;
    text.erase(start, section - start);

    if (file.empty() || file == "-") {
        std::fwrite(text.data(), 1, text.size(), stdout);
        return std::fflush(stdout) == 0 ? EXIT_OK : EXIT_FAILED;
    }
    if (!WriteFileAtomically(file, text, &why)) {
        Complain("cannot write " + file + ": " + why);
        return EXIT_FAILED;
    }
    std::fprintf(stderr, "exported the monitor's key to %s\n", file.c_str());
    return EXIT_OK;
}

/* ---- import: reading the file ---- */

struct ImportError {
    int line; /* 1-based; 0: the file as a whole */
    std::string message;
};

/* Code page 1252 for the UTF-16 code unit `c`; -1 when it has none. */
int ToCodePage1252(unsigned c)
{
    static const unsigned kHigh[32] = {
        0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
        0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
        0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    if (c < 0x80 || (c >= 0xA0 && c <= 0xFF))
        return (int)c;
    for (int i = 0; i < 32; i++)
        if (kHigh[i] == c)
            return 0x80 + i;
    return -1;
}

/* UTF-16LE bytes (no byte-order mark) to code page 1252; `line` counts the
 * line feeds for the message. */
bool Utf16ToAnsi(const std::string &bytes, std::string *out, ImportError *error)
{
    if (bytes.size() % 2 != 0) {
        *error = {0, "UTF-16 text with an odd number of bytes"};
        return false;
    }
    int line = 1;
    out->clear();
    for (size_t i = 0; i < bytes.size(); i += 2) {
        unsigned c = (unsigned char)bytes[i] | ((unsigned)(unsigned char)bytes[i + 1] << 8);
        int ansi = ToCodePage1252(c);
        if (ansi < 0) {
            char text[96];
            std::snprintf(text, sizeof text,
                          "character U+%04X has no place in the ANSI code page (1252)", c);
            *error = {line, text};
            return false;
        }
        if (c == '\n')
            line++;
        out->push_back((char)ansi);
    }
    return true;
}

/* Where each section and value of the file stands, to name the line of a
 * refusal: keys "[path]" and "[path]\nname", in lower case. */
/* A value given again in a key of the file (as the same name or another
 * spelling of it), which the parse merged into the first. */
struct Repeat {
    std::string name; /* as this line spells it */
    int line;
    int firstLine;
};

std::map<std::string, int> IndexLines(const std::string &text,
                                      std::map<std::string, Repeat> *repeats)
{
    std::map<std::string, int> lines;
    std::string section;
    int number = 0;
    std::istringstream in(text);
    std::string line;
    auto lower = [](std::string s) {
        for (char &c : s)
            if (c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
        return s;
    };
    while (std::getline(in, line)) {
        number++;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos)
            continue;
        if (line[i] == '[') {
            size_t close = line.rfind(']');
            section = lower(line.substr(i + 1, close == std::string::npos ? std::string::npos
                                                                         : close - i - 1));
            lines.emplace("[" + section + "]", number);
        } else if (line[i] == '"' || line[i] == '@') {
            std::string name;
            if (line[i] == '"') {
                for (size_t j = i + 1; j < line.size() && line[j] != '"'; j++) {
                    if (line[j] == '\\' && j + 1 < line.size())
                        j++;
                    name.push_back(line[j]);
                }
            }
            std::string key = "[" + section + "]\n" + lower(name);
            auto first = lines.emplace(key, number);
            if (!first.second)
                repeats->emplace(key, Repeat{name, number, first.first->second});
        }
    }
    return lines;
}

/* The sections of `text` outside the monitor's key, as "[KEY]"; those
 * outside HKEY_LOCAL_MACHINE are blanked in `text`, their lines kept. */
std::vector<std::string> LeaveOutOtherKeys(std::string *text)
{
    std::string monitor = HIVE_ROOT_NAME;
    for (const char *part : kMonitorPath)
        monitor += std::string("\\") + part;
    std::string machine = std::string(HIVE_ROOT_NAME) + "\\";
    auto startsWith = [](const std::string &name, const std::string &prefix) {
        return name.size() >= prefix.size() &&
               lstrcmpiA(name.substr(0, prefix.size()).c_str(), prefix.c_str()) == 0;
    };
    std::vector<std::string> leftOut;
    std::string out;
    bool blanking = false;
    size_t at = 0;
    while (at < text->size()) {
        size_t end = text->find('\n', at);
        end = end == std::string::npos ? text->size() : end + 1;
        std::string line = text->substr(at, end - at);
        size_t first = line.find_first_not_of(" \t");
        if (first != std::string::npos && line[first] == '[') {
            size_t close = line.rfind(']');
            std::string key = line.substr(first + 1, close == std::string::npos || close < first
                                                         ? std::string::npos
                                                         : close - first - 1);
            bool inMonitor = lstrcmpiA(key.c_str(), monitor.c_str()) == 0 ||
                             startsWith(key, monitor + "\\");
            blanking = lstrcmpiA(key.c_str(), HIVE_ROOT_NAME) != 0 && !startsWith(key, machine);
            if (!inMonitor && lstrcmpiA(key.c_str(), HIVE_ROOT_NAME) != 0)
                leftOut.push_back("[" + key + "]");
        }
        if (blanking)
            out += line.back() == '\n' ? "\n" : "";
        else
            out += line;
        at = end;
    }
    *text = out;
    return leftOut;
}

/* ---- import: checking what the file says ---- */

struct PortEntry {
    std::string name;
    std::string address;   /* host part, as it will be stored */
    std::string queue;     /* PrtQName */
    DWORD protocol = 1;
    bool hasServerPort = false;
    DWORD serverPort = 9100;
};

struct Checker {
    std::map<std::string, int> lines;
    std::map<std::string, Repeat> repeats; /* the first repeat of each value */
    std::string monitorPath; /* lower case, as the index keeps it */
    std::vector<std::string> notes;

    int Line(const std::string &keyPath, const std::string *value = nullptr) const
    {
        std::string key = "[" + monitorPath + keyPath + "]";
        for (char &c : key)
            if (c >= 'A' && c <= 'Z')
                c = (char)(c - 'A' + 'a');
        if (value != nullptr) {
            std::string name = *value;
            for (char &c : name)
                if (c >= 'A' && c <= 'Z')
                    c = (char)(c - 'A' + 'a');
            auto it = lines.find(key + "\n" + name);
            if (it != lines.end())
                return it->second;
        }
        auto it = lines.find(key);
        return it != lines.end() ? it->second : 0;
    }
};

/* A text value as the monitor reads it: at most 255 characters, with or
 * without one terminating zero (the registry editor adds one). */
bool TextOf(const HiveValue &value, std::string *text)
{
    if (value.type != kSz && value.type != kExpandSz)
        return false;
    std::string data = value.data;
    if (!data.empty() && data.back() == '\0')
        data.pop_back();
    if (data.find('\0') != std::string::npos || data.size() > kTextMax)
        return false;
    *text = data;
    return true;
}

bool DwordOf(const HiveValue &value, DWORD *number)
{
    if (value.type != kDword || value.data.size() != 4)
        return false;
    const unsigned char *b = (const unsigned char *)value.data.data();
    *number = (DWORD)b[0] | ((DWORD)b[1] << 8) | ((DWORD)b[2] << 16) | ((DWORD)b[3] << 24);
    return true;
}

/* Checks one port with the setup dialog's rules. */
void CheckPort(const Checker &c, const HiveKey &ports, const HiveValue &addressValue,
               PortEntry *port)
{
    const std::string &name = addressValue.name;
    int line = c.Line("\\Ports", &name);
    port->name = name;
    if (name.size() > kNameLimit)
        throw ImportError{line, "port name " + name + " is longer than 40 characters"};
    if (!IsPortNameTextAllowed(name.c_str()))
        throw ImportError{line, "port name " + name + " holds a character a port name may not"};
    std::string address;
    if (!TextOf(addressValue, &address))
        throw ImportError{line, "the address of port " + name +
                                    " must be a text of at most 255 characters"};
    if (address.empty() || address.find(':') != std::string::npos ||
        !IsAddressTextAllowed(address.c_str()))
        throw ImportError{line, "port " + name + ": \"" + address +
                                    "\" is not a host name or dotted address"};
    std::vector<char> host(address.begin(), address.end());
    host.push_back('\0');
    if (IsDottedAddress(host.data()) && NormalizeDottedAddress(host.data()) &&
        winsock::inet_addr(host.data()) != INADDR_NONE)
        address = host.data(); /* rewritten in decimal, as the dialog does */
    port->address = address;

    long settings = HiveFindSubkey(ports, name, SameName);
    if (settings >= 0) {
        const HiveKey &sub = ports.subkeys[(size_t)settings];
        for (const HiveValue &v : sub.values) {
            int at = c.Line("\\Ports\\" + sub.name, &v.name);
            if (SameName(v.name.c_str(), "PrtQName") == 0) {
                if (!TextOf(v, &port->queue) || !IsAddressTextAllowed(port->queue.c_str()))
                    throw ImportError{at, "port " + name + ": PrtQName must be a queue name "
                                                           "of letters, digits and " ADDRESS_SIGNS};
            } else if (SameName(v.name.c_str(), "Protocol") == 0) {
                if (!DwordOf(v, &port->protocol) || port->protocol < 1 || port->protocol > 3)
                    throw ImportError{at, "port " + name + ": Protocol must be dword 1, 2 or 3"};
            } else if (SameName(v.name.c_str(), "SvrPort") == 0) {
                port->hasServerPort = true;
                if (!DwordOf(v, &port->serverPort) || port->serverPort > 65535)
                    throw ImportError{at, "port " + name + ": SvrPort must be a dword 0-65535"};
            } else {
                throw ImportError{at, "port " + name + ": unknown value \"" + v.name +
                                          "\" (PrtQName, Protocol, SvrPort)"};
            }
        }
        if (!sub.subkeys.empty())
            throw ImportError{c.Line("\\Ports\\" + sub.name + "\\" + sub.subkeys[0].name),
                              "port " + name + " has a subkey; ports hold values only"};
    }
}

/* A name in the one case in which the registry compares names, so that
 * names that are the same, or one the beginning of the other, are so byte
 * for byte. */
std::string Folded(const std::string &name)
{
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    CharUpperA(text.data());
    return std::string(text.data());
}

/* Port names as FindPort compares them. */
std::string AsciiLower(std::string name)
{
    for (char &c : name)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    return name;
}

/* The file's ports so far, by folded name: a new name must neither begin
 * with one of them nor be the beginning of one (CheckPortNameClash's rule,
 * for the ports of the file among themselves).  Sorted, so that each check
 * looks at a few names rather than all of them. */
struct FilePorts {
    std::map<std::string, std::string> byFolded;

    /* The name of a port that overlaps `name`, or "" when none does. */
    std::string Overlapping(const std::string &name) const {
        std::string folded = Folded(name);
        for (size_t n = 1; n <= folded.size(); n++) {
            auto same = byFolded.find(folded.substr(0, n));
            if (same != byFolded.end())
                return same->second;
        }
        auto longer = byFolded.lower_bound(folded);
        if (longer != byFolded.end() && longer->first.compare(0, folded.size(), folded) == 0)
            return longer->second;
        return std::string();
    }
};

struct Plan {
    std::vector<PortEntry> ports;
    std::vector<HiveValue> config;
};

Plan CheckMonitorKey(Checker &c, const HiveKey &monitor, Host &host)
{
    Plan plan;
    if (!monitor.values.empty())
        c.notes.push_back("left as installed: the monitor's own values (" +
                          monitor.values[0].name + (monitor.values.size() > 1 ? ", ..." : "") +
                          ")");
    const HiveKey *ports = nullptr;
    for (const HiveKey &sub : monitor.subkeys) {
        if (SameName(sub.name.c_str(), "Ports") == 0) {
            ports = &sub;
        } else if (SameName(sub.name.c_str(), "Config") == 0) {
            for (const HiveValue &v : sub.values) {
                int at = c.Line("\\" + sub.name, &v.name);
                DWORD n = 0;
                std::string text;
                if (SameName(v.name.c_str(), "PortNum") == 0) {
                    if (!DwordOf(v, &n) || n < 600 || n > 1023)
                        throw ImportError{at, "PortNum must be a dword 600-1023"};
                } else if (SameName(v.name.c_str(), "SeqNum") == 0) {
                    if (!DwordOf(v, &n) || n > 999)
                        throw ImportError{at, "SeqNum must be a dword 0-999"};
                } else if (SameName(v.name.c_str(), "SpoolDir") == 0) {
                    if (!TextOf(v, &text))
                        throw ImportError{at, "SpoolDir must be a text of at most 255 characters"};
                } else {
                    throw ImportError{at, "unknown setting \"" + v.name +
                                              "\" (PortNum, SeqNum, SpoolDir)"};
                }
                plan.config.push_back(v);
            }
        } else {
            throw ImportError{c.Line("\\" + sub.name),
                              "unknown key " + sub.name + " in the monitor's key (Ports, Config)"};
        }
    }
    if (ports == nullptr)
        return plan;
    for (const HiveKey &sub : ports->subkeys) {
        if (HiveFindValue(*ports, sub.name, SameName) < 0)
            throw ImportError{c.Line("\\Ports\\" + sub.name),
                              "port " + sub.name + " has settings but no address (a value \"" +
                                  sub.name + "\" under Ports)"};
    }
    /* The machine's ports, listed once: FindPort for each port of the file
     * would list them all again for each. */
    std::set<std::string> known;
    for (const PortInfo &p : ListPorts(host))
        known.insert(AsciiLower(p.name));
    FilePorts file;
    for (const HiveValue &v : ports->values) {
        PortEntry port;
        CheckPort(c, *ports, v, &port);
        int line = c.Line("\\Ports", &v.name);
        /* The setup dialog refuses a second port of one name, in any case;
         * the parse kept the first of them, so the file's lines tell. */
        std::string key = "[" + c.monitorPath + "\\ports]\n" + v.name;
        for (char &ch : key)
            if (ch >= 'A' && ch <= 'Z')
                ch = (char)(ch - 'A' + 'a');
        auto repeat = c.repeats.find(key);
        if (repeat != c.repeats.end())
            throw ImportError{repeat->second.line,
                              "port name " + repeat->second.name + " clashes with port " +
                                  v.name + " of line " + std::to_string(repeat->second.firstLine) +
                                  " (names are one when they differ only in case)"};
        if (port.protocol == 3 && port.serverPort == 0)
            throw ImportError{c.Line("\\Ports\\" + v.name, &kSvrPortName),
                              "port " + port.name + ": SvrPort of a raw port must be 1-65535"};
        /* A port the machine has is replaced; a new one must not clash
         * with any port the spooler knows, nor with another of the file. */
        if (known.count(AsciiLower(port.name)) == 0) {
            DWORD loadError = 0;
            int clash = CheckPortNameClash(nullptr, port.name.c_str(), &loadError);
            if (clash != PORT_CLASH_NONE || loadError != 0)
                throw ImportError{line, "port name " + port.name +
                                            (clash == PORT_CLASH_SAME
                                                 ? " is taken by another port of the spooler"
                                                 : " overlaps a port name of the spooler")};
        }
        std::string other = file.Overlapping(port.name);
        if (!other.empty())
            throw ImportError{line, "port names " + other + " and " + port.name +
                                        " overlap (one is the beginning of the other)"};
        file.byFolded[Folded(port.name)] = port.name;
        plan.ports.push_back(port);
    }
    return plan;
}

std::string Dword(DWORD n)
{
    std::string data(4, '\0');
    for (int i = 0; i < 4; i++)
        data[i] = (char)((n >> (8 * i)) & 0xFF);
    return data;
}

/* The bytes of a settings file: a regular file of at most kFileLimit
 * bytes.  A device, a FIFO or a file that grows past the limit is refused
 * without being read further (nor waited for: opened without blocking). */
bool ReadSettingsFile(const std::string &file, std::string *bytes, std::string *why,
                      bool *unreadable)
{
    *unreadable = false;
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        *why = std::strerror(errno);
        *unreadable = true;
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        *why = "not a regular file: not a settings file";
        close(fd);
        return false;
    }
    bool ok = (unsigned long long)st.st_size <= kFileLimit;
    bytes->clear();
    char buffer[64 * 1024];
    while (ok) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::strerror(errno);
            *unreadable = true;
            close(fd);
            return false;
        }
        if (n == 0)
            break;
        bytes->append(buffer, (size_t)n);
        ok = bytes->size() <= kFileLimit; /* it may grow while read */
    }
    close(fd);
    if (!ok)
        *why = "larger than 16 MiB: not a settings file";
    return ok;
}

int Import(const std::string &root, const std::string &file)
{
    auto refuse = [&](const ImportError &e) {
        Complain(file + (e.line > 0 ? " line " + std::to_string(e.line) : std::string()) + ": " +
                 e.message + "; nothing imported");
        return EXIT_FAILED;
    };
    std::string bytes, why;
    bool unreadable = false;
    if (!ReadSettingsFile(file, &bytes, &why, &unreadable)) {
        if (unreadable) {
            Complain("cannot read " + file + ": " + why);
            return EXIT_FAILED;
        }
        return refuse({0, why});
    }

    /* The two encodings of the registry editor. */
    std::string text;
    bool unicode = bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFF &&
                   (unsigned char)bytes[1] == 0xFE;
    if (unicode) {
        ImportError error;
        if (!Utf16ToAnsi(bytes.substr(2), &text, &error))
            return refuse(error);
    } else if (bytes.size() >= 2 && (unsigned char)bytes[0] == 0xFE &&
               (unsigned char)bytes[1] == 0xFF) {
        return refuse({1, "UTF-16 big-endian; the registry editor writes little-endian"});
    } else {
        text = bytes;
    }
    size_t eol = text.find('\n');
    std::string first = text.substr(0, eol);
    while (!first.empty() && (first.back() == '\r' || first.back() == ' ' || first.back() == '\t'))
        first.pop_back();
    bool version5 = first == kV5Header;
    if (version5)
        text.replace(0, eol == std::string::npos ? text.size() : eol, "REGEDIT4");
    else if (first != "REGEDIT4")
        return refuse({1, "expected REGEDIT4 or \"" + std::string(kV5Header) +
                              "\" on the first line"});

    /* Keys outside the monitor's are left out and named; those of other
     * roots (HKEY_CURRENT_USER, ...) are blanked before the machine's
     * parser sees them, lines kept, so that refusals still name the
     * file's own line numbers. */
    std::vector<std::string> leftOut = LeaveOutOtherKeys(&text);

    HiveKey tree;
    int line = 0;
    if (!HiveParse(text, SameName, &tree, &line, &why))
        return refuse({line, why});
    if (version5) {
        /* Version 5 writes the bytes of texts in hex(2), hex(7) and hex(1)
         * as UTF-16; the machine keeps them in the ANSI code page. */
        std::vector<HiveKey *> stack = {&tree};
        while (!stack.empty()) {
            HiveKey *key = stack.back();
            stack.pop_back();
            for (HiveKey &sub : key->subkeys)
                stack.push_back(&sub);
            for (HiveValue &v : key->values) {
                bool quoted = v.type == kSz && v.data.find('\0') == std::string::npos;
                if ((v.type == kSz && !quoted) || v.type == kExpandSz || v.type == kMultiSz) {
                    std::string ansi;
                    ImportError error;
                    if (!Utf16ToAnsi(v.data, &ansi, &error))
                        return refuse({0, "value \"" + v.name + "\": " + error.message});
                    v.data = ansi;
                }
            }
        }
    }

    Checker checker;
    checker.lines = IndexLines(text, &checker.repeats);
    checker.monitorPath = HIVE_ROOT_NAME;
    for (const char *part : kMonitorPath)
        checker.monitorPath += std::string("\\") + part;
    for (char &c : checker.monitorPath)
        if (c >= 'A' && c <= 'Z')
            c = (char)(c - 'A' + 'a');
    HiveKey *monitor = MonitorKey(&tree);
    if (monitor == nullptr)
        return refuse({0, "no key HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\"
                          "Monitors\\Ovrane TCP/IP Nimbrel Port: no settings of this monitor"});

    Host host;
    if (!OpenHost(root, &host))
        return EXIT_ENVIRONMENT;
    Plan plan;
    try {
        plan = CheckMonitorKey(checker, *monitor, host);
    } catch (const ImportError &error) {
        return refuse(error);
    }
    PlatMachineClose();

    /* One replacement of the hive: all of it or nothing. */
    HiveFile hive;
    HiveKey current;
    if (HiveOpen(&hive, HivePath(root), &why) != HIVE_OK ||
        HiveLock(&hive, true, &why) != HIVE_OK) {
        Complain(why + "; nothing imported");
        return EXIT_ENVIRONMENT;
    }
    int result = HiveLoad(&hive, SameName, &current, &why);
    HiveKey *target = result == HIVE_OK ? &current : nullptr;
    for (size_t i = 0; target != nullptr && i < kMonitorDepth; i++)
        target = i + 1 < kMonitorDepth ? FindOrAddSubkey(target, kMonitorPath[i])
                                       : FindSubkey(target, kMonitorPath[i]);
    if (target == nullptr) {
        HiveUnlock(&hive);
        HiveClose(&hive);
        Complain((result == HIVE_OK ? "the machine has no monitor key" : why) +
                 "; nothing imported");
        return EXIT_ENVIRONMENT;
    }
    HiveKey *ports = FindOrAddSubkey(target, "Ports");
    HiveKey *config = FindOrAddSubkey(target, "Config");
    for (const HiveValue &v : plan.config) {
        std::string text2;
        if (TextOf(v, &text2))
            SetValue(config, v.name, kSz, text2);
        else
            SetValue(config, v.name, v.type, v.data);
    }
    for (const PortEntry &p : plan.ports) {
        /* As the setup dialog saves a port: the address under Ports, the
         * queue and protocol (and the raw port) in the port's own key. */
        SetValue(ports, p.name, kSz, p.address);
        HiveKey *key = FindOrAddSubkey(ports, p.name);
        SetValue(key, "PrtQName", kSz, p.queue);
        SetValue(key, "Protocol", kDword, Dword(p.protocol));
        if (p.hasServerPort || p.protocol == 3)
            SetValue(key, "SvrPort", kDword, Dword(p.serverPort));
    }
    result = HiveStore(&hive, current, false, &why);
    HiveUnlock(&hive);
    HiveClose(&hive);
    if (result != HIVE_OK) {
        Complain(why + "; nothing imported");
        return EXIT_FAILED;
    }
    for (const std::string &note : checker.notes)
        std::fprintf(stderr, "ovnbr: %s\n", note.c_str());
    if (!leftOut.empty()) {
        std::string names;
        for (const std::string &key : leftOut)
            names += (names.empty() ? "" : ", ") + key;
        std::fprintf(stderr, "ovnbr: left out %zu other key%s of the file: %s\n",
                     leftOut.size(), leftOut.size() == 1 ? "" : "s", names.c_str());
    }
    std::printf("imported %zu port%s and %zu setting%s from %s\n", plan.ports.size(),
                plan.ports.size() == 1 ? "" : "s", plan.config.size(),
                plan.config.size() == 1 ? "" : "s", file.c_str());
    return EXIT_OK;
}

} // namespace

int RegistryCommand(const std::vector<std::string> &words, const std::string &root)
{
    for (const std::string &w : words) {
        if (w == "--help" || w == "-h") {
            std::fputs(kRegistryHelp, stdout);
            return EXIT_OK;
        }
    }
    if (words.empty()) {
        std::fprintf(stderr, "ovnbr: registry needs export or import\n%s", kRegistryHelp);
        return EXIT_USAGE;
    }
    if (words[0] == "export" && words.size() <= 2)
        return Export(root, words.size() == 2 ? words[1] : "");
    if (words[0] == "import" && words.size() == 2)
        return Import(root, words[1]);
    std::fprintf(stderr, "ovnbr: registry export [FILE] or registry import FILE\n%s",
                 kRegistryHelp);
    return EXIT_USAGE;
}
