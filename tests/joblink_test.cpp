/*
 * The job link through the stand-in spooler: reads, tests and texts with
 * the fallback to the printing job, the retry passes on the virtual clock,
 * the refused sizes, job control, and the queue-window refresh.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <functional>
#include <string>

#include "job/joblink.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/window.h"
#include "tests/support/machine.h"

namespace {

// Calls the job link functions directly on a hand-made port record, with no port opened through
// the monitor. The record holds only what these tests set: the printer's handle, its name and a
// job id.
class JobLinkTest : public MachineTest {
protected:
    void SetUp() override {
        MachineTest::SetUp();
        // The lock is global and outlasts a single test, so it is initialised only if nothing has
        // done so yet.
        if (MonitorLock.impl == nullptr) InitializeCriticalSection(&MonitorLock);
        ASSERT_TRUE(PlatSpoolerAddPrinter(kPrinter, "NIMBREL1:"));
        // Must come before OpenPrinterA, which stores its handle in the record.
        memset(&port_, 0, sizeof port_);
        ASSERT_TRUE(OpenPrinterA((LPSTR)kPrinter, &port_.printer, nullptr));
        port_.printerName = (LPSTR)kPrinter;
    }
    void TearDown() override {
        ClosePrinter(port_.printer);
        MachineTest::TearDown();
    }

    DWORD Submit(DWORD status) {
        // Ids count up from 1 on a fresh spooler; some tests below name jobs 1 and 2 directly or
        // expect consecutive ids.
        DWORD id = PlatSpoolerSubmitJob(kPrinter, "doc", "alice");
        PlatSpoolerSetJobStatus(id, status);
        return id;
    }

    /* Queue: a job that is not printing, then the printing one; the
     * record's id is stale.  Returns the printing job's id. */
    DWORD StaleJobSecondPrinting() {
        // Puts a job that is not printing at position 0, so the walk has to go past it.
        Submit(0);
        // Paused as well as printing, so that a paused test hits and a resume visibly changes the
        // status.
        DWORD printing = Submit(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED);
        // An id that was never submitted, so reading it directly must fail.
        port_.jobId = 999;
        return printing;
    }

    std::string TextOf(DWORD jobId) {
        PLAT_SPOOL_JOB job;
        EXPECT_TRUE(PlatSpoolerGetJob(jobId, &job));
        return job.statusText;
    }

    /* The F5 key presses posted to `window`. */
    int RefreshesOf(HWND window) {
        PLAT_POSTED posted[8];
        int n = PlatWindowPosted(window, posted, 8);
        // The count may exceed the array, so the loop checks at most 8 entries while the caller
        // still gets the full count.
        for (int i = 0; i < n && i < 8; i++) {
            EXPECT_EQ((UINT)WM_KEYDOWN, posted[i].message);
            EXPECT_EQ((WPARAM)VK_F5, posted[i].wParam);
            EXPECT_EQ((LPARAM)1, posted[i].lParam) << "a repeat count of 1";
        }
        return n;
    }

    static constexpr const char *kPrinter = "Laser";
    PortRecord port_;
};

// The plain path: the record's id is valid, so both the read and the text go straight to that job.
TEST_F(JobLinkTest, ReadsTheRecordsJob) {
    port_.jobId = Submit(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED);
    DWORD status = 0;
    EXPECT_TRUE(ReadJobStatus(&port_, port_.jobId, &status));
    EXPECT_EQ(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED, status);
    EXPECT_TRUE(SetJobStatusTextRetry(&port_, JOB_TEXT_SENDING, JOB_TEXT_TRIES));
    EXPECT_EQ(JOB_TEXT_SENDING, TextOf(port_.jobId));
    EXPECT_EQ(0, PlatFaultCalls("EnumJobsA")) << "no walk when the record's job answers";
}

// Runs each operation with a stale id and checks that it reaches the printing job instead, at once
// and without changing the record.
TEST_F(JobLinkTest, StaleJobFallsBackToThePrintingJobInTheFirstPass) {
    struct Case {
        const char *name;
        std::function<BOOL(PortRecord *)> run;
        std::function<void(DWORD printing)> check;
    };
    DWORD status = 0, mask = 0;
    BOOL hit = 0;
    const Case cases[] = {
        {"ReadJobStatusRetry",
         [&](PortRecord *p) { return ReadJobStatusRetry(p, &status, JOB_TEXT_TRIES); },
         [&](DWORD) { EXPECT_EQ(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED, status); }},
        {"TestJobStatusRetry",
         [&](PortRecord *p) {
             // Set here and not once outside, because a successful test overwrites the mask with
             // the job's whole status.
             mask = JOB_STATUS_PAUSED | JOB_STATUS_DELETING;
             hit = 0;
             return TestJobStatusRetry(p, &mask, &hit, JOB_TEXT_TRIES);
         },
         [&](DWORD) {
             EXPECT_EQ(1, hit);
             EXPECT_EQ(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED, mask);
         }},
        {"SetJobStatusTextRetry",
         [&](PortRecord *p) { return SetJobStatusTextRetry(p, JOB_TEXT_PAUSED, JOB_TEXT_TRIES); },
         [&](DWORD printing) { EXPECT_EQ(JOB_TEXT_PAUSED, TextOf(printing)); }},
        {"ControlJob", [&](PortRecord *p) { return ControlJob(p, JOB_CONTROL_RESUME); },
         [&](DWORD printing) {
             PLAT_SPOOL_JOB job;
             PlatSpoolerGetJob(printing, &job);
             // The job began as printing and paused; the resume takes away only the paused bit.
             EXPECT_EQ(JOB_STATUS_PRINTING, job.status);
         }},
    };
    for (const Case &c : cases) {
        // Each case starts with an empty queue, so there is exactly one printing job to fall back
        // to. The printer is then added and opened again.
        PlatSpoolerReset();
        ASSERT_TRUE(PlatSpoolerAddPrinter(kPrinter, "NIMBREL1:"));
        ASSERT_TRUE(OpenPrinterA((LPSTR)kPrinter, &port_.printer, nullptr));
        DWORD printing = StaleJobSecondPrinting();
        PLAT_MS start = PlatClockNow();
        EXPECT_TRUE(c.run(&port_)) << c.name;
        c.check(printing);
        EXPECT_EQ(999u, port_.jobId) << c.name << ": the fallback id is never stored";
        EXPECT_EQ(0u, PlatClockNow() - start) << c.name << ": no pause in the first pass";
    }
}

// Neither way to a job can work here: the record's id is stale and the only queued job is not
// printing, so the tries run out.
TEST_F(JobLinkTest, RetryingFormsGiveUpAfterFivePassesAndFourPauses) {
    Submit(0);
    port_.jobId = 999;
    DWORD status = 0, mask = 5;
    BOOL hit = 0;
    struct Case {
        const char *name;
        std::function<BOOL()> run;
    };
    const Case cases[] = {
        {"ReadJobStatusRetry", [&] { return ReadJobStatusRetry(&port_, &status, 5); }},
        {"TestJobStatusRetry", [&] { return TestJobStatusRetry(&port_, &mask, &hit, 5); }},
        {"SetJobStatusTextRetry", [&] { return SetJobStatusTextRetry(&port_, "x", 5); }},
    };
    for (const Case &c : cases) {
        // Clears the call counters along with the faults, so the counts below belong to this case
        // alone.
        PlatFaultClear(nullptr);
        PLAT_MS start = PlatClockNow();
        EXPECT_FALSE(c.run()) << c.name;
        // Five passes have four pauses of 200 ms between them, and none after the last: 4 * 200 =
        // 800.
        EXPECT_EQ(800u, PlatClockNow() - start) << c.name;
        /* Each pass: one read of the stale id (refused at size 0), then a
         * walk: position 0 (two calls, a two-call read of its job) and
         * position 1, the end. */
        EXPECT_EQ(15, PlatFaultCalls("EnumJobsA")) << c.name;
        // Three calls a pass, five passes: one for the stale id and two for the job at position 0.
        EXPECT_EQ(15, PlatFaultCalls("GetJobA")) << c.name;
    }
    EXPECT_EQ(5u, mask) << "a failed test leaves the mask";
    EXPECT_EQ(0, hit);
}

// With tries 0 there is no limit. A limit of 5 would have given up after 800 ms, long before the
// job starts printing at 3000 ms.
TEST_F(JobLinkTest, TriesZeroKeepsPassingUntilTheJobAnswers) {
    DWORD id = Submit(0);
    port_.jobId = 999;
    PLAT_MS start = PlatClockNow();
    // The change is a timer on the virtual clock, so it happens during the pauses of the call
    // below.
    ASSERT_NE(0, PlatSpoolerSchedule(start + 3000, id, PLAT_SPOOL_PRINTING));
    DWORD status = 0;
    EXPECT_TRUE(ReadJobStatusRetry(&port_, &status, 0));
    EXPECT_EQ(JOB_STATUS_PRINTING, status);
    EXPECT_EQ(3000u, PlatClockNow() - start) << "15 pauses of 200 ms, then the 16th pass";
}

TEST_F(JobLinkTest, ReportedSizesOfZeroAndAbove64KiBAreRefusedUnallocated) {
    port_.jobId = Submit(JOB_STATUS_PRINTING);
    struct Case {
        DWORD reported;
        BOOL read;
    };
    // The limit is inclusive: 65536 bytes are accepted, one more is not.
    const Case cases[] = {{0, FALSE}, {65537, FALSE}, {65536, TRUE}};
    for (const Case &c : cases) {
        PlatFaultClear(nullptr);
        // Replaces the size reported by the first call only, which is the size query; the second
        // call, if made, answers normally.
        PlatFaultSetValue("GetJobA", c.reported, 1, 0);
        DWORD status = 0;
        EXPECT_EQ(c.read, ReadJobStatus(&port_, port_.jobId, &status)) << c.reported;
        // A refused size ends the read after one GetJobA and before any allocation. An accepted
        // one takes one allocation and a second GetJobA to fetch the data.
        EXPECT_EQ(c.read ? 1 : 0, PlatFaultCalls("GlobalAlloc")) << c.reported;
        EXPECT_EQ(c.read ? 2 : 1, PlatFaultCalls("GetJobA")) << c.reported;

        PlatFaultClear(nullptr);
        PlatFaultSetValue("EnumJobsA", c.reported, 1, 0);
        // The walk applies the same limits to the sizes EnumJobsA reports, and a refusal looks
        // like no printing job: id 0.
        EXPECT_EQ(c.read ? port_.jobId : 0u, FindPrintingJob(&port_)) << c.reported;
    }
}

TEST_F(JobLinkTest, FailedSpoolerCallsAndAllocationsFailTheOperation) {
    port_.jobId = Submit(JOB_STATUS_PRINTING);
    struct Case {
        const char *call;
        int skip; /* let the first GetJobA (the size) pass */
    };
    // In order: the fetch fails after the buffer was allocated, the allocation fails, and the size
    // query itself fails.
    const Case cases[] = {{"GetJobA", 1}, {"GlobalAlloc", 0}, {"GetJobA", 0}};
    for (const Case &c : cases) {
        PlatFaultClear(nullptr);
        // The fault hits one call only, so a read that quietly tried again would succeed and fail
        // this test.
        PlatFaultSet(c.call, ERROR_NOT_ENOUGH_MEMORY, 1, c.skip);
        DWORD status = 0;
        EXPECT_FALSE(ReadJobStatus(&port_, port_.jobId, &status)) << c.call << c.skip;
    }
}

// The hit flag is set when status and mask share a bit, and is otherwise left alone. For the
// paused case, status 0x11 and mask 0x05 share 0x01, so hit becomes 1 and the mask becomes 0x11.
TEST_F(JobLinkTest, TestJobStatusMaskRule) {
    struct Case {
        const char *name;
        DWORD status;
        BOOL hitBefore;
        BOOL hitAfter;
    };
    const Case cases[] = {
        {"printing only: no hit, hit flag untouched", JOB_STATUS_PRINTING, 0, 0},
        {"untouched means a 1 stays 1", JOB_STATUS_PRINTING, 1, 1},
        {"paused while printing: hit", JOB_STATUS_PRINTING | JOB_STATUS_PAUSED, 0, 1},
        {"deleting: hit", JOB_STATUS_DELETING, 0, 1},
    };
    for (const Case &c : cases) {
        port_.jobId = Submit(c.status);
        // Filled in again for each case, since the call replaces it with the status.
        DWORD mask = JOB_STATUS_PAUSED | JOB_STATUS_DELETING;
        BOOL hit = c.hitBefore;
        EXPECT_TRUE(TestJobStatus(&port_, port_.jobId, &mask, &hit)) << c.name;
        EXPECT_EQ(c.hitAfter, hit) << c.name;
        EXPECT_EQ(c.status, mask) << c.name << ": the mask becomes the whole status";
    }
    DWORD mask = 5;
    BOOL hit = 0;
    // For an unknown job the call fails and changes neither output.
    EXPECT_FALSE(TestJobStatus(&port_, 999, &mask, &hit));
    EXPECT_EQ(5u, mask);
    EXPECT_EQ(0, hit);
}

TEST_F(JobLinkTest, StatusTextIsCutTo255AndRefreshesOnlyAfterAWrite) {
    HWND window = PlatSpoolerOpenQueueWindow(kPrinter, FALSE);
    port_.jobId = Submit(0);
    std::string longText(300, 'x');
    EXPECT_TRUE(SetJobStatusText(&port_, longText.c_str(), port_.jobId));
    EXPECT_EQ(std::string(255, 'x'), TextOf(port_.jobId));
    EXPECT_EQ(1, RefreshesOf(window));

    // Drops the refresh from the first write, so the count below covers the refused write alone.
    PlatWindowClearPosted(window);
    PlatFaultSet("SetJobA", ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_FALSE(SetJobStatusText(&port_, JOB_TEXT_DELETING, port_.jobId));
    EXPECT_EQ(0, RefreshesOf(window)) << "no refresh after a refused write";
    EXPECT_EQ(std::string(255, 'x'), TextOf(port_.jobId));
}

TEST_F(JobLinkTest, QueueWindowRefreshFindsEitherTitle) {
    struct Case {
        const char *name;
        const char *printer;
        const char *title; /* the window that exists; NULL: none */
        BOOL found;
    };
    // The suffix " - Paused" has 9 characters, so 247 makes a title of 256, one more than the 255
    // that fit. The window below carries that title cut to 255.
    std::string longName(247, 'P');
    std::string longPaused = longName + " - Paused";
    std::string cutPaused = longPaused.substr(0, 255);
    // Titles must match exactly: "Laser2" begins with the printer's name and is still not found.
    const Case cases[] = {
        {"printer's own title", "Laser", "Laser", TRUE},
        {"paused title", "Laser", "Laser - Paused", TRUE},
        {"another printer's window", "Laser", "Laser2", FALSE},
        {"no window", "Laser", nullptr, FALSE},
        {"a cut title is never looked up", longName.c_str(), cutPaused.c_str(), FALSE},
    };
    for (const Case &c : cases) {
        PlatWindowsReset();
        HWND window = c.title != nullptr ? PlatCreateWindow("PrintQueue", c.title) : nullptr;
        port_.printerName = (LPSTR)c.printer;
        EXPECT_EQ(c.found, RefreshQueueWindow(&port_)) << c.name;
        if (window != nullptr) {
            EXPECT_EQ(c.found ? 1 : 0, RefreshesOf(window)) << c.name;
        }
    }
    // The longest name whose paused title still fits: 246 + 9 = 255.
    std::string fits(246, 'Q');
    HWND window = PlatCreateWindow("PrintQueue", (fits + " - Paused").c_str());
    port_.printerName = (LPSTR)fits.c_str();
    EXPECT_TRUE(RefreshQueueWindow(&port_)) << "a 255-character paused title";
    EXPECT_EQ(1, RefreshesOf(window));
}

TEST_F(JobLinkTest, ControlJobRefusedForBothIdsStillRefreshes) {
    HWND window = PlatSpoolerOpenQueueWindow(kPrinter, TRUE);
    // Leaves job 1 idle, job 2 printing and the record's id at 999.
    StaleJobSecondPrinting();
    PlatFaultSet("SetJobA", ERROR_ACCESS_DENIED, PLAT_FAULT_ALWAYS, 0);
    PLAT_MS start = PlatClockNow();
    EXPECT_FALSE(ControlJob(&port_, JOB_CONTROL_PAUSE));
    EXPECT_EQ(2, PlatFaultCalls("SetJobA")) << "the record's id, then the printing job's";
    EXPECT_EQ(1, RefreshesOf(window));
    EXPECT_EQ(0u, PlatClockNow() - start) << "no passes, no pauses";

    PlatFaultClear(nullptr);
    PlatWindowClearPosted(window);
    // With job 2 no longer printing, the walk finds nothing, so only the stale id is tried; the
    // queue window is refreshed all the same.
    PlatSpoolerSetJobStatus(2, 0); /* nothing printing any more */
    EXPECT_FALSE(ControlJob(&port_, JOB_CONTROL_PAUSE));
    EXPECT_EQ(1, PlatFaultCalls("SetJobA")) << "no fallback job to try";
    EXPECT_EQ(1, RefreshesOf(window));

    // A valid id needs no fallback, so the pause reaches job 1 although it is not printing.
    port_.jobId = 1;
    EXPECT_TRUE(ControlJob(&port_, JOB_CONTROL_PAUSE));
    EXPECT_EQ(1, PlatSpoolerCommandCount(1, JOB_CONTROL_PAUSE));
    PLAT_SPOOL_JOB job;
    PlatSpoolerGetJob(1, &job);
    EXPECT_EQ(JOB_STATUS_PAUSED, job.status);
}

// The walk follows the order of submission and passes over paused and idle jobs.
TEST_F(JobLinkTest, FindPrintingJobWalksToTheEnd) {
    EXPECT_EQ(0u, FindPrintingJob(&port_)) << "empty queue";
    Submit(JOB_STATUS_PAUSED);
    Submit(0);
    DWORD third = Submit(JOB_STATUS_PRINTING);
    Submit(JOB_STATUS_PRINTING);
    EXPECT_EQ(third, FindPrintingJob(&port_)) << "the first printing job";
    PlatSpoolerRemoveJob(third);
    // Ids are consecutive, so this is the fourth job, which was printing all along but stood
    // behind the third.
    EXPECT_EQ(third + 1, FindPrintingJob(&port_));
}

} // namespace
