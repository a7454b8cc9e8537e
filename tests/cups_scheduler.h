/*
 * A private CUPS scheduler for one test: cupsd on a socket in a temporary
 * folder, with its own configuration, spool, logs and backend folder, and
 * CUPS's client tools (lpadmin, lp, lpstat, cancel, lpinfo) talking to it.
 *
 * cupsd comes from the Debian package cups-daemon.  The client tools and
 * cups-deviced (for lpinfo) come from cups-client and cups, which conflict
 * with LPRng; scripts/cups-tools.sh unpacks them into BUILD/cups-tools
 * without installing them.  Needs root: CUPS runs a backend as root only
 * when root owns it, and the monitor binds reserved source ports.
 */
#ifndef OVNBR_TESTS_CUPS_SCHEDULER_H
#define OVNBR_TESTS_CUPS_SCHEDULER_H

#include <string>
#include <vector>

#include "tests/support/process.h"

class CupsScheduler {
public:
    /* "" when a scheduler can run here, else why not. */
    static std::string Unavailable();

    CupsScheduler() = default;
    ~CupsScheduler(); /* stops cupsd (TERM to its pid) and removes the folder */
    CupsScheduler(const CupsScheduler &) = delete;
    CupsScheduler &operator=(const CupsScheduler &) = delete;

    /* Starts cupsd with ovnbr's backend installed for the machine in
     * `machineRoot` (through `ovnbr cups install --backend-dir`). */
    bool Start(const std::string &machineRoot, std::string *error);
    void Stop();
    /* Starts cupsd again after Stop, with the same folder, queues and
     * socket. */
    bool Restart(std::string *error);
    /* Holds cupsd still (SIGSTOP), so that it answers nothing, and lets it
     * go on (SIGCONT).  Stop sends SIGCONT too. */
    void Pause();
    void Resume();

    /* Runs a client tool ("lp", "lpstat", "lpadmin", "cancel", "lpinfo")
     * against this scheduler. */
    ProcessResult Tool(const std::string &name, const std::vector<std::string> &args,
                       double seconds = 30) const;

    std::string BackendDir() const { return dir_ + "/bin/backend"; }
    std::string ErrorLog() const;
    /* The process id of the backend that cupsd started for job `jobId`
     * (from the error log), or -1. */
    int BackendPid(int jobId) const;
    /* Waits until `lpstat -W completed -o` lists `jobCount` jobs. */
    bool WaitCompleted(size_t jobCount, double seconds) const;

private:
    std::string dir_;
    int pid_ = -1;
};

/* "office-3" -> 3 in the "request id is office-3 (1 file(s))" line of lp. */
int JobIdOf(const std::string &lpOutput);

#endif
