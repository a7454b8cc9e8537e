/*
 * `ovnbr registry export|import`: the monitor's key moves between machines
 * as a registry editor file.  A round trip, files as Windows writes them
 * (REGEDIT4, and version 5.00 in UTF-16), and bad files, each refused with
 * its line while the machine's hive stays byte for byte as it was.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/process.h"

namespace {

const std::string kKey =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Ovrane TCP/IP "
    "Nimbrel Port";

/* Lines joined with CR LF, as the registry editor writes them. */
std::string Crlf(const std::vector<std::string> &lines)
{
    std::string text;
    for (const std::string &line : lines)
        text += line + "\r\n";
    return text;
}

/* Code page 1252 text as UTF-16LE with a byte-order mark; "\xfc" is ü. */
std::string Utf16(const std::string &ansi)
{
    std::string out = "\xff\xfe";
    for (unsigned char c : ansi) {
        out.push_back((char)c);
        out.push_back('\0');
    }
    return out;
}

class RegistryIo : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-regio");
        ASSERT_FALSE(dir_.empty());
        root_ = dir_ + "/machine";
    }
    void TearDown() override { RemoveTree(dir_); }

    ProcessResult Ovnbr(std::vector<std::string> args, const std::string &root = "")
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root.empty() ? root_ : root});
        return RunProcess(args);
    }
    std::string File(const std::string &name, const std::string &content)
    {
        std::string path = dir_ + "/" + name;
        EXPECT_TRUE(WriteWholeFile(path, content));
        return path;
    }
    std::string Hive(const std::string &root = "") const
    {
        return ReadWholeFile((root.empty() ? root_ : root) + "/registry.reg");
    }
    std::string List(const std::string &root = "")
    {
        ProcessResult r = Ovnbr({"port", "list", "--json"}, root);
        EXPECT_EQ(r.status, 0) << r.err;
        return r.out;
    }

    std::string dir_, root_;
};

} // namespace

TEST_F(RegistryIo, ExportThenImportOnAnotherMachineGivesTheSamePortsAndFile)
{
    ASSERT_EQ(Ovnbr({"port", "add", "OFFICE:", "--address", "192.168.001.010:lp"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "FAST", "--address", "10.0.0.20", "--lpr-stream"}).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "RAW:", "--address", "10.0.0.21", "--raw", "--raw-port",
                     "9101"})
                  .status,
              0);
    std::string exported = dir_ + "/ports.reg";
    ProcessResult r = Ovnbr({"registry", "export", exported});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = ReadWholeFile(exported);
    EXPECT_EQ(text.rfind("REGEDIT4\r\n\r\n" + kKey + "]\r\n", 0), 0u) << text;
    EXPECT_NE(text.find(kKey + "\\Ports\\RAW:]\r\n\"PrtQName\"=\"\"\r\n\"Protocol\"=dword:00000003"
                               "\r\n\"SvrPort\"=dword:0000238d\r\n"),
              std::string::npos)
        << text;

    /* Another machine that already has a port of that name and one more:
     * the file's port replaces its namesake, the other stays. */
    std::string other = dir_ + "/other";
    ASSERT_EQ(Ovnbr({"port", "add", "office:", "--address", "10.9.9.9"}, other).status, 0);
    ASSERT_EQ(Ovnbr({"port", "add", "KEEP", "--address", "10.9.9.8"}, other).status, 0);
    r = Ovnbr({"registry", "import", exported}, other);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("imported 3 ports"), std::string::npos) << r.out;
    std::string list = List(other);
    EXPECT_NE(list.find("\"name\": \"office:\", \"address\": \"192.168.1.10\", \"queue\": \"lp\""),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\"name\": \"KEEP\""), std::string::npos) << list;
    EXPECT_NE(list.find("\"name\": \"RAW:\", \"address\": \"10.0.0.21\", \"queue\": \"\", "
                        "\"protocol\": \"raw\", \"raw_port\": 9101"),
              std::string::npos)
        << list;
    EXPECT_NE(list.find("\"name\": \"FAST\", \"address\": \"10.0.0.20\", \"queue\": \"\", "
                        "\"protocol\": \"lpr-stream\""),
              std::string::npos)
        << list;

    /* Into an empty machine: the same file comes back out. */
    std::string fresh = dir_ + "/fresh";
    ASSERT_EQ(Ovnbr({"registry", "import", exported}, fresh).status, 0);
    r = Ovnbr({"registry", "export"}, fresh);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, text);
    EXPECT_EQ(List(fresh), List());
}

TEST_F(RegistryIo, FilesExportedOnWindowsImportInBothEncodings)
{
    /* As the registry editor writes a key that it exported from the
     * Print\Monitors key: other monitors alongside, texts in the ANSI code
     * page, the monitor's own Driver value. */
    std::vector<std::string> lines = {
        "", "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors]", "",
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\Monitors\\Local Port]",
        "\"Driver\"=\"localspl.dll\"", "", kKey + "]", "\"Driver\"=\"OVNBRmon.dll\"", "",
        kKey + "\\Config]", "\"PortNum\"=dword:000003f0", "\"SeqNum\"=dword:0000002a", "",
        kKey + "\\Ports]", "\"B\xfcro:\"=\"drucker-b\xfcro\"", "\"ZENTRALE\"=\"010.001.002.003\"", "",
        kKey + "\\Ports\\B\xfcro:]", "\"PrtQName\"=\"lp\"", "\"Protocol\"=dword:00000002", "",
        kKey + "\\Ports\\ZENTRALE]", "\"PrtQName\"=\"\"", "\"Protocol\"=dword:00000003",
        "\"SvrPort\"=dword:0000238c", ""};
    struct Case {
        const char *encoding;
        std::string content;
    } cases[] = {
        {"REGEDIT4, ANSI", Crlf({"REGEDIT4"}) + Crlf(lines)},
        {"version 5.00, UTF-16",
         Utf16(Crlf({"Windows Registry Editor Version 5.00"}) + Crlf(lines) +
               /* version 5 writes an expandable text as UTF-16 bytes */
               Crlf({kKey + "\\Config]",
                     "\"SpoolDir\"=hex(2):43,00,3a,00,5c,00,53,00,70,00,ac,20,fc,00,6c,00,00,"
                     "00",
                     ""}))},
    };
    for (const Case &c : cases) {
        std::string root = dir_ + "/" + c.encoding[0] + "machine";
        ProcessResult r = Ovnbr({"registry", "import", File("win.reg", c.content)}, root);
        ASSERT_EQ(r.status, 0) << c.encoding << ": " << r.err;
        EXPECT_NE(r.err.find("left as installed: the monitor's own values (Driver)"),
                  std::string::npos)
            << r.err;
        std::string list = List(root);
        EXPECT_NE(list.find("\"name\": \"B\xfcro:\", \"address\": \"drucker-b\xfcro\", \"queue\": "
                            "\"lp\", \"protocol\": \"lpr-stream\""),
                  std::string::npos)
            << c.encoding << "\n" << list;
        /* A dotted address is rewritten in decimal, as the dialog does. */
        EXPECT_NE(list.find("\"name\": \"ZENTRALE\", \"address\": \"10.1.2.3\", \"queue\": \"\", "
                            "\"protocol\": \"raw\", \"raw_port\": 9100"),
                  std::string::npos)
            << c.encoding << "\n" << list;
        std::string hive = Hive(root);
        EXPECT_NE(hive.find("\"PortNum\"=dword:000003f0"), std::string::npos) << hive;
        EXPECT_NE(hive.find("\"SeqNum\"=dword:0000002a"), std::string::npos) << hive;
        EXPECT_EQ(hive.find("Local Port"), std::string::npos) << "only the monitor's key";
        EXPECT_EQ(hive.find("localspl"), std::string::npos);
    }
    /* U+20AC, the euro sign, is 0x80 in code page 1252. */
    EXPECT_NE(Hive(dir_ + "/vmachine").find("\"SpoolDir\"=\"C:\\\\Sp\x80\xfcl\""),
              std::string::npos)
        << Hive(dir_ + "/vmachine");
}

TEST_F(RegistryIo, BadFilesAreRefusedWithTheirLineAndChangeNothing)
{
    ASSERT_EQ(Ovnbr({"port", "add", "OLD:", "--address", "10.0.0.1"}).status, 0);
    std::string before = Hive();
    const std::string good = "\"GOOD\"=\"10.0.0.7\"";
    struct Case {
        const char *what;
        std::string content;
        int line;
        const char *message;
    } cases[] = {
        {"not a registry file", "hello\r\n", 1, "expected REGEDIT4"},
        {"broken quote",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"10.0.0.8"}), 5,
         "missing closing quote"},
        {"address with a blank", Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"a b\""}),
         5, "is not a host name or dotted address"},
        {"empty address", Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"\""}), 5,
         "is not a host name"},
        {"address with a queue in it",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"host:lp\""}), 5,
         "is not a host name"},
        {"protocol out of range",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"10.0.0.8\"", "",
               kKey + "\\Ports\\BAD]", "\"Protocol\"=dword:00000007"}),
         8, "Protocol must be dword 1, 2 or 3"},
        {"raw port out of range",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"10.0.0.8\"", "",
               kKey + "\\Ports\\BAD]", "\"SvrPort\"=dword:00010000"}),
         8, "SvrPort must be a dword 0-65535"},
        {"queue name with a slash",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"BAD\"=\"10.0.0.8\"", "",
               kKey + "\\Ports\\BAD]", "\"PrtQName\"=\"a/b\""}),
         8, "PrtQName must be a queue name"},
        {"name of a spooler port", Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"lpt1:\"=\"10.0.0.8\""}),
         5, "is taken by another port of the spooler"},
        {"name overlapping an existing port",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"OLD\"=\"10.0.0.8\""}), 5,
         "overlaps a port name of the spooler"},
        {"two ports of the file overlap",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"GOODER\"=\"10.0.0.8\""}), 5,
         "overlap (one is the beginning of the other)"},
        {"settings without an address",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "", kKey + "\\Ports\\LOST]",
               "\"Protocol\"=dword:00000001"}),
         6, "has settings but no address"},
        {"unknown setting",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "", kKey + "\\Config]",
               "\"Colour\"=dword:00000001"}),
         7, "unknown setting \"Colour\""},
        {"deletion entry", Crlf({"REGEDIT4", "", kKey + "\\Ports]", good, "\"OLD:\"=-"}), 5,
         "deleting a value"},
        {"character outside the code page",
         Utf16(Crlf({"Windows Registry Editor Version 5.00", "", kKey + "\\Ports]", good})) +
             std::string("\"\0\x2dN\"\0=\0\"\0x\0\"\0\r\0\n\0", 18),
         5, "character U+4E2D has no place in the ANSI code page"},
        /* Without a terminator or any byte 0, the value's UTF-16 bytes
         * would pass for a text if the refusal let it through. */
        {"text value outside the code page",
         Utf16(Crlf({"Windows Registry Editor Version 5.00", "", kKey + "\\Ports]", good, "",
                     kKey + "\\Config]", "\"SpoolDir\"=hex(2):2d,4e,87,65"})),
         0, "value \"SpoolDir\": character U+4E2D has no place in the ANSI code page"},
        {"no settings of this monitor",
         Crlf({"REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]", "\"a\"=\"b\""}), 0,
         "no settings of this monitor"},
    };
    for (const Case &c : cases) {
        ProcessResult r = Ovnbr({"registry", "import", File("bad.reg", c.content)});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        std::string where = c.line > 0 ? "bad.reg line " + std::to_string(c.line) + ": " : "bad.reg: ";
        EXPECT_NE(r.err.find(where), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("nothing imported"), std::string::npos) << c.what << ": " << r.err;
        EXPECT_EQ(Hive(), before) << c.what;
    }
    ProcessResult r = Ovnbr({"registry", "import", dir_ + "/missing.reg"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("cannot read " + dir_ + "/missing.reg"), std::string::npos) << r.err;
    EXPECT_EQ(Hive(), before);
}

/* A file with keys besides the monitor's (a whole export of a Windows
 * machine) imports the monitor's ports; the other keys are left out and
 * named, and a fault after them is still found on its own line. */
TEST_F(RegistryIo, OtherKeysOfTheFileAreLeftOutAndNamed)
{
    std::string file = File(
        "mixed.reg",
        Crlf({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software\\Editor]", "\"Colour\"=\"blue\"",
              "", "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other]", "\"x\"=dword:00000001", "",
              kKey + "\\Ports]", "\"MIXED:\"=\"10.0.0.9\"", "",
              "[HKEY_USERS\\.DEFAULT\\Printers]", "\"y\"=\"z\""}));
    ProcessResult r = Ovnbr({"registry", "import", file});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("left out 3 other keys of the file: "
                         "[HKEY_CURRENT_USER\\Software\\Editor], "
                         "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Other], [HKEY_USERS\\.DEFAULT\\Printers]"),
              std::string::npos)
        << r.err;
    EXPECT_NE(List().find("MIXED:"), std::string::npos);
    EXPECT_EQ(Hive().find("Editor"), std::string::npos);
    EXPECT_EQ(Hive().find("SOFTWARE"), std::string::npos);

    std::string bad = File("bad.reg", Crlf({"REGEDIT4", "", "[HKEY_CURRENT_USER\\Software]",
                                            "\"a\"=\"b\"", "", kKey + "\\Ports]",
                                            "\"BAD\"=\"a b\""}));
    r = Ovnbr({"registry", "import", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(bad + " line 7:"), std::string::npos) << r.err;
}

/* The setup dialog's rules hold among the ports of one file too: a raw
 * port needs a port number, and one name may name one port only, in any
 * case.  The parse merges a repeated value into the first, so only the
 * file's lines can tell. */
TEST_F(RegistryIo, AFileIsHeldToTheSetupDialogsRulesAmongItsOwnPorts)
{
    ASSERT_EQ(Ovnbr({"port", "add", "OLD:", "--address", "10.0.0.1"}).status, 0);
    std::string before = Hive();
    struct Case {
        const char *what;
        std::string content;
        int line;
        const char *message;
    } cases[] = {
        {"raw port 0",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", "\"RAW:\"=\"10.0.0.8\"", "",
               kKey + "\\Ports\\RAW:]", "\"Protocol\"=dword:00000003", "\"SvrPort\"=dword:00000000"}),
         8, "port RAW:: SvrPort of a raw port must be 1-65535"},
        {"two spellings of one name",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", "\"DUP:\"=\"10.0.0.8\"", "\"dup:\"=\"10.0.0.9\""}),
         5, "port name dup: clashes with port DUP: of line 4"},
        {"one name twice, in two sections",
         Crlf({"REGEDIT4", "", kKey + "\\Ports]", "\"TWICE\"=\"10.0.0.8\"", "", kKey + "\\Ports]",
               "\"TWICE\"=\"10.0.0.9\""}),
         7, "port name TWICE clashes with port TWICE of line 4"},
    };
    for (const Case &c : cases) {
        ProcessResult r = Ovnbr({"registry", "import", File("bad.reg", c.content)});
        EXPECT_EQ(r.status, 1) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find("bad.reg line " + std::to_string(c.line) + ": " + c.message),
                  std::string::npos)
            << c.what << ": " << r.err;
        EXPECT_EQ(Hive(), before) << c.what;
    }
    /* A raw port number the dialog takes, and an LPD port's unused one. */
    ProcessResult r = Ovnbr(
        {"registry", "import",
         File("good.reg", Crlf({"REGEDIT4", "", kKey + "\\Ports]", "\"RAW:\"=\"10.0.0.8\"",
                                "\"LPD:\"=\"10.0.0.9\"", "", kKey + "\\Ports\\RAW:]",
                                "\"Protocol\"=dword:00000003", "\"SvrPort\"=dword:00000001", "",
                                kKey + "\\Ports\\LPD:]", "\"SvrPort\"=dword:00000000"}))});
    EXPECT_EQ(r.status, 0) << r.err;
}

/* Only a regular file is read, and no further than the limit: a device,
 * a FIFO nobody writes to and a file of 2 GiB are refused at once. */
TEST_F(RegistryIo, OnlyARegularFileOfAtMost16MiBIsRead)
{
    ASSERT_EQ(Ovnbr({"port", "add", "OLD:", "--address", "10.0.0.1"}).status, 0);
    std::string before = Hive();
    std::string fifo = dir_ + "/settings.fifo", big = dir_ + "/big.reg", over = dir_ + "/over.reg";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(truncate(File("big.reg", "REGEDIT4\r\n").c_str(), 2LL << 30), 0);
    ASSERT_EQ(truncate(File("over.reg", "REGEDIT4\r\n").c_str(), (16LL << 20) + 1), 0);
    struct Case {
        std::string file;
        const char *message;
    } cases[] = {
        {"/dev/zero", "not a regular file"},
        {fifo, "not a regular file"},
        {dir_, "not a regular file"},
        {big, "larger than 16 MiB"},
        {over, "larger than 16 MiB"},
    };
    for (const Case &c : cases) {
        /* Reading any of them whole would take minutes or never end. */
        ProcessResult r = Ovnbr({"registry", "import", c.file});
        EXPECT_EQ(r.status, 1) << c.file << ": " << r.err;
        EXPECT_NE(r.err.find(c.file + ": " + c.message), std::string::npos) << r.err;
        EXPECT_EQ(Hive(), before) << c.file;
    }
    /* The limit itself is a settings file like any other: an export made
     * exactly 16 MiB long by a comment line imports. */
    std::string exact = dir_ + "/exact.reg";
    ASSERT_EQ(Ovnbr({"registry", "export", exact}).status, 0);
    std::string text = ReadWholeFile(exact);
    if (text.empty() || text.back() != '\n')
        text += "\r\n";
    const size_t limit = 16u << 20;
    ASSERT_LT(text.size() + 3, limit);
    text += ";" + std::string(limit - text.size() - 3, 'x') + "\r\n";
    ASSERT_TRUE(WriteWholeFile(exact, text));
    ASSERT_EQ(text.size(), limit);
    ProcessResult r = Ovnbr({"registry", "import", exact});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("larger than"), std::string::npos) << r.err;
}

/* Export writes a fresh file of its own and renames it over the target:
 * links planted at the target's temporary name or at the target itself
 * (in a folder that others may write to) are never written through. */
TEST_F(RegistryIo, ExportWritesThroughNoLinkPlantedBesideTheTarget)
{
    ASSERT_EQ(Ovnbr({"port", "add", "OFFICE:", "--address", "10.0.0.1"}).status, 0);
    std::string pub = dir_ + "/pub", victim = dir_ + "/victim";
    ASSERT_EQ(mkdir(pub.c_str(), 01777), 0);
    ASSERT_EQ(chmod(pub.c_str(), 01777), 0);
    const std::string secret = "root's own\n";
    ASSERT_TRUE(WriteWholeFile(victim, secret));
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    for (const char *planted : {"ports.reg.tmp", "ports.reg"}) {
        std::string target = pub + "/ports.reg";
        unlink(target.c_str());
        ASSERT_EQ(symlink(victim.c_str(), (pub + "/" + planted).c_str()), 0);
        ProcessResult r = Ovnbr({"registry", "export", target});
        EXPECT_EQ(r.status, 0) << planted << ": " << r.err;
        EXPECT_EQ(ReadWholeFile(victim), secret) << "written through " << planted;
        struct stat st;
        ASSERT_EQ(lstat(target.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << planted << ": the target is a file of the export";
        EXPECT_EQ(st.st_mode & 0777, 0644u);
        EXPECT_NE(ReadWholeFile(target).find("OFFICE:"), std::string::npos);
        for (const std::string &name : ListDirWithHidden(pub))
            EXPECT_TRUE(name == "ports.reg" || name == "ports.reg.tmp") << "left: " << name;
        unlink((pub + "/ports.reg.tmp").c_str());
    }
}
