/*
 * Temporary files that are renamed over a file of the machine (the hive,
 * the queue).
 *
 *   FreshFileCreate       a new file of this call's own beside the target
 *   FreshFileRemoveStale  those a killed writer left behind
 *
 * A name chosen in advance (FILE.tmp) would let anyone who may write to
 * the folder plant a link there and have root write through it; a fresh
 * name from mkostemp is made by the call alone (O_CREAT|O_EXCL).
 *
 * Private to the POSIX stand-ins.
 */
#ifndef OVNBR_PLATFORM_POSIX_FRESH_FILE_H
#define OVNBR_PLATFORM_POSIX_FRESH_FILE_H

#include <sys/types.h>

#include <string>

/* Creates `target` + ".new-XXXXXX" with the Xs replaced, open for writing with
 * `mode` whatever the umask; its name in *temporary.  -1 with errno on
 * failure. */
int FreshFileCreate(const std::string &target, mode_t mode, std::string *temporary);

/* Removes the temporary files of `target` left by writers that were
 * killed before their rename.  Only under the lock that every writer of
 * `target` holds while its temporary file exists. */
void FreshFileRemoveStale(const std::string &target);

#endif
