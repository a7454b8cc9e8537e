/*
 * p910nd for tests (see p910nd.h).
 */
#include "tests/support/p910nd.h"

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"

namespace {
const char *const kP910nd = "/usr/sbin/p910nd";
const char *const kUnshare = "/usr/bin/unshare";
}

std::string P910nd::Unavailable()
{
    if (!IsExecutable(kP910nd))
        return std::string(kP910nd) + " is missing (Debian package p910nd)";
    if (!IsExecutable(kUnshare))
        return std::string(kUnshare) + " is missing (package util-linux)";
    if (!HasPrivateNetwork())
        return "no private network namespace for the fixed port 9100 (needs root)";
    return "";
}

P910nd::~P910nd()
{
    Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

bool P910nd::Start(std::string *error)
{
    if (pid_ > 0)
        return true;
    std::string why = Unavailable();
    if (!why.empty()) {
        if (error)
            *error = why;
        return false;
    }
    if (dir_.empty())
        dir_ = MakeTempDir("ovnbr-p910nd");
    if (!WriteWholeFile(OutputPath(), "")) {
        if (error)
            *error = "cannot create " + OutputPath();
        return false;
    }
    /* p910nd keeps a lock file in /var/lock/p910nd, which this machine
     * may lack: give it a lock folder of its own over /run/lock in a
     * private mount namespace.  -d: in the foreground; the last argument
     * 0 means port 9100. */
    std::string locks = dir_ + "/lock";
    mkdir(locks.c_str(), 0755);
    mkdir((locks + "/p910nd").c_str(), 0755);
    std::string script = "mount --make-rprivate / && mount --bind " + locks +
                         " /run/lock && exec " + kP910nd + " -d -f " + OutputPath() +
                         " -i 127.0.0.1 0";
    std::string spawnError;
    pid_ = SpawnDaemon({kUnshare, "-m", "/bin/sh", "-c", script}, dir_ + "/p910nd.log",
                       &spawnError);
    if (pid_ >= 0 && WaitListening(kPort, pid_, 60000, &spawnError))
        return true;
    Stop();
    if (error)
        *error = spawnError + "; p910nd said: " + Log();
    return false;
}

void P910nd::Stop()
{
    if (pid_ > 0)
        StopDaemon(pid_);
    pid_ = -1;
}

std::string P910nd::Output() const { return ReadWholeFile(OutputPath()); }

void P910nd::Truncate() { truncate(OutputPath().c_str(), 0); }

bool P910nd::WaitOutput(size_t bytes, int realMs) const
{
    return WaitFileSize(OutputPath(), bytes, realMs);
}

std::string P910nd::Log() const { return dir_.empty() ? "" : ReadWholeFile(dir_ + "/p910nd.log"); }
