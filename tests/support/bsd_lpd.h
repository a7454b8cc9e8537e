/*
 * BsdLpd: BSD lpd (Debian's lpr, unpacked by scripts/bsd-lpd.sh into
 * BUILD/bsd-lpd, since lpr conflicts with LPRng) on 127.0.0.1:515.
 *
 * lpd reads /etc/printcap and /etc/hosts.lpd and spools in /var/spool/lpd,
 * none of which it lets another path replace: it runs in a mount namespace
 * of its own, with a writable layer over /etc and empty folders over
 * /var/spool/lpd and /run.  The queue appends exactly the data bytes of each
 * job to the output file (no banner, no form feed).
 *
 * With a remote host, the queue is BSD's remote printer instead: it sends
 * each job on to the LPD server there (to the queue of the same name), and
 * lpd takes commands on its local socket only, leaving port 515 to that
 * server.  BSD's own lpr, lpq and lprm then run in lpd's mount namespace
 * (Inside), where they find its printcap and its socket.
 *
 * Its local socket (/dev/printer, a name lpd does not let another replace)
 * is on a /dev of its own, so that lpd servers of tests running at once
 * never take each other's.
 *
 * Needs root and the test's private network (port 515 is fixed);
 * Unavailable() says why a test must skip.  lpd puts itself in the
 * background: a shell keeps it and stops it at Stop or destruction.
 */
#ifndef OVNBR_TESTS_SUPPORT_BSD_LPD_H
#define OVNBR_TESTS_SUPPORT_BSD_LPD_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

class BsdLpd {
public:
    static const uint16_t kPort = 515;

    /* "" when BSD lpd can run here, else the reason for a test to skip. */
    static std::string Unavailable();

    explicit BsdLpd(const std::string &queue = "lp", const std::string &remoteHost = "");
    ~BsdLpd();
    BsdLpd(const BsdLpd &) = delete;
    BsdLpd &operator=(const BsdLpd &) = delete;

    bool Start(std::string *error = nullptr);
    void Stop();

    std::string OutputPath() const { return dir_ + "/out/" + queue_ + ".out"; }
    std::string Output() const;
    bool WaitOutput(size_t bytes, int realMs) const;
    std::string Log() const;

    /* The path of one of BSD's client programs ("lpr", "lpq", "lprm"). */
    static std::string Client(const std::string &name);
    /* `argv` run in lpd's mount namespace (once started). */
    std::vector<std::string> Inside(const std::vector<std::string> &argv) const;

private:
    std::string queue_;
    std::string remoteHost_;
    std::string dir_;
    int pid_ = -1;
};

#endif
