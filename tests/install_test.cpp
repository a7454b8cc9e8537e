/*
 * ovnbr as it is installed: the manual page against the program's own
 * help, the version against the package's, a build folder copied
 * elsewhere, the run paths of what the build and the install leave, and
 * the CUPS backend's refusal to run what others can change.
 */
/* GCC 12 with -O2 and the sanitizers warns of an uninitialised
 * std::function inside <regex>'s own state machine, wrongly; the warning
 * points into the library headers, which every include below brings. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <elf.h>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/cups_scheduler.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

/* The manual page as text: font changes dropped, "\-" as "-". */
std::string ManText()
{
    std::string page = ReadWholeFile(std::string(OVNBR_SOURCE_DIR) + "/docs/ovnbr.1");
    std::string text;
    for (size_t i = 0; i < page.size(); i++) {
        if (page[i] == '\\' && i + 1 < page.size() && page[i + 1] == '-') {
            text += '-';
            i++;
        } else if (page[i] == '\\' && i + 2 < page.size() && page[i + 1] == 'f') {
            i += 2;
        } else {
            text += page[i];
        }
    }
    return text;
}

std::set<std::string> LongOptions(const std::string &text)
{
    std::set<std::string> options;
    std::regex option("--[a-z][a-z-]*[a-z]");
    for (std::sregex_iterator it(text.begin(), text.end(), option), end; it != end; ++it)
        options.insert(it->str());
    return options;
}

ProcessResult Help(const std::vector<std::string> &words)
{
    std::vector<std::string> argv = {ProgramPath()};
    argv.insert(argv.end(), words.begin(), words.end());
    argv.push_back("--help");
    return RunProcess(argv);
}

/* Every command the usage lists, its options and the exit statuses are in
 * the manual page, and the page names no option the program lacks. */
TEST(ManualPage, NamesWhatTheHelpNamesAndNothingElse)
{
    std::string man = ManText();
    ASSERT_NE(man.find(".TH OVNBR 1"), std::string::npos);
    ProcessResult usage = Help({});
    ASSERT_EQ(usage.status, 0);
    std::set<std::string> helpOptions = LongOptions(usage.out);
    std::vector<std::vector<std::string>> commands;
    size_t listed = usage.out.find("commands:\n");
    ASSERT_NE(listed, std::string::npos);
    std::regex row("^  ([a-z]+)( (add|config|delete|list|install\\|uninstall|export))?");
    for (size_t at = listed + 10; at < usage.out.size() && usage.out[at] == ' ';) {
        size_t end = usage.out.find('\n', at);
        std::string line = usage.out.substr(at, end - at);
        std::smatch m;
        if (std::regex_search(line, m, row)) {
            std::vector<std::string> words = {m[1]};
            if (m[3].matched && m[3] != "install|uninstall")
                words.push_back(m[3]);
            commands.push_back(words);
        }
        at = end + 1;
    }
    ASSERT_GE(commands.size(), 12u) << usage.out;
    for (const std::vector<std::string> &words : commands) {
        std::string name = words[0] + (words.size() > 1 ? " " + words[1] : "");
        if (!OVNBR_HAVE_CUPS && words[0] == "cups")
            continue; /* a build without libcups has the command only to say so */
        EXPECT_TRUE(man.find("\n" + name) != std::string::npos ||
                    man.find("\n.B " + name) != std::string::npos)
            << "the manual page has no entry for '" << name << "'";
        ProcessResult help = Help(words);
        EXPECT_EQ(help.status, 0) << name;
        for (const std::string &option : LongOptions(help.out)) {
            helpOptions.insert(option);
            EXPECT_NE(man.find(option), std::string::npos)
                << "'ovnbr " << name << " --help' names " << option
                << ", the manual page does not";
        }
    }
    for (const std::string &option : LongOptions(man))
        EXPECT_TRUE(helpOptions.count(option)) << "the manual page names " << option
                                               << ", which no help of the program knows";
    size_t statuses = man.find(".SH EXIT STATUS");
    ASSERT_NE(statuses, std::string::npos);
    std::string section = man.substr(statuses, man.find(".SH", statuses + 4) - statuses);
    for (const char *status : {"0", "1", "2", "3", "128+"}) {
        EXPECT_NE(usage.out.find(std::string(status) + (status[1] ? "N" : " ")),
                  std::string::npos)
            << status;
        EXPECT_NE(section.find(status[1] ? std::string("128+") : "\n.B " + std::string(status) + "\n"),
                  std::string::npos)
            << "exit status " << status << " is not in the manual page";
    }
}

/* The version printed is the package's (debian/changelog's newest). */
TEST(Version, IsThePackagesVersion)
{
    std::string changelog = ReadWholeFile(std::string(OVNBR_SOURCE_DIR) + "/debian/changelog");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(changelog, m, std::regex("^ovnbr \\(([^)]+)\\)")));
    ProcessResult version = RunProcess({ProgramPath(), "--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "ovnbr " + m[1].str() + "\n");
}

/* The program, its platform library and the monitor module, copied into
 * `dir`, as a build folder that was moved. */
bool CopyBuild(const std::string &dir)
{
    std::string build = OVNBR_BUILD_DIR;
    for (const char *name : {"ovnbr", "libovnbrplat.so", "libOVNBRmon.so"}) {
        ProcessResult copy = RunProcess({"/bin/cp", build + "/" + name, dir + "/" + name});
        if (copy.status != 0)
            return false;
    }
    return true;
}

TEST(MovedBuild, FindsItsLibrariesAndModuleWhereverItLies)
{
    std::string dir = MakeTempDir("ovnbr-moved");
    ASSERT_TRUE(CopyBuild(dir));
    ProcessResult add = RunProcess({dir + "/ovnbr", "--root", dir + "/machine", "port", "add",
                                    "MOVED:", "--address", "127.0.0.1:lp"});
    EXPECT_EQ(add.status, 0) << add.err;
    ProcessResult list = RunProcess({dir + "/ovnbr", "--root", dir + "/machine", "port", "list"});
    EXPECT_NE(list.out.find("MOVED:"), std::string::npos) << list.out << list.err;
    RemoveTree(dir);
}

/* The run path (DT_RUNPATH, or DT_RPATH) of the ELF program or library
 * open as `fd`, in `*path`; false when the file is no program or library
 * (an object file, or not ELF).  Read through the section headers: the
 * dynamic section and the string table it links to. */
template <typename Ehdr, typename Shdr, typename Dyn>
bool ElfRunPath(int fd, std::string *path)
{
    Ehdr header;
    if (pread(fd, &header, sizeof header, 0) != (ssize_t)sizeof header ||
        (header.e_type != ET_EXEC && header.e_type != ET_DYN) ||
        header.e_shentsize != sizeof(Shdr))
        return false;
    std::vector<Shdr> sections(header.e_shnum);
    ssize_t size = (ssize_t)(sections.size() * sizeof(Shdr));
    if (pread(fd, sections.data(), (size_t)size, (off_t)header.e_shoff) != size)
        return false;
    path->clear();
    for (const Shdr &section : sections) {
        if (section.sh_type != SHT_DYNAMIC || section.sh_link >= sections.size())
            continue;
        std::vector<Dyn> entries(section.sh_size / sizeof(Dyn));
        const Shdr &strings = sections[section.sh_link];
        std::vector<char> text(strings.sh_size + 1, '\0');
        if (pread(fd, entries.data(), entries.size() * sizeof(Dyn), (off_t)section.sh_offset) !=
                (ssize_t)(entries.size() * sizeof(Dyn)) ||
            pread(fd, text.data(), strings.sh_size, (off_t)strings.sh_offset) !=
                (ssize_t)strings.sh_size)
            return false;
        for (const Dyn &entry : entries) {
            if ((entry.d_tag == DT_RUNPATH || entry.d_tag == DT_RPATH) &&
                entry.d_un.d_val < strings.sh_size)
                *path = text.data() + entry.d_un.d_val;
        }
    }
    return true;
}

/* Every ELF program and library under `dir`, with its run path. */
std::map<std::string, std::string> RunPathsUnder(const std::string &dir)
{
    static std::map<std::string, std::string> *found;
    std::map<std::string, std::string> paths;
    found = &paths;
    nftw(
        dir.c_str(),
        [](const char *name, const struct stat *info, int kind, struct FTW *) {
            if (kind != FTW_F || !S_ISREG(info->st_mode))
                return 0;
            int fd = open(name, O_RDONLY | O_CLOEXEC);
            unsigned char ident[EI_NIDENT];
            std::string path;
            if (fd >= 0 && pread(fd, ident, sizeof ident, 0) == (ssize_t)sizeof ident &&
                std::equal(ident, ident + SELFMAG, (const unsigned char *)ELFMAG) &&
                (ident[EI_CLASS] == ELFCLASS64
                     ? ElfRunPath<Elf64_Ehdr, Elf64_Shdr, Elf64_Dyn>(fd, &path)
                     : ElfRunPath<Elf32_Ehdr, Elf32_Shdr, Elf32_Dyn>(fd, &path)))
                (*found)[name] = path;
            if (fd >= 0)
                close(fd);
            return 0;
        },
        32, FTW_PHYS);
    return paths;
}

/* The loader reads an empty entry of a run path (":" at either end, "::")
 * as the current folder: run as root from a folder someone else can write,
 * the program would load their library. */
void ExpectNoEmptyEntry(const std::map<std::string, std::string> &paths)
{
    for (const auto &file : paths) {
        const std::string &path = file.second;
        bool empty = !path.empty() && (path.front() == ':' || path.back() == ':' ||
                                       path.find("::") != std::string::npos);
        EXPECT_FALSE(empty) << file.first << " has the run path '" << path << "'";
    }
}

/* What the build leaves (its programs and libraries, the tests' too) and
 * what `cmake --install` puts in place. */
TEST(RunPath, HasNoEmptyEntryInTheBuildOrTheInstall)
{
    std::string build = OVNBR_BUILD_DIR;
    std::map<std::string, std::string> built = RunPathsUnder(build);
    for (const char *name : {"/ovnbr", "/libovnbrplat.so", "/libOVNBRmon.so"}) {
        ASSERT_TRUE(built.count(build + name)) << build << name << " not read as ELF";
        EXPECT_EQ(built[build + name].rfind("$ORIGIN", 0), 0u)
            << name << ": '" << built[build + name] << "'";
    }
    ExpectNoEmptyEntry(built);

    std::string dir = MakeTempDir("ovnbr-install");
    ProcessResult install =
        RunProcess({OVNBR_CMAKE, "--install", build, "--prefix", dir + "/usr"});
    ASSERT_EQ(install.status, 0) << install.out << install.err;
    std::map<std::string, std::string> installed = RunPathsUnder(dir);
    ASSERT_TRUE(installed.count(dir + "/usr/bin/ovnbr")) << install.out;
    EXPECT_NE(installed[dir + "/usr/bin/ovnbr"], "");
    EXPECT_GE(installed.size(), 3u) << install.out;
    ExpectNoEmptyEntry(installed);
    /* The installed program finds its libraries in their own folder. */
    ProcessResult version =
        RunProcess({"/usr/bin/env", "-u", "LD_LIBRARY_PATH", dir + "/usr/bin/ovnbr", "--version"});
    EXPECT_EQ(version.status, 0) << version.err;
    RemoveTree(dir);
}

class BackendInstall : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot() || !OVNBR_HAVE_CUPS)
            GTEST_SKIP() << "installing the CUPS backend needs root and a build with libcups";
        dir_ = MakeTempDir("ovnbr-backend");
        ASSERT_FALSE(dir_.empty());
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        for (const char *sub : {"/build", "/backend"})
            ASSERT_EQ(mkdir((dir_ + sub).c_str(), 0755), 0);
        ASSERT_TRUE(CopyBuild(dir_ + "/build"));
        root_ = dir_ + "/machine";
    }
    void TearDown() override
    {
        if (!dir_.empty())
            RemoveTree(dir_);
    }
    ProcessResult Install()
    {
        return RunProcess({dir_ + "/build/ovnbr", "--root", root_, "cups", "install",
                           "--backend-dir", dir_ + "/backend"});
    }
    std::string dir_, root_;
};

/* Whoever can change what the root backend runs must not be able to: the
 * program, the module, a folder above them, the machine. */
TEST_F(BackendInstall, IsRefusedWhenAnyoneButRootCanChangeWhatItRuns)
{
    ProcessResult first = Install();
    ASSERT_EQ(first.status, 0) << first.err;
    struct Case {
        const char *what;
        std::string path;
        int mode;     /* -1: keep */
        uid_t owner;  /* 0: keep */
        const char *said;
    };
    const Case cases[] = {
        {"the program, another user's", dir_ + "/build/ovnbr", -1, 65534, "belongs to"},
        {"the module, writable by all", dir_ + "/build/libOVNBRmon.so", 0757, 0,
         "may be changed by every user"},
        {"the platform library, writable by a group", dir_ + "/build/libovnbrplat.so", 0775,
         0, "may be changed by the group"},
        /* The sticky bit keeps others from replacing what root owns in a
         * folder; on a file it keeps no one from writing it. */
        {"the program, writable by all with the sticky bit", dir_ + "/build/ovnbr", 01757, 0,
         "may be changed by every user"},
        {"the program's folder", dir_ + "/build", 0777, 0, "may be changed by every user"},
        {"a folder above", dir_, -1, 65534, "belongs to"},
        {"the machine", root_, 0777, 0, "may be changed by every user"},
        {"the machine's hive", root_ + "/registry.reg", -1, 65534, "belongs to"},
    };
    for (const Case &c : cases) {
        struct stat before;
        ASSERT_EQ(stat(c.path.c_str(), &before), 0) << c.path;
        if (c.mode >= 0) {
            ASSERT_EQ(chmod(c.path.c_str(), c.mode), 0);
        }
        if (c.owner != 0) {
            ASSERT_EQ(chown(c.path.c_str(), c.owner, (gid_t)-1), 0);
        }
        ProcessResult refused = Install();
        EXPECT_EQ(refused.status, 3) << c.what;
        EXPECT_NE(refused.err.find(c.path + " " + c.said), std::string::npos)
            << c.what << ": " << refused.err;
        EXPECT_NE(refused.err.find("cmake --install"), std::string::npos) << refused.err;
        ASSERT_EQ(chmod(c.path.c_str(), before.st_mode & 07777), 0);
        ASSERT_EQ(chown(c.path.c_str(), before.st_uid, before.st_gid), 0);
    }
    ProcessResult again = Install();
    EXPECT_EQ(again.status, 0) << again.err;
}

/* A machine that another user owns, or whose hive they own, is refused
 * before anything is set up in it: nothing written there, the hive left
 * theirs and as it was (set-up would take its ports for root's and rewrite
 * it as root's), and a link planted in the machine not followed (set-up
 * would make root's folders wherever it points). */
TEST_F(BackendInstall, IsRefusedBeforeItWritesIntoAMachineAnotherUserOwns)
{
    const std::string planted =
        "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Print\\"
        "Monitors\\Ovrane TCP/IP Nimbrel Port\\Ports]\n\"THEIRS:\"=\"10.0.0.9\"\n";
    struct Case {
        const char *what;
        bool rootTheirs;  /* else only the hive is */
    } cases[] = {
        {"the machine's folder, with a link planted in it", true},
        {"the hive of a machine not set up yet", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string elsewhere = dir_ + "/elsewhere", hive = root_ + "/registry.reg";
        RemoveTree(elsewhere);
        RemoveTree(root_);
        ASSERT_EQ(mkdir(elsewhere.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(root_.c_str(), 0755), 0);
        std::vector<std::string> before;
        if (c.rootTheirs) {
            ASSERT_EQ(symlink(elsewhere.c_str(), (root_ + "/drives").c_str()), 0);
            ASSERT_EQ(chown(root_.c_str(), 65534, 65534), 0);
            before = {"drives"};
        } else {
            ASSERT_TRUE(WriteWholeFile(hive, planted));
            ASSERT_EQ(chown(hive.c_str(), 65534, 65534), 0);
            before = {"registry.reg"};
        }
        const std::string refusedPath = c.rootTheirs ? root_ : hive;
        ProcessResult refused = Install();
        EXPECT_EQ(refused.status, 3) << refused.err;
        EXPECT_NE(refused.err.find(refusedPath + " belongs to"), std::string::npos)
            << refused.err;
        EXPECT_EQ(ListDirWithHidden(root_), before);
        EXPECT_EQ(ListDirWithHidden(elsewhere), std::vector<std::string>{});
        EXPECT_EQ(ListDirWithHidden(dir_ + "/backend"), std::vector<std::string>{});
        if (!c.rootTheirs) {
            struct stat info;
            ASSERT_EQ(stat(hive.c_str(), &info), 0);
            EXPECT_EQ(info.st_uid, 65534u) << "the hive is still theirs";
            EXPECT_EQ(ReadWholeFile(hive), planted);
        }
    }
}

/* The script is written under a fresh name and renamed into place: a link
 * planted at a name it might use is not written through, and nothing but
 * the backend is left in the folder. */
TEST_F(BackendInstall, WritesThroughNoPlantedLinkAndLeavesNoTemporaryFile)
{
    std::string victim = dir_ + "/victim";
    ASSERT_TRUE(WriteWholeFile(victim, "root's file\n"));
    ASSERT_EQ(symlink(victim.c_str(), (dir_ + "/backend/ovnbr.new").c_str()), 0);
    ProcessResult install = Install();
    ASSERT_EQ(install.status, 0) << install.err;
    EXPECT_EQ(ReadWholeFile(victim), "root's file\n");
    std::vector<std::string> names = ListDirWithHidden(dir_ + "/backend");
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"ovnbr", "ovnbr.new"}));
    EXPECT_NE(ReadWholeFile(dir_ + "/backend/ovnbr").find(" cups backend "), std::string::npos);
}

/* A backend whose program was moved away tells CUPS so as an error (the
 * queue's state message) and stops the queue (exit 4) with the fix;
 * discovery lists nothing and succeeds. */
TEST_F(BackendInstall, WhoseProgramIsGoneSaysSoAndStopsTheQueue)
{
    ProcessResult install = Install();
    ASSERT_EQ(install.status, 0) << install.err;
    std::string backend = dir_ + "/backend/ovnbr";
    struct stat info;
    ASSERT_EQ(stat(backend.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(rename((dir_ + "/build").c_str(), (dir_ + "/moved").c_str()), 0);
    ProcessResult job = RunProcess({"/usr/bin/env", "DEVICE_URI=ovnbr:/OFFICE:", "PRINTER=office",
                                    backend, "7", "alice", "report", "1", "", "/etc/hosts"});
    EXPECT_EQ(job.status, 4);
    EXPECT_NE(job.err.find("ERROR: ovnbr: the program " + dir_ + "/build/ovnbr is gone"),
              std::string::npos)
        << job.err;
    EXPECT_NE(job.err.find("cupsenable office"), std::string::npos) << job.err;
    ProcessResult discover = RunProcess({backend});
    EXPECT_EQ(discover.status, 0);
    EXPECT_EQ(discover.out, "");
}

} // namespace

/* The same through CUPS: the job's queue stops, and its state message
 * says what is gone and how to mend it. */
TEST_F(BackendInstall, WhoseProgramIsGoneStopsTheCupsQueueWithTheReason)
{
    std::string why = CupsScheduler::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    ASSERT_EQ(Install().status, 0);
    CupsScheduler cups;
    ASSERT_TRUE(cups.Start(root_, &why)) << why;
    /* The scheduler's backend, from the copied build, which then goes. */
    ProcessResult install = RunProcess({dir_ + "/build/ovnbr", "--root", root_, "cups",
                                        "install", "--backend-dir", cups.BackendDir()});
    ASSERT_EQ(install.status, 0) << install.err;
    ASSERT_EQ(rename((dir_ + "/build").c_str(), (dir_ + "/moved").c_str()), 0);
    ASSERT_EQ(cups.Tool("lpadmin", {"-p", "office", "-E", "-v", "ovnbr:/OFFICE:"}).status, 0);
    ASSERT_EQ(cups.Tool("lp", {"-d", "office", "/etc/hosts"}).status, 0);
    std::string printer;
    EXPECT_TRUE(WaitUntil(
        [&] {
            printer = cups.Tool("lpstat", {"-l", "-p", "office"}).out;
            return printer.find("disabled") != std::string::npos &&
                   printer.find("is gone") != std::string::npos;
        },
        30, 0.2))
        << printer << cups.ErrorLog();
    EXPECT_NE(printer.find("the program " + dir_ + "/build/ovnbr is gone (moved or deleted)"),
              std::string::npos)
        << printer;
    EXPECT_NE(printer.find("cupsenable office"), std::string::npos) << printer;
}

namespace {

/* ovnbr run as the user nobody, on a machine root made. */
class OtherUser : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!IsRoot())
            GTEST_SKIP() << "becoming another user needs root";
        if (RunProcess(As({ProgramPath(), "--version"})).status != 0)
            GTEST_SKIP() << "the user nobody cannot run " << ProgramPath();
        dir_ = MakeTempDir("ovnbr-other-user");
        ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
        root_ = dir_ + "/machine";
        doc_ = dir_ + "/doc.txt";
        ASSERT_TRUE(WriteWholeFile(doc_, "a document\n"));
        ASSERT_EQ(chmod(doc_.c_str(), 0644), 0);
        ProcessResult added = RunProcess(
            {ProgramPath(), "--root", root_, "port", "add", "OFFICE:", "--address", "10.0.0.1:lp"});
        ASSERT_EQ(added.status, 0) << added.err;
    }
    void TearDown() override
    {
        if (!dir_.empty())
            RemoveTree(dir_);
    }
    static std::vector<std::string> As(std::vector<std::string> argv)
    {
        argv.insert(argv.begin(),
                    {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
        return argv;
    }
    ProcessResult Ovnbr(std::vector<std::string> args)
    {
        args.insert(args.begin(), {ProgramPath(), "--root", root_});
        return RunProcess(As(args));
    }
    std::string dir_, root_, doc_;
};

/* Changing root's machine is refused with who may and how, before the
 * store's error number could; reading it is allowed. */
TEST_F(OtherUser, WhoMayNotChangeTheMachineIsToldWhoMayAndHow)
{
    std::string before = ReadWholeFile(root_ + "/registry.reg");
    const std::vector<std::vector<std::string>> changes = {
        {"port", "add", "MINE:", "--address", "10.0.0.2"},
        {"port", "config", "OFFICE:", "--raw"},
        {"port", "delete", "OFFICE:"},
    };
    for (const std::vector<std::string> &change : changes) {
        ProcessResult r = Ovnbr(change);
        EXPECT_EQ(r.status, 3) << change[1] << ": " << r.err;
        EXPECT_NE(r.err.find("only root may change the machine in " + root_ +
                             "; run it as root ('sudo ovnbr ...'), or keep ports of your own "
                             "with --root DIR"),
                  std::string::npos)
            << change[1] << ": " << r.err;
        EXPECT_EQ(r.err.find("error 1016"), std::string::npos) << r.err;
    }
    EXPECT_EQ(ReadWholeFile(root_ + "/registry.reg"), before);
    ProcessResult list = Ovnbr({"port", "list"});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_NE(list.out.find("OFFICE:"), std::string::npos);
}

/* The right to bind the reserved ports goes to the program's file: the
 * hint names its real path, whether or not it is on the search path. */
TEST_F(OtherUser, TheSetcapHintNamesTheProgramsRealPath)
{
    std::string start = ReadWholeFile("/proc/sys/net/ipv4/ip_unprivileged_port_start");
    if (std::atoi(start.c_str()) <= 600)
        GTEST_SKIP() << "every user may bind the reserved ports here";
    char real[4096];
    ASSERT_NE(realpath(ProgramPath().c_str(), real), nullptr);
    ProcessResult r = Ovnbr({"print", "OFFICE:", doc_});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find("'sudo setcap cap_net_bind_service=ep " + std::string(real) + "'"),
              std::string::npos)
        << r.err;
}

} // namespace
