/*
 * demo: the whole monitor on one machine, with nothing else installed.
 *
 * In a temporary root it starts the loopback printer of `receive`, adds one
 * port per protocol through the setup dialog, prints a sample document
 * through each and shows what arrived.  The LPD port (515) and the reserved
 * source ports (600-1023) need privilege, so the demo runs in a network
 * namespace of its own: as root directly, otherwise inside a private user
 * namespace.
 */
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "cli/commands.h"
#include "cli/receive.h"
#include "platform/machine.h"

namespace {

bool WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary);
    out << text;
    return (bool)out;
}

// Slurps the file through the stream buffer, so bytes arrive untranslated. A file that cannot be
// opened yields an empty string rather than an error; DemoCommand then reports such a data file as
// different from its non-empty document.
std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Callback for nftw. A nonzero result ends the walk, so the first entry that cannot be removed
// leaves the rest of the tree in place.
int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    return std::remove(path);
}

bool LoopbackUp()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    struct ifreq ifr;
    std::memset(&ifr, 0, sizeof ifr);
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        // The flags were read first so that IFF_UP is added to those already set instead of
        // replacing them.
        ifr.ifr_flags = (short)(ifr.ifr_flags | IFF_UP);
        ok = ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    }
    close(fd);
    return ok;
}

/* A private network (and, without root, a private user) namespace. */
bool EnterDemoNamespace(std::string *why)
{
    if (geteuid() != 0) {
        // Both ids must be read before unshare: inside the new user namespace they have no mapping
        // yet and would come back as the overflow id.
        uid_t uid = geteuid();
        gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
            *why = std::string("cannot make a private user namespace (") + std::strerror(errno) +
                   "); run the demo as root, or allow unprivileged user namespaces "
                   "(sysctl kernel.unprivileged_userns_clone=1)";
            return false;
        }
        // The kernel refuses an unprivileged gid_map write until setgroups is denied, so this
        // comes first. Each map line then makes the caller root inside: uid 1000 gives "0 1000 1",
        // one id starting at 0 inside and 1000 outside.
        WriteFile("/proc/self/setgroups", "deny");
        WriteFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        WriteFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
    } else if (unshare(CLONE_NEWNET) != 0) {
        *why = std::string("cannot make a private network namespace: ") + std::strerror(errno);
        return false;
    }
    if (!LoopbackUp()) {
        *why = "cannot bring up the loopback interface of the demo's network namespace";
        return false;
    }
    return true;
}

// Makes a control file printable. A newline becomes a literal \n plus a real line break and six
// spaces, matching the indent DemoCommand prints before the first line. The unsigned loop variable
// matters: byte 0xe9 becomes \xe9, where a signed char would be sign-extended.
std::string Visible(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        if (c == '\n')
            out += "\\n\n      ";
        else if (c < 0x20 || c >= 0x7f) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else
            out += (char)c;
    }
    return out;
}

} // namespace

// Enters the namespace before anything else, because sockets belong to the namespace they are
// created in and a new user namespace requires a single-threaded process. The process stays in it
// after the return.
int DemoCommand()
{
    std::string why;
    if (!EnterDemoNamespace(&why)) {
        Complain("demo: " + why);
        return EXIT_ENVIRONMENT;
    }
    char rootTemplate[] = "/tmp/ovnbr-demo-XXXXXX";
    if (mkdtemp(rootTemplate) == nullptr) {
        Complain(std::string("demo: cannot make a temporary folder: ") + std::strerror(errno));
        return EXIT_ENVIRONMENT;
    }
    std::string base = rootTemplate;
    std::string root = base + "/machine", inbox = base + "/received",
                sample = base + "/sample.txt";
    std::printf("== ovnbr demo in %s ==\n", base.c_str());
    // Failure is the default, so a later break that sets no status reports EXIT_FAILED. The
    // one-pass loop below lets each such break reach the shared cleanup.
    int status = EXIT_FAILED;
    Receiver receiver;
    do {
        ReceiveOptions options;
        options.dir = inbox;
        std::string error;
        if (!receiver.Start(options, &error)) {
            Complain("demo: " + error);
            status = EXIT_ENVIRONMENT;
            break;
        }
        std::printf("-- a loopback printer listens on 127.0.0.1: LPD 515, raw 9100\n");
        Host host;
        if (!OpenHost(root, &host)) {
            status = EXIT_ENVIRONMENT;
            break;
        }
        std::printf("-- adding one port per protocol through the setup dialog\n");
        struct {
            const char *name, *address;
            int protocol;
        } ports[] = {{"DEMO_LPR:", "127.0.0.1:lp", 1},
                     {"DEMO_STREAM:", "127.0.0.1:lp", 2},
                     {"DEMO_RAW:", "127.0.0.1", 3}};
        bool added = true;
        for (auto &p : ports) {
            PortSetupRequest request;
            request.name = p.name;
            request.hasAddress = true;
            request.address = p.address;
            request.protocol = p.protocol;
            // Once one port fails, the short circuit skips the remaining AddPortCommand calls.
            added = added && AddPortCommand(host, request) == EXIT_OK;
        }
        if (!added)
            break;
        ListPortsCommand(host, false);

        std::string document;
        // Forty lines of 68 fixed characters plus 71 digits make 2791 bytes.
        for (int i = 1; i <= 40; i++)
            document += "ovnbr demo page line " + std::to_string(i) +
                        ": The quick brown fox jumps over the lazy dog.\n";
        WriteFile(sample, document);
        std::printf("-- printing %zu bytes through each port\n", document.size());
        bool printed = true;
        for (auto &p : ports) {
            PrintRequest request;
            request.port = p.name;
            request.file = sample;
            request.title = "demo.txt";
            request.giveUpAfter = 60;
            // PrintCommand stands on the left of &&, so each port is tried even after an earlier
            // one failed.
            printed = PrintCommand(host, request) == EXIT_OK && printed;
        }
        // The count 3 must match the number of entries in the ports table. A failed print skips
        // the wait.
        if (!printed || !receiver.WaitJobs(3, 10)) {
            Complain("demo: not every job arrived");
            break;
        }
        std::printf("-- what arrived\n");
        bool identical = true;
        for (const ReceivedJob &job : receiver.Jobs()) {
            std::printf("job %d (%s%s%s):\n", job.number, job.kind.c_str(),
                        job.queue.empty() ? "" : ", queue ", job.queue.c_str());
            for (auto &file : job.files) {
                std::string content = ReadFile(job.folder + "/" + file.first);
                // Searching backwards from position 0 is a prefix test: cfA001 matches, dfA001
                // does not. Control files are displayed, not compared with the document.
                bool control = file.first.rfind("cf", 0) == 0;
                if (!control) {
                    bool same = content == document;
                    identical = identical && same;
                    std::printf("  %-24s %llu bytes, %s\n", file.first.c_str(), file.second,
                                same ? "identical to the document" : "DIFFERENT");
                } else {
                    std::printf("  %-24s %llu bytes:\n      %s\n", file.first.c_str(),
                                file.second, Visible(content).c_str());
                }
            }
        }
        status = identical ? EXIT_OK : EXIT_FAILED;
    } while (false);
    // Also reached when Start or OpenHost failed. The receiver stops before the tree goes, since
    // its inbox lies under base.
    receiver.Stop();
    PlatMachineClose();
    // FTW_DEPTH visits contents before their folder, which remove needs because it only deletes
    // empty folders. FTW_PHYS keeps the walk from following symbolic links out of base.
    nftw(base.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
    std::printf("== demo %s ==\n", status == EXIT_OK ? "finished: every job arrived intact"
                                                     : "FAILED");
    return status;
}
