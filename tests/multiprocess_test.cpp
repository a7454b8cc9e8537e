/*
 * Several ovnbr processes on one machine root: what one spooler process
 * guarantees on Windows (each job number handed out once, one job at a
 * time per port, the temporary files of one job never touched by another)
 * must hold across processes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/machine.h"
#include "platform/registry.h"
#include "tests/support/daemon.h"
#include "tests/support/lprng.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

DWORD ConfigValue(const char *name)
{
    HKEY key;
    DWORD value = 0xFFFFFFFF, size = sizeof value;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE,
                      "SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP "
                      "Nimbrel Port\\Config",
                      0, KEY_READ, &key) == ERROR_SUCCESS) {
        RegQueryValueExA(key, name, nullptr, nullptr, (LPBYTE)&value, &size);
        RegCloseKey(key);
    }
    return value;
}

} // namespace

TEST(MultiProcess, PrintsStartedTogetherOnOneRootAllArriveWithTheirOwnJobNumbers)
{
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "needs root: reserved source ports, LPRng, a private network";
    std::string why = Lprng::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    std::string dir = MakeTempDir("ovnbr-multi");
    std::string root = dir + "/machine", inbox = dir + "/inbox";
    Lprng lpd;
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    /* LPRng holds 127.0.0.1:515; the program's loopback printer takes
     * 127.0.0.2 for the streamed LPD and the raw port. */
    const int kPerPort = 3;
    BackgroundProcess receiver({ProgramPath(), "receive", "--dir", inbox, "--bind", "127.0.0.2",
                                "--jobs", std::to_string(2 * kPerPort)});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();

    struct Port {
        const char *name, *address, *protocol;
    } ports[] = {{"COUNTED:", "127.0.0.1:lp", "--lpr"},
                 {"STREAMED:", "127.0.0.2:lp", "--lpr-stream"},
                 {"RAW:", "127.0.0.2", "--raw"}};
    for (const Port &p : ports) {
        ProcessResult r = RunProcess({ProgramPath(), "--root", root, "port", "add", p.name,
                                      "--address", p.address, p.protocol});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    /* Documents of different sizes, each line naming its document. */
    std::vector<std::string> documents;
    std::vector<BackgroundProcess *> prints;
    for (int i = 0; i < 3 * kPerPort; i++) {
        std::string path = dir + "/doc" + std::to_string(i);
        documents.push_back(WriteDocumentLines(path, i, (size_t)(20000 + 7919 * i)));
        prints.push_back(new BackgroundProcess({ProgramPath(), "--root", root, "print",
                                                ports[i % 3].name, path, "--give-up-after",
                                                "120"}));
    }
    for (size_t i = 0; i < prints.size(); i++) {
        EXPECT_EQ(prints[i]->Wait(150), 0) << "print " << i << ": " << prints[i]->Output();
        delete prints[i];
    }
    ASSERT_EQ(receiver.Wait(30), 0) << receiver.Output();

    /* Every job arrived whole, at the printer its port names. */
    std::multiset<std::string> arrived, control;
    ReceivedFiles(inbox, &arrived, &control);
    /* A number taken twice gives two jobs one control file name. */
    std::set<std::string> controlFiles(control.begin(), control.end());
    ASSERT_TRUE(lpd.WaitOutput(documents[0].size() + documents[3].size() + documents[6].size(),
                               20000));
    std::string printed = lpd.Output();
    for (int i = 0; i < 3 * kPerPort; i++) {
        if (i % 3 == 0)
            EXPECT_NE(printed.find(documents[(size_t)i]), std::string::npos) << "document " << i;
        else
            EXPECT_EQ(arrived.count(documents[(size_t)i]), 1u) << "document " << i;
    }
    EXPECT_EQ(controlFiles.size(), (size_t)kPerPort) << "streamed jobs took distinct numbers";

    /* Six documents took job numbers (counted and streamed; raw takes
     * none): 0 to 5 in some order, so SeqNum ends at 5.  Every one of the
     * nine connections moved PortNum down from 1023. */
    ASSERT_TRUE(PlatMachineOpen(root.c_str(), PLAT_MACHINE_PERSISTENT)) << PlatLastDiagnostic();
    EXPECT_EQ(ConfigValue("SeqNum"), 5u);
    DWORD portNum = ConfigValue("PortNum");
    EXPECT_LT(portNum, 1023u);
    EXPECT_GE(portNum, 600u);
    PlatMachineClose();
    EXPECT_TRUE(ListDir(root + "/drives/c/WINDOWS/Spool/Printers").empty());
    RemoveTree(dir);
}

/* Every ovnbr command sweeps the spool directory as it loads the monitor:
 * a `port list` while another ovnbr is still spooling a document must not
 * take that document's data file away. */
TEST(MultiProcess, APortListWhileAnotherPrintIsSpoolingLeavesItsDataFileAlone)
{
    if (!IsRoot() || !HasPrivateNetwork())
        GTEST_SKIP() << "needs root: reserved source ports, a private network";
    std::string dir = MakeTempDir("ovnbr-sweep");
    std::string root = dir + "/machine", inbox = dir + "/inbox", fifo = dir + "/document";
    std::string spool = root + "/drives/c/WINDOWS/Spool/Printers";
    BackgroundProcess receiver(
        {ProgramPath(), "receive", "--dir", inbox, "--bind", "127.0.0.2", "--jobs", "1"});
    ASSERT_TRUE(WaitForOutput(receiver, "receiving on", 10)) << receiver.Output();
    ProcessResult added = RunProcess({ProgramPath(), "--root", root, "port", "add", "P:",
                                      "--address", "127.0.0.2:lp", "--lpr"});
    ASSERT_EQ(added.status, 0) << added.err;

    /* The document comes from a pipe, so the print is still spooling
     * while the second command starts. */
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    BackgroundProcess print(
        {ProgramPath(), "--root", root, "print", "P:", fifo, "--give-up-after", "20"});
    std::ofstream writer(fifo, std::ios::binary);
    const std::string first(100000, 'a'), second(100000, 'b');
    writer << first << std::flush;
    std::string dataFile;
    for (int i = 0; i < 500 && dataFile.empty(); i++) {
        for (const std::string &name : FilesEndingIn(spool, ".dtf"))
            if (ReadWholeFile(spool + "/" + name).size() >= first.size())
                dataFile = spool + "/" + name;
        if (dataFile.empty())
            usleep(20000);
    }
    ASSERT_FALSE(dataFile.empty()) << "the first half never reached the data file";

    ProcessResult listed = RunProcess({ProgramPath(), "--root", root, "port", "list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(access(dataFile.c_str(), F_OK), 0) << "the other command's sweep deleted it";

    writer << second;
    writer.close();
    EXPECT_EQ(print.Wait(60), 0) << print.Output();
    ASSERT_EQ(receiver.Wait(30), 0) << receiver.Output();
    std::string arrived = ReceivedData(inbox);
    EXPECT_TRUE(arrived == first + second) << "arrived " << arrived.size() << " bytes";
    EXPECT_TRUE(ListDir(spool).empty());
    RemoveTree(dir);
}
