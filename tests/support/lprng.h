/*
 * Lprng: LPRng's lpd on 127.0.0.1:515 with a configuration of its own.
 *
 * Everything lives in a temporary folder: lpd.conf (bind-mounted over
 * /etc/lprng/lpd.conf in a private mount namespace, since lpd run as root
 * reads no other), the printcap, the permissions file, the spool folder
 * and the output file.  The queue (default "lp") appends exactly the data
 * bytes of each job to the output file: no banner, no form feed.
 *
 * Needs root, /usr/sbin/lpd and the test's private network (port 515 is
 * fixed); Unavailable() says why a test must skip.  Stopped by its process
 * id at Stop or destruction.
 */
#ifndef OVNBR_TESTS_SUPPORT_LPRNG_H
#define OVNBR_TESTS_SUPPORT_LPRNG_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class Lprng {
public:
    static const uint16_t kPort = 515;

    /* "" when LPRng can run here, else the reason for a test to skip. */
    static std::string Unavailable();

    explicit Lprng(const std::string &queue = "lp");
    ~Lprng(); /* stops and removes the folder */
    Lprng(const Lprng &) = delete;
    Lprng &operator=(const Lprng &) = delete;

    /* Writes the configuration, starts lpd and waits until it listens. */
    bool Start(std::string *error = nullptr);
    void Stop();

    const std::string &Queue() const { return queue_; }
    std::string OutputPath() const { return dir_ + "/out/" + queue_ + ".out"; }
    std::string SpoolDir() const { return dir_ + "/spool/" + queue_; }
    /* Everything printed so far on the queue. */
    std::string Output() const;
    /* Waits up to `realMs` until at least `bytes` have been printed. */
    bool WaitOutput(size_t bytes, int realMs) const;
    /* What LPRng keeps of the control files of the jobs printed so far
     * (its hold files: each line of the control file as KEY=value, and
     * lines of its own). */
    std::string ControlFiles() const;
    /* lpd's own output, for a failure message. */
    std::string Log() const;

private:
    std::string queue_;
    std::string dir_;
    int pid_ = -1;
};

#endif
