/*
 * Files of the emulated machine: path mapping (hostile paths included),
 * creation dispositions, sharing, deletion on close, the directory search
 * with its wildcards, a full disk, and fault injection on every call.
 */
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"

namespace {

// Tests act through the Windows calls and check the result on the host side, below root_, or
// prepare files there first. The helpers translate between the two views.
class FilesTest : public MachineTest {
protected:
    /* The machine-relative host path of a Windows path, or "error N". */
    std::string Mapped(const char *windowsPath) {
        char host[4096];
        if (!PlatHostPath(windowsPath, host, sizeof host))
            return "error " + std::to_string(GetLastError());
        std::string h = host;
        // Checked for each path that maps, so a mapping that leaves the machine's root fails the
        // test even where the expected text is not compared. The slash after the root is dropped
        // by the + 1 below.
        EXPECT_EQ(0u, h.find(root_ + "/")) << h;
        return h.substr(root_.size() + 1);
    }

    void WriteHost(const std::string &relative, const std::string &content) {
        // The temporary stream is closed at the end of the statement, so the content is on the
        // host before the next Windows call looks. The parent folder must exist already.
        std::ofstream(HostPath(relative)) << content;
    }

    std::string ReadHost(const std::string &relative) { return ReadWholeFile(HostPath(relative)); }

    // True for folders as well as files. The name must match the host's spelling, since no case
    // folding happens here.
    bool HostExists(const std::string &relative) {
        struct stat st;
        return stat(HostPath(relative).c_str(), &st) == 0;
    }

    // Share 0 means that nobody else may open the file while the handle lives. Extra flags such as
    // delete-on-close are combined with the normal attribute.
    HANDLE Open(const char *path, DWORD access, DWORD share, DWORD disposition, DWORD flags = 0) {
        return CreateFileA(path, access, share, nullptr, disposition,
                           flags | FILE_ATTRIBUTE_NORMAL, nullptr);
    }

    void TearDown() override {
        // Counted before the base class takes the machine down, so a test that forgets a
        // CloseHandle fails under its own name.
        EXPECT_EQ(0, PlatOpenFileCount()) << "a handle was left open";
        MachineTest::TearDown();
    }
};

// Expected is what Mapped returns: a path relative to the root, or "error N" with the last error
// of the refusal.
struct MapCase {
    const char *name;
    const char *windowsPath;
    const char *expected;
};

TEST_F(FilesTest, WindowsPathsMapBelowTheirDrive) {
    // The parts are resolved one by one and dot-dot at the drive root stays there. In
    // C:\a\..\..\..\..\etc\passwd the first dot-dot removes "a", the other three have nothing to
    // remove, and etc\passwd lands below drives/c. Names that exist take their stored case, as
    // WINDOWS/Spool/Printers does; names that do not exist keep the caller's spelling.
    const MapCase cases[] = {
        {"drive and backslashes", "C:\\Jobs\\a.txt", "drives/c/Jobs/a.txt"},
        {"lower-case drive, forward slashes", "c:/Jobs/a.txt", "drives/c/Jobs/a.txt"},
        {"root of the current drive", "\\a.txt", "drives/c/a.txt"},
        {"relative to the current directory (the root)", "a.txt", "drives/c/a.txt"},
        {"drive-relative", "C:a.txt", "drives/c/a.txt"},
        {"drive root itself", "C:\\", "drives/c"},
        {"repeated separators and dots", "C:\\a\\.\\\\b\\\\", "drives/c/a/b"},
        {"dot-dot inside the drive", "C:\\a\\b\\..\\c", "drives/c/a/c"},
        {"dot-dot above the root clamps", "C:\\..\\x", "drives/c/x"},
        {"many dot-dots cannot reach the host", "C:\\a\\..\\..\\..\\..\\etc\\passwd",
         "drives/c/etc/passwd"},
        {"relative dot-dots clamp too", "..\\..\\x", "drives/c/x"},
        {"dot-dot with forward slashes", "/../../../x", "drives/c/x"},
        {"three dots are a plain name", "C:\\...\\x", "drives/c/.../x"},
        {"existing names keep their case", "c:\\windows\\SPOOL\\printers",
         "drives/c/WINDOWS/Spool/Printers"},
        {"drive that was not made", "D:\\x", "error 3"},
        {"network path", "\\\\server\\share\\x", "error 53"},
        {"less-than in a name", "C:\\a<b", "error 123"},
        {"colon in a name (stream)", "C:\\a.txt:stream", "error 123"},
        {"wildcard in a name", "C:\\a*.txt", "error 123"},
        {"control character", "C:\\a\x01", "error 123"},
        {"empty path", "", "error 3"},
    };
    for (const MapCase &c : cases) EXPECT_EQ(c.expected, Mapped(c.windowsPath)) << c.name;

    // 3 characters of "C:\" and 257 letters make 260. MAX_PATH is 260 with the terminator, so 259
    // is the longest path that fits.
    std::string tooLong = "C:\\" + std::string(257, 'a');
    EXPECT_EQ("error 3", Mapped(tooLong.c_str())) << "260 characters";

    // This must follow the table, where D: is still expected to give error 3.
    ASSERT_TRUE(PlatFilesAddDrive('D'));
    EXPECT_EQ("drives/d/x", Mapped("d:\\x")) << "a drive the host made";
}

TEST_F(FilesTest, WriteReadSizeSeekAndTruncate) {
    HANDLE f = Open("C:\\data.bin", GENERIC_READ | GENERIC_WRITE, 0, CREATE_NEW);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    // A failed open gives INVALID_HANDLE_VALUE, which is not null, so the two checks are separate:
    // a good handle may be neither.
    ASSERT_NE(nullptr, f);
    DWORD done = 0;
    ASSERT_TRUE(WriteFile(f, "hello world", 11, &done, nullptr));
    EXPECT_EQ(11u, done);
    // Starts at 99 so that the zero below can come only from the call.
    DWORD high = 99;
    EXPECT_EQ(11u, GetFileSize(f, &high));
    EXPECT_EQ(0u, high);

    EXPECT_EQ(6u, SetFilePointer(f, 6, nullptr, FILE_BEGIN));
    // The zeros behind the five bytes read end the string for the comparison. From position 6 of
    // 11, 5 bytes are left although 32 are asked for.
    char buffer[32] = {};
    ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &done, nullptr));
    EXPECT_EQ(5u, done);
    EXPECT_STREQ("world", buffer);
    // At the end of the file the call still succeeds. A caller recognises the end by the count of
    // 0, not by the return value.
    ASSERT_TRUE(ReadFile(f, buffer, sizeof buffer, &done, nullptr)) << "end of file is no error";
    EXPECT_EQ(0u, done);

    // SetEndOfFile cuts at the file pointer, so the seek decides the new size: 11 bytes become 5.
    EXPECT_EQ(5u, SetFilePointer(f, 5, nullptr, FILE_BEGIN));
    ASSERT_TRUE(SetEndOfFile(f));
    EXPECT_EQ(5u, GetFileSize(f, nullptr));
    ASSERT_TRUE(FlushFileBuffers(f));
    ASSERT_TRUE(CloseHandle(f));
    EXPECT_EQ("hello", ReadHost("drives/c/data.bin"));

    EXPECT_FALSE(CloseHandle(f)) << "closed twice";
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    EXPECT_FALSE(WriteFile(INVALID_HANDLE_VALUE, "x", 1, &done, nullptr));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
}

TEST_F(FilesTest, CreationDispositions) {
    // The cases share this one file and run in order. The one that empties it has to stay last,
    // because those before it expect "old content".
    WriteHost("drives/c/old.txt", "old content");
    mkdir(HostPath("drives/c/dir").c_str(), 0777);
    struct Case {
        const char *name;
        const char *path;
        DWORD access;
        DWORD disposition;
        DWORD error;          /* 0: opens */
        DWORD lastErrorAfter; /* last error after a successful open */
        const char *content;  /* of old.txt afterwards */
    };
    const Case cases[] = {
        {"create-new refuses an existing file", "C:\\old.txt", GENERIC_WRITE, CREATE_NEW,
         ERROR_FILE_EXISTS, 0, "old content"},
        {"open-existing refuses a missing file", "C:\\missing.txt", GENERIC_READ, OPEN_EXISTING,
         ERROR_FILE_NOT_FOUND, 0, "old content"},
        {"missing folder on the way", "C:\\nodir\\x.txt", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND, 0, "old content"},
        {"a folder is not a file", "C:\\dir", GENERIC_READ, OPEN_EXISTING, ERROR_ACCESS_DENIED,
         0, "old content"},
        {"a file is not a folder", "C:\\old.txt\\x", GENERIC_WRITE, CREATE_ALWAYS,
         ERROR_PATH_NOT_FOUND, 0, "old content"},
        {"open-always keeps the content", "C:\\OLD.TXT", GENERIC_WRITE, OPEN_ALWAYS, 0,
         ERROR_ALREADY_EXISTS, "old content"},
        {"open-existing finds it without regard to case", "c:\\Old.Txt", GENERIC_READ,
         OPEN_EXISTING, 0, 0, "old content"},
        {"create-always empties it", "C:\\old.txt", GENERIC_WRITE, CREATE_ALWAYS, 0,
         ERROR_ALREADY_EXISTS, ""},
    };
    for (const Case &c : cases) {
        // An arbitrary value that the calls must replace. A plain successful open is expected to
        // leave 0, and opening an existing file with OPEN_ALWAYS or CREATE_ALWAYS leaves
        // ERROR_ALREADY_EXISTS, so callers can tell whether the file was there.
        SetLastError(12345);
        HANDLE f = Open(c.path, c.access, 0, c.disposition);
        if (c.error != 0) {
            EXPECT_EQ(INVALID_HANDLE_VALUE, f) << c.name;
            EXPECT_EQ(c.error, GetLastError()) << c.name;
        } else {
            EXPECT_NE(INVALID_HANDLE_VALUE, f) << c.name;
            EXPECT_EQ(c.lastErrorAfter, GetLastError()) << c.name;
            CloseHandle(f);
        }
        // Compared after refusals too, since a refused open must not have changed the file.
        EXPECT_EQ(c.content, ReadHost("drives/c/old.txt")) << c.name;
    }
    EXPECT_FALSE(HostExists("drives/c/missing.txt"));
}

/* A file the machine makes (a job's spool files among them) is its
 * owner's alone, mode 0600, whatever the umask of the process that makes
 * it: a shell's usual 022 or none at all must not open it to others. */
TEST_F(FilesTest, ANewFileIsItsOwnersAloneWhateverTheUmask) {
    // These are the dispositions that can make a file. The mask of 0 would expose a mode that is
    // too wide, which 077 would hide.
    const DWORD dispositions[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_ALWAYS};
    for (mode_t mask : {(mode_t)0, (mode_t)022, (mode_t)077}) {
        for (DWORD disposition : dispositions) {
            // Mask and disposition are part of the name, so each of the nine rounds makes a file
            // of its own. A file that existed already would keep the mode it had.
            char name[32];
            std::snprintf(name, sizeof name, "job-umask%03o-%u", (unsigned)mask,
                          (unsigned)disposition);
            std::string path = std::string("C:\\") + name + ".dtf";
            // The umask belongs to the whole process. It is put back right after the open, before
            // an assertion can leave the test.
            mode_t saved = umask(mask);
            HANDLE f = Open(path.c_str(), GENERIC_WRITE, 0, disposition);
            umask(saved);
            ASSERT_NE(INVALID_HANDLE_VALUE, f) << name;
            CloseHandle(f);
            struct stat st;
            ASSERT_EQ(0, stat(HostPath(std::string("drives/c/") + name + ".dtf").c_str(), &st))
                << name;
            // The mask 07777 drops the file type from st_mode and keeps the permission and special
            // bits.
            EXPECT_EQ(0600u, st.st_mode & 07777u) << name;
        }
    }
}

TEST_F(FilesTest, NoSharingRefusesASecondOpenWithoutTouchingTheFile) {
    // The holder shares nothing, so until it closes, other opens and deletions of this file must
    // fail.
    HANDLE first = Open("C:\\job.dtf", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, first);
    DWORD done;
    ASSERT_TRUE(WriteFile(first, "data", 4, &done, nullptr));

    // Sharing is judged by the file, not by the text of its path. The check must also come before
    // CREATE_ALWAYS truncates, or the four bytes would be lost to a call that failed.
    EXPECT_EQ(INVALID_HANDLE_VALUE, Open("c:\\JOB.DTF", GENERIC_WRITE, 0, CREATE_ALWAYS))
        << "same file by another spelling";
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
    // What the second caller offers to share does not help: the first holder's share mode of 0
    // decides.
    EXPECT_EQ(INVALID_HANDLE_VALUE,
              Open("C:\\job.dtf", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING))
        << "the holder shares nothing";
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_FALSE(DeleteFileA("C:\\job.dtf"));
    EXPECT_EQ((DWORD)ERROR_SHARING_VIOLATION, GetLastError());
    EXPECT_EQ("data", ReadHost("drives/c/job.dtf")) << "the refused CREATE_ALWAYS truncated nothing";

    ASSERT_TRUE(CloseHandle(first));
    HANDLE again = Open("C:\\job.dtf", GENERIC_READ, 0, OPEN_EXISTING);
    EXPECT_NE(INVALID_HANDLE_VALUE, again) << "free once closed";
    CloseHandle(again);

    // Two opens get along when each one's access is covered by the other's share mode. Here both
    // read and both share reading.
    HANDLE r1 = Open("C:\\job.dtf", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    HANDLE r2 = Open("C:\\job.dtf", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
    EXPECT_NE(INVALID_HANDLE_VALUE, r1);
    EXPECT_NE(INVALID_HANDLE_VALUE, r2) << "readers that share reading";
    EXPECT_NE(r1, r2);
    // Two opens of one file count as two, and each handle needs its own close before the file can
    // be deleted.
    EXPECT_EQ(2, PlatOpenFileCount());
    CloseHandle(r1);
    CloseHandle(r2);
    ASSERT_TRUE(DeleteFileA("C:\\job.dtf"));
    EXPECT_FALSE(HostExists("drives/c/job.dtf"));
    EXPECT_FALSE(DeleteFileA("C:\\job.dtf"));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
}

/* Open descriptors of this process. */
int Descriptors() {
    // The count includes the entries "." and ".." and the descriptor opendir itself uses. These
    // are the same on each call, so only differences between two counts mean anything.
    int count = 0;
    if (DIR *d = opendir("/proc/self/fd")) {
        while (readdir(d) != nullptr)
            count++;
        closedir(d);
    }
    return count;
}

/* A large file's blocks are freed aside, so its deletion must still free
 * the name at once and let go of the file soon after. */
TEST_F(FilesTest, ALargeFileDeletedIsGoneAtOnceAndLetGoOfSoon) {
    const std::string block(1 << 20, 'x');
    for (int megabytes : {1, 16}) {
        SCOPED_TRACE(std::to_string(megabytes) + " MiB");
        HANDLE f = Open("C:\\big.dtf", GENERIC_WRITE, 0, CREATE_ALWAYS);
        ASSERT_NE(INVALID_HANDLE_VALUE, f);
        DWORD done;
        for (int i = 0; i < megabytes; i++)
            ASSERT_TRUE(WriteFile(f, block.data(), (DWORD)block.size(), &done, nullptr));
        ASSERT_TRUE(CloseHandle(f));
        // Taken after the handle is closed, so a higher count later means that the deletion itself
        // still holds something.
        const int before = Descriptors();

        ASSERT_TRUE(DeleteFileA("C:\\big.dtf"));
        EXPECT_FALSE(HostExists("drives/c/big.dtf"));
        // CREATE_NEW refuses an existing name, so this open succeeds only if the old file no
        // longer occupies it. The size of 0 then rules out leftover content.
        HANDLE fresh = Open("C:\\big.dtf", GENERIC_WRITE, 0, CREATE_NEW);
        ASSERT_NE(INVALID_HANDLE_VALUE, fresh) << "the name is free again at once";
        DWORD high = 0;
        EXPECT_EQ(0u, GetFileSize(fresh, &high)) << "a new, empty file";
        ASSERT_TRUE(CloseHandle(fresh));
        ASSERT_TRUE(DeleteFileA("C:\\big.dtf"));

        // Waits in steps of 10 ms, at most 500 of them or about 5 seconds, and stops as soon as
        // the count is back to where it was.
        for (int i = 0; i < 500 && Descriptors() > before; i++)
            usleep(10000);
        EXPECT_EQ(before, Descriptors()) << "the deleted file is still held open";
    }
}

TEST_F(FilesTest, DeleteOnCloseRemovesTheFileAtTheLastClose) {
    // The file is removed by closing the handle; no DeleteFileA is called. This is the only
    // handle, so its close is the last one.
    HANDLE f = Open("C:\\WINDOWS\\check.ckf", GENERIC_WRITE, 0, CREATE_ALWAYS,
                    FILE_FLAG_DELETE_ON_CLOSE);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    EXPECT_TRUE(HostExists("drives/c/WINDOWS/check.ckf")) << "present while open";
    ASSERT_TRUE(CloseHandle(f));
    EXPECT_FALSE(HostExists("drives/c/WINDOWS/check.ckf"));
}

TEST_F(FilesTest, DirectoriesAreMadeOneLevelAtATime) {
    EXPECT_TRUE(CreateDirectoryA("C:\\Jobs\\", nullptr)) << "trailing backslash";
    EXPECT_TRUE(HostExists("drives/c/Jobs"));
    // The folder exists under another spelling, which counts as the same name.
    EXPECT_FALSE(CreateDirectoryA("c:\\jobs", nullptr));
    EXPECT_EQ((DWORD)ERROR_ALREADY_EXISTS, GetLastError());
    // "A" does not exist and is not made on the way, so the caller has to create the parent first.
    EXPECT_FALSE(CreateDirectoryA("C:\\A\\B", nullptr));
    EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_EQ(FILE_ATTRIBUTE_DIRECTORY, GetFileAttributesA("C:\\Jobs") & FILE_ATTRIBUTE_DIRECTORY);
    // The folder is there and only the last part is missing, which gives "file not found". A
    // missing parent gives "path not found", as above.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesA("C:\\Jobs\\none"));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_FALSE(DeleteFileA("C:\\Jobs")) << "DeleteFileA removes no folder";
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(FilesTest, WildcardsMatchByWindowsRules) {
    struct Case {
        const char *pattern;
        const char *name;
        BOOL matches;
    };
    const Case cases[] = {
        {"OVNBR???.??f", "OVNBR001.dtf", TRUE},
        {"OVNBR???.??f", "OVNBRDIR.ckf", TRUE},
        {"OVNBR???.??f", "ovnbr002.DTF", TRUE},   /* case is not compared */
        {"OVNBR???.??f", "OVNBR001.txt", FALSE},
        {"OVNBR???.??f", "OVNBR01.dtf", FALSE},   /* ? is exactly one character */
        {"OVNBR???.??f", "OVNBR0001.dtf", FALSE},
        {"OVNBR???.??f", "OVNBR001.dtff", FALSE},
        {"OVNBR???.??f", "XOVNBR001.dtf", FALSE},
        {"OVNBR???.??f", "OVNBR001.df", FALSE},   /* no short-name leniency */
        {"*", "anything.at.all", TRUE},
        {"*.*", "noextension", TRUE},
        {"*.txt", "a.b.txt", TRUE},
        {"*.txt", "a.txt.bak", FALSE},
        {"a*b*c", "aXXbYYc", TRUE},
        {"a*b*c", "aXXbYY", FALSE},
        {"?", "", FALSE},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.matches, PlatWildcardMatch(c.pattern, c.name)) << c.pattern << " / " << c.name;
}

TEST_F(FilesTest, SearchListsTheMatchesOfAFolder) {
    mkdir(HostPath("drives/c/spool").c_str(), 0777);
    // Four of the six names match; OVNBR001.txt and OVNBR01.dtf must be left out. They are created
    // in a different order from the one expected back.
    for (const char *name : {"OVNBR001.dtf", "OVNBR001.ctf", "OVNBRDIR.ckf", "OVNBR001.txt",
                             "OVNBR01.dtf", "ovnbr002.DTF"})
        WriteHost(std::string("drives/c/spool/") + name, "x");

    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA("c:\\SPOOL\\OVNBR???.??f", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    std::vector<std::string> names;
    // FindFirstFileA has already delivered the first match, so it is recorded before asking for
    // the next one.
    do {
        names.push_back(found.cFileName);
        EXPECT_EQ(1u, found.nFileSizeLow);
        EXPECT_EQ(0u, found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    } while (FindNextFileA(search, &found));
    // Tells a search that ran out from one that broke off. It is read before FindClose can change
    // the last error.
    EXPECT_EQ((DWORD)ERROR_NO_MORE_FILES, GetLastError());
    EXPECT_TRUE(FindClose(search));
    // The order is by byte value, not by folded case: "ovnbr002.DTF" comes last because "o"
    // follows "O". Ignoring case, it would stand before OVNBRDIR.ckf.
    EXPECT_EQ((std::vector<std::string>{"OVNBR001.ctf", "OVNBR001.dtf", "OVNBRDIR.ckf",
                                        "ovnbr002.DTF"}),
              names);

    // A folder without a match and a folder that does not exist both give no handle; only the last
    // error distinguishes them.
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("C:\\spool\\*.zip", &found));
    EXPECT_EQ((DWORD)ERROR_FILE_NOT_FOUND, GetLastError());
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstFileA("C:\\nowhere\\*", &found));
    EXPECT_EQ((DWORD)ERROR_PATH_NOT_FOUND, GetLastError());
    EXPECT_FALSE(FindClose(search)) << "closed twice";
}

TEST_F(FilesTest, FullDiskFailsTheWriteAndTheFileStaysUsable) {
    HANDLE f = Open("C:\\big.dtf", GENERIC_WRITE, 0, CREATE_ALWAYS);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    // One failure after one call that passes: "ab" is written, "cd" is refused, "ef" is written.
    PlatFaultSet("WriteFile", ERROR_DISK_FULL, 1, 1);
    DWORD done = 77;
    EXPECT_TRUE(WriteFile(f, "ab", 2, &done, nullptr));
    EXPECT_FALSE(WriteFile(f, "cd", 2, &done, nullptr));
    EXPECT_EQ((DWORD)ERROR_DISK_FULL, GetLastError());
    // The first write left 2 in here, so the failing call must have set the 0 itself.
    EXPECT_EQ(0u, done);
    EXPECT_TRUE(WriteFile(f, "ef", 2, &done, nullptr)) << "space again";
    CloseHandle(f);
    // "ef" follows "ab" directly: the refused write added nothing and did not move the file
    // position.
    EXPECT_EQ("abef", ReadHost("drives/c/big.dtf"));
}

TEST_F(FilesTest, WindowsDirectory) {
    char buffer[MAX_PATH];
    // The length returned on success leaves out the terminator: "C:\WINDOWS" has 10 characters.
    // With a buffer of 10 there is no room for the terminator, and the result is the needed size
    // of 11.
    EXPECT_EQ(10u, GetWindowsDirectoryA(buffer, sizeof buffer));
    EXPECT_STREQ("C:\\WINDOWS", buffer);
    EXPECT_EQ(11u, GetWindowsDirectoryA(buffer, 10)) << "too small: the size needed";
    PlatFaultSet("GetWindowsDirectoryA", ERROR_ACCESS_DENIED, 1, 0);
    // 0 is the failure value, distinct from both the length and the needed size.
    EXPECT_EQ(0u, GetWindowsDirectoryA(buffer, sizeof buffer));
    EXPECT_EQ((DWORD)ERROR_ACCESS_DENIED, GetLastError());
}

TEST_F(FilesTest, EveryCallCanBeMadeToFail) {
    WriteHost("drives/c/f.txt", "x");
    HANDLE f = Open("C:\\f.txt", GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
    ASSERT_NE(INVALID_HANDLE_VALUE, f);
    WIN32_FIND_DATAA found;
    // Stays open beside the file handle, because FindNextFileA and FindClose are tried on a live
    // search.
    HANDLE search = FindFirstFileA("C:\\*", &found);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    char buffer[8];
    DWORD n;
    struct Case {
        const char *call;
        std::function<bool()> fails; /* the call, true when it reported failure */
    };
    // The lambdas share the one file handle and the one search handle, so a call made to fail must
    // leave them intact. CloseHandle stands before calls that still run, and both handles are
    // closed for good only at the end.
    const Case cases[] = {
        {"CreateFileA", [] { return CreateFileA("C:\\g", GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                                                nullptr) == INVALID_HANDLE_VALUE; }},
        {"ReadFile", [&] { return !ReadFile(f, buffer, 1, &n, nullptr); }},
        {"WriteFile", [&] { return !WriteFile(f, "y", 1, &n, nullptr); }},
        {"SetEndOfFile", [&] { return !SetEndOfFile(f); }},
        {"SetFilePointer", [&] { return SetFilePointer(f, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER; }},
        {"GetFileSize", [&] { return GetFileSize(f, nullptr) == INVALID_FILE_SIZE; }},
        {"FlushFileBuffers", [&] { return !FlushFileBuffers(f); }},
        {"CloseHandle", [&] { return !CloseHandle(f); }},
        {"DeleteFileA", [] { return !DeleteFileA("C:\\f.txt"); }},
        {"CreateDirectoryA", [] { return !CreateDirectoryA("C:\\newdir", nullptr); }},
        {"GetFileAttributesA", [] { return GetFileAttributesA("C:\\") == INVALID_FILE_ATTRIBUTES; }},
        {"FindFirstFileA", [&] { return FindFirstFileA("C:\\*", &found) == INVALID_HANDLE_VALUE; }},
        {"FindNextFileA", [&] { return !FindNextFileA(search, &found); }},
        {"FindClose", [&] { return !FindClose(search); }},
    };
    for (const Case &c : cases) {
        // One failure with none skipped, used up by the call under test.
        PlatFaultSet(c.call, ERROR_GEN_FAILURE, 1, 0);
        // Cleared so that the error found below must come from this call and not from the case
        // before it.
        SetLastError(0);
        EXPECT_TRUE(c.fails()) << c.call;
        EXPECT_EQ((DWORD)ERROR_GEN_FAILURE, GetLastError()) << c.call;
        EXPECT_EQ(1, PlatFaultInjected(c.call)) << c.call;
    }
    // An injected failure happens instead of the work: no folder was made and the file was not
    // deleted.
    EXPECT_FALSE(HostExists("drives/c/newdir"));
    EXPECT_TRUE(HostExists("drives/c/f.txt"));
    // The single faults are spent, so these calls now do their work. They also prove that the
    // failed closes had left both handles valid, and they bring the open count back to 0 for
    // TearDown.
    EXPECT_TRUE(CloseHandle(f));
    EXPECT_TRUE(FindClose(search));
}

} // namespace
