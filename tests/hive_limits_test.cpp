/*
 * The hive against damaged or hostile files: a key path deeper than the
 * registry allows is refused with its line (and never created through the
 * API), siblings are found by the registry's own name rule however many
 * there are, and a FIFO in the hive's place is refused at once instead of
 * blocking under the lock.  Refused files are left as they were.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/posix/hive_file.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"

namespace {

class HiveLimits : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        hive_ = HostPath("registry.reg");
    }
    void TearDown() override {
        PlatRegistryClose();
        MachineTest::TearDown();
    }
    std::string hive_;
};

/* "k\k\...\k", `levels` names. */
std::string DeepPath(int levels)
{
    std::string path = "k";
    for (int i = 1; i < levels; i++)
        path += "\\k";
    return path;
}

int SameName(const char *a, const char *b) { return lstrcmpiA(a, b); }

} // namespace

TEST_F(HiveLimits, AKeyPathDeeperThanTheRegistryAllowsIsRefusedWithItsLine)
{
    const std::string head = "REGEDIT4\r\n\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE]\r\n\"a\"=\"b\"\r\n\r\n";
    /* At the limit: loads, and the deepest key is there. */
    WriteWholeFile(hive_, head + "[HKEY_LOCAL_MACHINE\\" + DeepPath(HIVE_MAX_DEPTH) + "]\r\n");
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << PlatLastDiagnostic();
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, DeepPath(HIVE_MAX_DEPTH).c_str(), 0,
                                           KEY_ALL_ACCESS, &key));
    /* Nothing can be created below it: a hive that could not be read back
     * would lock every later call out. */
    HKEY below = nullptr;
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(key, "deeper", 0, nullptr, 0,
                                                       KEY_ALL_ACCESS, nullptr, &below, nullptr));
    RegCloseKey(key);
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegCreateKeyExA(HKEY_LOCAL_MACHINE, DeepPath(HIVE_MAX_DEPTH + 1).c_str(), 0, nullptr,
                              0, KEY_ALL_ACCESS, nullptr, &below, nullptr));
    PlatRegistryClose();
    ASSERT_TRUE(PlatRegistryOpen(hive_.c_str())) << "the hive still reads: " << PlatLastDiagnostic();
    PlatRegistryClose();

    /* One level more: refused with the section's line, the file untouched. */
    std::string text = head + "[HKEY_LOCAL_MACHINE\\" + DeepPath(HIVE_MAX_DEPTH + 1) + "]\r\n";
    WriteWholeFile(hive_, text);
    SetLastError(0);
    EXPECT_FALSE(PlatRegistryOpen(hive_.c_str()));
    EXPECT_EQ((DWORD)ERROR_BADDB, GetLastError());
    std::string diagnostic = PlatLastDiagnostic();
    EXPECT_NE(diagnostic.find(" line 6: key path deeper than 512 levels"), std::string::npos)
        << diagnostic;
    HKEY created = nullptr;
    EXPECT_EQ(ERROR_BADDB, RegCreateKeyExA(HKEY_LOCAL_MACHINE, "New", 0, nullptr, 0,
                                           KEY_ALL_ACCESS, nullptr, &created, nullptr));
    EXPECT_EQ(text, ReadWholeFile(hive_)) << "a refused hive was written over";
}

TEST_F(HiveLimits, SiblingsAreFoundByTheRegistrysNameRuleHoweverManyThereAre)
{
    PlatSetCodePage(1252);
    std::string text = "REGEDIT4\r\n";
    /* Thousands of siblings, so that the tree's vectors move while the
     * index of them is in use; every one named twice in another case. */
    const int kKeys = 3000;
    for (int i = 0; i < kKeys; i++)
        text += "[HKEY_LOCAL_MACHINE\\Many\\Key" + std::to_string(i) + "]\r\n\"Value\"=dword:" +
                std::to_string(1) + "\r\n";
    for (int i = 0; i < kKeys; i++)
        text += "[hkey_local_machine\\MANY\\kEY" + std::to_string(i) + "]\r\n\"VALUE\"=dword:2\r\n";
    /* Letters above 0x7F fold by the code page (\xe4 is the small of \xc4);
     * a byte that is not a letter (\xd7) stays apart from its neighbour. */
    text += "[HKEY_LOCAL_MACHINE\\\xe4]\r\n\"\xe4\"=\"1\"\r\n";
    text += "[HKEY_LOCAL_MACHINE\\\xc4]\r\n\"\xc4\"=\"2\"\r\n";
    text += "[HKEY_LOCAL_MACHINE\\\xd7]\r\n[HKEY_LOCAL_MACHINE\\\xf7]\r\n";

    HiveKey root;
    int line = 0;
    std::string error;
    ASSERT_TRUE(HiveParse(text, SameName, &root, &line, &error)) << line << ": " << error;
    ASSERT_EQ(4u, root.subkeys.size());
    const HiveKey &many = root.subkeys[0];
    EXPECT_EQ("Many", many.name) << "the name as first written";
    ASSERT_EQ((size_t)kKeys, many.subkeys.size()) << "each key once";
    for (int i = 0; i < kKeys; i += 499) {
        SCOPED_TRACE(i);
        const HiveKey &key = many.subkeys[(size_t)i];
        EXPECT_EQ("Key" + std::to_string(i), key.name) << "in the order first written";
        ASSERT_EQ(1u, key.values.size());
        EXPECT_EQ("Value", key.values[0].name);
        EXPECT_EQ(std::string("\x02\0\0\0", 4), key.values[0].data) << "the later value wins";
    }
    const HiveKey &folded = root.subkeys[1];
    EXPECT_EQ("\xe4", folded.name);
    ASSERT_EQ(1u, folded.values.size());
    EXPECT_EQ("2", folded.values[0].data);
    EXPECT_EQ("\xd7", root.subkeys[2].name);
    EXPECT_EQ("\xf7", root.subkeys[3].name);
}

TEST_F(HiveLimits, AFifoInPlaceOfTheHiveIsRefusedAtOnceAndLeftAlone)
{
    ASSERT_EQ(0, mkfifo(hive_.c_str(), 0644));
    /* In a child, so that a hive that blocks fails the test instead of
     * hanging it. */
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        BOOL opened = PlatRegistryOpen(hive_.c_str());
        DWORD error = GetLastError();
        HKEY key = nullptr;
        LONG created = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "New", 0, nullptr, 0, KEY_ALL_ACCESS,
                                       nullptr, &key, nullptr);
        bool ok = !opened && error == ERROR_REGISTRY_IO_FAILED &&
                  std::string(PlatLastDiagnostic()).find("not a regular file") != std::string::npos &&
                  created == ERROR_REGISTRY_IO_FAILED;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    pid_t done = 0;
    for (int i = 0; i < 500 && (done = waitpid(child, &status, WNOHANG)) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (done == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the registry blocked on a FIFO in place of its hive";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "refused with ERROR_REGISTRY_IO_FAILED and \"not a regular file\"";
    struct stat st;
    ASSERT_EQ(0, lstat(hive_.c_str(), &st));
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
}
