/* The program's commands; each returns an exit status (cli/host.h). */
#ifndef OVNBR_CLI_COMMANDS_H
#define OVNBR_CLI_COMMANDS_H

#include <string>

#include "cli/host.h"
#include "platform/clock.h"

/* What `port add` and `port config` were asked to set; unset fields stay
 * as the dialog shows them. */
struct PortSetupRequest {
    std::string name;
    bool hasAddress = false;
    std::string address;
    int protocol = 0; /* 0: unchanged; 1 LPR counted, 2 LPR streamed, 3 raw */
    bool hasRawPort = false;
    std::string rawPort;
};

int AddPortCommand(Host &host, const PortSetupRequest &request);
int ConfigurePortCommand(Host &host, const PortSetupRequest &request);
int DeletePortCommand(Host &host, const std::string &name);
int ListPortsCommand(Host &host, bool json);

struct PrintRequest {
    std::string port;
    std::string file; /* "" or "-": standard input */
    std::string title;
    DWORD level = 2;
    double giveUpAfter = 0; /* seconds; 0: never */
    bool quiet = false;
};
int PrintCommand(Host &host, const PrintRequest &request);

/* The machine's queue (jobs.cpp): these need the machine only. */
int ListJobsCommand(const std::string &root, bool json);
enum JobControl { JOB_CANCEL, JOB_PAUSE, JOB_RESUME };
int ControlJobCommand(const std::string &root, JobControl control, DWORD jobId);

/* `text` as a JSON string, quotes included. */
std::string JsonText(const std::string &text);

/* Follows the monitor's retry waits from what the host sees (the last
 * connection attempt, which the platform's Winsock keeps): each failed
 * attempt starts a wait of the next length in the monitor's order, 3, 6,
 * 12 and 24 s, counted from the end of the attempt's one-second round
 * (print.cpp). */
struct RetryWatch {
    DWORD seen = 0;        /* the last connection attempt looked at */
    DWORD refusalSeen = 0; /* the last connection whose refusal was looked at */
    int next = 0;          /* index into the waits of the next one */
    std::string cause;     /* "" while no retry is pending */
    PLAT_MS nextTry = 0;   /* platform clock of the next attempt */
    std::string queue;     /* an LPD port's queue; "" for a raw port */
    std::string port;      /* the port's name, for the fix a refusal names */

    void Resumed() { next = 0; }
    /* Looks at the last attempt; true when a new wait began. */
    bool Update(PLAT_MS now);
    /* The length of the next wait, in seconds, moving on in the order. */
    int NextWait();
    /* "CAUSE; next try in N s" */
    std::string Line(PLAT_MS now) const;
};

/* How the LPD server of the last connection refused its job, read from the
 * connection's trace: which step, the answer byte and the server's words,
 * and for a streamed job what the monitor tries next or the fix; "" when
 * the server refused nothing (print.cpp). */
std::string LpdRefusal(const std::string &queue, const std::string &port);

/* Puts why a streamed or raw job waits to try again (retry.cause) into the
 * machine's queue as the job's status text, which the monitor leaves empty
 * for these ports, so that `ovnbr jobs` shows it too; clears it once the
 * job goes on.  `noted` holds what was put there last (print.cpp). */
void NoteRetryCause(DWORD jobId, const RetryWatch &retry, std::string *noted);

/* The lock file that lets one job at a time through a port, shared by every
 * process printing on the machine in `root` (print.cpp); -1 on failure. */
int OpenPortLock(const std::string &root, const std::string &port);

#endif
