/*
 * LPD clients that nobody here wrote, printing through `ovnbr gateway` into
 * a raw queue of a private CUPS scheduler, whose device keeps each job:
 * LPRng's lpr, Debian's rlpr, BSD's lpr (through BSD lpd, which sends the
 * job on), CUPS's own lpd and socket backends with their device-URI
 * options, and our own CLI.  Each case must leave CUPS jobs with exactly
 * the bytes sent (a raw queue changes none) under the client's user and
 * title.  Queue-state clients (rlpq, BSD's lpq) list a job the stopped CUPS
 * queue holds; LPRng's lpq is in gateway_test.cpp.
 *
 * One scheduler and one gateway serve all the cases of a client.  Needs
 * root (private network and mounts, reserved source ports, the CUPS
 * backend); a client that is not there skips its cases, with the reason.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "tests/cups_scheduler.h"
#include "tests/support/bsd_lpd.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

/* A device that keeps each job: its bytes in job-ID, and the user and
 * title CUPS gave the backend in job-ID.info. */
const char kCaptureBackend[] =
    "#!/bin/sh\n"
    "[ $# -eq 0 ] && exit 0\n"
    "out=${DEVICE_URI#capture:}\n"
    "if [ -n \"$6\" ]; then cat \"$6\"; else cat; fi > \"$out/.job-$1\" || exit 1\n"
    "printf '%s\\n%s\\n' \"$2\" \"$3\" > \"$out/job-$1.info\"\n"
    "mv \"$out/.job-$1\" \"$out/job-$1\"\n";

enum Client { kLprngLpr, kRlpr, kBsdLpr, kCupsLpd, kCupsQueue, kCupsSocket, kOvnbr, kRlpq, kBsdLpq };

/* The gateway's title for a raw job, which carries none of its own. */
const char kRawTitle[] = "raw job from 127.0.0.1";

/* Where a client sends: the file "doc" (every byte value, some 100 KB) or,
 * for a job of two files, "doc" and "short".  `options` are the client's
 * own arguments; for CUPS's backends the device URI's query; for LPRng
 * lines of its lpd.conf after a '|' too, for CUPS's backends the copies
 * after a '#'; for ovnbr the port's kind; and
 * after a '%' the host name the client runs under (in a UTS namespace of
 * its own, the name in its /etc/hosts), which LPD clients put into their
 * files' names. */
struct PrintCase {
    Client client;
    std::vector<std::string> options;
    const char *title; /* what the client is told to call the job */
    const char *user;  /* who the client says sends it */
    const char *expectUser; /* the CUPS job's owner */
    const char *expectTitle; /* "@NAME": the path of the file NAME */
    /* The CUPS jobs it makes, in order: each the concatenation of these
     * files. */
    std::vector<std::vector<std::string>> jobs;
    std::vector<std::string> files;
};

const std::vector<std::string> kDoc = {"doc"};
const std::vector<std::string> kBoth = {"doc", "short"};

const PrintCase kPrintCases[] = {
    {kLprngLpr, {}, "lprng title", "alice", "alice", "lprng title", {kDoc}, kDoc},
    /* binary ('l'), pr ('p') */
    {kLprngLpr, {"-b"}, "lprng title", "alice", "alice", "lprng title", {kDoc}, kDoc},
    {kLprngLpr, {"-p"}, "lprng title", "alice", "alice", "lprng title", {kDoc}, kDoc},
    {kLprngLpr, {"|send_data_first"}, "lprng title", "alice", "alice", "lprng title", {kDoc}, kDoc},
    /* Two files in one job: one document, in the job's order. */
    {kLprngLpr, {}, "lprng title", "alice", "alice", "lprng title", {kBoth}, kBoth},

    {kRlpr, {}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    {kRlpr, {"--send-data-first"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    {kRlpr, {"-N"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    {kRlpr, {"-l"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    {kRlpr, {"-o"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    /* Two copies asked for with two print lines of the one data file:
     * its bytes once. */
    {kRlpr, {"-#2"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    /* Windows-1252 (Latin-1) user and title: UTF-8 in CUPS. */
    {kRlpr, {}, "r\xe9sum\xe9", "j\xfcrgen", "j\xc3\xbcrgen", "r\xc3\xa9sum\xc3\xa9", {kDoc}, kDoc},
    /* No banner page: no J line, so the N line (the file's name) names
     * the job. */
    {kRlpr, {"-h"}, "rlpr title", "alice", "alice", "@doc", {kDoc}, kDoc},
    /* A job per file, one after the other on one connection. */
    {kRlpr, {}, "rlpr title", "alice", "alice", "rlpr title", {{"doc"}, {"short"}}, kBoth},
    /* One connection per file. */
    {kRlpr, {"--windows"}, "rlpr title", "alice", "alice", "rlpr title", {{"doc"}, {"short"}},
     kBoth},
    /* Host names Windows allows: files named cfA123JOHN'S, cfA123B\xdcRO. */
    {kRlpr, {"%JOHN'S"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},
    {kRlpr, {"%B\xdcRO"}, "rlpr title", "alice", "alice", "rlpr title", {kDoc}, kDoc},

    /* BSD's lpr takes -U only from daemon: the owner is who ran it.
     * With -h it too leaves out the J line. */
    {kBsdLpr, {}, "bsd title", "root", "root", "bsd title", {kDoc}, kDoc},
    {kBsdLpr, {"-h"}, "bsd title", "root", "root", "@doc", {kDoc}, kDoc},
    {kBsdLpr, {"-l"}, "bsd title", "root", "root", "bsd title", {kDoc}, kDoc},
    {kBsdLpr, {}, "bsd title", "root", "root", "bsd title", {kBoth}, kBoth},

    {kCupsLpd, {""}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"order=control,data"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"order=data,control"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"mode=standard"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"banner=on"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"format=l"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"format=o"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"format=p"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"reserve=none"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"reserve=rfc1179"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsLpd, {"contimeout=5"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    /* Two copies: the backend sends the data file twice over. */
    {kCupsLpd, {"", "#2"}, "cups title", "alice", "alice", "cups title", {{"doc", "doc"}}, kDoc},
    /* The data file announced with its size and ended by the close, with
     * no zero byte after it. */
    {kCupsLpd, {"mode=stream"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    /* The backend otherwise turns what is not a letter, digit or space
     * into '_' itself. */
    {kCupsLpd, {"sanitize_title=no"}, "Q3 r&d (r\xc3\xa9sum\xc3\xa9).ps", "alice", "alice",
     "Q3 r&d (r\xc3\xa9sum\xc3\xa9).ps", {kDoc}, kDoc},

    /* A CUPS queue whose device is the gateway: cupsd runs the lpd
     * backend for `lp`, as a Linux machine forwarding to the gateway does;
     * the option is the device URI's query. */
    {kCupsQueue, {""}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},
    {kCupsQueue, {"mode=stream"}, "cups title", "alice", "alice", "cups title", {kDoc}, kDoc},

    {kCupsSocket, {""}, "cups title", "alice", "anonymous", kRawTitle, {kDoc}, kDoc},
    {kCupsSocket, {"waiteof=false"}, "cups title", "alice", "anonymous", kRawTitle, {kDoc}, kDoc},

    {kOvnbr, {"--lpr"}, "ovnbr title", "root", "root", "ovnbr title", {kDoc}, kDoc},
    {kOvnbr, {"--lpr-stream"}, "ovnbr title", "root", "root", "ovnbr title", {kDoc}, kDoc},
    {kOvnbr, {"--raw"}, "ovnbr title", "anonymous", "anonymous", kRawTitle, {kDoc}, kDoc},
    /* The PC's computer name in its files' names. */
    {kOvnbr, {"--lpr", "%JOHN'S"}, "ovnbr title", "root", "root", "ovnbr title", {kDoc}, kDoc},
    {kOvnbr, {"--lpr", "%B\xdcRO"}, "ovnbr title", "root", "root", "ovnbr title", {kDoc}, kDoc},
};

/* A queue-state client's options, and whether they ask for the long form
 * ("alice: pending  [job 7]") or the short one (a row of a table). */
struct QueueStateCase {
    Client client;
    std::vector<std::string> options;
    bool longForm;
};

const QueueStateCase kQueueStateCases[] = {
    {kRlpq, {}, false},
    {kRlpq, {"-l"}, true},
    {kBsdLpq, {}, false},
    {kBsdLpq, {"-l"}, true},
};

std::string Joined(const std::vector<std::string> &words)
{
    std::string all;
    for (const std::string &word : words)
        all += (all.empty() ? "" : " ") + word;
    return all;
}

/* Every byte value, many times over, and no line end at the end. */
std::string Binary(size_t size)
{
    std::string data;
    for (size_t i = 0; i < size; i++)
        data += (char)((i * 131 + i / 256) & 0xff);
    return data;
}

class GatewayClients : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = MakeTempDir("ovnbr-clients");
        ASSERT_FALSE(dir_.empty());
        /* The backend (root) and BSD lpd (user lp) read the documents. */
        chmod(dir_.c_str(), 0755);
        root_ = dir_ + "/machine";
        out_ = dir_ + "/device";
        ASSERT_EQ(mkdir(out_.c_str(), 0700), 0);
        docs_["doc"] = Binary(100000);
        docs_["short"] = "%!PS-Adobe-3.0\r\nshort\r\n\x04";
        for (const auto &doc : docs_)
            ASSERT_TRUE(WriteWholeFile(Doc(doc.first), doc.second));
    }
    void TearDown() override
    {
        bsd_.reset();
        gateway_.reset();
        cups_.reset();
        RemoveTree(dir_);
    }

    std::string Doc(const std::string &name) const { return dir_ + "/" + name; }

    /* The scheduler with the raw queue "office" on the capture device,
     * and the gateway on 127.0.0.1 and 127.0.0.2 (the second for BSD lpd,
     * which prints itself what goes to its own address); false (and a
     * reason for GTEST_SKIP) where they cannot run. */
    bool Start()
    {
        reason_ = CupsScheduler::Unavailable();
        if (!reason_.empty())
            return false;
        /* rlpr sends from the eleven ports 721-731 alone, and each of its
         * connections leaves its port in TIME_WAIT for a minute: a table
         * of more cases than that would run out of ports.  This process's
         * network is its own, so its closed connections may skip the wait. */
        if (HasPrivateNetwork() &&
            !WriteWholeFile("/proc/sys/net/ipv4/tcp_max_tw_buckets", "0\n")) {
            ADD_FAILURE() << "cannot write tcp_max_tw_buckets";
            return false;
        }
        ProcessResult r = RunProcess({ProgramPath(), "--root", root_, "install"});
        if (r.status != 0) {
            ADD_FAILURE() << "ovnbr install: " << r.out << r.err;
            return false;
        }
        cups_.reset(new CupsScheduler);
        std::string error;
        if (!cups_->Start(root_, &error)) {
            ADD_FAILURE() << error;
            return false;
        }
        std::string backend = cups_->BackendDir() + "/capture";
        if (!WriteWholeFile(backend, kCaptureBackend) || chmod(backend.c_str(), 0700) != 0) {
            ADD_FAILURE() << "cannot install the capture backend";
            return false;
        }
        r = cups_->Tool("lpadmin", {"-p", "office", "-E", "-v", "capture:" + out_});
        if (r.status != 0) {
            ADD_FAILURE() << "lpadmin: " << r.err;
            return false;
        }
        std::string config = dir_ + "/gateway.conf";
        if (!WriteWholeFile(config, "raw 9100=office\n"))
            return false;
        gateway_.reset(new BackgroundProcess({ProgramPath(), "gateway", "--config", config,
                                              "--bind", "127.0.0.1", "--bind", "127.0.0.2"}));
        if (!WaitForOutput(*gateway_, "gateway listening", 10)) {
            ADD_FAILURE() << gateway_->Output();
            return false;
        }
        return true;
    }

    /* A client's program, or "" with `reason_` set. */
    std::string Need(const std::string &path, const std::string &package)
    {
        if (IsExecutable(path))
            return path;
        reason_ = path + " is missing (" + package + ")";
        return "";
    }

    /* The command line of `c`, or an empty one with `reason_` set. */
    std::vector<std::string> Command(const PrintCase &c)
    {
        std::vector<std::string> files;
        for (const std::string &name : c.files)
            files.push_back(Doc(name));
        std::vector<std::string> argv, options;
        std::string conf, host, copies = "1";
        for (const std::string &option : c.options) {
            if (!option.empty() && option[0] == '|')
                conf += option.substr(1) + "\n";
            else if (!option.empty() && option[0] == '#' && c.client != kRlpr)
                copies = option.substr(1);
            else if (!option.empty() && option[0] == '%')
                host = option.substr(1);
            else
                options.push_back(option);
        }
        if (!host.empty()) {
            PrintCase plain = c;
            plain.options = options;
            argv = Command(plain);
            if (argv.empty())
                return {};
            /* The monitor looks its own name up: /etc/hosts has it. */
            std::string hosts = dir_ + "/hosts";
            WriteWholeFile(hosts, ReadWholeFile("/etc/hosts") + "127.0.0.1 " + host + "\n");
            argv.insert(argv.begin(),
                        {"/usr/bin/unshare", "-u", "-m", "/bin/sh", "-c",
                         "mount --make-rprivate / && mount --bind \"$1\" /etc/hosts && "
                         "printf '%s' \"$2\" > /proc/sys/kernel/hostname && shift 2 && "
                         "exec \"$@\"",
                         "sh", hosts, host});
            return argv;
        }
        switch (c.client) {
        case kLprngLpr: {
            std::string lpr = Need("/usr/bin/lpr", "Debian package lprng");
            if (lpr.empty() || Need("/usr/bin/unshare", "util-linux").empty())
                return {};
            /* lpr as root reads only the system's lpd.conf: one of the
             * case's own over it, in a mount namespace of lpr's. */
            std::string path = dir_ + "/lpd.conf";
            WriteWholeFile(dir_ + "/printcap", "");
            WriteWholeFile(path, "force_localhost@\nunix_socket_path=off\nlpd_port=515\n"
                                 "printcap_path=" + dir_ + "/printcap\n" + conf);
            argv = {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
                    "mount --make-rprivate / && mount --bind " + path +
                        " /etc/lprng/lpd.conf && exec \"$@\"",
                    "sh", lpr, "-P", "office@127.0.0.1", "-U", c.user, "-J", c.title};
            break;
        }
        case kRlpr: {
            std::string rlpr = Need("/usr/bin/rlpr", "Debian package rlpr");
            if (rlpr.empty())
                return {};
            argv = {rlpr, "-q", "-H", "127.0.0.1", "-P", "office", "-U", c.user, "-J", c.title};
            break;
        }
        case kBsdLpr:
            if (!StartBsd())
                return {};
            argv = bsd_->Inside({BsdLpd::Client("lpr"), "-P", "office", "-J", c.title});
            break;
        case kCupsQueue: {
            /* A queue of the same scheduler for each URI, its lpd backend
             * root's, so that cupsd runs it as root (reserved ports). */
            std::string backend = Need(std::string(OVNBR_BUILD_DIR) +
                                           "/cups-tools/usr/lib/cups/backend-available/lpd",
                                       "run 'bash scripts/cups-tools.sh " +
                                           std::string(OVNBR_BUILD_DIR) + "'");
            if (backend.empty())
                return {};
            std::string installed = cups_->BackendDir() + "/lpd";
            if (access(installed.c_str(), X_OK) != 0 &&
                (!WriteWholeFile(installed, ReadWholeFile(backend)) ||
                 chmod(installed.c_str(), 0700) != 0)) {
                ADD_FAILURE() << "cannot install the lpd backend";
                return {};
            }
            std::string queue = "forward" + std::to_string(++forwards_);
            std::string uri = "lpd://127.0.0.1:515/office";
            if (!options.empty() && !options[0].empty())
                uri += "?" + options[0];
            ProcessResult r = cups_->Tool("lpadmin", {"-p", queue, "-E", "-v", uri});
            if (r.status != 0) {
                ADD_FAILURE() << "lpadmin: " << r.err;
                return {};
            }
            return {"lp", "-d", queue, "-U", c.user, "-t", c.title, files[0]};
        }
        case kCupsLpd:
        case kCupsSocket: {
            const char *name = c.client == kCupsLpd ? "lpd" : "socket";
            std::string backend = Need(std::string(OVNBR_BUILD_DIR) +
                                           "/cups-tools/usr/lib/cups/backend-available/" + name,
                                       "run 'bash scripts/cups-tools.sh " +
                                           std::string(OVNBR_BUILD_DIR) + "'");
            if (backend.empty())
                return {};
            std::string uri = c.client == kCupsLpd ? "lpd://127.0.0.1:515/office"
                                                   : "socket://127.0.0.1:9100/";
            if (!options.empty() && !options[0].empty())
                uri += "?" + options[0];
            /* Outside cupsd the backend is given the file, and must not
             * find it on descriptor 4, CUPS's side channel: the socket
             * backend drops what it reads there.  3 and 4 are closed, so
             * that the file is 3 (the back channel, which it only writes
             * to, and only what the server sends). */
            return {"/bin/sh", "-c", "exec 3<&- 4<&- && exec \"$@\"", "sh", "/usr/bin/env",
                    "DEVICE_URI=" + uri, backend, "7", c.user, c.title, copies, "", files[0]};
        }
        case kOvnbr: {
            bool raw = options[0] == "--raw";
            std::string port = raw ? "RAW:" : options[0] == "--lpr" ? "LPR:" : "STREAM:";
            if (ports_.insert(port).second) {
                ProcessResult r =
                    RunProcess({ProgramPath(), "--root", root_, "port", "add", port, "--address",
                                raw ? "127.0.0.1" : "127.0.0.1:office", options[0]});
                EXPECT_EQ(r.status, 0) << r.out << r.err;
            }
            /* A job the gateway refuses is retried: not for ever. */
            return {ProgramPath(), "--root", root_, "print", port, files[0], "--title", c.title,
                    "--quiet", "--give-up-after", "30"};
        }
        default:
            break;
        }
        argv.insert(argv.end(), options.begin(), options.end());
        argv.insert(argv.end(), files.begin(), files.end());
        return argv;
    }

    /* BSD lpd with the queue "office" sending its jobs on to the gateway
     * at 127.0.0.2; false with `reason_` set where it cannot run. */
    bool StartBsd()
    {
        if (bsd_)
            return true;
        reason_ = BsdLpd::Unavailable();
        if (!reason_.empty())
            return false;
        bsd_.reset(new BsdLpd("office", "127.0.0.2"));
        if (!bsd_->Start(&reason_)) {
            ADD_FAILURE() << reason_;
            return false;
        }
        return true;
    }

    /* Asks with every case of `client` for the state of the stopped queue,
     * which holds one job of alice's. */
    void ListsTheHeldJob(Client client)
    {
        if (!Start())
            GTEST_SKIP() << reason_;
        ProcessResult r = cups_->Tool("cupsdisable", {"office"});
        ASSERT_EQ(r.status, 0) << r.err;
        r = cups_->Tool("lp", {"-d", "office", "-U", "alice", "-t", "held report", Doc("short")});
        ASSERT_EQ(r.status, 0) << r.err;
        std::string id = std::to_string(JobIdOf(r.out));
        for (const QueueStateCase &c : kQueueStateCases) {
            if (c.client != client)
                continue;
            std::vector<std::string> argv;
            if (client == kRlpq) {
                std::string rlpq = Need("/usr/bin/rlpq", "Debian package rlpr");
                if (rlpq.empty())
                    GTEST_SKIP() << reason_;
                argv = {rlpq, "-H", "127.0.0.1", "-P", "office"};
            } else {
                if (!StartBsd())
                    GTEST_SKIP() << reason_;
                argv = bsd_->Inside({BsdLpd::Client("lpq"), "-P", "office"});
            }
            argv.insert(argv.end(), c.options.begin(), c.options.end());
            r = RunProcess(argv, "", 30);
            std::string label = Joined(argv);
            std::printf("%s:\n%s%s", label.c_str(), r.out.c_str(), r.err.c_str());
            EXPECT_EQ(r.status, 0) << label << ": " << r.err;
            EXPECT_NE(r.out.find("office: CUPS queue office is stopped"), std::string::npos)
                << label << ": " << r.out;
            /* The job's row: rank, owner, number, title, as CUPS shows them
             * to a remote user (its default policy keeps the owner and the
             * title private). */
            std::string row = c.longForm ? "unknown: pending  [job " + id + "]"
                                         : "1       unknown    " + id + "    untitled";
            EXPECT_NE(r.out.find(row), std::string::npos) << label << ": " << r.out;
            EXPECT_EQ(r.out.find("held report"), std::string::npos) << label << ": " << r.out;
            EXPECT_EQ(r.out.find("alice"), std::string::npos) << label << ": " << r.out;
        }
        EXPECT_TRUE(Captured().empty()) << "the held job printed";
    }

    /* The captured CUPS jobs' ids, in order. */
    std::vector<int> Captured() const
    {
        std::vector<int> ids;
        for (const std::string &name : ListDir(out_))
            if (name.rfind("job-", 0) == 0 && name.find('.') == std::string::npos)
                ids.push_back(std::stoi(name.substr(4)));
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    /* Runs every case of `client` and checks the CUPS jobs each leaves. */
    void PrintsEveryCase(Client client)
    {
        if (!Start())
            GTEST_SKIP() << reason_;
        for (const PrintCase &c : kPrintCases) {
            if (c.client != client)
                continue;
            std::string label = Joined(c.options) + " " + Joined(c.files);
            SCOPED_TRACE(label);
            std::vector<std::string> argv = Command(c);
            if (argv.empty())
                GTEST_SKIP() << reason_;
            std::vector<int> before = Captured();
            size_t logged = gateway_->Output().size();
            ProcessResult r =
                c.client == kCupsQueue
                    ? cups_->Tool(argv[0], std::vector<std::string>(argv.begin() + 1, argv.end()), 60)
                    : RunProcess(argv, "", 60);
            EXPECT_EQ(r.status, 0) << label << ": " << r.out << r.err;
            /* Each job ends in CUPS, or in a line of the gateway's that
             * says why not. */
            WaitUntil(
                [&] {
                    std::string log = gateway_->Output().substr(logged);
                    return Captured().size() >= before.size() + c.jobs.size() ||
                           log.find("refused") != std::string::npos ||
                           log.find("dropped") != std::string::npos ||
                           log.find("broke off") != std::string::npos;
                },
                r.status == 0 ? 30 : 2, 0.02);
            std::vector<int> now = Captured();
            std::vector<int> made;
            std::set_difference(now.begin(), now.end(), before.begin(), before.end(),
                                std::back_inserter(made));
            if (made.size() != c.jobs.size()) {
                ADD_FAILURE() << label << ": CUPS has " << made.size() << " jobs of the case, not "
                              << c.jobs.size() << "; the gateway said:\n"
                              << gateway_->Output().substr(logged);
                continue;
            }
            for (size_t j = 0; j < made.size(); j++) {
                std::string expected;
                for (const std::string &name : c.jobs[j])
                    expected += docs_[name];
                std::string path = out_ + "/job-" + std::to_string(made[j]);
                std::string got = ReadWholeFile(path);
                EXPECT_TRUE(got == expected)
                    << label << ": job " << made[j] << " has " << got.size()
                    << " bytes, not the " << expected.size() << " sent";
                std::string title = c.expectTitle[0] == '@' ? Doc(c.expectTitle + 1)
                                                            : c.expectTitle;
                EXPECT_EQ(ReadWholeFile(path + ".info"),
                          std::string(c.expectUser) + "\n" + title + "\n")
                    << label << ": the CUPS job's user and title";
            }
        }
        std::printf("%s", gateway_->Output().c_str());
    }

    std::string dir_, root_, out_, reason_;
    std::map<std::string, std::string> docs_;
    std::set<std::string> ports_;
    int forwards_ = 0; /* the forwarding queues made */
    std::unique_ptr<CupsScheduler> cups_;
    std::unique_ptr<BackgroundProcess> gateway_;
    std::unique_ptr<BsdLpd> bsd_;
};

} // namespace

TEST_F(GatewayClients, LprngLprPrints) { PrintsEveryCase(kLprngLpr); }
TEST_F(GatewayClients, RlprPrints) { PrintsEveryCase(kRlpr); }
TEST_F(GatewayClients, BsdLprPrintsThroughBsdLpd) { PrintsEveryCase(kBsdLpr); }
TEST_F(GatewayClients, CupsLpdBackendPrints) { PrintsEveryCase(kCupsLpd); }
TEST_F(GatewayClients, ACupsQueueForwardingToItPrints) { PrintsEveryCase(kCupsQueue); }
TEST_F(GatewayClients, CupsSocketBackendPrintsRaw) { PrintsEveryCase(kCupsSocket); }
TEST_F(GatewayClients, OvnbrPrints) { PrintsEveryCase(kOvnbr); }
TEST_F(GatewayClients, RlpqListsTheQueuesJobs) { ListsTheHeldJob(kRlpq); }
TEST_F(GatewayClients, BsdLpqListsTheQueuesJobs) { ListsTheHeldJob(kBsdLpq); }
