/*
 * LPRng's lpd for tests (see lprng.h).
 */
#include "tests/support/lprng.h"

#include <errno.h>
#include <grp.h>
#include <pwd.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"

namespace {

const char *const kLpd = "/usr/sbin/lpd";
const char *const kUnshare = "/usr/bin/unshare";
const char *const kSystemConf = "/etc/lprng/lpd.conf";

} // namespace

std::string Lprng::Unavailable()
{
    if (!IsRoot())
        return "LPRng's lpd reads only /etc/lprng/lpd.conf when run as root; not root here";
    if (!IsExecutable(kLpd))
        return std::string(kLpd) + " is missing (Debian package lprng)";
    if (!IsExecutable(kUnshare))
        return std::string(kUnshare) + " is missing (package util-linux)";
    if (access(kSystemConf, F_OK) != 0)
        return std::string(kSystemConf) + " is missing (package lprng)";
    if (!HasPrivateNetwork())
        return "no private network namespace for the fixed port 515";
    return "";
}

Lprng::Lprng(const std::string &queue) : queue_(queue) {}

Lprng::~Lprng()
{
    Stop();
    if (!dir_.empty())
        RemoveTree(dir_);
}

bool Lprng::Start(std::string *error)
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
    const passwd *daemonUser = getpwnam("daemon");
    const group *lpGroup = getgrnam("lp");
    if (daemonUser == nullptr || lpGroup == nullptr)
        return fail("user daemon or group lp is missing");
    uid_t uid = daemonUser->pw_uid;
    gid_t gid = lpGroup->gr_gid;

    dir_ = MakeTempDir("ovnbr-lprng");
    /* lpd drops to daemon:lp and must walk into the folder. */
    chmod(dir_.c_str(), 0755);
    std::string spoolRoot = dir_ + "/spool", spool = SpoolDir(), out = dir_ + "/out";
    if (mkdir(spoolRoot.c_str(), 0755) < 0 || mkdir(spool.c_str(), 0700) < 0 ||
        mkdir(out.c_str(), 0755) < 0)
        return fail("mkdir: " + std::string(strerror(errno)));
    if (!WriteWholeFile(OutputPath(), ""))
        return fail("cannot create " + OutputPath());
    if (chown(spool.c_str(), uid, gid) < 0 || chown(out.c_str(), uid, gid) < 0 ||
        chown(OutputPath().c_str(), uid, gid) < 0)
        return fail("chown: " + std::string(strerror(errno)));

    std::string conf = dir_ + "/lpd.conf", printcap = dir_ + "/printcap",
                perms = dir_ + "/lpd.perms";
    bool written =
        WriteWholeFile(conf, "lpd_listen_port=127.0.0.1%515\n"
                             "lpd_port=515\n"
                             "unix_socket_path=off\n"
                             "lockfile=" + dir_ + "/lpd.lock\n"
                             "printcap_path=" + printcap + "\n"
                             "lpd_printcap_path=" + printcap + "\n"
                             "perms_path=" + perms + "\n"
                             "done_jobs=0\n") &&
        /* sh, sf: no banner, no form feed between files; mx=0: no size limit */
        /* save_when_done: the job's files stay, for ControlFiles */
        WriteWholeFile(printcap, queue_ + ":sd=" + spool + ":lp=" + OutputPath() +
                                     ":sh:sf:mx=0:save_when_done\n") &&
        WriteWholeFile(perms, "DEFAULT ACCEPT\n");
    if (!written)
        return fail("cannot write the configuration in " + dir_);

    /* lpd as root reads only the system's lpd.conf: put ours over it in a
     * mount namespace of its own.  The shell stays as lpd's keeper: lpd
     * drops root, which clears the signal that a dying test process sends
     * to its child, so the shell (still root) gets it and passes it on. */
    std::string script = "mount --make-rprivate / && mount --bind " + conf + " " + kSystemConf +
                         " || exit 1; " + kLpd + " -F & lpd=$!; "
                         "trap 'kill -TERM $lpd; wait $lpd; exit 0' TERM; wait $lpd";
    std::string spawnError;
    pid_ = SpawnDaemon({kUnshare, "-m", "/bin/sh", "-c", script}, dir_ + "/lpd.log", &spawnError);
    if (pid_ < 0)
        return fail(spawnError);
    if (!WaitListening(kPort, pid_, 60000, &spawnError)) {
        Stop();
        return fail(spawnError + "; lpd said: " + Log());
    }
    return true;
}

void Lprng::Stop()
{
    if (pid_ > 0)
        StopDaemon(pid_);
    pid_ = -1;
}

std::string Lprng::Output() const { return ReadWholeFile(OutputPath()); }

bool Lprng::WaitOutput(size_t bytes, int realMs) const
{
    return WaitFileSize(OutputPath(), bytes, realMs);
}

std::string Lprng::ControlFiles() const
{
    std::string all;
    for (const std::string &name : ListDir(SpoolDir()))
        if (name.rfind("cfA", 0) == 0 || name.rfind("hfA", 0) == 0)
            all += ReadWholeFile(SpoolDir() + "/" + name);
    return all;
}

std::string Lprng::Log() const { return ReadWholeFile(dir_ + "/lpd.log"); }
