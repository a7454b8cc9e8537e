/*
 * CupsLpd: CUPS's cups-lpd on 127.0.0.1:515, run per connection as inetd
 * would (socat with fork and EXEC), submitting to a CUPS scheduler of its
 * own whose queue keeps each job's bytes, user and title in files.
 *
 * cups-lpd ships in Debian's cups, which conflicts with LPRng:
 * scripts/cups-tools.sh unpacks it into BUILD/cups-tools.  cupsd comes from
 * cups-daemon, socat from socat.  Needs root and the test's private network
 * (port 515 is fixed); Unavailable() says why a test must skip.
 */
#ifndef OVNBR_TESTS_SUPPORT_CUPS_LPD_H
#define OVNBR_TESTS_SUPPORT_CUPS_LPD_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class CupsLpd {
public:
    static const uint16_t kPort = 515;

    static std::string Unavailable();

    CupsLpd() = default;
    ~CupsLpd(); /* stops both and removes the folder */
    CupsLpd(const CupsLpd &) = delete;
    CupsLpd &operator=(const CupsLpd &) = delete;

    /* Starts cupsd, makes the queue "lp", then starts the listener. */
    bool Start(std::string *error = nullptr);
    void Stop();

    /* The data of every job printed so far, in order. */
    std::string Output() const;
    bool WaitOutput(size_t bytes, int realMs) const;
    /* "user|title" per printed job, one a line. */
    std::string Jobs() const;
    std::string Log() const;

private:
    std::string dir_;
    int cupsd_ = -1, socat_ = -1;
};

#endif
