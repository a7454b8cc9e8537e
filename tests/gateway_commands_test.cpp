/*
 * The gateway's answers to the LPD commands other than receive-job, as
 * the clients people use send them: LPRng's lpq and lprm, rlpr's rlpq
 * and rlprm, against a private CUPS scheduler whose queue holds its jobs
 * (disabled), so that each job stays to be listed or removed.  And what
 * a job (from rlpr, or CUPS's lpd backend) takes with it besides its
 * bytes: the options lpoptions saved for its queue or its instance
 * (QUEUE/INSTANCE) and the settings' options of its queue.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cups_scheduler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/process.h"

namespace {

/* A device that keeps each job's bytes in job-ID and, in job-ID.info,
 * the user, title, copies and options CUPS gave the backend. */
const char kCaptureBackend[] =
    "#!/bin/sh\n"
    "[ $# -eq 0 ] && exit 0\n"
    "out=${DEVICE_URI#capture:}\n"
    "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$out/.job-$1\" || exit 1\n"
    "printf '%s\\n%s\\n%s\\n%s\\n' \"$2\" \"$3\" \"$4\" \"$5\" > \"$out/job-$1.info\"\n"
    "mv \"$out/.job-$1\" \"$out/job-$1\"\n";

/* CUPS's lpd backend, unpacked by scripts/cups-tools.sh. */
const char kLpdBackend[] = OVNBR_BUILD_DIR "/cups-tools/usr/lib/cups/backend-available/lpd";

class GatewayCommands : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-commands");
        ASSERT_FALSE(dir_.empty());
        out_ = dir_ + "/device";
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", ""));
        /* libcups reads saved options from CUPS_SERVERROOT/lpoptions (the
         * system's, /etc/cups) and from ~/.cups/lpoptions, where lpoptions
         * run as root saves them: the test's own folders for both. */
        setenv("CUPS_SERVERROOT", dir_.c_str(), 1);
        const char *home = getenv("HOME");
        home_ = home != nullptr ? home : "";
        ASSERT_EQ(mkdir((dir_ + "/home").c_str(), 0700), 0);
        setenv("HOME", (dir_ + "/home").c_str(), 1);
        /* LPRng's clients as root read only the system's lpd.conf: one of
         * the test's own (an empty printcap) goes over it. */
        ASSERT_TRUE(WriteWholeFile(dir_ + "/printcap", ""));
        ASSERT_TRUE(WriteWholeFile(dir_ + "/lpd.conf", "printcap_path=" + dir_ +
                                                           "/printcap\nunix_socket_path=off\n"));
    }
    void TearDown() override
    {
        gateway_.reset();
        cups_.reset();
        unsetenv("CUPS_SERVERROOT");
        if (home_.empty())
            unsetenv("HOME");
        else
            setenv("HOME", home_.c_str(), 1);
        RemoveTree(dir_);
    }

    /* The scheduler with queue "office" on the capture device, disabled
     * unless `enabled`; false (and a reason to skip) where it cannot run. */
    bool StartScheduler(bool enabled)
    {
        reason_ = CupsScheduler::Unavailable();
        for (const char *client : {"/usr/bin/lpq", "/usr/bin/lprm", "/usr/bin/rlpq",
                                   "/usr/bin/rlprm", "/usr/bin/rlpr", kLpdBackend})
            if (reason_.empty() && !IsExecutable(client))
                reason_ = std::string(client) +
                          " is missing (Debian packages lprng, rlpr; scripts/cups-tools.sh)";
        if (!reason_.empty())
            return false;
        if (RunProcess({ProgramPath(), "--root", dir_ + "/machine", "install"}).status != 0) {
            reason_ = "ovnbr install failed";
            return false;
        }
        cups_.reset(new CupsScheduler);
        std::string error;
        if (!cups_->Start(dir_ + "/machine", &error)) {
            ADD_FAILURE() << error;
            reason_ = error;
            return false;
        }
        std::string backend = cups_->BackendDir() + "/capture";
        if (!WriteWholeFile(backend, kCaptureBackend) || chmod(backend.c_str(), 0700) != 0) {
            reason_ = "cannot install the capture backend";
            ADD_FAILURE() << reason_;
            return false;
        }
        ProcessResult r = cups_->Tool("lpadmin", {"-p", "office", "-E", "-v", "capture:" + out_});
        EXPECT_EQ(r.status, 0) << r.err;
        if (r.status == 0 && !enabled) {
            EXPECT_EQ(cups_->Tool("cupsdisable", {"office"}).status, 0);
        }
        return r.status == 0;
    }

    void StartGateway(const std::string &settings = "")
    {
        ASSERT_TRUE(WriteWholeFile(dir_ + "/gateway.conf", settings));
        gateway_.reset(new BackgroundProcess(
            {ProgramPath(), "gateway", "--config", dir_ + "/gateway.conf"}));
        ASSERT_TRUE(WaitForOutput(*gateway_, "gateway listening", 10)) << gateway_->Output();
    }

    /* A job of `user` waiting in CUPS queue office; its number. */
    int Submit(const std::string &user, const std::string &title)
    {
        WriteDocumentLines(dir_ + "/doc", 3, 512);
        ProcessResult r = cups_->Tool("lp", {"-U", user, "-d", "office", "-t", title, dir_ + "/doc"});
        EXPECT_EQ(r.status, 0) << r.err;
        return JobIdOf(r.out);
    }

    /* The numbers of the jobs CUPS still has waiting. */
    std::set<int> Waiting()
    {
        std::set<int> ids;
        std::string out = cups_->Tool("lpstat", {"-o", "office"}).out;
        for (size_t at = 0; (at = out.find("office-", at)) != std::string::npos; at += 7)
            ids.insert(std::atoi(out.c_str() + at + 7));
        return ids;
    }

    /* An LPRng client (lpq, lprm) run with the test's lpd.conf. */
    ProcessResult Lprng(const std::string &client, const std::string &args)
    {
        return RunProcess({"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                           "mount --make-rprivate / && mount --bind " + dir_ +
                               "/lpd.conf /etc/lprng/lpd.conf && exec /usr/bin/" + client + " " +
                               args},
                          "", 30);
    }

    std::string dir_, out_, reason_, home_;
    std::unique_ptr<CupsScheduler> cups_;
    std::unique_ptr<BackgroundProcess> gateway_;
};

/* lprm removes the jobs of the user who asks, by number, by user or all
 * of them; another user's job stays, whoever asks (root on the network is
 * just another user). */
TEST_F(GatewayCommands, RemoveJobsCancelsOnlyTheAskingUsersJobs)
{
    if (!StartScheduler(false))
        GTEST_SKIP() << reason_;
    int alice1 = Submit("alice", "a1"), alice2 = Submit("alice", "a2"),
        alice3 = Submit("alice", "a3"), bob = Submit("bob", "b1"), root1 = Submit("root", "r1"),
        root2 = Submit("root", "r2");
    ASSERT_GT(root2, 0);
    StartGateway();
    if (HasFatalFailure())
        return;
    const std::string lprm = "lprm -Ualice -Poffice@127.0.0.1 ";
    const std::string rlprm = "/usr/bin/rlprm -H127.0.0.1 -Poffice ";
    struct Case {
        std::string command;
        std::set<int> left; /* the jobs still waiting after it */
        std::string says;   /* in the client's output */
    } cases[] = {
        {lprm + std::to_string(bob), {alice1, alice2, alice3, bob, root1, root2},
         "is not alice's"},
        {lprm + std::to_string(alice2), {alice1, alice3, bob, root1, root2}, "removed"},
        {rlprm + std::to_string(alice1), {alice1, alice3, bob, root1, root2}, "is not root's"},
        /* Nothing named: the asking user's first job. */
        {rlprm, {alice1, alice3, bob, root2}, "job " + std::to_string(root1) + " removed"},
        {lprm + "bob", {alice1, alice3, bob, root2}, "is not alice's"},
        {lprm + "all", {bob, root2}, "job " + std::to_string(alice3) + " removed"},
        {lprm + "999", {bob, root2}, "no job 999"},
        {lprm + "99999999999999999999", {bob, root2}, "no job 99999999999999999999"},
    };
    for (const Case &c : cases) {
        ProcessResult r = c.command.rfind("lprm", 0) == 0
                              ? Lprng("lprm", c.command.substr(5))
                              : RunProcess({"/bin/sh", "-c", c.command}, "", 30);
        std::printf("%s:\n%s%s", c.command.c_str(), r.out.c_str(), r.err.c_str());
        EXPECT_EQ(Waiting(), c.left) << c.command << "\n" << gateway_->Output();
        EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << c.command << ": " << r.out;
    }
    /* A removed job stays in the queue's history, cancelled, as CUPS's
     * cancel leaves it. */
    std::string done = cups_->Tool("lpstat", {"-W", "completed", "-o", "office"}).out;
    EXPECT_NE(done.find("office-" + std::to_string(alice2) + " "), std::string::npos) << done;
}

/* lpq and rlpq with job numbers or users list only those jobs; each as
 * CUPS shows it to a remote user, without the owner and title its policy
 * keeps private. */
TEST_F(GatewayCommands, QueueStateListsOnlyTheJobsNamedAndKeepsPrivateValues)
{
    if (!StartScheduler(false))
        GTEST_SKIP() << reason_;
    int alice = Submit("alice", "alice secret"), bob1 = Submit("bob", "bob secret"),
        bob2 = Submit("bob", "bob secret");
    ASSERT_GT(bob2, 0);
    StartGateway();
    if (HasFatalFailure())
        return;
    auto job = [](int id) { return "[job " + std::to_string(id) + "]"; };
    struct Case {
        std::string command;
        std::set<int> listed;
    } cases[] = {
        {"lpq -l -Poffice@127.0.0.1 " + std::to_string(bob1), {bob1}},
        {"lpq -l -Poffice@127.0.0.1 alice", {alice}},
        {"/usr/bin/rlpq -l -H127.0.0.1 -Poffice bob", {bob1, bob2}},
        {"/usr/bin/rlpq -l -H127.0.0.1 -Poffice " + std::to_string(alice) + " " +
             std::to_string(bob2),
         {alice, bob2}},
        {"/usr/bin/rlpq -l -H127.0.0.1 -Poffice", {alice, bob1, bob2}},
        {"/usr/bin/rlpq -l -H127.0.0.1 -Poffice carol", {}},
    };
    for (const Case &c : cases) {
        ProcessResult r = c.command.rfind("lpq", 0) == 0
                              ? Lprng("lpq", c.command.substr(4))
                              : RunProcess({"/bin/sh", "-c", c.command}, "", 30);
        std::printf("%s:\n%s%s", c.command.c_str(), r.out.c_str(), r.err.c_str());
        for (int id : {alice, bob1, bob2})
            EXPECT_EQ(r.out.find(job(id)) != std::string::npos, c.listed.count(id) == 1)
                << c.command << ": job " << id << "\n" << r.out;
        EXPECT_EQ(r.out.find("secret"), std::string::npos) << c.command << ": " << r.out;
        EXPECT_EQ(r.out.find("alice:"), std::string::npos) << c.command << ": " << r.out;
        EXPECT_EQ(r.out.find("bob:"), std::string::npos) << c.command << ": " << r.out;
    }
}

/* A PC's port names QUEUE/INSTANCE: the job prints on QUEUE with the
 * options lpoptions saved for the instance; a plain QUEUE with those saved
 * for the queue; and either with the settings' options of the queue name
 * the PC used, which come last.  An instance never saved is refused before
 * the job is sent. */
TEST_F(GatewayCommands, SavedAndSettingsOptionsGoWithTheJob)
{
    if (!StartScheduler(true))
        GTEST_SKIP() << reason_;
    ProcessResult r;
    r = cups_->Tool("lpoptions", {"-p", "office", "-o", "media=na_letter_8.5x11in"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = cups_->Tool("lpoptions", {"-p", "office/duplex", "-o", "sides=two-sided-long-edge"});
    ASSERT_EQ(r.status, 0) << r.err;
    /* Where the service, a user of its own, finds them: the system's. */
    ASSERT_EQ(rename((dir_ + "/home/.cups/lpoptions").c_str(), (dir_ + "/lpoptions").c_str()), 0);
    StartGateway("option office/duplex print-quality=4\noption plain media=iso_a5_148x210mm\n"
                 "queue plain=office\n");
    if (HasFatalFailure())
        return;
    WriteDocumentLines(dir_ + "/doc", 3, 256);
    struct Case {
        const char *queue;
        bool prints;
        std::vector<std::string> has, hasNot; /* in the options CUPS gives the device */
        bool backend = false; /* sent by CUPS's lpd backend, as a Linux machine would */
    } cases[] = {
        /* Only what was saved: not the queue's own attributes and
         * defaults, which libcups gives as a destination's options too. */
        {"office/duplex", true,
         {"sides=two-sided-long-edge", "media=na_letter_8.5x11in", "print-quality=4"},
         {"device-uri", "printer-", "finishings", "job-priority"}},
        {"office", true, {"media=na_letter_8.5x11in"}, {"sides=two-sided", "print-quality"}},
        {"plain", true, {"media=iso_a5_148x210mm"},
         {"media=na_letter", "sides=two-sided", "print-quality"}},
        {"office/duplex", true, {"sides=two-sided-long-edge"}, {}, true},
        {"office/simplex", false, {}, {}},
        {"office/duplex/x", false, {}, {}},
    };
    int printed = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.queue);
        if (c.backend)
            r = RunProcess({"/usr/bin/env", std::string("DEVICE_URI=lpd://127.0.0.1/") + c.queue,
                            kLpdBackend, "7", "alice", "report", "1", "", dir_ + "/doc"},
                           "", 30);
        else
            r = RunProcess({"/usr/bin/rlpr", "-H127.0.0.1", std::string("-P") + c.queue,
                            "-Ualice", dir_ + "/doc"},
                           "", 30);
        EXPECT_EQ(r.status == 0, c.prints) << r.out << r.err << gateway_->Output();
        if (!c.prints)
            continue;
        printed++;
        std::string info = out_ + "/job-" + std::to_string(printed) + ".info";
        ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(info).empty(); }, 30, 0.05))
            << gateway_->Output();
        std::string options = ReadWholeFile(info);
        for (const std::string &o : c.has)
            EXPECT_NE(options.find(o), std::string::npos) << options;
        for (const std::string &o : c.hasNot)
            EXPECT_EQ(options.find(o), std::string::npos) << options;
    }
    /* Each refused at its command, before the job came. */
    for (const char *refusal :
         {"refused a job for queue 'office/simplex' from 127.0.0.1: CUPS queue office has no "
          "instance simplex",
          "refused a job for queue 'office/duplex/x' from 127.0.0.1: not a plain queue name"})
        EXPECT_NE(gateway_->Output().find(refusal), std::string::npos) << gateway_->Output();
}

} // namespace
