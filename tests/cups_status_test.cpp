/*
 * What the CUPS backend tells CUPS while a port waits for a printer that
 * is off: the same cause and countdown on every protocol, and the printer
 * state reason, run as CUPS runs the backend.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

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

} // namespace
