/*
 * The persistent registry: the hive file gives back every name and byte,
 * whatever they hold; a hive that does not parse is refused with its file
 * and line and never written over; a failed write leaves the hive as it
 * was; and processes sharing one hive see each other's changes and lose
 * none of them.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"

namespace {

class RegistryHive : public MachineTest {
protected:
    void SetUp() override
    {
        MachineTest::SetUp();
        hive_ = HostPath("registry.reg");
    }
    std::string hive_;
};

HKEY CreateKey(HKEY parent, const std::string &path)
{
    HKEY key = nullptr;
    EXPECT_EQ(RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    return key;
}

LONG Set(HKEY key, const std::string &name, DWORD type, const std::string &data)
{
    return RegSetValueExA(key, name.c_str(), 0, type, (const BYTE *)data.data(), (DWORD)data.size());
}

std::string Hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

/* Every key and value under `key`, names and data in hex, in enumeration
 * order: two registries are the same when their dumps are. */
void Dump(HKEY key, const std::string &indent, std::string *out)
{
    for (DWORD i = 0;; i++) {
        char name[20000];
        BYTE data[1024];
        DWORD nameSize = sizeof name, dataSize = sizeof data, type = 0;
        LONG status = RegEnumValueA(key, i, name, &nameSize, nullptr, &type, data, &dataSize);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            break;
        }
        *out += indent + "value " + Hex(std::string(name, nameSize)) + " type " +
                std::to_string(type) + " = " + Hex(std::string((char *)data, dataSize)) + "\n";
    }
    for (DWORD i = 0;; i++) {
        char name[256];
        DWORD nameSize = sizeof name;
        LONG status = RegEnumKeyExA(key, i, name, &nameSize, nullptr, nullptr, nullptr, nullptr);
        if (status != ERROR_SUCCESS) {
            EXPECT_EQ(status, ERROR_NO_MORE_ITEMS);
            break;
        }
        *out += indent + "key " + Hex(std::string(name, nameSize)) + "\n";
        HKEY sub = nullptr;
        ASSERT_EQ(RegOpenKeyExA(key, std::string(name, nameSize).c_str(), 0, KEY_READ, &sub),
                  ERROR_SUCCESS);
        Dump(sub, indent + "  ", out);
        RegCloseKey(sub);
    }
}

std::string DumpAll()
{
    std::string out;
    Dump(HKEY_LOCAL_MACHINE, "", &out);
    return out;
}

/* Run `body` in a child process with its own view of the hive; its result
 * is the child's exit status. */
pid_t StartChild(const std::string &hive, const std::function<int()> &body)
{
    pid_t pid = fork();
    if (pid == 0) {
        int status = PlatRegistryOpen(hive.c_str()) ? body() : 100;
        _exit(status);
    }
    return pid;
}

int WaitChild(pid_t pid)
{
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

size_t CountValues(const char *path)
{
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return 0;
    size_t count = 0;
    for (;; count++) {
        char name[256];
        DWORD size = sizeof name;
        if (RegEnumValueA(key, (DWORD)count, name, &size, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
    }
    RegCloseKey(key);
    return count;
}

} // namespace

TEST_F(RegistryHive, HostileNamesAndValuesComeBackUnchangedAndAddNoStructure)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    ASSERT_EQ(ReadWholeFile(hive_), "REGEDIT4\r\n\r\n") << "a missing hive is created empty";

    const std::vector<std::string> keyNames = {
        "Plain Port",           "host:queue",     "\"quoted\"",       "[bracketed]",
        "ends with ]",          "a=b",            "line\r\nfeed",     "tab\there",
        "\xE9t\xE9 \xFF",       "100%",           "%0A not escaped",  "[HKEY_LOCAL_MACHINE\\Evil]"
                                                                      "" /* '\' splits: 2 keys */,
        "\x01\x1F\x7F",         ";comment-like",  "@",                "-dash",
    };
    const std::vector<std::pair<std::string, std::pair<DWORD, std::string>>> values = {
        {"PrtQName", {REG_SZ, "queue"}},
        {"", {REG_SZ, "the default value"}},
        {"@", {REG_SZ, "a value named @"}},
        {"Empty", {REG_SZ, ""}},
        {"name with \"quotes\" and \\ and ]", {REG_SZ, "text with \"quotes\" and \\ and ]"}},
        {"line\nfeed\r\n[HKEY_LOCAL_MACHINE\\Injected]\r\n\"x\"=\"y\"", {REG_SZ, "a\r\n[HKEY_LOCAL_MACHINE\\Injected]\r\n\"x\"=\"y\""}},
        {"tab\tname", {REG_SZ, "tab\ttext"}},
        {"high \xE9\xFF\x80", {REG_SZ, "high \xE9\xFF\x80"}},
        {"terminated", {REG_SZ, std::string("text\0", 5)}},
        {"inner zero", {REG_SZ, std::string("a\0b", 3)}},
        {std::string(300, 'N'), {REG_SZ, "300-character name"}},
        {"=", {REG_DWORD, std::string("\x2A\0\0\0", 4)}},
        {"short dword", {REG_DWORD, std::string("\x01\x02\x03", 3)}},
        {"expand", {REG_EXPAND_SZ, std::string("%windir%\0", 9)}},
        {"multi", {REG_MULTI_SZ, std::string("a\0b\0\0", 5)}},
        {"odd type", {0x12345678u, "xyz"}},
        {"no data", {REG_NONE, ""}},
    };
    std::string allBytes;
    for (int b = 0; b < 256; b++)
        allBytes.push_back((char)b);

    /* Every key holds a value; the first holds every kind of value (each
     * change is written through to the disk, so the rest hold one). */
    HKEY ports = CreateKey(HKEY_LOCAL_MACHINE, "SYSTEM\\Ports");
    for (const std::string &name : keyNames) {
        HKEY key = CreateKey(ports, name);
        ASSERT_EQ(Set(key, "PrtQName", REG_SZ, "queue"), ERROR_SUCCESS);
        if (name == keyNames[0]) {
            for (const auto &value : values)
                ASSERT_EQ(Set(key, value.first, value.second.first, value.second.second), ERROR_SUCCESS)
                    << Hex(value.first);
            ASSERT_EQ(Set(key, "binary", REG_BINARY, allBytes), ERROR_SUCCESS);
        }
        RegCloseKey(key);
    }
    RegCloseKey(ports);
    std::string before = DumpAll();

    /* Read back by a registry that knows only the file. */
    PlatRegistryClose();
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    EXPECT_EQ(DumpAll(), before);

    /* One section per key: no name opened one of its own.  Keys: SYSTEM,
     * Ports, the names (one holds a backslash, so it is two keys). */
    std::string text = ReadWholeFile(hive_);
    size_t sections = 0;
    for (size_t at = 0; (at = text.find("\r\n[", at)) != std::string::npos; at++)
        sections++;
    EXPECT_EQ(sections, 2 + keyNames.size() + 1);
    EXPECT_EQ(text.find("Injected]\r\n"), std::string::npos);
    EXPECT_EQ(text.find("\r\n\"x\"="), std::string::npos);

    /* Ordinary entries stay as the registry editor writes them. */
    EXPECT_NE(text.find("\r\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Ports\\Plain Port]\r\n\"PrtQName\"=\"queue\"\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\n\"=\"=dword:0000002a\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n@=\"the default value\"\r\n"), std::string::npos);
    EXPECT_NE(text.find("\r\n\"name with \\\"quotes\\\" and \\\\ and ]\"=\"text with \\\"quotes\\\" and \\\\ and ]\"\r\n"),
              std::string::npos);
    EXPECT_NE(text.find("\r\n\"terminated\"=hex(1):74,65,78,74,00\r\n"), std::string::npos);
    size_t lineFeeds = 0, lineEnds = 0;
    for (size_t at = 0; at < text.size(); at++) {
        lineFeeds += text[at] == '\n';
        lineEnds += text.compare(at, 2, "\r\n") == 0;
    }
    EXPECT_EQ(lineFeeds, lineEnds) << "every line ends in CR LF, and no name or text adds a line";
}

TEST_F(RegistryHive, ADoubleByteKeyNameWithABackslashTrailByteStaysOneKey)
{
    PlatSetCodePage(932);
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    /* 0x95 0x5C is one character in code page 932, its second byte '\'. */
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Ports\\\x95\x5C");
    ASSERT_EQ(Set(key, "\x95\x5C", REG_SZ, "\x95\x5C"), ERROR_SUCCESS);
    RegCloseKey(key);
    std::string before = DumpAll();
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    EXPECT_EQ(DumpAll(), before);
    EXPECT_NE(before.find("  key 955c\n    value 955c type 1 = 955c\n"), std::string::npos) << before;
}

TEST_F(RegistryHive, AHiveThatDoesNotParseIsRefusedWithFileAndLineAndLeftAlone)
{
    struct Case {
        const char *why;
        std::string text;
        int line;
        const char *says;
    } cases[] = {
        {"empty file", "", 1, "REGEDIT4"},
        {"another header", "Windows Registry Editor Version 5.00\r\n", 1, "REGEDIT4"},
        {"value before any key", "REGEDIT4\r\n\r\n\"a\"=\"b\"\r\n", 3, "before the first [key]"},
        {"another root", "REGEDIT4\r\n\r\n[HKEY_CURRENT_USER\\X]\r\n", 3, "HKEY_LOCAL_MACHINE"},
        {"unknown escape", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"p\"=\"C:\\Spool\"\r\n", 3, "escape"},
        {"missing quote", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"ok\"=\"1\"\r\n\"p\"=\"open\r\n", 4, "quote"},
        {"bad hex byte", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\"b\"=hex:01,zz\r\n", 3, "hex byte"},
        {"deletion entry", "REGEDIT4\r\n[-HKEY_LOCAL_MACHINE\\X]\r\n", 2, "deleting"},
        {"stray line", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X]\r\n\r\njunk\r\n", 4, "expected"},
        {"section never closed", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\X\r\n", 2, "]"},
        {"256-character key name", "REGEDIT4\r\n[HKEY_LOCAL_MACHINE\\" + std::string(256, 'k') + "]\r\n", 2, "255"},
    };
    for (const Case &c : cases) {
        WriteWholeFile(hive_, c.text);
        SetLastError(0);
        EXPECT_FALSE(PlatRegistryOpen(hive_.c_str())) << c.why;
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_BADDB) << c.why;
        std::string diagnostic = PlatLastDiagnostic();
        EXPECT_NE(diagnostic.find("registry hive " + hive_ + " line " + std::to_string(c.line) + ": "),
                  std::string::npos)
            << c.why << ": " << diagnostic;
        EXPECT_NE(diagnostic.find(c.says), std::string::npos) << c.why << ": " << diagnostic;

        HKEY key = nullptr;
        DWORD size = 0;
        EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "New", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                                  &key, nullptr),
                  ERROR_BADDB)
            << c.why;
        EXPECT_EQ(RegQueryValueExA(HKEY_LOCAL_MACHINE, "a", nullptr, nullptr, nullptr, &size), ERROR_BADDB)
            << c.why;
        EXPECT_EQ(ReadWholeFile(hive_), c.text) << c.why << ": the hive was written over";
    }

    /* Once someone mends the hive, the registry works again. */
    WriteWholeFile(hive_, "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\X]\n\"p\"=\"C:\\\\Spool\"\n");
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "x", 0, KEY_READ, &key), ERROR_SUCCESS);
    char text[32];
    DWORD size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(key, "P", nullptr, nullptr, (LPBYTE)text, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(text, size), "C:\\Spool");
    RegCloseKey(key);
}

TEST_F(RegistryHive, HandWrittenRegistryEditorFormsAreRead)
{
    WriteWholeFile(hive_,
              "REGEDIT4\r\n"
              "; a comment\r\n"
              "[HKEY_LOCAL_MACHINE\\A\\B]\r\n"
              "  \"Long\"=hex:01,02,\\\r\n"
              "    03,04\r\n"
              "\"Num\" = dword:1f\r\n"
              "[hkey_local_machine\\a]\r\n"
              "\"Twice\"=\"first\"\r\n"
              "\"TWICE\"=\"second\"\r\n");
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    std::string expected =
        "key 41\n"
        "  value 5477696365 type 1 = 7365636f6e64\n"
        "  key 42\n"
        "    value 4c6f6e67 type 3 = 01020304\n"
        "    value 4e756d type 4 = 1f000000\n";
    EXPECT_EQ(DumpAll(), expected);
}

TEST_F(RegistryHive, AWriteThatFailsLeavesTheHiveAndTheRegistryAsBefore)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    ASSERT_EQ(Set(key, "SeqNum", REG_DWORD, std::string("\x05\0\0\0", 4)), ERROR_SUCCESS);
    std::string before = ReadWholeFile(hive_);

    PlatFaultSet("PlatRegistryHiveWrite", ERROR_REGISTRY_IO_FAILED, 1, 0);
    EXPECT_EQ(Set(key, "SeqNum", REG_DWORD, std::string("\x06\0\0\0", 4)), ERROR_REGISTRY_IO_FAILED);
    PlatFaultSet("PlatRegistryHiveWrite", ERROR_REGISTRY_IO_FAILED, 1, 0);
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "Config"), ERROR_REGISTRY_IO_FAILED);
    EXPECT_EQ(ReadWholeFile(hive_), before);
    for (const std::string &name : ListDirWithHidden(HostPath("")))
        EXPECT_EQ(name.find("registry.reg.new-"), std::string::npos) << "temporary file left";

    DWORD number = 0, size = 4;
    EXPECT_EQ(RegQueryValueExA(key, "SeqNum", nullptr, nullptr, (LPBYTE)&number, &size), ERROR_SUCCESS);
    EXPECT_EQ(number, 5u) << "the change that did not reach the disk is undone";

    /* A change that changes nothing writes nothing. */
    PlatFaultClear(nullptr);
    HKEY again = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    EXPECT_EQ(Set(key, "SeqNum", REG_DWORD, std::string("\x05\0\0\0", 4)), ERROR_SUCCESS);
    EXPECT_EQ(PlatFaultCalls("PlatRegistryHiveWrite"), 0);
    RegCloseKey(again);
    RegCloseKey(key);
}

/* A writer killed between creating its temporary file and renaming it
 * leaves the file beside the hive; the next open removes such files and
 * nothing else there, and a link of such a name goes without its target
 * being touched. */
TEST_F(RegistryHive, OpeningRemovesWhatKilledWritersLeftBesideTheHiveAndNothingElse)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    PlatRegistryClose();
    const std::string victim = HostPath("victim");
    ASSERT_TRUE(WriteWholeFile(victim, "someone's own\n"));
    ASSERT_EQ(symlink(victim.c_str(), HostPath("registry.reg.new-LnK123").c_str()), 0);
    ASSERT_EQ(mkdir(HostPath("registry.reg.new-DiR123").c_str(), 0755), 0);
    const struct {
        const char *name;
        bool removed;
    } cases[] = {
        {"registry.reg.new-AbC123", true}, /* as mkostemp names them */
        {"registry.reg.new-000000", true},
        {"registry.reg.new-zZ9aA0", true},
        {"registry.reg.new-LnK123", true},  /* the link, not its target */
        {"registry.reg.new-DiR123", false}, /* no writer makes a folder */
        {"registry.reg.new-AbC12", false},
        {"registry.reg.new-AbC1234", false},
        {"registry.reg.new-AbC.23", false},
        {"registry.reg.new-", false},
        {"registry.reg.backup", false},
        {"registry.reg.new", false},
        {"other.reg.new-AbC123", false},
        {"spooler.queue.new-AbC123", false},
    };
    for (const auto &c : cases) {
        struct stat st;
        if (lstat(HostPath(c.name).c_str(), &st) != 0) {
            ASSERT_TRUE(WriteWholeFile(HostPath(c.name), "left\n")) << c.name;
        }
    }

    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    for (const auto &c : cases) {
        struct stat st;
        EXPECT_EQ(lstat(HostPath(c.name).c_str(), &st) != 0, c.removed) << c.name;
    }
    EXPECT_EQ(ReadWholeFile(victim), "someone's own\n");
}

TEST_F(RegistryHive, TheHiveIsAlwaysWholeWhileAnotherProcessWritesIt)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    const int kWrites = 40;
    pid_t writer = StartChild(hive_, [] {
        HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Ports");
        for (int i = 0; i < kWrites; i++)
            if (Set(key, "Port" + std::to_string(i), REG_SZ, std::string(i * 7, 'h')) != ERROR_SUCCESS)
                return 1;
        return 0;
    });
    ASSERT_GT(writer, 0);

    /* Copy the hive as it stands, without taking its lock, and read each
     * copy: every copy must be one whole version, never an older one. */
    std::string snapshot = HostPath("snapshot.reg");
    size_t seen = 0;
    int copies = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (seen < (size_t)kWrites && copies < 2000 && std::chrono::steady_clock::now() < deadline) {
        WriteWholeFile(snapshot, ReadWholeFile(hive_));
        ASSERT_TRUE(PlatRegistryOpen(snapshot.c_str())) << PlatLastDiagnostic();
        size_t count = CountValues("Ports");
        EXPECT_GE(count, seen);
        seen = count;
        copies++;
    }
    EXPECT_EQ(WaitChild(writer), 0);
    EXPECT_GT(copies, 1);
}

TEST_F(RegistryHive, TwoProcessesWritingOneHiveLoseNothing)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    const int kValues = 50;
    auto writer = [](const char *tag) {
        return [tag] {
            HKEY shared = CreateKey(HKEY_LOCAL_MACHINE, "Shared");
            HKEY own = CreateKey(HKEY_LOCAL_MACHINE, std::string("Own\\") + tag);
            for (int i = 0; i < kValues; i++) {
                std::string name = std::string(tag) + std::to_string(i);
                if (Set(shared, name, REG_SZ, name) != ERROR_SUCCESS ||
                    (i % 8 == 0 && Set(own, name, REG_DWORD, std::string((char *)&i, 4)) != ERROR_SUCCESS))
                    return 1;
            }
            RegCloseKey(shared);
            RegCloseKey(own);
            return 0;
        };
    };
    pid_t first = StartChild(hive_, writer("a"));
    pid_t second = StartChild(hive_, writer("b"));
    EXPECT_EQ(WaitChild(first), 0);
    EXPECT_EQ(WaitChild(second), 0);

    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    EXPECT_EQ(CountValues("Shared"), (size_t)(2 * kValues));
    EXPECT_EQ(CountValues("Own\\a"), (size_t)(kValues + 7) / 8);
    EXPECT_EQ(CountValues("Own\\b"), (size_t)(kValues + 7) / 8);
    HKEY shared = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Shared", 0, KEY_READ, &shared), ERROR_SUCCESS);
    char text[16];
    DWORD size = sizeof text;
    EXPECT_EQ(RegQueryValueExA(shared, "b49", nullptr, nullptr, (LPBYTE)text, &size), ERROR_SUCCESS);
    EXPECT_EQ(std::string(text, size), "b49");
    RegCloseKey(shared);
}

TEST_F(RegistryHive, AnOpenHandleSeesAnotherProcessesChangesAndItsDeletion)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Config");
    /* The same value, always four bytes, changed in turn by each process
     * within a millisecond or two: file times alone could miss it. */
    for (DWORD round = 0; round < 10; round++) {
        ASSERT_EQ(Set(key, "SeqNum", REG_DWORD, std::string((char *)&round, 4)), ERROR_SUCCESS);
        pid_t child = StartChild(hive_, [round] {
            HKEY config = nullptr;
            if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Config", 0, KEY_ALL_ACCESS, &config) != ERROR_SUCCESS)
                return 1;
            DWORD seen = 0, size = 4, next = round + 100;
            if (RegQueryValueExA(config, "SeqNum", nullptr, nullptr, (LPBYTE)&seen, &size) != ERROR_SUCCESS ||
                seen != round)
                return 2;
            return Set(config, "SeqNum", REG_DWORD, std::string((char *)&next, 4)) == ERROR_SUCCESS ? 0 : 3;
        });
        ASSERT_EQ(WaitChild(child), 0) << "round " << round;
        DWORD number = 0, size = 4;
        ASSERT_EQ(RegQueryValueExA(key, "SeqNum", nullptr, nullptr, (LPBYTE)&number, &size), ERROR_SUCCESS);
        EXPECT_EQ(number, round + 100) << "round " << round;
    }

    pid_t remover = StartChild(hive_, [] { return RegDeleteKeyA(HKEY_LOCAL_MACHINE, "CONFIG") == ERROR_SUCCESS ? 0 : 1; });
    ASSERT_EQ(WaitChild(remover), 0);
    DWORD size = 0;
    EXPECT_EQ(RegQueryValueExA(key, "SeqNum", nullptr, nullptr, nullptr, &size), ERROR_KEY_DELETED);
    RegCloseKey(key);
}

/* Read pairs (PlatRegistryReadBegin): which of another process's changes
 * their reads see. */
namespace {

DWORD Number(HKEY key, const char *name)
{
    DWORD number = 0, size = sizeof number;
    EXPECT_EQ(RegQueryValueExA(key, name, nullptr, nullptr, (LPBYTE)&number, &size), ERROR_SUCCESS)
        << name;
    return number;
}

/* In another process: A and B of key Pair both become `value`. */
int SetPairElsewhere(const std::string &hive, DWORD value)
{
    return WaitChild(StartChild(hive, [value] {
        HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Pair");
        std::string bytes((const char *)&value, sizeof value);
        int status = Set(key, "A", REG_DWORD, bytes) == ERROR_SUCCESS &&
                             Set(key, "B", REG_DWORD, bytes) == ERROR_SUCCESS
                         ? 0
                         : 1;
        RegCloseKey(key);
        return status;
    }));
}

} // namespace

TEST_F(RegistryHive, AReadPairReadsOneVersionTakenAtItsBeginAndOthersChangesAfterItsEnd)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Pair");
    ASSERT_EQ(SetPairElsewhere(hive_, 1), 0);
    EXPECT_EQ(Number(key, "A"), 1u);
    ASSERT_EQ(SetPairElsewhere(hive_, 2), 0);

    PlatRegistryReadBegin();
    EXPECT_EQ(Number(key, "A"), 2u) << "the begin takes up what was written before it";
    ASSERT_EQ(SetPairElsewhere(hive_, 3), 0);
    EXPECT_EQ(Number(key, "B"), 2u) << "B of the version A was read from";
    PlatRegistryReadBegin();
    PlatRegistryReadEnd();
    EXPECT_EQ(Number(key, "B"), 2u) << "an inner pair's end is not the outer's";
    DWORD otherThread = 0;
    std::thread([&] { otherThread = Number(key, "A"); }).join();
    EXPECT_EQ(otherThread, 3u) << "a thread outside the pair reads the hive as it is";
    PlatRegistryReadEnd();
    EXPECT_EQ(Number(key, "B"), 3u) << "the first read after the end sees the change";

    /* A registry opened anew inside a pair is not the one the pair began on. */
    PlatRegistryReadBegin();
    EXPECT_EQ(Number(key, "A"), 3u);
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    key = CreateKey(HKEY_LOCAL_MACHINE, "Pair");
    ASSERT_EQ(SetPairElsewhere(hive_, 4), 0);
    EXPECT_EQ(Number(key, "A"), 4u);
    PlatRegistryReadEnd();
    RegCloseKey(key);
}

TEST_F(RegistryHive, AChangeInsideAReadPairKeepsWhatAnotherProcessWroteMeanwhile)
{
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str()));
    HKEY key = CreateKey(HKEY_LOCAL_MACHINE, "Pair");
    DWORD mine = 9;
    PlatRegistryReadBegin();
    EXPECT_EQ(RegQueryValueExA(key, "A", nullptr, nullptr, nullptr, nullptr), ERROR_FILE_NOT_FOUND);
    ASSERT_EQ(SetPairElsewhere(hive_, 5), 0);
    ASSERT_EQ(Set(key, "Mine", REG_DWORD, std::string((const char *)&mine, 4)), ERROR_SUCCESS);
    EXPECT_EQ(Number(key, "A"), 5u) << "the change took up the hive as it was";
    PlatRegistryReadEnd();
    RegCloseKey(key);

    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    EXPECT_EQ(CountValues("Pair"), 3u) << "A, B and Mine are in the hive";
}
