/* The program's commands; each returns an exit status (cli/host.h). */
#ifndef OVNBR_CLI_COMMANDS_H
#define OVNBR_CLI_COMMANDS_H

#include <string>

#include "cli/host.h"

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

/* The lock file that lets one job at a time through a port, shared by every
 * process printing on the machine in `root` (print.cpp); -1 on failure. */
int OpenPortLock(const std::string &root, const std::string &port);

#endif
