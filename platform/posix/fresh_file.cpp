#include "platform/posix/fresh_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/* Distinct enough that no file someone keeps beside the target (a
 * registry.reg.backup) is taken for a stale one. */
const char kInfix[] = ".new-";
const char kSuffix[] = ".new-XXXXXX";
const size_t kRandomLength = 6; /* the Xs mkostemp replaces */

} // namespace

int FreshFileCreate(const std::string &target, mode_t mode, std::string *temporary)
{
    *temporary = target + kSuffix;
    int fd = mkostemp(&(*temporary)[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fchmod(fd, mode) != 0) {
        int error = errno;
        close(fd);
        unlink(temporary->c_str());
        errno = error;
        return -1;
    }
    return fd;
}

void FreshFileRemoveStale(const std::string &target)
{
    size_t slash = target.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    std::string base = (slash == std::string::npos ? target : target.substr(slash + 1)) + kInfix;
    DIR *listing = opendir(dir.c_str());
    if (listing == nullptr)
        return;
    /* Bounded: a folder flooded with names is not read to its end here. */
    for (int seen = 0; seen < 4096; seen++) {
        struct dirent *entry = readdir(listing);
        if (entry == nullptr)
            break;
        const char *name = entry->d_name;
        if (strncmp(name, base.c_str(), base.size()) != 0 ||
            strlen(name) != base.size() + kRandomLength)
            continue;
        bool random = true;
        for (const char *c = name + base.size(); *c != '\0'; c++)
            if (!((*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9')))
                random = false;
        if (random)
            unlinkat(dirfd(listing), name, 0);
    }
    closedir(listing);
}
