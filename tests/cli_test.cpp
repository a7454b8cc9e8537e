/*
 * The ovnbr program, run as a user runs it: ports through the setup dialog,
 * printing to the loopback printer of `receive`, to LPRng's lpd and to
 * p910nd, giving up on a printer that is down, and the demo.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/bsd_lpd.h"
#include "tests/support/daemon.h"
#include "tests/support/lprng.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/p910nd.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"

namespace {

// Runs the ovnbr program as a child process and judges it by its exit status, its two output
// streams and the files it leaves behind. Each test gets a fresh temporary directory with the
// program's machine directory inside, so ports added by one run are there for the later runs of
// the same test and for no other test. Tests that print over the network first ask CanPrint and
// skip themselves when it says no. The usual path is to add a port, write a document, print it,
// then compare what a server received with document_.
class Cli : public ::testing::Test {
protected:
    // Only the temporary directory is made here; root_ is a path below it, so the machine's files
    // and a receiver's inbox can sit side by side and go together in TearDown. The fatal assertion
    // keeps the test body from running with paths that would start at the file system's root.
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-cli");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/machine";
    }
    void TearDown() override { RemoveTree(dir_); }

    // Puts the program and --root in front of the caller's arguments, so a test names only the
    // command it is about. The vector is taken by value, because the insertion changes it while a
    // caller such as the refusal table still reads its own copy afterwards.
    ProcessResult Ovnbr(std::vector<std::string> args, const std::string &input = "",
                        double seconds = 60)
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root_});
        return RunProcess(args, input, seconds);
    }

    /* Print needs the reserved source ports and the private network that
     * root gets in these tests. */
    bool CanPrint()
    {
        // reason_ is set only when the answer is no. The caller has to do the GTEST_SKIP itself,
        // since that macro returns from the function it stands in and would leave the test running
        // if it were used here.
        if (!IsRoot() || !HasPrivateNetwork()) {
            reason_ = "printing needs root (reserved source ports, a private network)";
            return false;
        }
        return true;
    }

    // Writes a file of exactly size bytes and returns its path. The same bytes stay in document_,
    // which a second call replaces, so a test compares with the document it wrote last.
    std::string WriteDocument(const std::string &name, size_t size)
    {
        std::string text;
        // Numbered lines make lost, repeated or reordered blocks show up in a comparison, and the
        // control bytes and the 0xff catch a path that treats the job as text. The loop may run
        // past size by part of a line, and resize cuts that off: a size of 1 leaves just "l".
        for (size_t i = 0; text.size() < size; i++)
            text += "line " + std::to_string(i) + " \x01\x02\xff of the test document\n";
        text.resize(size);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before another process opens the file.
        std::ofstream(dir_ + "/" + name, std::ios::binary) << text;
        document_ = text;
        return dir_ + "/" + name;
    }

    /* Files left in the machine's spool directory. */
    std::vector<std::string> SpoolFiles()
    {
        return ListDir(root_ + "/drives/c/WINDOWS/Spool/Printers");
    }

    // root_ lies inside dir_; document_ and reason_ are filled by WriteDocument and CanPrint and
    // are empty until then.
    std::string dir_, root_, document_, reason_;
};

} // namespace

/* An LPD port given no queue sends to a queue named after the port, which
 * the server may not have: adding and listing it say so. */
TEST_F(Cli, AnLpdPortWithoutAQueueSaysWhichQueueItsJobsName)
{
    ProcessResult r = Ovnbr({"port", "add", "NOQ:", "--address", "10.0.0.2"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("added port 'NOQ:': LPD jobs go to queue 'NOQ:' on 10.0.0.2 (the "
                         "port's name: no queue was given)"),
              std::string::npos)
        << r.out;
    // With ":lp" after the address the queue is known, so the message ends at the host. The
    // newline in the expected text proves that no remark about the port's name follows.
    r = Ovnbr({"port", "add", "WITHQ:", "--address", "10.0.0.3:lp"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("LPD jobs go to queue 'lp' on 10.0.0.3\n"), std::string::npos) << r.out;
    r = Ovnbr({"port", "add", "RAWQ:", "--address", "10.0.0.4", "--raw"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The whole output is compared here, not a part of it, so any mention of a queue would fail
    // the test.
    EXPECT_EQ(r.out, "added port 'RAWQ:': raw jobs go to 10.0.0.4, TCP port 9100\n")
        << "a raw port has no queue";

    r = Ovnbr({"port", "list"});
    // The asterisk marks a port that falls back on its own name, and the footnote explains it.
    // WITHQ: must not carry one.
    EXPECT_NE(r.out.find("NOQ:*"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("WITHQ:*"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("* no queue was given: the port's name is used"), std::string::npos)
        << r.out;
    r = Ovnbr({"port", "list", "--json"});
    // JSON keeps the two facts apart: "queue" is what was stored, here empty, and "queue_used" is
    // the name that jobs will carry.
    EXPECT_NE(r.out.find("\"queue\": \"\", \"protocol\": \"lpr\", \"queue_used\": \"NOQ:\""),
              std::string::npos)
        << r.out;
}

TEST_F(Cli, PortsAreAddedListedConfiguredAndDeletedThroughTheDialog)
{
    // No other test here runs install; they add ports to a fresh machine directory straight away,
    // so adding a port does not depend on it.
    ProcessResult r = Ovnbr({"install"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The leading zeros must be dropped and the parts read as decimal: 010 becomes 10, where an
    // octal reading would give 8. The listing below shows the address as 192.168.1.10.
    r = Ovnbr({"port", "add", "P1:", "--address", "192.168.001.010:lp"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ovnbr({"port", "list", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"name\": \"P1:\", \"address\": \"192.168.1.10\", \"queue\": \"lp\", "
                         "\"protocol\": \"lpr\""),
              std::string::npos)
        << r.out;

    // Each row breaks one rule while P1: exists: the same name in another case, a name that is the
    // beginning of an existing one, a space in the host, a second colon after the queue, and a
    // backslash in the port name.
    struct Refusal {
        std::vector<std::string> args;
        const char *message;
    } refusals[] = {
        {{"port", "add", "p1:", "--address", "10.0.0.1"},
         "The port you have just entered already exists."},
        {{"port", "add", "P", "--address", "10.0.0.1"},
         "Part of the port name is the same as an existing port name."},
        {{"port", "add", "Q", "--address", "a host:lp"}, "Input error.  Please input again."},
        {{"port", "add", "Q", "--address", "printer1:lp:x"}, "Input error.  Please input again."},
        {{"port", "add", "Q\\1", "--address", "10.0.0.1"}, "Input error.  Please input again."},
    };
    for (const Refusal &refusal : refusals) {
        r = Ovnbr(refusal.args);
        // Element 2 of the arguments is the port name, after "port" and "add", and tells which row
        // failed.
        EXPECT_EQ(r.status, 1) << refusal.args[2];
        EXPECT_NE(r.err.find(refusal.message), std::string::npos) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
    }
    r = Ovnbr({"port", "list"});
    // With P1: as the only port the list has two lines, so a refused port that had been saved
    // anyway would add a third.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << "refusals saved nothing\n" << r.out;

    // Changing the protocol must leave the other settings alone: the queue "lp" is still listed
    // although a raw port does not use it.
    r = Ovnbr({"port", "config", "P1:", "--raw", "--raw-port", "9101"});
    ASSERT_EQ(r.status, 0) << r.err;
    r = Ovnbr({"port", "list", "--json"});
    EXPECT_NE(r.out.find("\"address\": \"192.168.1.10\", \"queue\": \"lp\", \"protocol\": \"raw\", "
                         "\"raw_port\": 9101"),
              std::string::npos)
        << r.out;
    r = Ovnbr({"port", "config", "NOPE", "--lpr"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("there is no port named 'NOPE'"), std::string::npos) << r.err;

    r = Ovnbr({"port", "delete", "P1:"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Deleting the port a second time is a refusal, not a silent success, and the message shows
    // that the first delete really removed it.
    r = Ovnbr({"port", "delete", "P1:"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("there is no port named 'P1:'"), std::string::npos) << r.err;

    // The missing --address makes this a wrong command line, with status 2, whereas a well-formed
    // request that is turned down ends with 1.
    r = Ovnbr({"port", "add", "X"});
    EXPECT_EQ(r.status, 2) << "usage error";
    r = Ovnbr({"print", "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: ovnbr"), std::string::npos);
}

TEST_F(Cli, EachProtocolPrintsByteIdenticalToTheLoopbackPrinter)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    std::string inbox = dir_ + "/inbox";
    // With --jobs 3 the receiver ends by itself after one job from each port below. Its "receiving
    // on" line has to be awaited before the first print, or that print could find nobody
    // listening.
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--jobs", "3"});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();
    // Both LPD variants go to the same queue and differ only in how the job is sent; the raw port
    // goes to its default TCP port.
    struct Port {
        const char *name, *address, *protocol;
    } ports[] = {{"LPR:", "127.0.0.1:lp", "--lpr"},
                 {"STREAM:", "127.0.0.1:lp", "--lpr-stream"},
                 {"RAW:", "127.0.0.1", "--raw"}};
    // 300 * 1024 + 17 is 307217, the count expected in the message below. The 17 extra bytes keep
    // the size off a block boundary, so a short last block is sent too.
    std::string file = WriteDocument("doc.bin", 300 * 1024 + 17);
    for (const Port &p : ports) {
        ProcessResult r = Ovnbr({"port", "add", p.name, "--address", p.address, p.protocol});
        ASSERT_EQ(r.status, 0) << r.err;
        r = Ovnbr({"print", p.name, file, "--title", "doc"}, "", 60);
        EXPECT_EQ(r.status, 0) << p.name << ": " << r.err;
        EXPECT_NE(r.out.find("delivered 307217 bytes"), std::string::npos) << r.out;
    }
    // Waiting for the receiver to end comes before looking in the inbox, so that its files are
    // complete.
    ASSERT_EQ(receiver.Wait(20), 0) << receiver.Output();
    std::string log = receiver.Output();
    for (int job = 1; job <= 3; job++) {
        char folder[16];
        // Jobs are printed one after another, so folders 0001 to 0003 match the three ports in
        // order.
        std::snprintf(folder, sizeof folder, "/%04d", job);
        ASSERT_TRUE(IsDirectory(inbox + folder)) << log;
        bool found = false;
        for (const std::string &name : ListDir(inbox + folder)) {
            // A job that came by LPD has its data in a file whose name starts with "df", a raw job
            // in a file named "raw". Other files, such as an LPD control file, are not compared.
            if (name.rfind("df", 0) == 0 || name == "raw") {
                // Comparing inside EXPECT_TRUE keeps some 300 KB of binary text out of the output
                // when the comparison fails.
                EXPECT_TRUE(ReadWholeFile(inbox + folder + "/" + name) == document_)
                    << folder << name;
                found = true;
            }
        }
        // Without this check a folder holding no data file would pass, since the loop above would
        // have compared nothing.
        EXPECT_TRUE(found) << log;
    }
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(Cli, APrinterThatIsDownIsGivenUpAndLeavesNothingBehind)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    // No server is started in this test, so within the private network both connections are
    // refused.
    ASSERT_EQ(Ovnbr({"port", "add", "DOWN:", "--address", "127.0.0.1:lp"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "DOWNRAW:", "--address", "127.0.0.1", "--raw"}).status, 0);
    std::string file = WriteDocument("doc.txt", 1000);
    for (const char *port : {"DOWN:", "DOWNRAW:"}) {
        // The command is spelled out because --virtual-clock has to stand before "print", where
        // the helper puts only --root. The 30 s of retrying are counted on that clock, and the
        // last argument limits the real time to 60 s.
        ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "--virtual-clock", "print",
                                      port, file, "--give-up-after", "30"},
                                     "", 60);
        EXPECT_EQ(r.status, 1) << port << r.err;
        EXPECT_NE(r.err.find("not delivered: gave up after 30 s"), std::string::npos) << r.err;
        // Giving up has to remove the spooled job as well. Checking inside the loop shows which
        // port left a file behind.
        EXPECT_TRUE(SpoolFiles().empty());
    }
}

/* --level 1 as the help gives it, on each protocol, to a printer that is
 * down: a counted port makes its one attempt and says so, with no "next
 * try" it will not make; raw and streamed ports try until connected, as at
 * level 2, here until the user gives up. */
TEST_F(Cli, LevelOneIsOneAttemptOnACountedPortAndRetriesOnTheOthers)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    ASSERT_EQ(Ovnbr({"port", "add", "DOWN:", "--address", "127.0.0.1:lp"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "DOWNSTREAM:", "--address", "127.0.0.1:lp", "--lpr-stream"})
                  .status,
              0);
    ASSERT_EQ(Ovnbr({"port", "add", "DOWNRAW:", "--address", "127.0.0.1", "--raw"}).status, 0);
    std::string file = WriteDocument("doc.txt", 1000);
    // says is the reason expected on standard error; it is what tells a single failed attempt from
    // retries that were ended by the time limit, as the exit status is 1 for both.
    struct Case {
        const char *port;
        const char *says;
    } cases[] = {
        /* Not "the job was deleted": nobody deleted it. */
        {"DOWN:", "not delivered: the one attempt a level-1 job gets on a counted LPD port "
                  "failed"},
        /* Still trying when the user's patience ran out. */
        {"DOWNSTREAM:", "not delivered: gave up after 20 s"},
        {"DOWNRAW:", "not delivered: gave up after 20 s"},
    };
    for (const Case &c : cases) {
        // All three runs get the same level and the same limit of 20 s, so a difference in the
        // outcome comes from the port's protocol alone.
        ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "--virtual-clock", "print",
                                      c.port, file, "--level", "1", "--give-up-after", "20"},
                                     "", 60);
        EXPECT_EQ(r.status, 1) << c.port << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << c.port << r.err;
        /* Only the counted port must not promise a try it will not make;
         * the others do try again, and may say so. */
        if (std::string(c.port) == "DOWN:") {
            EXPECT_EQ(r.err.find("next try in"), std::string::npos) << c.port << r.err;
        }
    }
}

/* Counts say "1 byte"; `receive` stopped by SIGTERM ends with 128+15, as
 * the exit table says. */
TEST_F(Cli, OneByteIsDeliveredInTheSingularAndReceiveEndsWith128PlusItsSignal)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    std::string inbox = dir_ + "/inbox";
    // No --jobs is given, so this receiver goes on serving until it is stopped below.
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();
    ASSERT_EQ(Ovnbr({"port", "add", "ONE:", "--address", "127.0.0.1", "--raw"}).status, 0);
    std::string file = WriteDocument("one.txt", 1);
    ProcessResult r = Ovnbr({"print", "ONE:", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("delivered 1 byte to 'ONE:'"), std::string::npos) << r.out;
    // The print has been checked by now, so the signal reaches a receiver whose one job was
    // already delivered.
    receiver.Stop();
    int status = receiver.Wait(0);
    /* Under qemu-i386 (7.2) a process that has handled a signal gets
     * EDEADLK from its next pthread_join and aborts there; a 32-bit
     * program running natively does not. */
    if (!UnderUserModeEmulator()) {
        EXPECT_EQ(status, 128 + SIGTERM) << receiver.Output();
    }
}

/* A raw printer that takes part of a job and then resets the connection
 * prints what it got: `print` says the job was cut short and after how
 * much, in words, and that it is not sent again. */
TEST_F(Cli, ARawJobCutShortIsSaidSo)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    ScriptedPeer printer;
    // The script serves one connection: read 1000 bytes, then reset. It is written before Start,
    // so it is in place when the first connection arrives.
    printer.Next().Expect(1000).Reset();
    std::string error;
    ASSERT_TRUE(printer.Start(&error)) << error;
    // The port number is asked for after Start, and the test passes it on as the raw port instead
    // of relying on 9100.
    ASSERT_EQ(Ovnbr({"port", "add", "CUT:", "--address", "127.0.0.1", "--raw", "--raw-port",
                     std::to_string(printer.Port())})
                  .status,
              0);
    // 8 MiB is far more than the 1000 bytes the peer reads. A small document could fit into the
    // socket buffers and be handed over completely before the reset was noticed.
    std::string file = WriteDocument("big.bin", 8u << 20);
    ProcessResult r = Ovnbr({"print", "CUT:", file});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("port 'CUT:': cut short after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a raw printer prints what it got, so the job is not sent again"),
              std::string::npos)
        << r.err;
    // The failure must be told in words, so the bare error number may not appear in the message.
    EXPECT_EQ(r.err.find("(error 88)"), std::string::npos) << r.err;
    EXPECT_TRUE(SpoolFiles().empty());
}

/* Every protocol to the servers that take it; the streamed job to LPRng
 * prints on the attempt after LPRng refused its fixed count, and print
 * shows that refusal in LPRng's words. */
TEST_F(Cli, PrintsToLprngAndP910ndAndAStreamedJobToLprngAfterItsRefusal)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    // Each call gives a reason or an empty text, so the joined text is empty only when both
    // servers can be used.
    std::string why = Lprng::Unavailable() + P910nd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    Lprng lpd;
    P910nd raw;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ASSERT_TRUE(raw.Start(&error)) << error;
    std::string file = WriteDocument("doc.bin", 200 * 1024 + 3);
    // LPRNG: and STREAM: lead to the same lpd and queue, one with a counted job and one with a
    // streamed job, so the output of both gathers in one place.
    ASSERT_EQ(Ovnbr({"port", "add", "LPRNG:", "--address", "127.0.0.1:lp"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "P9100:", "--address", "127.0.0.1", "--raw"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "STREAM:", "--address", "127.0.0.1:lp", "--lpr-stream"}).status,
              0);
    ProcessResult r = Ovnbr({"print", "LPRNG:", file});
    EXPECT_EQ(r.status, 0) << r.err;
    // The server prints after it has accepted the job, so the end of the print command does not
    // mean that the output is there yet. 200 * 1024 + 3 gives 204803 bytes to wait for.
    EXPECT_TRUE(lpd.WaitOutput(document_.size(), 10000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == document_);
    r = Ovnbr({"print", "P9100:", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(raw.WaitOutput(document_.size(), 10000)) << raw.Log();
    EXPECT_TRUE(raw.Output() == document_);
    /* On the real clock: the print shows the refusal during the monitor's
     * wait of 3 s before the next attempt, and so does `jobs` from another
     * process. */
    BackgroundProcess print({ProgramPath(), "--root", root_, "print", "STREAM:", file,
                             "--give-up-after", "30"});
    // Only the part common to both places is kept here: `jobs` puts "printing: " in front of it,
    // and the print's own message goes on after it.
    const std::string refusal = "127.0.0.1:515 refused the streamed job for queue lp (answer 2: "
                                "\"lp: insufficient file space\")";
    std::string listed;
    EXPECT_TRUE(WaitUntil(
        [&] {
            // listed belongs to the test, not to the lambda, so a failure shows the last listing
            // that was read.
            listed = Ovnbr({"jobs"}).out;
            return listed.find("printing: " + refusal) != std::string::npos;
        },
        30))
        << listed;
    EXPECT_EQ(print.Wait(60), 0) << print.Output();
    // r is reused to hold the background program's text for the check that follows.
    r.err = print.Output();
    EXPECT_NE(r.err.find("127.0.0.1:515 refused the streamed job for queue lp (answer 2: \"lp: "
                         "insufficient file space\"); the next try announces its data file as "
                         "read until the close; next try in "),
              std::string::npos)
        << r.err;
    // The counted job printed earlier is still in the output, so two documents are expected: 2 *
    // 204803 = 409606 bytes. Anything printed from the refused attempt would break the comparison.
    EXPECT_TRUE(lpd.WaitOutput(2 * document_.size(), 10000)) << lpd.Log();
    EXPECT_TRUE(lpd.Output() == document_ + document_) << "printed twice, byte-identical";
}

/* BSD lpd takes the streamed job's fixed count and refuses the job at its
 * end, and a count of 0 at once: print says so in its words and names the
 * fix, and the byte-counted job that fix makes prints. */
TEST_F(Cli, AStreamedJobToBsdLpdEndsWithItsAnswerAndTheFix)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    std::string why = BsdLpd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    BsdLpd lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    std::string file = WriteDocument("doc.bin", 100 * 1024 + 9);
    ASSERT_EQ(Ovnbr({"port", "add", "BSD:", "--address", "127.0.0.1:lp", "--lpr-stream"}).status,
              0);
    // The virtual clock is used because more than one attempt is needed before the program can
    // tell that this server takes no job of unknown length.
    ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "--virtual-clock", "print",
                                  "BSD:", file, "--give-up-after", "30"},
                                 "", 60);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("port 'BSD:': not delivered: 127.0.0.1:515 refused the streamed job for "
                         "queue lp (answer 1); this server takes no job of unknown length: tick "
                         "\"Validate byte count\" in the port's setup ('ovnbr port config BSD: "
                         "--lpr')"),
              std::string::npos)
        << r.err;
    // Neither refused attempt may have printed anything, not even a part.
    EXPECT_EQ("", lpd.Output());
    // The command is the one the message just recommended. The port keeps its address and queue,
    // and only the way of announcing the size changes.
    ASSERT_EQ(Ovnbr({"port", "config", "BSD:", "--lpr"}).status, 0);
    r = Ovnbr({"print", "BSD:", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(lpd.WaitOutput(document_.size(), 10000)) << lpd.Log();
    // The output equals a single document, so the counted job printed once and the refused ones
    // added nothing before it.
    EXPECT_TRUE(lpd.Output() == document_);
}

/* The wait's line names the step the server refused, and its advice fits
 * what the next try can change: a refused control file is no data file's
 * refusal; a streamed job's refused fixed count makes the next try
 * announce 0 bytes, and a refused count of 0 (BSD lpd's answer) leaves
 * only the byte-counted protocol.  On the real clock, as the print shows
 * its waits (the second case waits the monitor's first 3 s); each print is
 * interrupted once its line is there. */
TEST_F(Cli, ARefusalsLineNamesTheRefusedStepAndTheFixThatFits)
{
    if (!CanPrint())
        GTEST_SKIP() << reason_;
    std::string file = WriteDocument("doc.bin", 10 * 1024);
    ASSERT_EQ(Ovnbr({"port", "add", "STREAM:", "--address", "127.0.0.1:lp", "--lpr-stream"}).status,
              0);
    ScriptedPeer::LpdOptions control, fixed, zero;
    control.controlFileAck = 1;
    control.words = "lp: control file rejected";
    fixed.dataSubcommandAck = 1;
    fixed.words = "lp: no room for that count";
    zero.dataSubcommandAck = 1;
    zero.words = "lp: no job of unknown length";
    struct Case {
        const char *what;
        std::vector<ScriptedPeer::LpdOptions> attempts;
        std::string line; /* the line of the last attempt's refusal */
    } cases[] = {
        {"the control file's contents refused", {control},
         "127.0.0.1:515 refused the control file of the job for queue lp (answer 1: \"lp: "
         "control file rejected\"); next try in "},
        {"the fixed count, then a count of 0 refused", {fixed, zero},
         "127.0.0.1:515 refused the streamed job for queue lp (answer 1: \"lp: no job of "
         "unknown length\"); this server takes no job of unknown length: tick \"Validate byte "
         "count\" in the port's setup ('ovnbr port config STREAM: --lpr'); next try in "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedPeer peer(515);
        for (const ScriptedPeer::LpdOptions &attempt : c.attempts)
            peer.Next().Lpd(attempt);
        peer.Default().Hold();
        std::string error;
        ASSERT_TRUE(peer.Start(&error)) << error;
        BackgroundProcess print({ProgramPath(), "--root", root_, "print", "STREAM:", file});
        const std::string words(c.attempts.back().words);
        EXPECT_TRUE(WaitUntil([&] { return print.Output().find(words) != std::string::npos; },
                              30))
            << print.Output();
        /* The line is written whole: once its words are there, so is it. */
        EXPECT_TRUE(WaitUntil(
            [&] {
                std::string out = print.Output();
                return out.find(" s)\n", out.find(words)) != std::string::npos;
            },
            5));
        EXPECT_NE(print.Output().find(c.line), std::string::npos) << print.Output();
        print.Signal(SIGINT);
        EXPECT_EQ(print.Wait(30), 130) << print.Output();
        peer.Stop();
    }
    EXPECT_TRUE(SpoolFiles().empty());
}

TEST_F(Cli, TheDemoRunsToTheEnd)
{
    if (!IsRoot())
        GTEST_SKIP() << "the demo's private user namespace is not tested here without root";
    // The demo is started without --root and with a longer limit of 120 s. Besides the exit status
    // its closing sentence is checked, since that is where it reports on the jobs' contents.
    ProcessResult r = RunProcess({ProgramPath(), "demo"}, "", 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("every job arrived intact"), std::string::npos) << r.out;
}

namespace {

/* A connection to the loopback printer, speaking RFC 1179 by hand. */
struct LpdClient {
    // The connected socket, or -1 when connecting failed or the test has closed it; the destructor
    // closes whatever is still open.
    int fd = -1;
    explicit LpdClient(int port)
    {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa;
        std::memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_port = htons((uint16_t)port);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // After a failed connect the number is set to -1 at once, so the destructor does not close
        // it a second time and a test can check for it.
        if (connect(fd, (sockaddr *)&sa, sizeof sa) != 0) {
            close(fd);
            fd = -1;
        }
        // A server that stays silent for 10 s makes recv fail instead of blocking the test
        // forever. Answer then gives -1, just as it does for a closed connection.
        timeval tv = {10, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~LpdClient()
    {
        if (fd >= 0)
            close(fd);
    }
    // MSG_NOSIGNAL turns a write to a connection the server has already closed into an error.
    // Without it SIGPIPE would end the whole test program.
    void Send(const std::string &bytes) { send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    /* The next answer byte; -1 when the server closed instead. */
    int Answer()
    {
        // The byte is unsigned so that an answer of 255 stays 255 and cannot be mistaken for the
        // -1 that means no answer.
        unsigned char c;
        return recv(fd, &c, 1, 0) == 1 ? c : -1;
    }
};

} // namespace

TEST_F(Cli, TheLoopbackPrinterRefusesBadInputAndKeepsServing)
{
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "the loopback printer's port 515 needs root and a private network";
    std::string inbox = dir_ + "/inbox";
    // The receiver ends after one job, so a refused job must not count as one: if it did, the
    // program would be gone before the proper job at the end.
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--raw-port", "0",
                                "--jobs", "1"});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();

    // The command byte and the digits after it are separate literals because a hex escape takes in
    // every hex digit that follows: "\x035" would be one character, not the byte 3 and a "5". Each
    // data file line gives the subcommand, the size, a space, the name and a line feed.
    struct Case {
        const char *why;
        std::string bytes; /* after the receive-job command was accepted */
        int answer;        /* to the last step: 0 accepted, else refused; -1 closed */
    } cases[] = {
        {"a file name that would leave the job's folder", "\x03" "5 ../escape\n", 1},
        {"a size that is not a number", "\x03" "5x dfA001h\n", 1},
        {"an unknown subcommand", "\x07" "5 dfA001h\n", 1},
        {"a data file shorter than announced", "\x03" "10 dfA001h\n" "12345", 2},
        {"a data file longer than announced", "\x03" "3 dfA001h\n" "12345", 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        LpdClient client(515);
        ASSERT_GE(client.fd, 0);
        // Each case has to open a job first, and a fresh connection per case keeps one refusal
        // from affecting the next.
        client.Send("\x02" "lp\n");
        ASSERT_EQ(client.Answer(), 0);
        client.Send(c.bytes);
        // A 2 in the table marks the cases that are refused in two steps: the subcommand line is
        // answered with 0, and only the data after it is turned down.
        if (c.answer == 2) {
            ASSERT_EQ(client.Answer(), 0) << "the subcommand itself is well formed";
            // Only the case announcing 10 bytes contains "10 ". Closing just the sending side
            // tells the server that no more data will come, while its answer can still be read. In
            // the longer file, 3 bytes are announced and the "4" stands where the closing zero
            // byte belongs.
            if (c.bytes.find("10 ") != std::string::npos)
                shutdown(client.fd, SHUT_WR); /* five bytes short, then the end */
        }
        EXPECT_NE(client.Answer(), 0);
    }
    {
        LpdClient client(515);
        client.Send("\x09garbage\n");
        EXPECT_EQ(client.Answer(), -1) << "an unknown command closes the connection";
    }
    /* After all that the printer still takes a proper job. */
    LpdClient client(515);
    client.Send("\x02" "lp\n");
    ASSERT_EQ(client.Answer(), 0);
    client.Send(std::string("\x03" "5 dfA001h\n"));
    ASSERT_EQ(client.Answer(), 0);
    // The length of 6 is given because a string made from the literal alone would stop at the zero
    // byte. That byte follows the 5 announced bytes and ends the data file.
    client.Send(std::string("hello\0", 6));
    ASSERT_EQ(client.Answer(), 0);
    // The connection is closed now and not at the end of the scope, because the receiver is
    // awaited while client still exists. Setting fd to -1 keeps the destructor from closing the
    // number again.
    close(client.fd);
    client.fd = -1;
    ASSERT_EQ(receiver.Wait(20), 0) << receiver.Output();
    // The accepted job is in folder 0001, so the refused ones used up no number, and the closing
    // zero byte is not part of the stored file.
    EXPECT_EQ(ReadWholeFile(inbox + "/0001/dfA001h"), "hello");
    EXPECT_NE(receiver.Output().find("refused"), std::string::npos);
    struct stat st;
    EXPECT_NE(stat((dir_ + "/escape").c_str(), &st), 0) << "nothing was written outside";
}

/* What the command line refuses, and with which status: 2 for a wrong
 * command line (with the reason), 1 for a refusal, 0 for help. */
TEST_F(Cli, TheCommandLineRefusesWhatIsWrongWithTheRightStatus)
{
    // The rows below need an existing LPD port: to be refused as a duplicate, to be told that
    // --raw-port does not apply to it, and to be printed to.
    ASSERT_EQ(Ovnbr({"port", "add", "P1:", "--address", "10.0.0.1:lp"}).status, 0);
    // An existing file of no bytes, so that the refusal is about its being empty and not about its
    // being missing.
    std::string empty = dir_ + "/empty";
    std::ofstream(empty).close();
    // Rows run in order on one machine directory. Those ending with 0 only show help, the version
    // or the job list, so P1: stays as it was added. Some expected texts contain a line break,
    // which ties them to the way the help is wrapped. Rows differing in one value mark a limit:
    // 70000 and 0 both lie outside the ports 1 to 65535.
    struct Row {
        std::vector<std::string> args;
        int status;
        std::string said; /* on standard output for status 0, else on standard error */
    } rows[] = {
        {{"--version"}, 0, "ovnbr "},
        {{"port", "--help"}, 0, "port add|config|delete|list"},
        {{"port", "add", "-h"}, 0, "Adds a port"},
        {{"port", "config", "P1:", "--help"}, 0, "at least\none is needed"},
        {{"print", "-h"}, 0, "retried (after 3, 6, 12,\n                         24 s, ...) until it is cancelled"},
        {{"print", "--help"}, 0, "--quiet"},
        {{"jobs", "--help"}, 0, "every process"},
        {{"help", "cancel"}, 0, "Deletes job JOB"},
        {{"port", "list", "--json=x"}, 2, "unexpected 'x'"},
        {{"port", "add", "X", "--address", "1.2.3.4", "--raw", "--lpr"}, 2,
         "--raw and --lpr conflict"},
        {{"port", "add", "X", "--address=1.2.3.4", "--raw-port=9000"}, 2,
         "--raw-port applies to a raw port: add --raw"},
        {{"port", "add", "X", "--address", "1.2.3.4", "--raw", "--raw-port", "70000"}, 2,
         "--raw-port: '70000' is not a port number 1-65535"},
        {{"port", "add", "X", "--address", "1.2.3.4", "--raw", "--raw-port", "x1"}, 2,
         "'x1' is not a port number"},
        {{"port", "add", "X", "--address", "1.2.3.4", "--raw", "--raw-port", "0"}, 2,
         "'0' is not a port number"},
        {{"port", "config", "P1:"}, 2, "nothing to change for port 'P1:'"},
        {{"port", "config", "P1:", "--raw-port", "9101"}, 2,
         "--raw-port applies to a raw port: port 'P1:' is not one"},
        {{"port", "add", "Q", "--address", "a host:lp"}, 1,
         "Input error.  Please input again. (--address: a host name may not contain a space"},
        {{"port", "add", "Q", "--address", "printer1:lp:x"}, 1,
         "(--address: a queue name may not contain ':'"},
        {{"port", "add", "Q\\1", "--address", "10.0.0.1"}, 1,
         "(NAME: a port name may not contain '\\')"},
        {{"port", "add", "p1:", "--address", "10.0.0.1"}, 1,
         "port 'p1:' not added: The port you have just entered already exists."},
        {{"port", "delete", "NOPE"}, 1, "there is no port named 'NOPE'"},
        {{"port", "frob"}, 2, "unknown port command 'frob'"},
        {{"frob"}, 2, "unknown command 'frob'"},
        {{"--frob"}, 2, "unknown option --frob"},
        {{"jobs", "--all"}, 2, "unexpected '--all'"},
        {{"jobs"}, 0, "no jobs"},
        {{"cancel", "0"}, 2, "'0' is not a job number"},
        {{"pause", "x"}, 2, "'x' is not a job number"},
        {{"resume", "1", "2"}, 2, "name one job"},
        {{"resume"}, 2, "name one job"},
        {{"cancel", "99"}, 1, "there is no job 99 (see 'ovnbr jobs')"},
        {{"print", "P1:", "--level", "3"}, 2, "--level is 1 or 2"},
        {{"print", "P1:", "--give-up-after", "0"}, 2, "--give-up-after takes a number"},
        {{"print", "NOPE:", empty}, 1, "there is no port named 'NOPE:'"},
        {{"print", "P1:", empty}, 1, "nothing to print: " + empty + " is empty"},
        {{"print", "P1:", "-"}, 1, "nothing to print: the input is empty"},
    };
    for (const Row &row : rows) {
        // The arguments are joined into one line, so a failure names the command that caused it.
        std::string line;
        for (const std::string &a : row.args)
            line += a + " ";
        SCOPED_TRACE(line);
        ProcessResult r = Ovnbr(row.args);
        EXPECT_EQ(r.status, row.status) << r.out << r.err;
        // Help and results belong on standard output and complaints on standard error, so a right
        // message on the wrong stream fails as well. The row that prints "-" gets the helper's
        // default input, which is empty.
        const std::string &said = row.status == 0 ? r.out : r.err;
        EXPECT_NE(said.find(row.said), std::string::npos) << said;
    }
    // The helper passes --root and its directory as two arguments, so the form with "=" is started
    // directly. Finding P1: proves that the same machine directory was opened.
    ProcessResult r = RunProcess({ProgramPath(), "--root=" + root_, "port", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("P1:"), std::string::npos) << "--root=DIR is --root DIR";
}
