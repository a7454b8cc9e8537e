/*
 * Windows' sharing rules hold between processes of one machine: a file
 * opened without sharing in one process cannot be opened in another, nor
 * deleted by it unless the opener shares deletion.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "job/spooldir.h"
#include "tests/support/machine.h"
#include "tests/support/monitor.h"

using FilesAcrossProcesses = MachineTest;

// The child holds the file open while the parent tries every open against it, so the two must take
// turns: the child reports over one pipe, then blocks on the other until the parent has finished
// checking.
TEST_F(FilesAcrossProcesses, ASecondProcessCannotOpenAFileHeldWithoutSharing)
{
    const char path[] = "C:\\WINDOWS\\Spool\\Printers\\OVNBR001.dtf";
    // ready carries the child's one-byte verdict to the parent; done carries the parent's leave to
    // close the file back to the child.
    int ready[2], done[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t child = fork();
    if (child == 0) {
        /* The child opens the same machine root, as a second ovnbr does. */
        char c = 0;
        PlatMachineOpen(root_.c_str(), 0);
        HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, "held", 4, &written, nullptr);
        // 1 means created and written, 2 means failed; neither is the 0 that c starts with.
        c = ok ? 1 : 2;
        // The blocking read is what keeps the handle open during the parent's checks. The child
        // leaves through _exit so that it never returns into the test runner it was forked from.
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(3);
        CloseHandle(f);
        _exit(ok ? 0 : 1);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    ASSERT_EQ(c, 1) << "the child could not create the file";

    struct Case {
        DWORD access, share, disposition;
    } cases[] = {
        {GENERIC_WRITE, 0, CREATE_ALWAYS},
        {GENERIC_READ, 0, OPEN_EXISTING},
        {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING},
    };
    // The holder shares nothing, so even the third case, which itself shares reading and writing,
    // must be refused. The first case would empty the file if truncation came before the sharing
    // check.
    for (const Case &k : cases) {
        HANDLE f = CreateFileA(path, k.access, k.share, nullptr, k.disposition,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        EXPECT_EQ(f, INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    }
    char hostPath[512];
    ASSERT_TRUE(PlatHostPath(path, hostPath, sizeof hostPath));
    // Reads through the host's own file, since CreateFileA is refused while the child holds it.
    FILE *host = std::fopen(hostPath, "rb");
    ASSERT_NE(host, nullptr);
    char content[8] = {0};
    // The buffer is larger than the 4 bytes of "held", so a count of 4 is the whole length; a
    // truncated file would give 0.
    EXPECT_EQ(std::fread(content, 1, sizeof content, host), 4u) << "the refused open truncated it";
    std::fclose(host);

    // The value of the byte does not matter, only its arrival. It must be sent before waitpid, or
    // both processes would wait for each other.
    ASSERT_EQ(write(done[1], &c, 1), 1);
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    EXPECT_NE(f, INVALID_HANDLE_VALUE) << "free again once the other process closed it";
    CloseHandle(f);
}

namespace {

/* A second process on the same root holding `path` open with `share`
 * until the returned pipe is written to; -1 when it could not open it. */
pid_t HoldInChild(const std::string &root, const char *path, DWORD share, int *release)
{
    int ready[2], done[2];
    if (pipe(ready) != 0 || pipe(done) != 0)
        return -1;
    pid_t child = fork();
    if (child == 0) {
        char c = 0;
        PlatMachineOpen(root.c_str(), 0);
        HANDLE f = CreateFileA(path, GENERIC_WRITE, share, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        DWORD written = 0;
        bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, "spooling", 8, &written, nullptr);
        c = ok ? 1 : 2;
        if (write(ready[1], &c, 1) != 1 || read(done[0], &c, 1) != 1)
            _exit(3);
        CloseHandle(f);
        _exit(ok ? 0 : 1);
    }
    // With the parent's copy of the write end closed, a child that dies before reporting gives end
    // of file here instead of a read that never returns.
    close(ready[1]);
    close(done[0]);
    char c = 0;
    bool opened = read(ready[0], &c, 1) == 1 && c == 1;
    close(ready[0]);
    *release = done[1];
    if (!opened) {
        close(done[1]);
        waitpid(child, nullptr, 0);
        return -1;
    }
    return child;
}

// Ends the hold begun by HoldInChild and closes the descriptor, so call it once per child. It
// returns after the child has exited, when the file is free, and is true only if the child exited
// with 0.
bool Release(pid_t child, int release)
{
    char c = 0;
    bool ok = write(release, &c, 1) == 1;
    close(release);
    int status = 0;
    waitpid(child, &status, 0);
    return ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

using SweepAcrossProcesses = MonitorTest;

/* Every ovnbr command sweeps the spool directory when it loads the monitor;
 * the files of a document another ovnbr is spooling must survive it. */
TEST_F(SweepAcrossProcesses, FilesAnotherProcessHoldsWithoutDeleteSharingAreNotDeleted)
{
    const char spooling[] = "C:\\WINDOWS\\Spool\\Printers\\OVNBR001.dtf";
    const char stale[] = "C:\\WINDOWS\\Spool\\Printers\\OVNBR002.dtf";
    // Created and closed again, so that no process holds it when the sweep runs.
    HANDLE old = CreateFileA(stale, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(old, INVALID_HANDLE_VALUE);
    CloseHandle(old);
    int release = -1;
    // FILE_SHARE_DELETE is left out on purpose: the refused deletion below depends on it.
    pid_t child = HoldInChild(root_, spooling, FILE_SHARE_READ | FILE_SHARE_WRITE, &release);
    ASSERT_GT(child, 0) << "the other process could not open the file";

    // Clears any earlier error, so the code checked below comes from DeleteFileA.
    SetLastError(0);
    EXPECT_FALSE(DeleteFileA(spooling));
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    SweepSpoolDir();
    EXPECT_NE(GetFileAttributesA(spooling), INVALID_FILE_ATTRIBUTES) << "the sweep kept it";
    EXPECT_EQ(GetFileAttributesA(stale), INVALID_FILE_ATTRIBUTES) << "and deleted the stale one";

    ASSERT_TRUE(Release(child, release));
    EXPECT_TRUE(DeleteFileA(spooling)) << "free once the other process closed it";
    EXPECT_EQ(GetFileAttributesA(spooling), INVALID_FILE_ATTRIBUTES);
}
