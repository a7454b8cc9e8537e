/*
 * What the CUPS backend tells CUPS while a port waits for a printer that
 * is off: the same cause and countdown on every protocol, and the printer
 * state reason, run as CUPS runs the backend.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"
#include "tests/support/scripted_peer.h"

namespace {

TEST(CupsBackendStatus, EveryProtocolTellsWhyItWaitsAndWhenItTriesAgain)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    std::string dir = MakeTempDir("ovnbr-cups-status");
    std::string root = dir + "/machine", doc = dir + "/doc.txt";
    ASSERT_TRUE(WriteWholeFile(doc, "a document for a printer that is off\n"));
    struct Case {
        const char *port;
        std::vector<std::string> protocol;
        const char *target;
    };
    /* Nothing listens in this private network. */
    const Case cases[] = {
        {"COUNTED:", {"--address", "127.0.0.1:lp", "--lpr"}, "127.0.0.1:515"},
        {"STREAMED:", {"--address", "127.0.0.1:lp", "--lpr-stream"}, "127.0.0.1:515"},
        {"RAW:", {"--address", "127.0.0.1", "--raw", "--raw-port", "9"}, "127.0.0.1:9"},
    };
    for (const Case &c : cases) {
        std::vector<std::string> add = {ProgramPath(), "--root", root, "port", "add", c.port};
        add.insert(add.end(), c.protocol.begin(), c.protocol.end());
        ProcessResult added = RunProcess(add);
        ASSERT_EQ(added.status, 0) << added.err;
        BackgroundProcess backend({"/usr/bin/env", std::string("DEVICE_URI=ovnbr:/") + c.port,
                                   "PRINTER=office", ProgramPath(), "--root", root, "cups",
                                   "backend", "7", "alice", "report", "1", "", doc});
        std::string waiting = std::string(c.target) + " refused the connection; next try in ";
        EXPECT_TRUE(WaitForOutput(backend, waiting, 20)) << c.port << "\n" << backend.Output();
        std::string out = backend.Output();
        size_t info = out.find(waiting);
        ASSERT_NE(info, std::string::npos) << c.port;
        EXPECT_EQ(out.rfind("INFO: ", info), out.rfind('\n', info) + 1)
            << c.port << ": the countdown is an INFO line, the job's state message\n" << out;
        EXPECT_TRUE(WaitForOutput(backend, "STATE: +offline-report", 5))
            << c.port << "\n" << backend.Output();
        backend.Stop(); /* CUPS cancels the job */
        EXPECT_NE(backend.Output().find("STATE: -offline-report"), std::string::npos)
            << c.port << ": the reason goes with the job\n" << backend.Output();
    }
    RemoveTree(dir);
}

/* The lines of `out` that hold `text`. */
std::vector<std::string> LinesWith(const std::string &out, const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos)
            lines.push_back(line);
    return lines;
}

/* A counted port's countdown always carries the fault that it waits out,
 * also when the next attempt's "Sending..." comes before its last line;
 * a job the user paused goes back to CUPS held as paused, not as one the
 * monitor holds. */
TEST(CupsBackendStatus, ACountedWaitKeepsItsFaultTextAndAPausedJobIsSaidPaused)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    std::string dir = MakeTempDir("ovnbr-cups-status");
    std::string root = dir + "/machine", doc = dir + "/doc.txt";
    ASSERT_TRUE(WriteWholeFile(doc, "a document for a printer that is off\n"));
    ProcessResult added = RunProcess({ProgramPath(), "--root", root, "port", "add", "COUNTED:",
                                      "--address", "127.0.0.1:lp", "--lpr"});
    ASSERT_EQ(added.status, 0) << added.err;
    BackgroundProcess backend({"/usr/bin/env", "DEVICE_URI=ovnbr:/COUNTED:", "PRINTER=office",
                               ProgramPath(), "--root", root, "cups", "backend", "7", "alice",
                               "report", "1", "", doc});
    /* The second wait: the first one's every line and the next attempt's
     * start are behind. */
    ASSERT_TRUE(WaitForOutput(backend, "next try in 6 s", 30)) << backend.Output();
    std::vector<std::string> countdown = LinesWith(backend.Output(), "next try in");
    ASSERT_GE(countdown.size(), 2u) << backend.Output();
    for (const std::string &line : countdown)
        EXPECT_EQ(0u, line.rfind("INFO: Cannot print(Network Error): 127.0.0.1:515 refused", 0))
            << line << "\n" << backend.Output();

    ProcessResult jobs = RunProcess({ProgramPath(), "--root", root, "jobs", "--json"});
    size_t at = jobs.out.find("\"id\": ");
    ASSERT_NE(at, std::string::npos) << jobs.out;
    std::string id = std::to_string(std::atol(jobs.out.c_str() + at + 6));
    ProcessResult paused = RunProcess({ProgramPath(), "--root", root, "pause", id});
    ASSERT_EQ(paused.status, 0) << paused.err;
    EXPECT_EQ(backend.Wait(30), 3) << "CUPS_BACKEND_HOLD\n" << backend.Output();
    std::string out = backend.Output();
    EXPECT_NE(out.find("ERROR: port 'COUNTED:': the job was paused in the ovnbr spooler"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("the monitor holds"), std::string::npos) << out;
    RemoveTree(dir);
}

/* A raw printer that takes part of a job and then resets the connection:
 * it prints what it got, so the job is not given back to CUPS to be sent
 * again (it would print twice); the message names the port and says what
 * happened, in words. */
TEST(CupsBackendStatus, ARawJobCutShortIsNotSentAgain)
{
    if (!OVNBR_HAVE_CUPS)
        GTEST_SKIP() << "this build has no CUPS backend (built without libcups)";
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "printing needs root (reserved source ports, a private network)";
    std::string dir = MakeTempDir("ovnbr-cups-status");
    std::string root = dir + "/machine", doc = dir + "/doc.bin";
    ASSERT_TRUE(WriteWholeFile(doc, std::string(8u << 20, 'r')));
    /* The printer: takes 1000 bytes, then resets the connection. */
    ScriptedPeer printer;
    printer.Next().Expect(1000).Reset();
    std::string error;
    ASSERT_TRUE(printer.Start(&error)) << error;
    const int port = printer.Port();
    ProcessResult added =
        RunProcess({ProgramPath(), "--root", root, "port", "add", "CUT:", "--address",
                    "127.0.0.1", "--raw", "--raw-port", std::to_string(port)});
    ASSERT_EQ(added.status, 0) << added.err;
    ProcessResult r = RunProcess({"/usr/bin/env", "DEVICE_URI=ovnbr:/CUT:", "PRINTER=office",
                                  ProgramPath(), "--root", root, "cups", "backend", "9", "alice",
                                  "report", "1", "", doc},
                                 "", 60);
    EXPECT_EQ(r.status, 1) << "CUPS_BACKEND_FAILED, not a retry\n" << r.err;
    EXPECT_NE(r.err.find("ERROR: port 'CUT:': cut short after "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("a raw printer prints what it got, so the job is not sent again"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("(error 88)"), std::string::npos) << r.err;
    RemoveTree(dir);
}

} // namespace
