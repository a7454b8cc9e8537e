/*
 * The stand-in spooler: the Windows calling conventions of its client
 * calls (size first, texts inside the caller's buffer, real handles), job
 * control, the host's changes (also scheduled on the clock), EnumPortsA
 * through "SPOOLSS.DLL", and the queue windows.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/module.h"
#include "platform/spooler.h"
#include "platform/window.h"
#include "tests/support/machine.h"

namespace {

// Gives each test a printer "Laser" and an open handle on it, and afterwards checks that closing
// this handle leaves none open. A test that opens further handles has to close them, and one that
// invalidates printer_ has to open it again.
class SpoolerTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        ASSERT_TRUE(PlatSpoolerAddPrinter("Laser", "NIMBREL1:"));
        ASSERT_TRUE(OpenPrinterA((LPSTR) "Laser", &printer_, nullptr));
    }
    void TearDown() override {
        EXPECT_TRUE(ClosePrinter(printer_));
        EXPECT_EQ(0, PlatOpenPrinterCount());
        MachineTest::TearDown();
    }

    /* Every text pointer of `info` lies in the block after the structures. */
    static void ExpectTextInside(const char *text, const std::vector<BYTE> &block, size_t after,
                                 const char *member) {
        // A null pointer passes, since a job need not have every text. Other pointers must lie
        // behind the structures, `after` bytes into the block, and end with their terminator
        // before the block does.
        if (text == nullptr) return;
        const char *begin = (const char *)block.data() + after;
        const char *end = (const char *)block.data() + block.size();
        EXPECT_TRUE(text >= begin && text + strlen(text) < end) << member;
    }

    HANDLE printer_ = nullptr;
};

TEST_F(SpoolerTest, GetJobReportsTheSizeFirstAndPlacesTextsInTheBuffer) {
    DWORD id = PlatSpoolerSubmitJob("Laser", "Report.doc", "alice");
    ASSERT_EQ(1u, id) << "ids count from 1";
    ASSERT_TRUE(PlatSpoolerSetJobStatusText(id, "Busy"));

    DWORD needed = 0;
    // With no buffer the call fails but reports the size to allocate. That size exceeds the
    // structure alone because the texts are placed behind it.
    EXPECT_FALSE(GetJobA(printer_, id, 2, nullptr, 0, &needed));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    ASSERT_GT(needed, (DWORD)sizeof(JOB_INFO_2A));

    std::vector<BYTE> block(needed);
    DWORD again = 0;
    // One byte less than reported must be refused with the same size, which shows that the
    // reported size is exact. It goes into a variable of its own so that `needed` stays good for
    // the real call.
    EXPECT_FALSE(GetJobA(printer_, id, 2, block.data(), needed - 1, &again)) << "one byte short";
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    EXPECT_EQ(needed, again);

    ASSERT_TRUE(GetJobA(printer_, id, 2, block.data(), needed, &again));
    const JOB_INFO_2A *info = (const JOB_INFO_2A *)block.data();
    EXPECT_EQ(id, info->JobId);
    EXPECT_STREQ("Laser", info->pPrinterName);
    EXPECT_STREQ("Report.doc", info->pDocument);
    EXPECT_STREQ("alice", info->pUserName);
    EXPECT_STREQ("Busy", info->pStatus);
    EXPECT_EQ(1u, info->Position);
    for (const char *text : {info->pPrinterName, info->pMachineName, info->pUserName,
                             info->pDocument, info->pNotifyName, info->pDatatype,
                             info->pPrintProcessor, info->pParameters, info->pDriverName,
                             info->pStatus})
        ExpectTextInside(text, block, sizeof(JOB_INFO_2A), "JOB_INFO_2A text");

    // The starting value of 99 shows that an unknown job sets the size to 0, so a caller cannot
    // mistake an old number for a size to allocate.
    needed = 99;
    EXPECT_FALSE(GetJobA(printer_, 77, 2, nullptr, 0, &needed)) << "unknown job";
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());
    EXPECT_EQ(0u, needed);
    EXPECT_FALSE(GetJobA(printer_, id, 1, nullptr, 0, &needed));
    EXPECT_EQ((DWORD)ERROR_INVALID_LEVEL, GetLastError());
}

TEST_F(SpoolerTest, EnumJobsWalksTheQueueByPosition) {
    DWORD a = PlatSpoolerSubmitJob("Laser", "a", "u");
    DWORD b = PlatSpoolerSubmitJob("Laser", "b", "u");
    ASSERT_EQ(a + 1, b);

    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(EnumJobsA(printer_, 0, 2, 2, nullptr, 0, &needed, &returned));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<BYTE> block(needed);
    // `needed` serves as the buffer's size and as the output at once. This works because the size
    // is passed by value before the call writes to the variable.
    ASSERT_TRUE(EnumJobsA(printer_, 0, 2, 2, block.data(), needed, &needed, &returned));
    ASSERT_EQ(2u, returned);
    const JOB_INFO_2A *jobs = (const JOB_INFO_2A *)block.data();
    EXPECT_EQ(a, jobs[0].JobId);
    EXPECT_EQ(b, jobs[1].JobId);
    EXPECT_STREQ("b", jobs[1].pDocument);
    // The texts of both jobs come after both structures, so even the first job's text has to lie
    // beyond two of them and not just behind its own.
    ExpectTextInside(jobs[0].pDocument, block, 2 * sizeof(JOB_INFO_2A), "first job's text");

    std::vector<BYTE> one(4096);
    // The position asked for counts from 0, while the Position member of a job counts from 1;
    // asking for 1 gives the second job.
    ASSERT_TRUE(EnumJobsA(printer_, 1, 1, 2, one.data(), (DWORD)one.size(), &needed, &returned));
    EXPECT_EQ(1u, returned);
    EXPECT_EQ(b, ((JOB_INFO_2A *)one.data())->JobId) << "position 1 is the second job";

    // Nothing to return needs no room, so the call succeeds even with a null buffer, unlike the
    // first call of this test.
    EXPECT_TRUE(EnumJobsA(printer_, 2, 1, 2, nullptr, 0, &needed, &returned)) << "past the end";
    EXPECT_EQ(0u, needed);
    EXPECT_EQ(0u, returned);
}

TEST_F(SpoolerTest, JobControlCommandsAndStatusText) {
    DWORD id = PlatSpoolerSubmitJob("Laser", "doc", "u");
    // The rows act on one job in turn, and its status builds up. Resume clears the pause, but
    // DELETING stays set when PRINTED joins it, and only the last command takes the job out of the
    // queue.
    struct Case {
        const char *name;
        DWORD command;
        DWORD statusAfter;
        BOOL queuedAfter;
    };
    const Case cases[] = {
        {"pause", JOB_CONTROL_PAUSE, JOB_STATUS_PAUSED, TRUE},
        {"resume", JOB_CONTROL_RESUME, 0, TRUE},
        {"delete marks it deleting", JOB_CONTROL_DELETE, JOB_STATUS_DELETING, TRUE},
        {"sent to printer ends it", JOB_CONTROL_SENT_TO_PRINTER,
         JOB_STATUS_DELETING | JOB_STATUS_PRINTED, FALSE},
    };
    for (const Case &c : cases) {
        EXPECT_TRUE(SetJobA(printer_, id, 0, nullptr, c.command)) << c.name;
        PLAT_SPOOL_JOB job;
        ASSERT_TRUE(PlatSpoolerGetJob(id, &job));
        EXPECT_EQ(c.statusAfter, job.status) << c.name;
        EXPECT_EQ(c.queuedAfter, job.queued) << c.name;
    }
    EXPECT_FALSE(SetJobA(printer_, id, 0, nullptr, JOB_CONTROL_PAUSE)) << "left the queue";
    EXPECT_EQ((DWORD)ERROR_INVALID_PARAMETER, GetLastError());

    PLAT_SPOOL_COMMAND log[8];
    // The four rows and the refused pause make five entries. Entry 3 is the last row and entry 4
    // the refusal, which is logged but not accepted and so leaves the count of pauses at 1.
    ASSERT_EQ(5, PlatSpoolerCommands(log, 8));
    EXPECT_EQ((DWORD)JOB_CONTROL_SENT_TO_PRINTER, log[3].command);
    EXPECT_TRUE(log[3].accepted);
    EXPECT_FALSE(log[4].accepted);
    EXPECT_EQ(1, PlatSpoolerCommandCount(id, JOB_CONTROL_PAUSE)) << "the refused one not counted";

    DWORD second = PlatSpoolerSubmitJob("Laser", "doc2", "u");
    JOB_INFO_2A info;
    // Zeroing leaves all other members null or 0. With command 0 the call carries out no job
    // control and only takes over the information given at level 2.
    memset(&info, 0, sizeof info);
    info.pStatus = (LPSTR) "Sending...";
    EXPECT_TRUE(SetJobA(printer_, second, 2, (LPBYTE)&info, 0));
    info.pStatus = nullptr;
    EXPECT_TRUE(SetJobA(printer_, second, 2, (LPBYTE)&info, 0));
    char text[64];
    // The first text can still be read by its index after the second call cleared the current one.
    // Both calls count in textsSet, the one with null included.
    EXPECT_TRUE(PlatSpoolerJobText(second, 0, text, sizeof text));
    EXPECT_STREQ("Sending...", text);
    PLAT_SPOOL_JOB job;
    ASSERT_TRUE(PlatSpoolerGetJob(second, &job));
    EXPECT_STREQ("", job.statusText) << "NULL clears the text";
    EXPECT_EQ(2, job.textsSet);
    // The first job has left the queue, so the second has moved up to position 1.
    EXPECT_EQ(1u, job.position);
}

TEST_F(SpoolerTest, PrinterHandlesAndPrinterList) {
    HANDLE other = nullptr;
    EXPECT_FALSE(OpenPrinterA((LPSTR) "Nobody", &other, nullptr));
    EXPECT_EQ((DWORD)ERROR_INVALID_PRINTER_NAME, GetLastError());
    ASSERT_TRUE(OpenPrinterA((LPSTR) "laser", &other, nullptr)) << "names without regard to case";
    EXPECT_NE(printer_, other);
    EXPECT_EQ(2, PlatOpenPrinterCount());
    EXPECT_TRUE(ClosePrinter(other));
    // Closing twice fails with an error rather than closing some other handle; printer_ remains
    // open on the same printer throughout.
    EXPECT_FALSE(ClosePrinter(other));
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());
    DWORD needed = 0;
    EXPECT_FALSE(GetJobA(other, 1, 2, nullptr, 0, &needed)) << "closed handle";
    EXPECT_EQ((DWORD)ERROR_INVALID_HANDLE, GetLastError());

    ASSERT_TRUE(PlatSpoolerAddPrinter("Inkjet", "LPT1:"));
    EXPECT_FALSE(PlatSpoolerAddPrinter("INKJET", "LPT1:")) << "name taken";
    // The two jobs go to "Inkjet" only, so the list below must show 2 jobs for it and 0 for
    // "Laser", with the printers in the order they were added.
    PlatSpoolerSubmitJob("Inkjet", "x", "u");
    PlatSpoolerSubmitJob("Inkjet", "y", "u");

    DWORD returned = 0;
    EXPECT_FALSE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<BYTE> block(needed);
    ASSERT_TRUE(EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, block.data(), needed, &needed,
                              &returned));
    ASSERT_EQ(2u, returned);
    const PRINTER_INFO_2A *printers = (const PRINTER_INFO_2A *)block.data();
    EXPECT_STREQ("Laser", printers[0].pPrinterName);
    EXPECT_EQ(0u, printers[0].cJobs);
    EXPECT_STREQ("LPT1:", printers[1].pPortName);
    EXPECT_EQ(2u, printers[1].cJobs);
    ExpectTextInside(printers[1].pPrinterName, block, 2 * sizeof(PRINTER_INFO_2A), "printer name");
}

/* A monitor with two ports, as its EnumPorts lists them at level 1. */
BOOL WINAPI FakeEnumPorts(LPSTR, DWORD level, LPBYTE ports, DWORD size, LPDWORD needed,
                          LPDWORD returned) {
    static const char *const names[] = {"NIMBREL1:", "NIMBREL2:"};
    // Each name has 9 characters and a terminator, hence 10 bytes apiece behind the two
    // structures. The total is handed out before the size is checked, so a first call with no
    // buffer learns it.
    DWORD total = 2 * sizeof(PORT_INFO_1A) + 10 + 10;
    *needed = total;
    *returned = 0;
    if (level != 1 || size < total) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    // The names are written behind both structures in steps of 10 bytes, and each pName points at
    // its own copy inside the caller's buffer and not at the static array.
    char *texts = (char *)ports + 2 * sizeof(PORT_INFO_1A);
    for (int i = 0; i < 2; i++) {
        strcpy(texts, names[i]);
        ((PORT_INFO_1A *)ports)[i].pName = texts;
        texts += 10;
    }
    *returned = 2;
    return TRUE;
}

TEST_F(SpoolerTest, EnumPortsThroughTheSpoolerLibraryListsEveryMonitor) {
    // Only pfnEnumPorts is set; all other entries stay null. The structure is local to the test
    // and stays alive until the last enumeration is done.
    MONITOR monitor;
    memset(&monitor, 0, sizeof monitor);
    monitor.pfnEnumPorts = FakeEnumPorts;
    ASSERT_TRUE(PlatSpoolerAddMonitor(&monitor));

    HMODULE spoolss = LoadLibraryA("SPOOLSS.DLL");
    ASSERT_NE(nullptr, spoolss);
    typedef BOOL(WINAPI * ENUM_PORTS)(LPSTR, DWORD, LPBYTE, DWORD, LPDWORD, LPDWORD);
    // GetProcAddress returns a generic function pointer, which is converted to the exact signature
    // and calling convention before it is called.
    ENUM_PORTS enumPorts = (ENUM_PORTS)(void (*)(void))GetProcAddress(spoolss, "EnumPortsA");
    ASSERT_NE(nullptr, enumPorts);

    DWORD needed = 0, returned = 0;
    EXPECT_FALSE(enumPorts(nullptr, 1, nullptr, 0, &needed, &returned));
    EXPECT_EQ((DWORD)ERROR_INSUFFICIENT_BUFFER, GetLastError());
    std::vector<BYTE> block(needed);
    ASSERT_TRUE(enumPorts(nullptr, 1, block.data(), needed, &needed, &returned));
    std::vector<std::string> names;
    for (DWORD i = 0; i < returned; i++) {
        names.push_back(((PORT_INFO_1A *)block.data())[i].pName);
        // The monitor wrote its names for a block with two structures, but here five come first.
        // Each pName, those of the monitor's ports included, must point behind all five and inside
        // this block.
        ExpectTextInside(((PORT_INFO_1A *)block.data())[i].pName, block,
                         returned * sizeof(PORT_INFO_1A), "port name");
    }
    // The order is part of the result: the three ports that are there without any monitor, then
    // those of the added monitor as it lists them.
    EXPECT_EQ((std::vector<std::string>{"LPT1:", "COM1:", "FILE:", "NIMBREL1:", "NIMBREL2:"}),
              names);
    FreeLibrary(spoolss);
}

TEST_F(SpoolerTest, ValueFaultsChooseTheReportedSize) {
    DWORD id = PlatSpoolerSubmitJob("Laser", "doc", "u");
    const char *calls[] = {"GetJobA", "EnumJobsA", "EnumPrintersA", "EnumPortsA"};
    for (DWORD value : {0u, 65536u, 65537u}) {
        for (const char *call : calls) {
            // The fault replaces the size that the named call reports. It is set again for each
            // call and value, so every round checks its own setting, twelve in all.
            PlatFaultSetValue(call, value, 1, 0);
            // 12345 is none of the values tried, so a call that leaves the size alone is noticed,
            // even in the round where 0 is expected.
            DWORD needed = 12345, returned = 0;
            if (strcmp(call, "GetJobA") == 0) GetJobA(printer_, id, 2, nullptr, 0, &needed);
            else if (strcmp(call, "EnumJobsA") == 0)
                EnumJobsA(printer_, 0, 1, 2, nullptr, 0, &needed, &returned);
            else if (strcmp(call, "EnumPrintersA") == 0)
                EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned);
            else
                EnumPortsA(nullptr, 1, nullptr, 0, &needed, &returned);
            EXPECT_EQ(value, needed) << call;
        }
    }
    // A fault set with an error makes the call fail with that error, whereas the value faults
    // above only choose the size.
    PlatFaultSet("GetJobA", ERROR_GEN_FAILURE, 1, 0);
    DWORD needed = 0;
    EXPECT_FALSE(GetJobA(printer_, id, 2, nullptr, 0, &needed));
    EXPECT_EQ((DWORD)ERROR_GEN_FAILURE, GetLastError());
}

TEST_F(SpoolerTest, ScheduledChangesHappenOnTheVirtualClock) {
    DWORD id = PlatSpoolerSubmitJob("Laser", "doc", "u");
    PLAT_MS start = PlatClockNow();
    // The times are absolute, so they are built from the clock's reading at the start. Neither
    // change does anything until the clock gets there.
    ASSERT_NE(0, PlatSpoolerSchedule(start + 5000, id, PLAT_SPOOL_PAUSE));
    ASSERT_NE(0, PlatSpoolerSchedule(start + 7000, id, PLAT_SPOOL_DELETE));
    PLAT_SPOOL_JOB job;
    // 4999 ms is one short of the first change, and advancing by 1 more reaches 5000 exactly; a
    // change due at the current time has therefore already happened.
    PlatClockAdvance(4999);
    ASSERT_TRUE(PlatSpoolerGetJob(id, &job));
    EXPECT_EQ(0u, job.status) << "not yet";
    PlatClockAdvance(1);
    ASSERT_TRUE(PlatSpoolerGetJob(id, &job));
    EXPECT_EQ(JOB_STATUS_PAUSED, job.status) << "at 5 s";
    // Sleep moves the same clock, from 5000 to 7000 after the start, which carries out the
    // deletion. The pause is not undone by it, so both flags are set.
    Sleep(2000);
    ASSERT_TRUE(PlatSpoolerGetJob(id, &job));
    EXPECT_EQ(JOB_STATUS_PAUSED | JOB_STATUS_DELETING, job.status) << "at 7 s, through Sleep";
    EXPECT_TRUE(job.queued) << "a deleting job stays until it is sent or removed";
}

TEST_F(SpoolerTest, QueueWindowsAreTitledByPrinter) {
    HWND plain = PlatSpoolerOpenQueueWindow("Laser", FALSE);
    // No printer "Inkjet" is added in this test; the window goes by the name it is given. The
    // paused state becomes part of the title, and the lookup compares whole titles, so plain
    // "Inkjet" finds nothing.
    HWND paused = PlatSpoolerOpenQueueWindow("Inkjet", TRUE);
    ASSERT_NE(nullptr, plain);
    ASSERT_NE(nullptr, paused);
    EXPECT_EQ(plain, FindWindowA(nullptr, "Laser"));
    EXPECT_EQ(paused, FindWindowA(nullptr, "Inkjet - Paused"));
    EXPECT_EQ(nullptr, FindWindowA(nullptr, "Inkjet"));
}

TEST_F(SpoolerTest, ResetForgetsEverythingAndRestartsIds) {
    PlatSpoolerSubmitJob("Laser", "doc", "u");
    // The old handle is kept aside because printer_ gets a new one at the end, before TearDown
    // closes it.
    HANDLE stale = printer_;
    PlatSpoolerReset();
    EXPECT_EQ(0, PlatOpenPrinterCount());
    EXPECT_FALSE(ClosePrinter(stale)) << "handles do not survive a reset";
    // Adding "Laser" a second time would be refused as a taken name if the reset had kept the
    // printer. Likewise the next job gets id 1 again although one was submitted before.
    ASSERT_TRUE(PlatSpoolerAddPrinter("Laser", "LPT1:"));
    EXPECT_EQ(1u, PlatSpoolerSubmitJob("Laser", "again", "u"));
    ASSERT_TRUE(OpenPrinterA((LPSTR) "Laser", &printer_, nullptr)); /* for TearDown */
}

} // namespace
