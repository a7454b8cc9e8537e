/*
 * One queue per machine root: the jobs of every process that prints on a
 * root are in one queue, which every process sees and changes, as the
 * clients of one spooler do.
 *
 *   SharedQueue     the stand-in spooler itself, across forked processes
 *   QueueCommands   real ovnbr processes: port delete against another
 *                   process's print, cancel, resume of a held job, jobs,
 *                   a killed print, a user who may only read the root
 */
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "platform/machine.h"
#include "platform/registry.h"
#include "platform/spooler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/* The jobs a queue holds, as one printer handle enumerates them. */
std::vector<DWORD> QueuedIds(HANDLE printer)
{
    std::vector<DWORD> ids;
    for (DWORD position = 0; position < 100; position++) {
        DWORD needed = 0, returned = 0;
        EnumJobsA(printer, position, 1, 2, nullptr, 0, &needed, &returned);
        if (needed == 0)
            break;
        std::vector<BYTE> block(needed);
        if (!EnumJobsA(printer, position, 1, 2, block.data(), needed, &needed, &returned) ||
            returned != 1)
            break;
        ids.push_back(((JOB_INFO_2A *)block.data())->JobId);
    }
    return ids;
}

DWORD StatusOf(HANDLE printer, DWORD id)
{
    DWORD needed = 0;
    GetJobA(printer, id, 2, nullptr, 0, &needed);
    if (needed == 0)
        return 0xFFFFFFFFu;
    std::vector<BYTE> block(needed);
    if (!GetJobA(printer, id, 2, block.data(), needed, &needed))
        return 0xFFFFFFFFu;
    return ((JOB_INFO_2A *)block.data())->Status;
}

DWORD QueuedOnPrinters()
{
    DWORD needed = 0, returned = 0, jobs = 0;
    EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, nullptr, 0, &needed, &returned);
    std::vector<BYTE> block(needed + 1);
    if (!EnumPrintersA(PRINTER_ENUM_LOCAL, nullptr, 2, block.data(), needed, &needed, &returned))
        return 0xFFFFFFFFu;
    for (DWORD i = 0; i < returned; i++)
        jobs += ((PRINTER_INFO_2A *)block.data())[i].cJobs;
    return jobs;
}

} // namespace

/* A child process submits a job; the parent sees it through every client
 * call, pauses it, and the child sees the pause; ids are unique across the
 * two; once the child ends, its job is gone from the parent's view. */
TEST(SharedQueue, ProcessesOnOneRootShareJobsAndAnEndedOwnersJobIsDropped)
{
    std::string root = MakeTempDir("ovnbr-queue");
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    ASSERT_TRUE(PlatSpoolerAddPrinter("Laser", "Q1:"));
    int toParent[2], toChild[2];
    ASSERT_EQ(pipe(toParent), 0);
    ASSERT_EQ(pipe(toChild), 0);
    pid_t child = fork();
    if (child == 0) {
        /* The child: a process of its own on the same root. */
        char go = 0;
        PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT);
        DWORD id = PlatSpoolerSubmitJob("Laser", "from the child", "bob");
        PlatSpoolerMarkPrinting(id);
        HANDLE printer = nullptr;
        OpenPrinterA((LPSTR) "Laser", &printer, nullptr);
        if (write(toParent[1], &id, sizeof id) != sizeof id)
            _exit(1);
        DWORD seen = 0;
        for (int i = 0; i < 500 && !(seen & JOB_STATUS_PAUSED); i++) {
            usleep(10000);
            seen = StatusOf(printer, id);
        }
        if (write(toParent[1], &seen, sizeof seen) != sizeof seen ||
            read(toChild[0], &go, 1) != 1)
            _exit(1);
        _exit(0); /* without removing its job */
    }
    ASSERT_GT(child, 0);
    DWORD childJob = 0, childSaw = 0;
    ASSERT_EQ(read(toParent[0], &childJob, sizeof childJob), (ssize_t)sizeof childJob);
    ASSERT_NE(childJob, 0u);

    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterA((LPSTR) "Laser", &printer, nullptr));
    EXPECT_EQ(QueuedIds(printer), std::vector<DWORD>{childJob});
    EXPECT_EQ(QueuedOnPrinters(), 1u) << "a deletion of the port must be refused";
    EXPECT_EQ(StatusOf(printer, childJob), (DWORD)JOB_STATUS_PRINTING);
    PLAT_SPOOL_JOB described;
    ASSERT_TRUE(PlatSpoolerGetJob(childJob, &described));
    EXPECT_EQ(described.ownerPid, (DWORD)child);
    EXPECT_STREQ(described.document, "from the child");
    EXPECT_STREQ(described.portName, "Q1:");

    /* The parent's job takes the next id, and SetJobA pauses the child's. */
    DWORD ownJob = PlatSpoolerSubmitJob("Laser", "from the parent", "alice");
    EXPECT_EQ(ownJob, childJob + 1) << "ids are unique per root";
    ASSERT_TRUE(SetJobA(printer, childJob, 0, nullptr, JOB_CONTROL_PAUSE));
    ASSERT_EQ(read(toParent[0], &childSaw, sizeof childSaw), (ssize_t)sizeof childSaw);
    EXPECT_EQ(childSaw, (DWORD)(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED));

    char go = 1;
    ASSERT_EQ(write(toChild[1], &go, 1), 1);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(QueuedIds(printer), std::vector<DWORD>{ownJob}) << "the child's job was dropped";
    EXPECT_EQ(StatusOf(printer, childJob), 0xFFFFFFFFu);
    EXPECT_EQ(QueuedOnPrinters(), 1u);

    /* Another process reading afresh (here: reopening the machine) sees
     * the same, and the queue file holds no trace of the child's job. */
    EXPECT_TRUE(ClosePrinter(printer));
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT));
    EXPECT_EQ(PlatSpoolerListJobs(nullptr, 0), 1);
    std::string text = ReadWholeFile(root + "/spooler.queue");
    EXPECT_EQ(text.find("from%20the%20child"), std::string::npos) << text;
    EXPECT_NE(text.find("from%20the%20parent"), std::string::npos) << text;
    PlatMachineClose();
    for (int fd : {toParent[0], toParent[1], toChild[0], toChild[1]})
        close(fd);
    RemoveTree(root);
}

/* Texts that could break the queue file's lines or fields come back
 * unchanged. */
TEST(SharedQueue, DocumentNamesAndStatusTextsSurviveTheQueueFile)
{
    std::string root = MakeTempDir("ovnbr-queue");
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    ASSERT_TRUE(PlatSpoolerAddPrinter("a printer\nwith % and blanks", "P 1:"));
    const char *texts[] = {"", "%", "%41", "line\nbreak", "tab\there", "caf\xe9 \x7f end ",
                           "job 3 printer x"};
    std::vector<DWORD> ids;
    for (const char *t : texts) {
        ids.push_back(PlatSpoolerSubmitJob("a printer\nwith % and blanks", t, t));
        ASSERT_TRUE(PlatSpoolerSetJobStatusText(ids.back(), t));
    }
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)); /* read afresh */
    std::vector<PLAT_SPOOL_JOB> jobs(10);
    ASSERT_EQ(PlatSpoolerListJobs(jobs.data(), 10), (int)(sizeof texts / sizeof texts[0]));
    for (size_t i = 0; i < sizeof texts / sizeof texts[0]; i++) {
        EXPECT_EQ(jobs[i].jobId, ids[i]);
        EXPECT_STREQ(jobs[i].document, texts[i]);
        EXPECT_STREQ(jobs[i].userName, texts[i]);
        EXPECT_STREQ(jobs[i].statusText, texts[i]);
        EXPECT_STREQ(jobs[i].printerName, "a printer\nwith % and blanks");
        EXPECT_STREQ(jobs[i].portName, "P 1:");
    }
    PlatMachineClose();
    RemoveTree(root);
}

namespace {

/* What another process (a command) finds on the root: the number of jobs
 * listed, or -1 with the diagnostic; and the id it gets for a job of its
 * own, or 0 with the diagnostic.  That process ends at once, so its job is
 * gone at the next reader's call. */
struct OtherView {
    int listed = -2;
    DWORD submitted = 0;
    std::string diagnostic;
};

OtherView FromAnotherProcess(const std::string &root)
{
    int out[2];
    OtherView view;
    if (pipe(out) != 0)
        return view;
    pid_t child = fork();
    if (child == 0) {
        OtherView seen;
        if (PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) {
            seen.listed = PlatSpoolerListJobs(nullptr, 0);
            std::string diagnostic = PlatLastDiagnostic();
            PlatSpoolerAddPrinter("Laser", "Q1:");
            seen.submitted = PlatSpoolerSubmitJob("Laser", "from another process", "carol");
            if (seen.listed < 0)
                seen.diagnostic = diagnostic;
            else if (seen.submitted == 0)
                seen.diagnostic = PlatLastDiagnostic();
        }
        std::string message = std::to_string(seen.listed) + " " +
                              std::to_string(seen.submitted) + " " + seen.diagnostic;
        ssize_t written = write(out[1], message.data(), message.size());
        _exit(written == (ssize_t)message.size() ? 0 : 1);
    }
    close(out[1]);
    std::string message;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        message.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    size_t blank = message.find(' '), second = message.find(' ', blank + 1);
    if (blank == std::string::npos || second == std::string::npos)
        return view;
    view.listed = std::stoi(message.substr(0, blank));
    view.submitted = (DWORD)std::stoul(message.substr(blank + 1, second - blank - 1));
    view.diagnostic = message.substr(second + 1);
    return view;
}

} // namespace

/* A queue file that cannot be read is an error, never an empty queue:
 * no process can queue a job and none writes, while the process whose jobs
 * are queued (a running print) goes on with what it knows.  Once the file
 * is moved aside, that process puts its jobs back under their ids, and no
 * id is handed out twice.  Two jobs under one number are such damage too:
 * taking either would end the other's print. */
TEST(SharedQueue, ADamagedQueueFileIsAnErrorAndTheRunningPrintsKeepTheirJobs)
{
    std::string root = MakeTempDir("ovnbr-queue");
    std::string queue = root + "/spooler.queue";
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    ASSERT_TRUE(PlatSpoolerAddPrinter("Laser", "Q1:"));
    DWORD first = PlatSpoolerSubmitJob("Laser", "first", "alice");
    DWORD second = PlatSpoolerSubmitJob("Laser", "second", "alice");
    ASSERT_NE(first, 0u);
    DWORD highest = second;

    std::string noise;
    srand(19);
    for (int i = 0; i < 3000; i++)
        noise.push_back((char)(rand() & 0xFF));
    /* The line of the first job, in the file as the machine writes it. */
    auto withBrokenJobLine = [&](int *line) {
        std::string text = ReadWholeFile(queue);
        size_t at = text.find("\njob " + std::to_string(first) + " ");
        *line = 2;
        for (size_t i = 0; i < at; i++)
            *line += text[i] == '\n';
        return text.substr(0, at + 1) + "job " + std::to_string(first) + " cut short" +
               text.substr(text.find('\n', at + 1));
    };
    /* The second job's line again, under the first job's number. */
    auto withNumberTwice = [&](int *line) {
        std::string text = ReadWholeFile(queue);
        size_t at = text.find("\njob " + std::to_string(second) + " ");
        *line = 2;
        for (size_t i = 0; i < at; i++)
            *line += text[i] == '\n';
        std::string rest = text.substr(at + 5 + std::to_string(second).size());
        return text.substr(0, at + 1) + "job " + std::to_string(first) + rest;
    };
    auto another = [&]() {
        OtherView view = FromAnotherProcess(root);
        highest = std::max(highest, view.submitted);
        return view;
    };
    enum Damage { kEmptied, kNoise, kBadLine, kNumberTwice };
    struct Case {
        const char *what;
        Damage damage;
    } cases[] = {{"emptied", kEmptied},
                 {"random bytes", kNoise},
                 {"one bad line", kBadLine},
                 {"one number twice", kNumberTwice}};
    for (const Case &c : cases) {
        int line = 1;
        std::string damaged = c.damage == kNoise         ? noise
                              : c.damage == kBadLine     ? withBrokenJobLine(&line)
                              : c.damage == kNumberTwice ? withNumberTwice(&line)
                                                         : std::string();
        ASSERT_TRUE(WriteWholeFile(queue, damaged));

        DWORD before = highest;
        OtherView other = another();
        EXPECT_EQ(other.listed, -1) << c.what;
        EXPECT_NE(other.diagnostic.find(queue + " line " + std::to_string(line) + ":"),
                  std::string::npos)
            << c.what << ": " << other.diagnostic;
        EXPECT_EQ(other.submitted, 0u) << c.what;

        PLAT_SPOOL_JOB job;
        ASSERT_TRUE(PlatSpoolerGetJob(first, &job)) << c.what;
        EXPECT_TRUE(job.queued) << c.what;
        EXPECT_TRUE(PlatSpoolerSetJobStatusText(first, c.what)) << c.what;
        /* Not even the print that knows the queue numbers a new job: the
         * number would be another process's once the file is mended. */
        EXPECT_EQ(PlatSpoolerSubmitJob("Laser", "while damaged", "alice"), 0u) << c.what;
        EXPECT_NE(std::string(PlatLastDiagnostic()).find(queue + " line " + std::to_string(line)),
                  std::string::npos)
            << c.what << ": " << PlatLastDiagnostic();
        EXPECT_EQ(ReadWholeFile(queue), damaged) << c.what << ": nothing rewrites it";

        /* Moved aside: the other process queues under a new id before the
         * print has put its jobs back; then the print's next call does. */
        ASSERT_EQ(rename(queue.c_str(), (queue + ".damaged").c_str()), 0);
        other = another();
        EXPECT_EQ(other.listed, 0) << c.what << ": " << other.diagnostic;
        EXPECT_GT(other.submitted, before) << c.what << ": an id handed out again";
        std::vector<PLAT_SPOOL_JOB> jobs(4);
        ASSERT_EQ(PlatSpoolerListJobs(jobs.data(), 4), 2) << c.what;
        EXPECT_EQ(jobs[0].jobId, first);
        EXPECT_STREQ(jobs[0].statusText, c.what) << "the text set meanwhile is kept";
        EXPECT_EQ(jobs[1].jobId, second);
        EXPECT_EQ(another().listed, 2) << c.what << ": written back";
        EXPECT_EQ(QueuedOnPrinters(), 2u) << c.what << ": the printer is listed again";
    }
    PlatMachineClose();
    RemoveTree(root);
}

/* The file damaged, then mended in place (the bad line taken out, the
 * others as they were): what the running print did meanwhile (its monitor
 * paused a job and set its text, resumed one the file holds paused,
 * another job ended) is not undone by the older lines, and is stored for
 * every process. */
TEST(SharedQueue, AQueueFileMendedInPlaceKeepsWhatTheRunningPrintDidMeanwhile)
{
    std::string root = MakeTempDir("ovnbr-queue");
    std::string queue = root + "/spooler.queue";
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    ASSERT_TRUE(PlatSpoolerAddPrinter("Laser", "Q1:"));
    DWORD paused = PlatSpoolerSubmitJob("Laser", "paused", "alice");
    DWORD ended = PlatSpoolerSubmitJob("Laser", "ended", "alice");
    DWORD resumed = PlatSpoolerSubmitJob("Laser", "resumed", "alice");
    ASSERT_TRUE(PlatSpoolerMarkPrinting(paused));
    HANDLE printer = nullptr;
    ASSERT_TRUE(OpenPrinterA((LPSTR) "Laser", &printer, nullptr));
    ASSERT_TRUE(SetJobA(printer, resumed, 0, nullptr, JOB_CONTROL_PAUSE));
    std::string good = ReadWholeFile(queue);
    ASSERT_TRUE(WriteWholeFile(queue, good + "job cut short\n"));

    JOB_INFO_2A info;
    memset(&info, 0, sizeof info);
    info.pStatus = (LPSTR) "Paused meanwhile";
    EXPECT_TRUE(SetJobA(printer, paused, 2, (LPBYTE)&info, JOB_CONTROL_PAUSE));
    EXPECT_TRUE(SetJobA(printer, ended, 0, nullptr, JOB_CONTROL_SENT_TO_PRINTER));
    EXPECT_TRUE(SetJobA(printer, resumed, 0, nullptr, JOB_CONTROL_RESUME));
    EXPECT_EQ(QueuedIds(printer), (std::vector<DWORD>{paused, resumed}));
    ASSERT_TRUE(WriteWholeFile(queue, good));

    for (const char *reader : {"this process", "a process reading afresh"}) {
        EXPECT_EQ(QueuedIds(printer), (std::vector<DWORD>{paused, resumed})) << reader;
        EXPECT_EQ(StatusOf(printer, paused), (DWORD)(JOB_STATUS_PRINTING | JOB_STATUS_PAUSED))
            << reader;
        EXPECT_EQ(StatusOf(printer, resumed), 0u) << reader << ": the file's pause is undone";
        PLAT_SPOOL_JOB job;
        ASSERT_TRUE(PlatSpoolerGetJob(paused, &job)) << reader;
        EXPECT_STREQ(job.statusText, "Paused meanwhile") << reader;
        EXPECT_TRUE(ClosePrinter(printer));
        ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT));
        ASSERT_TRUE(OpenPrinterA((LPSTR) "Laser", &printer, nullptr));
    }
    EXPECT_TRUE(ClosePrinter(printer));
    PlatMachineClose();
    RemoveTree(root);
}

namespace {

/* Runs `scenario` in a child process with a mount namespace of its own, in
 * which `dir` is a disk of 512 KiB (a tmpfs), and returns what it wrote to
 * its string: "key value" lines. */
std::map<std::string, std::string> OnASmallDisk(
    const std::string &dir, const std::function<void(std::ostringstream *)> &scenario)
{
    std::map<std::string, std::string> facts;
    int out[2];
    if (pipe(out) != 0)
        return facts;
    pid_t child = fork();
    if (child == 0) {
        close(out[0]);
        std::ostringstream said;
        if (unshare(CLONE_NEWNS) != 0 ||
            mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=512k") != 0)
            said << "setup no small disk: " << strerror(errno) << "\n";
        else
            scenario(&said);
        std::string text = said.str();
        ssize_t written = write(out[1], text.data(), text.size());
        _exit(written == (ssize_t)text.size() ? 0 : 1);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, (size_t)n);
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        size_t blank = line.find(' ');
        facts[line.substr(0, blank)] = blank == std::string::npos ? "" : line.substr(blank + 1);
    }
    return facts;
}

/* Fills the small disk to its last block with the file `filler`: "yes",
 * or why not. */
std::string FillDisk(const std::string &filler)
{
    int fd = open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    char block[4096];
    memset(block, 'f', sizeof block);
    int blocks = 0;
    while (fd >= 0 && blocks < 1024 && write(fd, block, sizeof block) == (ssize_t)sizeof block)
        blocks++;
    std::string filled = fd >= 0 && errno == ENOSPC ? "yes" : strerror(errno);
    if (fd >= 0)
        close(fd);
    return filled;
}

} // namespace

/* The machine's disk is full, to the last block: a job that cannot be
 * stored is refused, saying why, in the process that knows the queue and
 * in another one, and the queue lists only what was stored.  The numbers
 * they took are never given again once there is room, and a status text
 * set and a pause undone on the full disk are stored then, not lost to
 * the older file. */
TEST(SharedQueue, AJobThatCannotBeStoredIsRefusedAndItsNumberIsNeverGiven)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: a mount namespace for a small disk";
    std::string dir = MakeTempDir("ovnbr-queue-full");
    ASSERT_FALSE(dir.empty());
    std::map<std::string, std::string> facts = OnASmallDisk(dir, [&](std::ostringstream *said) {
        std::string root = dir + "/machine", filler = dir + "/filler";
        if (mkdir(root.c_str(), 0755) != 0 ||
            !PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT) ||
            !PlatSpoolerAddPrinter("Laser", "Q1:") || !PlatSpoolerAddPrinter("Inkjet", "Q2:")) {
            *said << "setup " << PlatLastDiagnostic() << "\n";
            return;
        }
        DWORD kept = PlatSpoolerSubmitJob("Inkjet", "kept", "alice");
        PlatSpoolerPauseJob(kept);
        *said << "filled " << FillDisk(filler) << "\n";

        *said << "refused " << PlatSpoolerSubmitJob("Inkjet", "on a full disk", "alice") << " "
              << PlatLastDiagnostic() << "\n";
        PlatSpoolerSetJobStatusText(kept, "set on a full disk");
        PlatSpoolerResumeJob(kept);
        OtherView other = FromAnotherProcess(root);
        *said << "other " << other.listed << " " << other.submitted << " " << other.diagnostic
              << "\n";

        unlink(filler.c_str());
        /* The print's monitor polls its job: that call finds room to store
         * the text, before any process numbers a job again. */
        PLAT_SPOOL_JOB polled;
        PlatSpoolerGetJob(kept, &polled);
        DWORD after = PlatSpoolerSubmitJob("Inkjet", "after", "alice");
        DWORD later = FromAnotherProcess(root).submitted;
        std::vector<PLAT_SPOOL_JOB> jobs(8);
        int listed = PlatSpoolerListJobs(jobs.data(), 8);
        *said << "numbers " << kept << " " << after << " " << later << "\n";
        *said << "listed";
        for (int i = 0; i < listed && i < 8; i++)
            *said << " " << jobs[(size_t)i].jobId << ":" << jobs[(size_t)i].statusText << ":"
                  << jobs[(size_t)i].status;
        *said << "\n";
        PlatMachineClose();
    });
    RemoveTree(dir);
    ASSERT_EQ(facts.count("setup"), 0u) << facts["setup"];
    ASSERT_EQ(facts["filled"], "yes");
    const std::string full = "No space left on device";
    EXPECT_EQ(facts["refused"].substr(0, 2), "0 ") << facts["refused"];
    EXPECT_NE(facts["refused"].find(full), std::string::npos) << facts["refused"];
    EXPECT_EQ(facts["other"].substr(0, 4), "1 0 ") << "lists the stored job, queues none: "
                                                   << facts["other"];
    EXPECT_NE(facts["other"].find(full), std::string::npos) << facts["other"];

    unsigned long kept = 0, after = 0, later = 0;
    ASSERT_EQ(sscanf(facts["numbers"].c_str(), "%lu %lu %lu", &kept, &after, &later), 3)
        << facts["numbers"];
    EXPECT_EQ(kept, 1u);
    /* Numbers 2 and 3 went to the refused jobs: no process says them. */
    EXPECT_EQ(after, 4u);
    EXPECT_EQ(later, 5u);
    EXPECT_EQ(facts["listed"], "1:set on a full disk:0 4::0");
}

/* A number burned by another process's refused job stays burned when a
 * process that read the queue before it stores a change afterwards: its
 * older idea of the next number does not take the lock file back, and
 * the next job it numbers itself, still with that older view, takes the
 * lock file's number. */
TEST(SharedQueue, ANumberBurnedElsewhereIsNotHandedBackByAnOlderView)
{
    if (!IsRoot())
        GTEST_SKIP() << "needs root: a mount namespace for a small disk";
    std::string dir = MakeTempDir("ovnbr-queue-burned");
    ASSERT_FALSE(dir.empty());
    std::map<std::string, std::string> facts = OnASmallDisk(dir, [&](std::ostringstream *said) {
        std::string root = dir + "/machine", filler = dir + "/filler";
        if (mkdir(root.c_str(), 0755) != 0 ||
            !PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT) ||
            !PlatSpoolerAddPrinter("Inkjet", "Q2:") || !PlatSpoolerAddPrinter("Laser", "Q1:")) {
            *said << "setup " << PlatLastDiagnostic() << "\n";
            return;
        }
        DWORD kept = PlatSpoolerSubmitJob("Inkjet", "kept", "alice");
        *said << "filled " << FillDisk(filler) << "\n";
        OtherView refused = FromAnotherProcess(root);
        unlink(filler.c_str());
        PlatSpoolerSetJobStatusText(kept, "stored with an older view");
        DWORD own = PlatSpoolerSubmitJob("Laser", "numbered with an older view", "alice");
        *said << "why " << refused.diagnostic << "\n";
        *said << "numbers " << kept << " " << refused.submitted << " " << own << " "
              << FromAnotherProcess(root).submitted << "\n";
        PlatMachineClose();
    });
    RemoveTree(dir);
    ASSERT_EQ(facts.count("setup"), 0u) << facts["setup"];
    ASSERT_EQ(facts["filled"], "yes");
    EXPECT_NE(facts["why"].find("No space left on device"), std::string::npos) << facts["why"];
    /* Job 1 stored, number 2 burned on the full disk, then 3 and 4. */
    EXPECT_EQ(facts["numbers"], "1 0 3 4");
}

/* Names chosen in advance beside the hive and the queue: a link planted at
 * one of them (by whoever may write to the root) is never written through,
 * and a lock file or a queue that is a link is refused: the file it points
 * to (here one that reads as a queue up to a private line) is not read, so
 * no message quotes it. */
TEST(SharedQueue, NoLinkPlantedBesideTheMachinesFilesIsWrittenThrough)
{
    const std::string own = "ovnbr-queue 1\nsomeone's own\n";
    for (const char *planted : {"registry.reg.tmp", "spooler.queue.tmp", "registry.reg.lock",
                                "spooler.queue.lock", "machine.lock", "spooler.queue"}) {
        std::string dir = MakeTempDir("ovnbr-planted");
        std::string root = dir + "/machine", victim = dir + "/victim";
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        ASSERT_TRUE(WriteWholeFile(victim, own));
        ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
        ASSERT_EQ(symlink(victim.c_str(), (root + "/" + planted).c_str()), 0);
        std::string said;
        if (PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) {
            HKEY key = nullptr;
            if (RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Planted", 0, nullptr, 0, 0,
                                nullptr, &key, nullptr) == ERROR_SUCCESS) {
                DWORD value = 7;
                RegSetValueExA(key, "Value", 0, REG_DWORD, (const BYTE *)&value, sizeof value);
                RegCloseKey(key);
            }
            PlatSpoolerAddPrinter("Laser", "Q1:");
            PlatSpoolerSubmitJob("Laser", "a job", "alice");
            said = PlatLastDiagnostic();
            if (std::string(planted) == "spooler.queue") {
                EXPECT_EQ(PlatSpoolerListJobs(nullptr, 0), -1);
                said += PlatLastDiagnostic();
                EXPECT_NE(said.find("symbolic link"), std::string::npos) << said;
            }
        }
        PlatMachineClose();
        EXPECT_EQ(said.find("someone"), std::string::npos) << planted << ": " << said;
        EXPECT_EQ(ReadWholeFile(victim), own) << "written through " << planted;
        struct stat st;
        EXPECT_EQ(lstat((root + "/" + planted).c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode)) << planted;
        RemoveTree(dir);
    }
}

/* Whatever the umask of the process that writes the machine (a CUPS
 * backend runs with 077), the hive, the queue and their lock files stay
 * readable by every user, and the spool folder and job files are their
 * owner's alone, also where an older version left the folder open. */
TEST(SharedQueue, TheQueueStaysReadableByAllAndTheJobsByTheirOwnerOnly)
{
    std::string root = MakeTempDir("ovnbr-modes");
    std::string spool = root + "/drives/c/WINDOWS/Spool/Printers";
    mode_t saved = umask(077);
    bool opened = PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT);
    HKEY key = nullptr;
    bool wrote = opened &&
                 RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Modes", 0, nullptr, 0, 0,
                                 nullptr, &key, nullptr) == ERROR_SUCCESS;
    if (key != nullptr)
        RegCloseKey(key);
    bool queued = opened && PlatSpoolerAddPrinter("Laser", "Q1:") &&
                  PlatSpoolerSubmitJob("Laser", "a job", "alice") != 0;
    HANDLE job = CreateFileA("C:\\WINDOWS\\Spool\\Printers\\00001.dtf", GENERIC_WRITE, 0,
                             nullptr, CREATE_NEW, 0, nullptr);
    if (job != INVALID_HANDLE_VALUE)
        CloseHandle(job);
    umask(saved);
    ASSERT_TRUE(opened && wrote && queued && job != INVALID_HANDLE_VALUE) << PlatLastDiagnostic();
    auto mode = [](const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 ? (unsigned)(st.st_mode & 07777) : 01000000u;
    };
    for (const char *file : {"registry.reg", "registry.reg.lock", "spooler.queue",
                             "spooler.queue.lock", "machine.lock"})
        EXPECT_EQ(mode(root + "/" + file), 0644u) << file;
    for (const char *folder : {"/drives", "/drives/c", "/drives/c/WINDOWS", "/drives/c/WINDOWS/Spool"})
        EXPECT_EQ(mode(root + folder), 0755u) << folder;
    EXPECT_EQ(mode(spool), 0700u);
    EXPECT_EQ(mode(spool + "/00001.dtf"), 0600u);

    /* A spool folder an older version made readable by all is closed. */
    PlatMachineClose();
    ASSERT_EQ(chmod(spool.c_str(), 0755), 0);
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT));
    EXPECT_EQ(mode(spool), 0700u);
    PlatMachineClose();
    RemoveTree(root);
}

namespace {

struct ListedJob {
    DWORD id = 0;
    std::string port, status, text;
    long pid = 0;
};

class QueueCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-queue-cli");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/machine";
        document_ = dir_ + "/doc.txt";
        std::ofstream(document_) << "a document of the queue tests\n";
    }
    void TearDown() override { RemoveTree(dir_); }

    bool CanPrint()
    {
        return IsRoot() && HasPrivateNetwork();
    }

    ProcessResult Ovnbr(std::vector<std::string> args, double seconds = 30)
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root_});
        return RunProcess(args, "", seconds);
    }

    std::vector<std::string> PrintArgs(std::vector<std::string> extra)
    {
        std::vector<std::string> args = {ProgramPath(), "--root", root_};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }

    std::vector<ListedJob> Jobs()
    {
        std::vector<ListedJob> jobs;
        ProcessResult r = Ovnbr({"jobs", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        /* One object per job, its members in a fixed order. */
        auto field = [](const std::string &text, size_t from, const std::string &name,
                        char end) {
            size_t at = text.find("\"" + name + "\": ", from);
            if (at == std::string::npos)
                return std::string();
            at += name.size() + 4;
            if (text[at] == '"' || text[at] == '[')
                at++;
            return text.substr(at, text.find(end, at) - at);
        };
        for (size_t at = r.out.find("{\"id\": "); at != std::string::npos;
             at = r.out.find("{\"id\": ", at + 1)) {
            ListedJob job;
            job.id = (DWORD)std::stoul(field(r.out, at, "id", ','));
            job.port = field(r.out, at, "port", '"');
            job.pid = std::stol(field(r.out, at, "pid", ','));
            job.status = field(r.out, at, "status", ']');
            job.text = field(r.out, at, "status_text", '"');
            jobs.push_back(job);
        }
        return jobs;
    }

    /* Polls `jobs` until `done` holds for the list, up to `seconds`. */
    template <typename F> std::vector<ListedJob> WaitJobs(F done, double seconds = 20)
    {
        double deadline = Seconds() + seconds;
        std::vector<ListedJob> jobs = Jobs();
        while (!done(jobs) && Seconds() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            jobs = Jobs();
        }
        return jobs;
    }

    std::vector<std::string> SpoolFiles()
    {
        return ListDir(root_ + "/drives/c/WINDOWS/Spool/Printers");
    }

    std::string dir_, root_, document_;
};

/* Whether `output` holds `text` followed by one of `seconds` and " s": the
 * first wait is 3 s after the connect's round of a second, and the line is
 * written within that second. */
bool Said(const std::string &output, const std::string &text, std::vector<int> seconds)
{
    for (int s : seconds)
        if (output.find(text + std::to_string(s) + " s") != std::string::npos)
            return true;
    return false;
}

bool HasJobOn(const std::vector<ListedJob> &jobs, const std::string &port)
{
    for (const ListedJob &j : jobs)
        if (j.port == port)
            return true;
    return false;
}

} // namespace

/* Nothing listens on the port's printer, so the print retries until it is
 * cancelled: meanwhile the port cannot be deleted from another process,
 * `jobs` shows the job, and `cancel` ends it at the monitor's next poll. */
TEST_F(QueueCommands, ADeleteIsRefusedWhileAnotherProcessPrintsAndACancelEndsThePrint)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    BackgroundProcess print(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> jobs = WaitJobs([](const std::vector<ListedJob> &j) {
        return !j.empty() && j[0].text == "Cannot print(Network Error)";
    });
    ASSERT_EQ(jobs.size(), 1u) << print.Output();
    EXPECT_EQ(jobs[0].port, "DEAD:");
    EXPECT_EQ(jobs[0].status, "\"printing\"");
    EXPECT_TRUE(Said(print.Output(), "127.0.0.1:515 refused the connection; next try in ", {3, 4}))
        << print.Output();

    ProcessResult r = Ovnbr({"port", "delete", "DEAD:"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("port 'DEAD:' not deleted: a printer still has jobs queued"),
              std::string::npos)
        << r.err;

    std::string id = std::to_string(jobs[0].id);
    r = Ovnbr({"cancel", id});
    ASSERT_EQ(r.status, 0) << r.err;
    double cancelled = Seconds();
    EXPECT_EQ(print.Wait(10), 1) << print.Output();
    double took = Seconds() - cancelled;
    EXPECT_LT(took, 3.0) << "the monitor polls the job about once a second";
    EXPECT_NE(print.Output().find("port 'DEAD:': not delivered: job " + id + " was cancelled"),
              std::string::npos)
        << print.Output();
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_TRUE(Jobs().empty());
    r = Ovnbr({"port", "delete", "DEAD:"});
    EXPECT_EQ(r.status, 0) << r.err;
}

/* The server takes the connection but refuses the job's queue (answer 1
 * to receive-job): print shows that refusal and the countdown to the next
 * try, twice, as it does for a refused connection, and a cancel ends it. */
TEST_F(QueueCommands, AQueueTheServerRefusesShowsTheRefusalAndTheNextTry)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    BackgroundProcess receiver(
        {ProgramPath(), "receive", "--dir", dir_ + "/inbox", "--raw-port", "0"});
    ASSERT_TRUE(WaitListening(515, 10)) << receiver.Output();
    /* A queue name the receiver refuses: it takes only plain names. */
    ASSERT_EQ(Ovnbr({"port", "add", "SHUT:", "--address", "127.0.0.1:q@x"}).status, 0);
    BackgroundProcess print(PrintArgs({"print", "SHUT:", document_}));
    const std::string refusal = "127.0.0.1:515 refused the job for queue q@x (answer 1); ";
    auto refusals = [&] {
        std::string out = print.Output();
        size_t n = 0;
        for (size_t at = out.find(refusal); at != std::string::npos; at = out.find(refusal, at + 1))
            n++;
        return n;
    };
    ASSERT_TRUE(WaitUntil([&] { return refusals() >= 2; }, 30)) << print.Output();
    /* The waits of the monitor's order: 3 s, then 6 s. */
    EXPECT_TRUE(Said(print.Output(), refusal + "next try in ", {2, 3})) << print.Output();
    EXPECT_TRUE(Said(print.Output(), refusal + "next try in ", {5, 6})) << print.Output();
    std::vector<ListedJob> jobs = Jobs();
    ASSERT_EQ(jobs.size(), 1u);
    ASSERT_EQ(Ovnbr({"cancel", std::to_string(jobs[0].id)}).status, 0);
    EXPECT_EQ(print.Wait(10), 1) << print.Output();
}

/* The monitor holds a job whose control file cannot be written ("Cannot
 * print(Spool Error)"); print says how to go on, and a resume from
 * another process sends the job.  A second job, paused by a user while it
 * waits to retry, is cancelled from another process. */
TEST_F(QueueCommands, AHeldJobIsResumedAndAPausedOneCancelledFromAnotherProcess)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    std::string inbox = dir_ + "/inbox";
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--raw-port", "0"});
    ASSERT_TRUE(WaitListening(515, 10)) << receiver.Output();
    ASSERT_EQ(Ovnbr({"port", "add", "HELD:", "--address", "127.0.0.1:lp"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "DOWN:", "--address", "127.0.0.1", "--raw",
                     "--raw-port", "9"}).status,
              0);

    /* The raw port's printer is down: its job waits to retry. */
    /* (It starts first: every process that loads the monitor sweeps the
     * spool folder, which would take the held job's files.) */
    BackgroundProcess other(PrintArgs({"print", "DOWN:", document_}));
    std::vector<ListedJob> jobs =
        WaitJobs([](const std::vector<ListedJob> &j) { return j.size() == 1; });
    ASSERT_EQ(jobs.size(), 1u) << other.Output();
    std::string otherId = std::to_string(jobs[0].id);
    WaitForOutput(other, "next try in", 10);
    EXPECT_TRUE(Said(other.Output(), "127.0.0.1:9 refused the connection; next try in ", {3, 4}))
        << "raw ports show why they wait too\n" << other.Output();

    /* The fifth file the print opens is the control file of the first
     * attempt (after the monitor's check file, the data file, and the
     * guards the document holds on its data and control files). */
    /* Its title is longer than an LPD control file takes and holds a tab:
     * the success line shows it as it was sent. */
    std::string title = "held\tjob " + std::string(140, 'x');
    BackgroundProcess held(
        PrintArgs({"--fault", "CreateFileA:4", "print", "HELD:", document_, "--title", title}));
    jobs = WaitJobs([](const std::vector<ListedJob> &j) {
        return j.size() == 2 && j[1].text == "Cannot print(Spool Error)" &&
               j[1].status == "\"paused\", \"printing\"";
    });
    ASSERT_EQ(jobs.size(), 2u) << held.Output();
    EXPECT_NE(jobs[0].pid, jobs[1].pid) << "two processes, one list";
    EXPECT_EQ(jobs[1].status, "\"paused\", \"printing\"");
    std::string heldId = std::to_string(jobs[1].id);
    WaitForOutput(held, "held:", 10);
    EXPECT_NE(held.Output().find("job " + heldId + " held: Cannot print(Spool Error); resume "
                                 "with 'ovnbr resume " + heldId + "' or cancel with 'ovnbr "
                                 "cancel " + heldId + "'"),
              std::string::npos)
        << held.Output();

    ProcessResult r = Ovnbr({"pause", otherId});
    EXPECT_EQ(r.status, 0) << r.err;
    jobs = Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::to_string(jobs[0].id), otherId);
    EXPECT_EQ(jobs[0].status, "\"paused\", \"printing\"") << "the pause is in the queue at once";
    r = Ovnbr({"resume", heldId});
    ASSERT_EQ(r.status, 0) << r.err;
    double resumed = Seconds();
    EXPECT_EQ(held.Wait(20), 0) << held.Output();
    EXPECT_LT(Seconds() - resumed, 4.0) << "seen at the next poll, then sent";
    std::string sent = "heldxjob " + std::string(131 - 9, 'x');
    EXPECT_NE(held.Output().find("delivered 30 bytes of \"" + sent + "\" to 'HELD:'"),
              std::string::npos)
        << held.Output();

    r = Ovnbr({"cancel", otherId});
    ASSERT_EQ(r.status, 0) << r.err;
    double cancelled = Seconds();
    EXPECT_EQ(other.Wait(10), 1) << other.Output();
    EXPECT_LT(Seconds() - cancelled, 3.0);
    EXPECT_TRUE(SpoolFiles().empty());
    EXPECT_TRUE(Jobs().empty());
}

/* A print killed outright cannot take its job out of the queue; the next
 * reader drops it, so it neither shows nor blocks deleting the port. */
TEST_F(QueueCommands, AKilledPrintLeavesNoLiveLookingJob)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    BackgroundProcess print(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> jobs =
        WaitJobs([](const std::vector<ListedJob> &j) { return HasJobOn(j, "DEAD:"); });
    ASSERT_EQ(jobs.size(), 1u) << print.Output();
    ASSERT_EQ(kill((pid_t)jobs[0].pid, SIGKILL), 0);
    EXPECT_EQ(print.Wait(10), 128 + SIGKILL);
    EXPECT_TRUE(Jobs().empty());
    ProcessResult r = Ovnbr({"port", "delete", "DEAD:"});
    EXPECT_EQ(r.status, 0) << r.err;
}

/* Ctrl-C deletes the job and ends the print with the status of SIGINT. */
TEST_F(QueueCommands, CtrlCDeletesTheJobAndEndsWithStatus130)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    if (UnderUserModeEmulator())
        GTEST_SKIP() << "under qemu-i386 (7.2) a process that has handled a signal gets "
                        "EDEADLK from its next pthread_join, so the interrupted print aborts "
                        "there; a 32-bit program running natively does not";
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    BackgroundProcess print(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> jobs =
        WaitJobs([](const std::vector<ListedJob> &j) { return HasJobOn(j, "DEAD:"); });
    ASSERT_EQ(jobs.size(), 1u) << print.Output();
    ASSERT_EQ(kill((pid_t)jobs[0].pid, SIGINT), 0);
    EXPECT_EQ(print.Wait(10), 130) << print.Output();
    EXPECT_NE(print.Output().find("port 'DEAD:': not delivered: interrupted: the job was deleted"),
              std::string::npos)
        << print.Output();
    EXPECT_TRUE(Jobs().empty());
    EXPECT_TRUE(SpoolFiles().empty());
}

/* A user who may only read the root lists its ports and jobs, and is told
 * plainly that the jobs are not theirs to change. */
TEST_F(QueueCommands, AUserWhoMayOnlyReadTheRootListsPortsAndJobs)
{
    if (!CanPrint())
        GTEST_SKIP() << "needs root to print and to switch to another user";
    if (access("/usr/bin/setpriv", X_OK) != 0)
        GTEST_SKIP() << "setpriv is missing";
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    BackgroundProcess print(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> jobs =
        WaitJobs([](const std::vector<ListedJob> &j) { return HasJobOn(j, "DEAD:"); });
    ASSERT_EQ(jobs.size(), 1u);
    /* The temporary folder is root's alone; the machine in it is readable. */
    chmod(dir_.c_str(), 0755);
    std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup",
                                         "--clear-groups", ProgramPath(), "--root", root_};
    auto run = [&](std::vector<std::string> args) {
        std::vector<std::string> all = asNobody;
        all.insert(all.end(), args.begin(), args.end());
        return RunProcess(all, "", 30);
    };
    ProcessResult r = run({"jobs"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DEAD:"), std::string::npos) << r.out;
    r = run({"port", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("DEAD:"), std::string::npos) << r.out;
    r = run({"cancel", std::to_string(jobs[0].id)});
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.err.find("may not change the queue"), std::string::npos) << r.err;
    EXPECT_EQ(Jobs().size(), 1u) << "the job is untouched";
    /* The documents of the jobs are root's alone. */
    std::vector<std::string> list = {asNobody[0], asNobody[1], asNobody[2], asNobody[3],
                                     "/bin/ls", root_ + "/drives/c/WINDOWS/Spool/Printers"};
    r = RunProcess(list, "", 30);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
    print.Stop();
}

/* On every protocol, a job that a user pauses while it waits to retry is
 * reported as paused (not as held by the monitor), and a cancel from
 * another shell ends its print with the job's number, whether the port
 * was waiting or connecting. */
TEST_F(QueueCommands, APausedJobIsSaidPausedAndACancelledOneCancelledOnEveryProtocol)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    struct Case {
        const char *port;
        std::vector<std::string> protocol;
    };
    /* Nothing listens on 515 or 9 in this private network. */
    const Case cases[] = {
        {"COUNTED:", {"--lpr"}},
        {"STREAMED:", {"--lpr-stream"}},
        {"RAW:", {"--raw", "--raw-port", "9"}},
    };
    for (const Case &c : cases) {
        std::vector<std::string> add = {"port", "add", c.port, "--address", "127.0.0.1"};
        if (c.protocol[0] != "--raw")
            add.back() += ":lp";
        add.insert(add.end(), c.protocol.begin(), c.protocol.end());
        ASSERT_EQ(Ovnbr(add).status, 0) << c.port;
        BackgroundProcess print(PrintArgs({"print", c.port, document_}));
        std::vector<ListedJob> jobs =
            WaitJobs([&](const std::vector<ListedJob> &j) { return HasJobOn(j, c.port); });
        ASSERT_EQ(jobs.size(), 1u) << c.port << print.Output();
        std::string id = std::to_string(jobs[0].id);
        ASSERT_TRUE(WaitForOutput(print, "next try in", 20)) << c.port << print.Output();

        ProcessResult r = Ovnbr({"pause", id});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(WaitForOutput(print, "job " + id + " paused; resume with 'ovnbr resume " +
                                             id + "'",
                                  10))
            << c.port << print.Output();
        EXPECT_EQ(print.Output().find("held:"), std::string::npos) << c.port << print.Output();

        r = Ovnbr({"cancel", id});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(print.Wait(20), 1) << c.port << print.Output();
        EXPECT_NE(print.Output().find(std::string("port '") + c.port +
                                      "': not delivered: job " + id + " was cancelled"),
                  std::string::npos)
            << c.port << print.Output();
        EXPECT_EQ(print.Output().find("could not start the job"), std::string::npos)
            << c.port << print.Output();
        EXPECT_TRUE(Jobs().empty()) << c.port;
    }
}

/* Every command on a root whose queue file cannot be read says which file
 * and line, ends with a failure, and leaves the file as it found it. */
TEST_F(QueueCommands, EveryCommandRefusesADamagedQueueFileWithItsLineAndLeavesIt)
{
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    std::string queue = root_ + "/spooler.queue";
    struct Damage {
        const char *what;
        std::string text;
        int line;
    } damages[] = {
        {"emptied", "", 1},
        {"not a queue", std::string("\x89PNG\r\n\x1a\n\0\0", 10), 1},
        {"one bad line", "ovnbr-queue 1\nnext 3\nprinter ovnbr%20on%20DEAD: DEAD:\njob 2 cut\n", 4},
    };
    std::vector<std::vector<std::string>> commands = {
        {"jobs"}, {"jobs", "--json"}, {"cancel", "2"}, {"pause", "2"}, {"resume", "2"},
        {"port", "delete", "DEAD:"}};
    if (IsRoot())
        commands.push_back({"print", "DEAD:", document_});
    for (const Damage &d : damages) {
        ASSERT_TRUE(WriteWholeFile(queue, d.text));
        for (const std::vector<std::string> &command : commands) {
            ProcessResult r = Ovnbr(command);
            std::string name = std::string(d.what) + ": " + command[0] + " " + command[1 % command.size()];
            EXPECT_NE(r.status, 0) << name << "\n" << r.out;
            EXPECT_NE(r.err.find(queue + " line " + std::to_string(d.line) + ": "),
                      std::string::npos)
                << name << ": " << r.err;
            EXPECT_EQ(ReadWholeFile(queue), d.text) << name << ": the file was rewritten";
        }
    }
}

/* The machine's disk is full to the last block (a tmpfs of 512 KiB in a
 * mount namespace of its own): a print whose job cannot be stored says why,
 * ends with a failure and sends nothing, and `jobs` lists no job for it.
 * Once there is room, the next print is sent. */
TEST_F(QueueCommands, APrintWhoseJobCannotBeStoredSaysWhyAndSendsNothing)
{
    if (!CanPrint())
        GTEST_SKIP() << "needs root: a mount namespace for a small disk, a private network";
    std::string inbox = dir_ + "/inbox", disk = dir_ + "/disk";
    ASSERT_EQ(mkdir(disk.c_str(), 0755), 0);
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--raw-port", "0"});
    ASSERT_TRUE(WaitListening(515, 10)) << receiver.Output();
    /* A print that went on past the refusal would wait on its spool
     * files for good: `timeout` ends it. */
    ProcessResult r = RunProcess(
        {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
         "D=$0 O=$1 DOC=$2\n"
         "mount -t tmpfs -o size=512k tmpfs \"$D\" || exit 99\n"
         "\"$O\" --root \"$D/m\" port add P: --address 127.0.0.1:lp >/dev/null || exit 99\n"
         "\"$O\" --root \"$D/m\" print --quiet P: \"$DOC\" >/dev/null || exit 99\n"
         "head -c 4M /dev/zero > \"$D/filler\" 2>/dev/null\n"
         "echo '== full'; timeout 20 \"$O\" --root \"$D/m\" print P: \"$DOC\" 2>&1; echo \"status $?\"\n"
         "echo '== jobs'; \"$O\" --root \"$D/m\" jobs 2>&1\n"
         "rm \"$D/filler\"\n"
         "echo '== room'; timeout 20 \"$O\" --root \"$D/m\" print --quiet P: \"$DOC\" >/dev/null 2>&1; "
         "echo \"status $?\"\n",
         disk, ProgramPath(), document_},
        "", 90);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("== full\novnbr: cannot queue the job on this machine: spooler queue " +
                         disk + "/m/spooler.queue"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("No space left on device\nstatus 3\n== jobs\nno jobs\n== room\nstatus 0\n"),
              std::string::npos)
        << r.out;
    std::multiset<std::string> data, control;
    ReceivedFiles(inbox, &data, &control);
    EXPECT_EQ(data.size(), 2u) << "the refused print sent nothing";
}

/* The case: two prints wait on a printer that is down when their
 * queue file is emptied.  Nothing can be queued or listed meanwhile; once
 * the file is moved aside, both prints put their jobs back under their
 * ids, a new print takes a new id, and a cancel still ends each print. */
TEST_F(QueueCommands, RunningPrintsKeepTheirJobsThroughAnEmptiedQueueFile)
{
    if (!CanPrint())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    ASSERT_EQ(Ovnbr({"port", "add", "DEAD:", "--address", "127.0.0.1:lp"}).status, 0);
    BackgroundProcess first(PrintArgs({"print", "DEAD:", document_}));
    BackgroundProcess second(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> jobs =
        WaitJobs([](const std::vector<ListedJob> &j) { return j.size() == 2; });
    ASSERT_EQ(jobs.size(), 2u) << first.Output() << second.Output();
    std::string queue = root_ + "/spooler.queue";
    ASSERT_TRUE(WriteWholeFile(queue, ""));

    ProcessResult r = Ovnbr({"jobs"});
    EXPECT_EQ(r.status, 3) << r.out;
    EXPECT_NE(r.err.find(queue + " line 1: the file is empty"), std::string::npos) << r.err;
    r = Ovnbr({"print", "DEAD:", document_});
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find("cannot queue the job on this machine"), std::string::npos) << r.err;
    EXPECT_EQ(ReadWholeFile(queue), "");

    ASSERT_EQ(rename(queue.c_str(), (queue + ".damaged").c_str()), 0);
    std::vector<ListedJob> back =
        WaitJobs([](const std::vector<ListedJob> &j) { return j.size() == 2; });
    ASSERT_EQ(back.size(), 2u) << "the prints did not put their jobs back";
    EXPECT_EQ(back[0].id, jobs[0].id);
    EXPECT_EQ(back[1].id, jobs[1].id);
    BackgroundProcess third(PrintArgs({"print", "DEAD:", document_}));
    std::vector<ListedJob> three =
        WaitJobs([](const std::vector<ListedJob> &j) { return j.size() == 3; });
    ASSERT_EQ(three.size(), 3u) << third.Output();
    EXPECT_GT(three[2].id, jobs[1].id) << "a job number handed out again";

    /* Which print drives which job is up to the race between them. */
    for (const ListedJob &job : three)
        EXPECT_EQ(Ovnbr({"cancel", std::to_string(job.id)}).status, 0) << job.id;
    for (BackgroundProcess *print : {&first, &second, &third}) {
        EXPECT_EQ(print->Wait(20), 1) << print->Output();
        EXPECT_NE(print->Output().find("not delivered: job "), std::string::npos)
            << print->Output();
        EXPECT_NE(print->Output().find(" was cancelled"), std::string::npos) << print->Output();
    }
}
