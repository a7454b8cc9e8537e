/*
 * P910nd: the raw print server p910nd on 127.0.0.1:9100, writing what it
 * receives to an output file of its own.
 *
 * p910nd opens the file without truncating it, so a short job overwrites
 * only the start of an older one: Truncate between jobs.  It sends nothing
 * back and closes soon after the client's half-close.
 *
 * Needs /usr/sbin/p910nd, root and the test's private network (port 9100
 * is fixed; its lock folder is mounted privately); Unavailable() says why
 * a test must skip.
 */
#ifndef OVNBR_TESTS_SUPPORT_P910ND_H
#define OVNBR_TESTS_SUPPORT_P910ND_H

#include <stddef.h>
#include <stdint.h>

#include <string>

class P910nd {
public:
    static const uint16_t kPort = 9100;

    static std::string Unavailable();

    P910nd() = default;
    ~P910nd(); /* stops and removes the folder */
    P910nd(const P910nd &) = delete;
    P910nd &operator=(const P910nd &) = delete;

    bool Start(std::string *error = nullptr);
    void Stop();

    std::string OutputPath() const { return dir_ + "/p9100.out"; }
    std::string Output() const;
    void Truncate();
    bool WaitOutput(size_t bytes, int realMs) const;
    std::string Log() const;

private:
    std::string dir_;
    int pid_ = -1;
};

#endif
