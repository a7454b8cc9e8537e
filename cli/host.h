/*
 * The program's side of the machine: it plays the spooler that loads the
 * monitor module and drives it through its table, and nothing else.
 */
#ifndef OVNBR_CLI_HOST_H
#define OVNBR_CLI_HOST_H

#include <sys/types.h>

#include <atomic>
#include <string>
#include <vector>

#include "platform/printmon.h"
#include "platform/types.h"

/* Exit statuses (docs/monitor.md). */
enum ExitStatus {
    EXIT_OK = 0,          /* done: the port saved, the job delivered */
    EXIT_FAILED = 1,      /* refused or not delivered; the reason was printed */
    EXIT_USAGE = 2,       /* the command line was wrong */
    EXIT_ENVIRONMENT = 3, /* the machine, the module or a right was missing */
};

extern const char kMonitorName[]; /* "Ovrane TCP/IP Nimbrel Port" */

struct Host {
    std::string root;
    HMODULE module = nullptr;
    MONITOR table{};
};

/* The default machine root: /var/lib/ovnbr for root, else
 * ${XDG_STATE_HOME:-~/.local/state}/ovnbr. */
std::string DefaultRoot();

/* Opens the machine in `root` (installing the monitor on first use), loads
 * the monitor module as the spooler does and registers it with the
 * spooler.  On failure prints the reason and returns false. */
bool OpenHost(const std::string &root, Host *host);
/* Only the machine and the monitor's registration (for `install`). */
bool InstallMachine(const std::string &root);

/* Whether this user may change the machine in `root` (its hive is
 * rewritten beside itself); if not, says who may and how, for `what`
 * ("port 'X:' not added"), and returns false. */
bool MayChangeMachine(const std::string &root, const std::string &what);

/* One port as the configuration holds it. */
struct PortInfo {
    std::string name;
    std::string address;
    std::string queue;
    DWORD protocol = 1;
    DWORD rawPort = 9100;
};
/* While it lives, this thread's registry reads come from one version of
 * the hive, checked once (PlatRegistryReadBegin): for commands that read a
 * value or more per port. */
struct RegistryReading {
    RegistryReading();
    ~RegistryReading();
    RegistryReading(const RegistryReading &) = delete;
    RegistryReading &operator=(const RegistryReading &) = delete;
};

/* The ports as EnumPorts lists them, with their configuration. */
std::vector<PortInfo> ListPorts(Host &host);
bool FindPort(Host &host, const std::string &name, PortInfo *info);

/* Error reporting: one line on standard error. */
void Complain(const std::string &text);
/* What Complain puts before the line ("ovnbr: "); the CUPS backend's lines
 * start with "ERROR: " so that CUPS logs them as errors. */
void SetComplainPrefix(const std::string &prefix);

/* A port as messages name it: 'NAME', so that a name ending in ':' (as
 * most do) stays apart from the colon that follows it. */
std::string PortLabel(const std::string &name);
/* "1 byte", "N bytes". */
std::string ByteCount(unsigned long long count);

/* Whether this process may bind the reserved source ports 600-1023. */
bool CanBindReservedPorts(std::string *why);

/* Offers one block to the port's WritePort until it took all of it, as the
 * spooler does, adding what it took to *bytes; false with the reason in
 * *failure when the port refuses the block or stops taking data. */
bool WriteBlock(MONITOR &table, HANDLE port, const BYTE *data, DWORD size,
                std::atomic<unsigned long long> *bytes, std::string *failure);

/* Reads up to `size` bytes of a job's document from `fd`, waiting in rounds
 * of 200 ms so that a silent input (a pipe, a terminal) never keeps a
 * cancellation from working.  The count read, 0 at the end of the data, -2
 * once *cancel is set or *interrupted (when given) holds a signal number,
 * -1 with errno on a read error. */
ssize_t ReadSome(int fd, const std::atomic<bool> &cancel, const std::atomic<int> *interrupted,
                 BYTE *buffer, size_t size);

/* The blocks in which a document is read and offered to WritePort, as a
 * spooler hands them out. */
const size_t kDocumentBlock = 64 * 1024;

/* Hands the document in `fd` to the port until its end, after `first`
 * (bytes already read from it; may be empty).  True when all of it was
 * written; else false with *failure set, naming the document `what`, and
 * *readFailed set when reading it failed. */
bool WriteDocument(MONITOR &table, HANDLE port, int fd, const std::atomic<bool> &cancel,
                   const std::atomic<int> *interrupted, const std::vector<BYTE> &first,
                   const char *what, std::atomic<unsigned long long> *bytes,
                   std::string *failure, bool *readFailed);

/* Every status text the monitor set on the spooler's job, oldest first. */
std::vector<std::string> JobTexts(DWORD jobId);
/* Whether a counted job at level 2 reached the printer: it ends in
 * "Deleting..." whatever happened, and was sent only when the last attempt
 * before that left "Sending..." on it rather than an error text or
 * "Paused".  *lastText gets that attempt's text ("none" when the job has
 * fewer than two texts). */
bool CountedJobSent(const std::vector<std::string> &texts, std::string *lastText);

#endif
