/*
 * The spool directory: which directory the SpoolDir setting gives (or the
 * default), with the check file and the one-level creation, and the
 * start-up sweep of stale temporary files.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "job/spooldir.h"
#include "monitor/monitor.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/registry.h"
#include "tests/support/machine.h"

namespace {

// The same folder the sweep tests fill as drives/c/WINDOWS/Spool/Printers/ on the host. The ending
// backslash counts, as results are compared as whole texts.
const char kDefault[] = "C:\\WINDOWS\\Spool\\Printers\\";
const char kConfigKey[] = MONITORS_KEY_PATH "\\" MONITOR_KEY_NAME "\\" CONFIG_SUBKEY;

// Holds the monitor's configuration key open for the length of a test. A test writes the setting
// through it, runs ResolveSpoolDir or SweepSpoolDir, then reads back both the setting and the
// host's files.
class SpoolDirTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The lock is a global that TearDown leaves in place, so it is set up only if an earlier
        // test in this process has not done it.
        if (MonitorLock.impl == nullptr) InitializeCriticalSection(&MonitorLock);
        ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, kConfigKey, 0, nullptr,
                                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                                                 nullptr, &config_, nullptr));
        // D: keeps a configured directory apart from the default on C:. No E: is added, and the
        // row for a missing drive depends on that.
        ASSERT_TRUE(PlatFilesAddDrive('D'));
    }
    void TearDown() override {
        RegCloseKey(config_);
        // Catches a file left open by the code under test, such as the check file; it must run
        // before the base class takes the machine down.
        EXPECT_EQ(0, PlatOpenFileCount());
        MachineTest::TearDown();
    }

    void SetSetting(const std::string &text) {
        ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(config_, SPOOL_DIR_SETTING, 0, REG_SZ,
                                                (const BYTE *)text.c_str(),
                                                (DWORD)text.size() + 1));
    }
    /* The stored setting, or "(missing)". */
    std::string Setting() {
        char text[1024];
        // One byte is held back so that text[size] stays inside the buffer even when the value
        // fills it.
        DWORD size = sizeof text - 1;
        if (RegQueryValueExA(config_, SPOOL_DIR_SETTING, nullptr, nullptr, (LPBYTE)text,
                             &size) != ERROR_SUCCESS)
            return "(missing)";
        text[size] = 0; /* a text may be stored without its zero */
        return text;
    }
    bool HostExists(const std::string &relative) {
        struct stat st;
        return stat(HostPath(relative).c_str(), &st) == 0;
    }
    // The result is ignored because several rows ask for the same folder. Only one level is made,
    // so the parent must exist.
    void MakeHostDir(const std::string &relative) { mkdir(HostPath(relative).c_str(), 0777); }
    void MakeHostFile(const std::string &relative) { std::ofstream(HostPath(relative)) << "x"; }
    std::string Resolve() {
        char path[SPOOL_DIR_SIZE];
        // The filler makes a result left unwritten or without its ending zero show up in the
        // comparison.
        memset(path, '#', sizeof path);
        ResolveSpoolDir(path);
        return path;
    }

    HKEY config_ = nullptr;
};

TEST_F(SpoolDirTest, SettingGivesTheDirectoryOrTheDefault) {
    // "C:\" is 3 characters, so 3 + 227 = 230 and 3 + 228 = 231: the two sides of the limit.
    std::string len230 = "C:\\" + std::string(227, 'a');
    std::string len231 = "C:\\" + std::string(228, 'b');
    struct Case {
        const char *name;
        std::string setting;          /* "(missing)": no value */
        std::vector<std::string> dirs; /* host folders made first */
        std::vector<std::string> files;
        std::string expected;
        std::string created; /* host folder made by the call, "" if none */
    };
    // The rows share one machine and run in order, so folders made by one are still there for the
    // next. A new row must not create D:\Missing, whose absence a later row needs. The
    // 231-character folder is made beforehand, so its length alone explains the default.
    const std::vector<Case> cases = {
        {"missing: value created empty", "(missing)", {}, {}, kDefault, ""},
        {"empty", "", {}, {}, kDefault, ""},
        {"existing directory", "D:\\Jobs", {"drives/d/Jobs"}, {}, "D:\\Jobs\\", ""},
        {"already ends in a backslash", "D:\\Jobs\\", {"drives/d/Jobs"}, {}, "D:\\Jobs\\", ""},
        {"one new level is created", "D:\\Jobs\\New", {"drives/d/Jobs"}, {}, "D:\\Jobs\\New\\",
         "drives/d/Jobs/New"},
        {"parent missing too", "D:\\Missing\\New", {}, {}, kDefault, ""},
        {"a file, not a directory", "C:\\plain.txt", {}, {"drives/c/plain.txt"}, kDefault, ""},
        {"drive that does not exist", "E:\\Jobs", {}, {}, kDefault, ""},
        {"root", "\\", {}, {}, "\\", ""},
        {"double backslash", "\\\\", {}, {}, "\\", ""},
        {"network path goes through the check", "\\\\server\\share\\spool", {}, {}, kDefault, ""},
        {"dot-dots stay inside the drive", "C:\\..\\..\\escape", {}, {},
         "C:\\..\\..\\escape\\", "drives/c/escape"},
        {"230 characters: used with the backslash", len230, {}, {}, len230 + "\\",
         "drives/c/" + std::string(227, 'a')},
        {"231 characters: the default", len231, {"drives/c/" + std::string(228, 'b')}, {},
         kDefault, ""},
    };
    for (const Case &c : cases) {
        if (c.setting == "(missing)") RegDeleteValueA(config_, SPOOL_DIR_SETTING);
        else SetSetting(c.setting);
        for (const std::string &d : c.dirs) MakeHostDir(d);
        for (const std::string &f : c.files) MakeHostFile(f);

        EXPECT_EQ(c.expected, Resolve()) << c.name;
        // Read after Resolve, which creates the missing value as empty. A setting that was merely
        // unusable keeps its text, even though the default was returned.
        EXPECT_EQ(c.setting == "(missing)" ? "" : c.setting, Setting()) << c.name;
        if (!c.created.empty()) {
            EXPECT_TRUE(HostExists(c.created)) << c.name;
        }
        EXPECT_FALSE(HostExists("drives/d/Jobs/" SPOOL_CHECK_FILE)) << c.name;
        EXPECT_FALSE(HostExists("drives/d/Jobs/New/" SPOOL_CHECK_FILE)) << c.name;
    }
    EXPECT_FALSE(HostExists("drives/c/Missing")) << "only the last level is ever made";
    // From drives/c, one ".." would reach drives/escape and two would reach escape beside drives;
    // the folder must be in neither place.
    EXPECT_FALSE(HostExists("escape"));
    EXPECT_FALSE(HostExists("drives/escape"));
}

TEST_F(SpoolDirTest, UnreadableSettingIsReplacedByTheEmptyText) {
    // Unlike the 231-character row, which keeps its text, a value this long is itself overwritten.
    SetSetting(std::string(300, 'z'));
    EXPECT_EQ(kDefault, Resolve());
    EXPECT_EQ("", Setting());
}

TEST_F(SpoolDirTest, UnreadableWindowsDirectoryGivesTheRoot) {
    SetSetting("");
    // The fault stays on for both calls below: the empty setting, then the unusable one.
    PlatFaultSet("GetWindowsDirectoryA", ERROR_ACCESS_DENIED, PLAT_FAULT_ALWAYS, 0);
    EXPECT_EQ("\\", Resolve());
    SetSetting("D:\\Missing\\New");
    EXPECT_EQ("\\", Resolve()) << "the default is the root then";
}

TEST_F(SpoolDirTest, CheckFileCreationFailingFallsBackToCreatingTheDirectory) {
    MakeHostDir("drives/d/Jobs");
    SetSetting("D:\\Jobs");
    // Only the first CreateFileA fails, so the check file cannot be made although the directory is
    // there.
    PlatFaultSet("CreateFileA", ERROR_SHARING_VIOLATION, 1, 0);
    EXPECT_EQ(kDefault, Resolve()) << "the directory exists, so creating it fails too";
    // Shows that creation was tried once before the default was taken, not skipped.
    EXPECT_EQ(1, PlatFaultCalls("CreateDirectoryA"));
}

TEST_F(SpoolDirTest, SweepDeletesStaleJobFilesOnly) {
    const std::string dir = "drives/c/WINDOWS/Spool/Printers/";
    // Three names to delete, then three near misses: another extension, one digit short, another
    // prefix.
    for (const char *name : {"OVNBR001.dtf", "OVNBR001.ctf", "OVNBRDIR.ckf", "OVNBR001.txt",
                             "OVNBR01.dtf", "OTHER.dtf"})
        MakeHostFile(dir + name);
    SweepSpoolDir();
    EXPECT_FALSE(HostExists(dir + "OVNBR001.dtf"));
    EXPECT_FALSE(HostExists(dir + "OVNBR001.ctf"));
    EXPECT_FALSE(HostExists(dir + "OVNBRDIR.ckf"));
    EXPECT_TRUE(HostExists(dir + "OVNBR001.txt"));
    EXPECT_TRUE(HostExists(dir + "OVNBR01.dtf")) << "too short for the pattern";
    EXPECT_TRUE(HostExists(dir + "OTHER.dtf"));
    EXPECT_EQ("", Setting()) << "the sweep resolved the directory";
}

TEST_F(SpoolDirTest, SweepUsesTheSettingAndSurvivesFailures) {
    MakeHostDir("drives/d/Jobs");
    MakeHostFile("drives/d/Jobs/OVNBR002.dtf");
    MakeHostFile("drives/d/Jobs/OVNBR003.dtf");
    // Lies in the default folder, which must stay untouched while the setting names another.
    MakeHostFile("drives/c/WINDOWS/Spool/Printers/OVNBR004.dtf");
    SetSetting("D:\\Jobs");
    // Fails one deletion only; the checks below expect OVNBR002.dtf to be the first file tried.
    PlatFaultSet("DeleteFileA", ERROR_ACCESS_DENIED, 1, 0);
    SweepSpoolDir();
    EXPECT_TRUE(HostExists("drives/d/Jobs/OVNBR002.dtf")) << "its deletion failed";
    EXPECT_FALSE(HostExists("drives/d/Jobs/OVNBR003.dtf")) << "the sweep went on";
    EXPECT_TRUE(HostExists("drives/c/WINDOWS/Spool/Printers/OVNBR004.dtf"));

    MakeHostDir("drives/d/Empty");
    SetSetting("D:\\Empty");
    SweepSpoolDir(); /* nothing to find */
    // One search for each of the two sweeps, so a separate search per extension would break this
    // count.
    EXPECT_EQ(2, PlatFaultCalls("FindFirstFileA"));
    // The failed attempt counts too: OVNBR002.dtf and OVNBR003.dtf make 2. That leaves no
    // DeleteFileA call for the check file.
    EXPECT_EQ(2, PlatFaultCalls("DeleteFileA")) << "no deletion in the empty directory";
}

} // namespace
