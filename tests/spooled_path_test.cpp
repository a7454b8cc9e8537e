/*
 * The spooled LPD path (protocol 1) through the monitor's table, against
 * the scripted LPD peer on 127.0.0.1:515 and the stand-in spooler:
 * delivery and the control file, the refusals of StartDocPort and the
 * other operations, names and their limits, the document levels, the
 * pre-check, and on the virtual clock the send loop's waits, holds and
 * pauses with their status texts.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "job/attempt.h"
#include "job/joblink.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "tests/job_paths.h"
#include "transport/tcp.h"
#include "tests/support/scripted_peer.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

const char kPort[] = "NIM1:";

const std::string S = JOB_TEXT_SENDING;
const std::string NET = JOB_TEXT_NETWORK_ERROR;
const std::string SPOOL = JOB_TEXT_SPOOL_ERROR;
const std::string PAUSED = JOB_TEXT_PAUSED;
const std::string DEL = JOB_TEXT_DELETING;

class SpooledPath : public JobPathTest {
protected:
    void SetUp() override {
        JobPathTest::SetUp();
        PlatMachineSetComputerName("PCNAME");
        PlatMachineSetUserName("alice");
    }

    /* A port on 127.0.0.1 with the given queue, the monitor ready, a
     * printing job and the port open. */
    void ReadyPort(const char *queue = "lp") {
        ConfigurePort(kPort, "127.0.0.1", 1, queue);
        Ready();
        printer_ = PrinterOf(kPort);
        job_ = SubmitJob(kPort);
        port_ = OpenPort(kPort);
        ASSERT_NE(nullptr, port_);
    }

    void StartPeer(ScriptedPeer &peer) {
        std::string error;
        ASSERT_TRUE(peer.Start(&error)) << error;
    }

    /* StartDocPort and one block of `data`, leaving EndDocPort to the test. */
    void Spool(const std::string &data, DWORD level = 2) {
        ASSERT_TRUE(StartDoc(port_, printer_, job_, level, "report.txt")) << GetLastError();
        DWORD written = 0;
        ASSERT_TRUE(Write(port_, data.data(), (DWORD)data.size(), &written));
        ASSERT_EQ(data.size(), written);
    }

    static void DeleteValue(const std::string &port, const char *value) {
        HKEY key;
        std::string path = std::string("SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\"
                                       "Ovrane TCP/IP Nimbrel Port\\Ports\\") + port;
        ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0,
                                               KEY_ALL_ACCESS, &key));
        RegDeleteValueA(key, value);
        RegCloseKey(key);
    }

    std::string printer_;
    DWORD job_ = 0;
    HANDLE port_ = nullptr;
};

TEST_F(SpooledPath, DeliversTheJobWithItsControlFileAndLeavesNothingBehind) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort("raw_q");
    const std::string data = JobBytes(300000, 1);
    ASSERT_TRUE(Print(port_, printer_, job_, 2, data, UnevenBlocks(data.size(), 40000)));

    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ScriptedPeer::LpdJob job = peer.Job(0);
    EXPECT_EQ("raw_q", job.queue);
    ASSERT_EQ(2u, job.files.size());
    EXPECT_EQ('c', job.files[0].kind) << "the control file goes first";
    EXPECT_EQ("cfA000PCNAME", job.files[0].name);
    EXPECT_EQ("HPCNAME\nPalice\nJreport.txt\nldfA000PCNAME\nUdfA000PCNAME\nNreport.txt\n",
              job.files[0].content);
    EXPECT_EQ("dfA000PCNAME", job.files[1].name);
    EXPECT_EQ((long long)data.size(), job.files[1].announced);
    EXPECT_TRUE(job.files[1].content == data) << "the data file arrives byte-identical";
    EXPECT_TRUE(job.files[1].terminated);

    EXPECT_EQ((std::vector<std::string>{S, S, DEL}), Texts(job_));
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_FALSE(Queued(job_));
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Record(port_)->handle);
    EXPECT_EQ(nullptr, Record(port_)->printerName);
    EXPECT_TRUE(Table().pfnClosePort(port_));
}

/* A server may read a data file announced with 0 bytes until the
 * connection closes (LPRng does), so an empty document is not submitted:
 * there is nothing to print. */
TEST_F(SpooledPath, EmptyDocumentIsReportedWithoutASubmission) {
    ReadyPort(); /* nothing listens: a submission would fail visibly */
    struct Case {
        const char *why;
        DWORD level;
        std::vector<std::string> texts;
    } cases[] = {
        {"level 2", 2, {DEL}},
        {"level 1", 1, {}},
    };
    for (const Case &c : cases) {
        DWORD job = SubmitJob(kPort);
        EXPECT_TRUE(Print(port_, printer_, job, c.level, std::string(), {})) << c.why;
        EXPECT_EQ(c.texts, Texts(job)) << c.why;
        EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER)) << c.why;
    }
    EXPECT_EQ(0, PlatFaultCalls("connect"));
}

TEST_F(SpooledPath, QueueIsPrtQNameOrThePortNameWhenMissingOrEmpty) {
    ScriptedPeer peer(515);
    peer.Default().Lpd();
    StartPeer(peer);
    ReadyPort(nullptr);
    struct Case {
        const char *why;
        const char *prtQName; /* nullptr: no value */
        const char *queue;
    } cases[] = {
        {"no PrtQName: the port name", nullptr, kPort},
        {"empty PrtQName: the port name", "", kPort},
        {"PrtQName given", "text", "text"},
        {"PrtQName removed again", nullptr, kPort},
    };
    size_t connection = 0;
    for (const Case &c : cases) {
        if (c.prtQName != nullptr) {
            ASSERT_TRUE(SetPortStringValue(kPort, "PrtQName", c.prtQName));
        } else {
            DeleteValue(kPort, "PrtQName");
        }
        DWORD job = SubmitJob(kPort);
        ASSERT_TRUE(Print(port_, printer_, job, 2, "x", {1})) << c.why;
        ASSERT_TRUE(peer.WaitScriptDone(connection, 5000)) << c.why;
        EXPECT_EQ(c.queue, peer.Job(connection).queue) << c.why;
        connection++;
    }
}

TEST_F(SpooledPath, LeftoverDataFileOfTheSameNameIsCutToTheNewJob) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort();
    /* After start-up's sweep, as if another run had crashed meanwhile. */
    std::ofstream(SpoolDirHost() + "/OVNBR000.dtf") << std::string(5000, 'Z');
    ASSERT_TRUE(Print(port_, printer_, job_, 2, "short", {2, 3}));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ASSERT_NE(nullptr, peer.Job(0).Data());
    EXPECT_EQ("short", peer.Job(0).Data()->content);
}

TEST_F(SpooledPath, StartDocPortRefusesAndUndoesWhatItDid) {
    ReadyPort();
    /* No document name: refused before the printer is opened. */
    DOC_INFO_1A noName{};
    EXPECT_FALSE(Table().pfnStartDocPort(port_, (LPSTR)printer_.c_str(), job_, 2,
                                         (LPBYTE)&noName));
    EXPECT_FALSE(Table().pfnStartDocPort(port_, (LPSTR)printer_.c_str(), job_, 2, nullptr));
    EXPECT_EQ(0, PlatFaultCalls("OpenPrinterA"));

    /* A printer the spooler does not know: 120 tries half a second apart. */
    PLAT_MS before = PlatClockNow();
    EXPECT_FALSE(StartDoc(port_, "no such printer", job_, 2, "doc"));
    EXPECT_EQ(ERROR_INVALID_PRINTER_NAME, (long)GetLastError()) << "the failing call's error";
    EXPECT_EQ(120, PlatFaultCalls("OpenPrinterA"));
    EXPECT_EQ(60000u, PlatClockNow() - before);

    /* The data file cannot be created: the printer is closed again. */
    PlatFaultSet("CreateFileA", ERROR_ACCESS_DENIED, 1, 0);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, (long)GetLastError());
    EXPECT_EQ(0, PlatOpenPrinterCount());
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);

    /* A second StartDocPort while in a document leaves it untouched. */
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "first"));
    HANDLE file = Record(port_)->handle;
    SetLastError(1234);
    EXPECT_FALSE(StartDoc(port_, printer_, job_ + 1, 1, "second"));
    EXPECT_EQ(1234u, GetLastError()) << "no error code of its own";
    EXPECT_EQ(file, Record(port_)->handle);
    EXPECT_EQ(job_, Record(port_)->jobId);
    EXPECT_EQ(2u, Record(port_)->docLevel);
    EXPECT_STREQ("first", Record(port_)->docName);
    /* End it unsent: the job was deleted meanwhile. */
    PlatSpoolerDeleteJob(job_);
    EXPECT_TRUE(EndDoc(port_));
}

/* The data file's guard (the last file StartDocPort opens) cannot be had:
 * the document does not start, and leaves no file and no handle behind. */
TEST_F(SpooledPath, AGuardThatCannotBeHadUndoesTheDataFile) {
    ReadyPort();
    int openFiles = PlatOpenFileCount();
    int before = PlatFaultCalls("CreateFileA");
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 2, "measure"));
    int opens = PlatFaultCalls("CreateFileA") - before;
    EXPECT_EQ(openFiles + 2, PlatOpenFileCount()) << "the data file and its guard";
    PlatSpoolerDeleteJob(job_);
    EXPECT_TRUE(EndDoc(port_));
    EXPECT_EQ(openFiles, PlatOpenFileCount());
    EXPECT_TRUE(SpoolFiles().empty());

    job_ = SubmitJob(kPort);
    PlatFaultSet("CreateFileA", ERROR_ACCESS_DENIED, 1, opens - 1);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "doc"));
    EXPECT_EQ(1, PlatFaultInjected("CreateFileA"));
    EXPECT_EQ(ERROR_ACCESS_DENIED, (long)GetLastError());
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Record(port_)->handle);
    EXPECT_EQ(INVALID_HANDLE_VALUE, Record(port_)->dataGuard);
    EXPECT_EQ(openFiles, PlatOpenFileCount());
    EXPECT_EQ(0, PlatOpenPrinterCount());
    EXPECT_TRUE(SpoolFiles().empty());
}

/* The port is reconfigured while a document is open on it: the refused
 * second StartDocPort must not move the open document to the new path. */
TEST_F(SpooledPath, ARefusedStartDocPortKeepsTheOpenDocumentOnItsPath) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort();
    Spool("first half, ");
    ASSERT_TRUE(SetPortDwordValue(kPort, "Protocol", 3));
    SetLastError(1234);
    EXPECT_FALSE(StartDoc(port_, printer_, job_, 2, "second"));
    EXPECT_EQ(1234u, GetLastError());
    EXPECT_EQ(PROTOCOL_LPR_COUNTED, Record(port_)->protocol);
    ASSERT_TRUE(Write(port_, "second half", 11));
    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ASSERT_NE(nullptr, peer.Job(0).Data());
    EXPECT_EQ("first half, second half", peer.Job(0).Data()->content);
}

TEST_F(SpooledPath, OperationsOutsideADocumentAndTheFixedRefusals) {
    ReadyPort();
    ASSERT_TRUE(StartDoc(port_, printer_, job_, 3, "doc")); /* level 3 sends nothing */
    ASSERT_TRUE(EndDoc(port_));

    DWORD written = 77;
    EXPECT_FALSE(Write(port_, "abc", 3, &written));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_EQ(0u, written);
    SetLastError(1234);
    EXPECT_FALSE(EndDoc(port_));
    EXPECT_EQ(1234u, GetLastError()) << "EndDocPort outside a document sets no error";

    BYTE buffer[16];
    DWORD read = 0;
    EXPECT_FALSE(Table().pfnReadPort(port_, buffer, sizeof buffer, &read));
    EXPECT_EQ(ERROR_INVALID_HANDLE, (long)GetLastError());
    EXPECT_FALSE(Table().pfnGetPrinterDataFromPort(port_, 0, nullptr, nullptr, 0, nullptr, 0,
                                                   nullptr));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, (long)GetLastError());
    SetLastError(1234);
    EXPECT_FALSE(Table().pfnSetPortTimeOuts(port_, nullptr, 0));
    EXPECT_EQ(1234u, GetLastError());
}

TEST_F(SpooledPath, UnknownUserAndComputerNamesInTheControlFile) {
    ScriptedPeer peer(515);
    peer.Default().Lpd();
    StartPeer(peer);
    ReadyPort();
    struct Case {
        const char *why;
        const char *failing;
        const char *control;
    } cases[] = {
        {"no computer name: unknown", "GetComputerNameA",
         "Hunknown\nPalice\nJreport.txt\nldfA001unknown\nUdfA001unknown\nNreport.txt\n"},
        {"no user name: an empty P line", "GetUserNameA",
         "HPCNAME\nP\nJreport.txt\nldfA002PCNAME\nUdfA002PCNAME\nNreport.txt\n"},
    };
    ASSERT_TRUE(SetPortDwordValue(kPort, "Dummy", 0)); /* keeps the key; SeqNum below */
    size_t connection = 0;
    for (const Case &c : cases) {
        PlatFaultSet(c.failing, ERROR_GEN_FAILURE, 1, 0);
        DWORD job = SubmitJob(kPort);
        ASSERT_TRUE(Print(port_, printer_, job, 2, "data", {4})) << c.why;
        ASSERT_TRUE(peer.WaitScriptDone(connection, 5000));
        ASSERT_NE(nullptr, peer.Job(connection).Control()) << c.why;
        /* Job numbers run on from SeqNum: 000 went to the fixture's job. */
        std::string control = peer.Job(connection).Control()->content;
        std::string expected = c.control;
        EXPECT_EQ(expected.substr(0, expected.find("\nJ")), control.substr(0, control.find("\nJ")))
            << c.why;
        connection++;
    }
}

TEST_F(SpooledPath, LongNamesAreCutWithoutSplittingACharacter) {
    ReadyPort();
    const std::string dbcs = "\x82\xa0"; /* one double-byte character of code page 932 */
    struct Case {
        const char *why;
        UINT codePage;
        std::string name;
        std::string kept;
    } cases[] = {
        {"300 single bytes: the first 259", 1252, std::string(300, 'a'), std::string(259, 'a')},
        {"259 bytes fit whole", 1252, std::string(259, 'b'), std::string(259, 'b')},
        {"a double-byte character ending at 259 is kept", 932,
         std::string(257, 'c') + dbcs + "tail", std::string(257, 'c') + dbcs},
        {"one that would straddle the end is dropped", 932, std::string(258, 'd') + dbcs,
         std::string(258, 'd')},
        {"the same bytes in code page 1252 are two characters", 1252,
         std::string(258, 'e') + dbcs, std::string(258, 'e') + "\x82"},
    };
    for (const Case &c : cases) {
        PlatSetCodePage(c.codePage);
        ASSERT_TRUE(StartDoc(port_, printer_, job_, 3, c.name.c_str())) << c.why;
        EXPECT_EQ(c.kept, std::string(Record(port_)->docName)) << c.why;
        ASSERT_TRUE(EndDoc(port_));
    }
    PlatSetCodePage(1252);

    /* A printer name of any length is copied whole. */
    const std::string longPrinter(5000, 'P');
    ASSERT_TRUE(PlatSpoolerAddPrinter(longPrinter.c_str(), kPort));
    DWORD job = PlatSpoolerSubmitJob(longPrinter.c_str(), "doc", "alice");
    ASSERT_TRUE(StartDoc(port_, longPrinter, job, 3, "doc"));
    EXPECT_EQ(longPrinter, std::string(Record(port_)->printerName));
    ASSERT_TRUE(EndDoc(port_));
    EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
}

TEST_F(SpooledPath, DocumentLevelsDecideHowTheJobIsSent) {
    ScriptedPeer peer(515);
    peer.Next().Lpd();                                  /* level 1, delivered */
    peer.Next().Lpd(ScriptedPeer::LpdOptions{1, 0});    /* level 1, refused */
    peer.Next().Stall();                                /* level 1, deleted meanwhile */
    StartPeer(peer);
    ReadyPort();

    /* Level 1: one submission, no status text. */
    DWORD job = SubmitJob(kPort);
    ASSERT_TRUE(Print(port_, printer_, job, 1, "level one", {9}));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ASSERT_NE(nullptr, peer.Job(0).Data());
    EXPECT_EQ("level one", peer.Job(0).Data()->content);
    EXPECT_TRUE(Texts(job).empty());
    EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));

    /* Level 1 refused by the server: not retried, and not reported as
     * printed: it stays queued and EndDocPort says it failed. */
    job = SubmitJob(kPort);
    ASSERT_TRUE(StartDoc(port_, printer_, job, 1, "doc"));
    ASSERT_TRUE(Write(port_, "refused", 7));
    EXPECT_FALSE(EndDoc(port_));
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(2u, peer.Connections()) << "one attempt only";
    EXPECT_TRUE(Texts(job).empty());
    EXPECT_EQ(0, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_TRUE(Queued(job));
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC) << "the port is idle again";

    /* Level 1 deleted by the user while the server keeps it waiting: the
     * transfer ends at the next poll, and a deleted job is no failure. */
    job = SubmitJob(kPort);
    ASSERT_TRUE(StartDoc(port_, printer_, job, 1, "doc"));
    ASSERT_TRUE(Write(port_, "deleted", 7));
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 3000, job, PLAT_SPOOL_DELETE));
    SetLastError(ERROR_SUCCESS);
    EXPECT_TRUE(EndDoc(port_)) << GetLastError();
    EXPECT_EQ(3u, peer.Connections());
    EXPECT_EQ(ERR_CLASS_DELETED, Record(port_)->errClass);
    EXPECT_TRUE(Texts(job).empty());
    EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));

    /* Level 1 with the server gone: the same. */
    peer.Stop();
    int connects = PlatFaultCalls("connect");
    job = SubmitJob(kPort);
    ASSERT_TRUE(StartDoc(port_, printer_, job, 1, "doc"));
    ASSERT_TRUE(Write(port_, "unreachable", 11));
    EXPECT_FALSE(EndDoc(port_));
    EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError());
    EXPECT_EQ(connects + 1, PlatFaultCalls("connect"));
    EXPECT_EQ(0, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_TRUE(Queued(job));

    /* Any other level: nothing is sent, the job is reported all the same. */
    connects = PlatFaultCalls("connect");
    job = SubmitJob(kPort);
    ASSERT_TRUE(Print(port_, printer_, job, 3, "level three", {11}));
    EXPECT_EQ(connects, PlatFaultCalls("connect"));
    EXPECT_TRUE(Texts(job).empty());
    EXPECT_EQ(1, Commands(job, JOB_CONTROL_SENT_TO_PRINTER));
}

TEST_F(SpooledPath, JobDeletedOrFailedWhileSpoolingIsNotSent) {
    ReadyPort();
    struct Case {
        const char *why;
        DWORD status;
    } cases[] = {
        {"deleting", JOB_STATUS_PRINTING | JOB_STATUS_DELETING},
        {"deleted", JOB_STATUS_PRINTING | JOB_STATUS_DELETED},
        {"in error", JOB_STATUS_PRINTING | JOB_STATUS_ERROR},
    };
    for (const Case &c : cases) {
        DWORD job = SubmitJob(kPort);
        ASSERT_TRUE(StartDoc(port_, printer_, job, 2, "doc"));
        ASSERT_TRUE(Write(port_, "data", 4));
        PlatSpoolerSetJobStatus(job, c.status);
        /* Ends a send loop that should not have begun. */
        ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 30000, job, PLAT_SPOOL_DELETE));
        EXPECT_TRUE(EndDoc(port_)) << c.why;
        EXPECT_EQ(0, PlatFaultCalls("connect")) << c.why;
        EXPECT_EQ(std::vector<std::string>{DEL}, Texts(job)) << c.why;
        PlatSpoolerRemoveJob(job);
        PlatClockCancelAll();
    }
}

/* When the job link fails the send loop gives up with nothing sent: the
 * job stays in the queue (the spooler still holds its data) and EndDocPort
 * fails, as a failed level-1 submission does; never a job that looks
 * printed. */
TEST_F(SpooledPath, SendLoopGivingUpIsAFailedEndDocPort) {
    ReadyPort();
    struct Case {
        const char *why;
        const char *call;
    } cases[] = {
        {"the job cannot be read", "GetJobA"},
        {"no status text can be set", "SetJobA"},
    };
    for (const Case &c : cases) {
        DWORD job = SubmitJob(kPort);
        ASSERT_TRUE(StartDoc(port_, printer_, job, 2, "doc")) << c.why;
        ASSERT_TRUE(Write(port_, "data", 4)) << c.why;
        PlatFaultSet(c.call, ERROR_NOT_ENOUGH_MEMORY, PLAT_FAULT_ALWAYS, 0);
        EXPECT_FALSE(EndDoc(port_)) << c.why;
        EXPECT_EQ(ERROR_NET_WRITE_FAULT, (long)GetLastError()) << c.why;
        PlatFaultClear(nullptr);
        EXPECT_EQ(0, PlatFaultCalls("connect")) << c.why;
        EXPECT_EQ(0, Commands(job, JOB_CONTROL_SENT_TO_PRINTER)) << c.why;
        EXPECT_TRUE(Queued(job)) << c.why;
        EXPECT_EQ(std::vector<std::string>(), SpoolFiles()) << c.why;
        PlatSpoolerRemoveJob(job);
    }
}

/* A job that the spooler lets go while the loop waits to try again was
 * deleted: its status stops answering, which is no failure of the send.
 * EndDocPort deletes both files, reports the job and succeeds. */
TEST_F(SpooledPath, AJobThatLeftTheQueueDuringARetryWaitIsNoFailure) {
    ReadyPort(); /* nothing listens on 515 */
    Spool("gone");
    const DWORD job = job_;
    PLAT_MS waitFrom = 0;
    bool removed = false;
    ClockProbe spooler(
        [&, job] {
            if (waitFrom == 0 && CurrentText(job) == NET)
                waitFrom = PlatClockNow();
            if (waitFrom != 0 && !removed && PlatClockNow() >= waitFrom + 1500)
                removed = PlatSpoolerRemoveJob(job) != FALSE;
            return 0L;
        },
        300, 100);
    /* Ends a loop that missed the removal. */
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 30000, job_, PLAT_SPOOL_DELETE));

    SetLastError(0);
    EXPECT_TRUE(EndDoc(port_)) << "error " << GetLastError();
    ASSERT_TRUE(removed);
    EXPECT_LT(PlatClockNow() - waitFrom, 6000u) << "seen at the next poll, not at the deletion";
    EXPECT_EQ((std::vector<std::string>{S, S, NET}), Texts(job));
    EXPECT_EQ(std::vector<std::string>(), SpoolFiles());
    PLAT_SPOOL_COMMAND log[16];
    int n = PlatSpoolerCommands(log, 16);
    ASSERT_GE(n, 1);
    EXPECT_EQ(job, log[n - 1].jobId) << "the job is reported sent";
    EXPECT_EQ((DWORD)JOB_CONTROL_SENT_TO_PRINTER, log[n - 1].command);
    EXPECT_EQ(0, Record(port_)->flags & PORT_IN_DOC);
}

/* ClosePort may come in the middle of a document, and the job may leave
 * the queue before its EndDocPort, which still comes on the same handle:
 * until then DeletePort must leave the record alone. */
TEST_F(SpooledPath, DeletePortWaitsForADocumentThatClosePortLeftOpen) {
    ReadyPort();
    Spool("open");
    EXPECT_TRUE(Table().pfnClosePort(port_));
    ASSERT_TRUE(PlatSpoolerRemoveJob(job_)); /* no job queued: the job check passes */
    SetLastError(0);
    EXPECT_FALSE(Table().pfnDeletePort(nullptr, nullptr, (LPSTR)kPort));
    EXPECT_EQ(ERROR_BUSY, (long)GetLastError());
    EXPECT_EQ(kPort, PortNames());
    EXPECT_TRUE(EndDoc(port_));
    EXPECT_TRUE(Table().pfnDeletePort(nullptr, nullptr, (LPSTR)kPort));
    EXPECT_EQ("", PortNames());
}

/* An attempt whose queue name cannot be read just now waits as after a
 * network failure and reads it again: the job never goes to the queue
 * named after the port, which is only the default of a missing value. */
TEST_F(SpooledPath, AnAttemptWhoseQueueCannotBeReadWaitsAndReadsItAgain) {
    ScriptedPeer peer(515);
    peer.Default().Lpd();
    StartPeer(peer);
    ReadyPort();
    Spool("queued");
    PlatFaultSet("RegQueryValueExA", ERROR_ACCESS_DENIED, 1, 1); /* the address, then the queue */
    EXPECT_TRUE(EndDoc(port_));
    EXPECT_EQ(1, PlatFaultInjected("RegQueryValueExA"));
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ(1u, peer.Connections());
    EXPECT_EQ("lp", peer.Job(0).queue);
    EXPECT_EQ((std::vector<std::string>{S, S, NET, S, S, DEL}), Texts(job_));
}

/* ---- the send loop on the virtual clock ----
 *
 * A wait is timed from the text that opens it to the "Sending..." of the
 * next round: nothing but the wait lies between the two.  (The time an
 * attempt spends with a live peer is not exact on the virtual clock, which
 * moves on while the monitor spins on a would-block.) */

/* The wait opened by text `index` (from 0) lasted `seconds`. */
void ExpectWait(const ClockProbe &texts, long index, double seconds) {
    SettleProbes();
    double opened = texts.FirstAbove(index);
    double ended = texts.FirstAbove(index + 1);
    ASSERT_GE(opened, 0) << "text " << index << " never set";
    ASSERT_GE(ended, 0) << "text " << index + 1 << " never set";
    EXPECT_NEAR(seconds, ended - opened, 0.15) << "the wait opened by text " << index;
}

TEST_F(SpooledPath, UnreachableServerWaitsDoublingUntilTheUserDeletesTheJob) {
    ReadyPort(); /* nothing listens on 515: every connect is refused */
    Spool(JobBytes(1000, 2));
    ClockProbe texts = TextProbe(job_, 90);
    const DWORD job = job_;
    ClockProbe socketsInWaits(
        [job] { return CurrentText(job) == NET ? (long)PlatWinsockOpenSockets() : 0L; }, 900,
        100);
    const PLAT_MS start = PlatClockNow();
    const PLAT_MS deleteAt = start + 80500;
    ASSERT_NE(0, PlatSpoolerSchedule(deleteAt, job_, PLAT_SPOOL_DELETE));

    EXPECT_TRUE(EndDoc(port_));
    const PLAT_MS end = PlatClockNow();
    EXPECT_GE(end, deleteAt);
    EXPECT_LE(end - deleteAt, 1100u) << "the deletion ends the wait within about a second";

    /* "Sending..." before and in each attempt, then the network error. */
    std::vector<std::string> shown = Texts(job_);
    const size_t attempts = (shown.size() - 1) / 3;
    ASSERT_GE(attempts, 6u);
    for (size_t i = 0; i < attempts; i++) {
        EXPECT_EQ(S, shown[3 * i]) << i;
        EXPECT_EQ(S, shown[3 * i + 1]) << i;
        EXPECT_EQ(NET, shown[3 * i + 2]) << i;
    }
    EXPECT_EQ(DEL, shown.back());
    EXPECT_EQ(3 * attempts + 1, shown.size());
    const double waits[] = {3, 6, 12, 24, 3};
    for (size_t i = 0; i < 5; i++)
        ExpectWait(texts, (long)(3 * i + 2), waits[i]);
    for (long open : socketsInWaits.Values())
        EXPECT_LE(open, 0) << "an attempt closes its socket before the wait";
    EXPECT_EQ((int)attempts, PlatFaultCalls("connect")) << "one connect per attempt";
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
}

TEST_F(SpooledPath, RefusalByTheServerKeepsSendingOnTheJob) {
    struct Case {
        const char *why;
        ScriptedPeer::LpdOptions refusal;
    } cases[] = {
        {"receive-job command refused", {1, 0}},
        {"control file subcommand refused", {0, 1}},
    };
    ReadyPort();
    for (const Case &c : cases) {
        ScriptedPeer peer(515);
        peer.Next().Lpd(c.refusal);
        peer.Next().Lpd(c.refusal);
        peer.Next().Lpd();
        StartPeer(peer);
        job_ = SubmitJob(kPort);
        const std::string data = JobBytes(5000, 3);
        Spool(data);
        ClockProbe texts = TextProbe(job_, 60);
        EXPECT_TRUE(EndDoc(port_)) << c.why;

        ASSERT_TRUE(peer.WaitScriptDone(2, 5000)) << c.why;
        ASSERT_NE(nullptr, peer.Job(2).Data()) << c.why;
        EXPECT_TRUE(peer.Job(2).Data()->content == data) << c.why;
        EXPECT_EQ((std::vector<std::string>{S, S, S, S, S, S, S, S, DEL}), Texts(job_)) << c.why;
        ExpectWait(texts, 2, 3);
        ExpectWait(texts, 5, 6);
        EXPECT_EQ(1, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER)) << c.why;
    }
}

TEST_F(SpooledPath, ControlFileNotWrittenHoldsTheJobUntilResumedThenWaitsThreeAgain) {
    ScriptedPeer peer(515);
    peer.Next().Close();    /* attempt 1: network error, wait 3 (next 6) */
    peer.Next().Drain();    /* attempt 2: the control file fails: held */
    peer.Next().Close();    /* attempt 3, after resuming: network error, wait 3 again */
    peer.Next().Lpd();      /* attempt 4: delivered */
    StartPeer(peer);
    ReadyPort();
    const std::string data = JobBytes(7000, 4);
    Spool(data);
    ClockProbe texts = TextProbe(job_, 60);
    /* In the first wait, make the next control file write fail; ten
     * seconds into the hold, the user resumes the job. */
    const DWORD job = job_;
    bool faulted = false;
    PLAT_MS heldAt = 0;
    bool resumed = false;
    int heldSamples = 0, heldUnpaused = 0;
    ClockProbe user(
        [&, job] {
            if (!faulted && CurrentText(job) == NET) {
                PlatFaultSet("WriteFile", ERROR_DISK_FULL, 1, 0);
                faulted = true;
            }
            if (heldAt == 0 && CurrentText(job) == SPOOL)
                heldAt = PlatClockNow();
            if (heldAt != 0 && !resumed) {
                heldSamples++;
                if (!(JobStatus(job) & JOB_STATUS_PAUSED))
                    heldUnpaused++;
                if (PlatClockNow() >= heldAt + 10000)
                    resumed = PlatSpoolerResumeJob(job) != FALSE;
            }
            return 0L;
        },
        600, 100);

    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(3, 5000));
    ASSERT_NE(nullptr, peer.Job(3).Data());
    EXPECT_TRUE(peer.Job(3).Data()->content == data);
    EXPECT_EQ(1, PlatFaultInjected("WriteFile"));
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_PAUSE)) << "the monitor paused the job";
    EXPECT_GT(heldSamples, 90);
    EXPECT_EQ(0, heldUnpaused) << "the held job stays paused until the user resumes it";

    EXPECT_EQ((std::vector<std::string>{S, S, NET, S, S, SPOOL, S, S, NET, S, S, DEL}),
              Texts(job_));
    ExpectWait(texts, 2, 3);
    EXPECT_NEAR(10, texts.FirstAbove(6) - texts.FirstAbove(5), 1.15)
        << "held until the resume, seen within about a second";
    ExpectWait(texts, 8, 3); /* 3 again, not 12 */
}

TEST_F(SpooledPath, JobPausedDuringTheTransferShowsPausedUntilResumed) {
    ScriptedPeer peer(515);
    peer.Next().Lpd(ScriptedPeer::LpdOptions{-1, 0}); /* never acknowledges */
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort();
    const std::string data = JobBytes(3000, 5);
    Spool(data);
    ClockProbe texts = TextProbe(job_, 60);
    const PLAT_MS start = PlatClockNow();
    ASSERT_NE(0, PlatSpoolerSchedule(start + 5000, job_, PLAT_SPOOL_PAUSE));
    ASSERT_NE(0, PlatSpoolerSchedule(start + 40000, job_, PLAT_SPOOL_RESUME));

    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(1, 5000));
    ASSERT_NE(nullptr, peer.Job(1).Data());
    EXPECT_TRUE(peer.Job(1).Data()->content == data);
    EXPECT_EQ(2u, peer.Connections()) << "nothing tried while paused";
    EXPECT_EQ((std::vector<std::string>{S, S, PAUSED, S, S, DEL}), Texts(job_));
    SettleProbes();
    EXPECT_NEAR(5, texts.FirstAbove(2), 1.15) << "the pause is seen within about a second";
    EXPECT_NEAR(40, texts.FirstAbove(3), 1.15) << "and so is the resume";
}

TEST_F(SpooledPath, ServerSilentPastTheLimitIsRetriedAtOnceWithTheWaitBackAtThree) {
    ScriptedPeer peer(515);
    peer.Next().Close();                               /* network error: wait 3, next 6 */
    peer.Next().Lpd(ScriptedPeer::LpdOptions{-1, 0}); /* 120 silent rounds: timed out */
    peer.Next().Close();                               /* network error: wait 3 again */
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort();
    Spool("silence");
    ClockProbe texts = TextProbe(job_, 200);

    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(3, 5000));
    ASSERT_NE(nullptr, peer.Job(3).Data());
    EXPECT_EQ("silence", peer.Job(3).Data()->content);
    EXPECT_EQ((std::vector<std::string>{S, S, NET, S, S, S, S, NET, S, S, DEL}), Texts(job_));
    ExpectWait(texts, 2, 3);
    const double silent = texts.FirstAbove(5) - texts.FirstAbove(4);
    EXPECT_GE(silent, 120.0) << "120 rounds of one second for the acknowledgement";
    EXPECT_LT(silent, 123.0) << "then the next attempt at once";
    ExpectWait(texts, 7, 3); /* 3 again, not 6 */
}

TEST_F(SpooledPath, StaleJobIdFallsBackToThePrintingJobDuringTheSend) {
    ScriptedPeer peer(515);
    peer.Next().Lpd(ScriptedPeer::LpdOptions{1, 0});
    peer.Next().Lpd();
    StartPeer(peer);
    ReadyPort();
    const DWORD ours = job_;
    const DWORD other = PlatSpoolerSubmitJob(printer_.c_str(), "other", "bob");
    Spool("stale");
    /* Once the wait after the refusal has begun, the spooler forgets our
     * job and marks the other one printing. */
    bool stale = false;
    ClockProbe spooler(
        [&] {
            if (!stale && TextsSet(ours) >= 3) {
                PlatSpoolerRemoveJob(ours);
                PlatSpoolerMarkPrinting(other);
                stale = true;
            }
            return 0L;
        },
        100, 100);

    EXPECT_TRUE(EndDoc(port_));
    ASSERT_TRUE(peer.WaitScriptDone(1, 5000));
    ASSERT_NE(nullptr, peer.Job(1).Data());
    EXPECT_EQ("stale", peer.Job(1).Data()->content);
    EXPECT_EQ((std::vector<std::string>{S, S, S}), Texts(ours));
    EXPECT_EQ((std::vector<std::string>{S, S, DEL}), Texts(other))
        << "texts go to the printing job once ours is gone";
    EXPECT_EQ(ours, Record(port_)->jobId) << "the fallback id is never stored";
    PLAT_SPOOL_COMMAND log[16];
    int n = PlatSpoolerCommands(log, 16);
    ASSERT_GE(n, 1);
    EXPECT_EQ(ours, log[n - 1].jobId) << "the job is reported by its own id";
    EXPECT_EQ((DWORD)JOB_CONTROL_SENT_TO_PRINTER, log[n - 1].command);
}

/* Where the send loop gives up or holds, and what the user sees. */
TEST_F(SpooledPath, AStatusTextThatCannotBeSetEndsTheSendLoop) {
    /* Each status text is one SetJobA; ten refusals fail one text (five
     * passes, each on the job and on the printing job). */
    struct Case {
        const char *why;
        int textsBefore;
        int connects;
    } cases[] = {
        {"the first Sending...", 0, 0},
        {"the attempt's Sending...", 1, 0},
        {"the network error before the wait", 2, 1},
    };
    ReadyPort(); /* nothing listens on 515 */
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        PlatFaultClear(nullptr);
        job_ = SubmitJob(kPort);
        Spool("text");
        /* A deletion ends a loop that did not give up. */
        ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 30000, job_, PLAT_SPOOL_DELETE));
        const PLAT_MS start = PlatClockNow();
        PlatFaultSet("SetJobA", ERROR_INVALID_PARAMETER, 10, c.textsBefore);
        /* The job did not go: EndDocPort fails and leaves it queued. */
        EXPECT_FALSE(EndDoc(port_));
        EXPECT_LT(PlatClockNow() - start, 2000u) << "no wait after the failed text";
        EXPECT_EQ(0, Commands(job_, JOB_CONTROL_SENT_TO_PRINTER));
        EXPECT_EQ(std::vector<std::string>(c.textsBefore, S), Texts(job_))
            << "no Deleting... on a job that stays queued";
        EXPECT_EQ(c.connects, PlatFaultCalls("connect"));
        PlatSpoolerRemoveJob(job_);
        PlatClockCancelAll();
    }
}

TEST_F(SpooledPath, AFailureThatIsNeitherNetworkNorSpoolHoldsWithUnspecifiedError) {
    ScriptedPeer peer(515);
    peer.Default().Drain();
    StartPeer(peer);
    /* A queue name with a control byte cannot go on a protocol line. */
    ConfigurePort(kPort, "127.0.0.1", 1, "bad\x01queue");
    Ready();
    printer_ = PrinterOf(kPort);
    job_ = SubmitJob(kPort);
    port_ = OpenPort(kPort);
    ASSERT_NE(nullptr, port_);
    Spool("held");
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 10000, job_, PLAT_SPOOL_DELETE));
    EXPECT_TRUE(EndDoc(port_));
    EXPECT_EQ((std::vector<std::string>{S, S, JOB_TEXT_UNSPECIFIED_ERROR, DEL}), Texts(job_));
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_PAUSE)) << "held until the user acts";
}

/* The job as another client of the spooler finds it between two calls
 * the monitor makes on it: its status and text as each GetJobA or SetJobA
 * begins. */
DWORD gWatchedJob = 0;
std::vector<std::pair<DWORD, std::string>> gSeenBetweenChanges;

DWORD WatchJobChanges(LPCSTR call) {
    PLAT_SPOOL_JOB job;
    if ((std::strcmp(call, "SetJobA") == 0 || std::strcmp(call, "GetJobA") == 0) &&
        PlatSpoolerGetJob(gWatchedJob, &job))
        gSeenBetweenChanges.push_back({job.status, job.statusText});
    return 0; /* every call passes */
}

TEST_F(SpooledPath, DataFileThatShrinksWhileItIsSentHoldsWithSpoolError) {
    ScriptedPeer peer(515);
    peer.Default().Lpd();
    StartPeer(peer);
    ReadyPort();
    Spool(JobBytes(3000, 6));
    /* The size the data file had when it was announced, as if it shrank
     * after: calls 1 and 2 are the empty check and the control file. */
    PlatFaultSetValue("GetFileSize", 4000, 1, 2);
    gWatchedJob = job_;
    gSeenBetweenChanges.clear();
    PlatFaultSetAny(WatchJobChanges, 0, 0);
    ASSERT_NE(0, PlatSpoolerSchedule(PlatClockNow() + 10000, job_, PLAT_SPOOL_DELETE));
    EXPECT_TRUE(EndDoc(port_));
    PlatFaultSetAny(nullptr, 0, 0);
    EXPECT_EQ(1, PlatFaultInjected("GetFileSize"));
    EXPECT_EQ((std::vector<std::string>{S, S, SPOOL, DEL}), Texts(job_));
    EXPECT_EQ(1, Commands(job_, JOB_CONTROL_PAUSE));
    /* A reader never finds the held job paused with the failed attempt's
     * "Sending...": the hold's text is on it before the pause. */
    int pausedSeen = 0;
    for (const auto &seen : gSeenBetweenChanges) {
        if ((seen.first & JOB_STATUS_PAUSED) && !(seen.first & JOB_STATUS_DELETING)) {
            pausedSeen++;
            EXPECT_EQ(SPOOL, seen.second);
        }
    }
    EXPECT_GT(pausedSeen, 0) << "the watch saw the hold";
}

} // namespace
