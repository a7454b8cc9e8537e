/*
 * BSD lpd for tests (see bsd_lpd.h).
 */
#include "tests/support/bsd_lpd.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"

namespace {

const char *const kUnshare = "/usr/bin/unshare";
const char *const kNsenter = "/usr/bin/nsenter";

std::string LpdPath() { return std::string(OVNBR_BUILD_DIR) + "/bsd-lpd/usr/sbin/lpd"; }

} // namespace

std::string BsdLpd::Unavailable()
{
    if (!IsRoot())
        return "BSD lpd reads only /etc/printcap, mounted over privately as root; not root here";
    if (!IsExecutable(LpdPath()))
        return LpdPath() + " is missing: run 'bash scripts/bsd-lpd.sh " +
               std::string(OVNBR_BUILD_DIR) + "'";
    if (!IsExecutable(kUnshare))
        return std::string(kUnshare) + " is missing (package util-linux)";
    if (!HasPrivateNetwork())
        return "no private network namespace for the fixed port 515";
    return "";
}

BsdLpd::BsdLpd(const std::string &queue, const std::string &remoteHost)
    : queue_(queue), remoteHost_(remoteHost)
{
}

std::string BsdLpd::Client(const std::string &name)
{
    return std::string(OVNBR_BUILD_DIR) + "/bsd-lpd/usr/bin/" + name;
}

std::vector<std::string> BsdLpd::Inside(const std::vector<std::string> &argv) const
{
    std::vector<std::string> all = {kNsenter, "-t", std::to_string(pid_), "-m"};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
}

BsdLpd::~BsdLpd()
{
    Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

bool BsdLpd::Start(std::string *error)
{
    auto fail = [&](const std::string &what) {
        if (error)
            *error = what;
        return false;
    };
    if (pid_ > 0)
        return true;
    std::string why = Unavailable();
    if (!why.empty())
        return fail(why);
    dir_ = MakeTempDir("ovnbr-bsdlpd");
    chmod(dir_.c_str(), 0755); /* lpd drops to user lp and must reach the output */
    std::string out = dir_ + "/out";
    if (mkdir(out.c_str(), 0755) < 0 || mkdir((dir_ + "/etc").c_str(), 0755) < 0 ||
        mkdir((dir_ + "/work").c_str(), 0755) < 0)
        return fail("mkdir: " + std::string(strerror(errno)));
    if (!WriteWholeFile(OutputPath(), "") || chmod(OutputPath().c_str(), 0666) < 0)
        return fail("cannot create " + OutputPath());
    if (!WriteWholeFile(dir_ + "/null", ""))
        return fail("cannot create " + dir_ + "/null");
    bool remote = !remoteHost_.empty();
    if (remote && !IsExecutable(kNsenter))
        return fail(std::string(kNsenter) + " is missing (package util-linux)");
    /* sh, sf: no banner, no form feed; mx#0: no size limit. */
    std::string printcap = queue_ +
                           (remote ? ":rm=" + remoteHost_ + ":rp=" + queue_
                                   : ":lp=" + OutputPath() + ":sf") +
                           ":sd=/var/spool/lpd/" + queue_ + ":sh:mx#0\n";
    /* A local socket of its own: a /dev with only /dev/null. */
    std::string script =
        "mount --make-rprivate / && "
        "mount -t overlay overlay -o lowerdir=/etc,upperdir=" + dir_ + "/etc,workdir=" + dir_ +
        "/work /etc && mkdir -p /var/spool/lpd && mount -t tmpfs tmpfs /var/spool/lpd && "
        "mount -t tmpfs tmpfs /run && mount --bind /dev/null " + dir_ + "/null && "
        "mount -t tmpfs tmpfs /dev && : > /dev/null && mount --bind " + dir_ +
        "/null /dev/null || exit 1; "
        "mkdir -p /var/spool/lpd/" + queue_ + " && chown daemon:lp /var/spool/lpd/" + queue_ +
        " && chmod 0775 /var/spool/lpd/" + queue_ + " || exit 1; "
        "printf '%s' '" + printcap + "' > /etc/printcap; echo + > /etc/hosts.lpd; "
        "rm -f /etc/hosts.equiv; " + LpdPath() + (remote ? " -s" : " -b 127.0.0.1") +
        " || exit 1; "
        "n=0; while { [ ! -s /run/lpd.pid ] || [ ! -S /dev/printer ]; } && [ $n -lt 300 ]; do "
        "sleep 0.1; n=$((n+1)); done; "
        "lpd=$(cat /run/lpd.pid); echo ready > " + dir_ + "/ready; "
        "trap 'kill -TERM $lpd; exit 0' TERM; "
        "while kill -0 $lpd 2>/dev/null; do sleep 0.2; done";
    std::string spawnError;
    pid_ = SpawnDaemon({kUnshare, "-m", "/bin/sh", "-c", script}, dir_ + "/lpd.log", &spawnError);
    if (pid_ < 0)
        return fail(spawnError);
    /* A remote printer's lpd listens on its local socket alone. */
    if (remote ? !WaitFileSize(dir_ + "/ready", 1, 60000)
               : !WaitListening(kPort, pid_, 60000, &spawnError)) {
        Stop();
        return fail((remote ? "lpd did not start" : spawnError) + "; lpd said: " + Log());
    }
    return true;
}

void BsdLpd::Stop()
{
    if (pid_ > 0)
        StopDaemon(pid_);
    pid_ = -1;
}

std::string BsdLpd::Output() const { return ReadWholeFile(OutputPath()); }

bool BsdLpd::WaitOutput(size_t bytes, int realMs) const
{
    return WaitFileSize(OutputPath(), bytes, realMs);
}

std::string BsdLpd::Log() const { return ReadWholeFile(dir_ + "/lpd.log"); }
