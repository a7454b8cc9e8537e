/*
 * Running a print server as a child process for a test: start it, wait
 * until it listens, stop it by its process id.
 */
#ifndef OVNBR_TESTS_SUPPORT_DAEMON_H
#define OVNBR_TESTS_SUPPORT_DAEMON_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

/* Starts `argv` (argv[0] a full path) in a process group of its own with
 * standard output and error appended to `logPath`.  Returns its process
 * id, or -1 with `error` set. */
int SpawnDaemon(const std::vector<std::string> &argv, const std::string &logPath,
                std::string *error);

/* Waits up to `realMs` until something in this network listens on
 * 127.0.0.1:port (or any address) while `pid` is alive.  False with
 * `error` set when the time passes or the process has ended. */
bool WaitListening(uint16_t port, int pid, int realMs, std::string *error);

/* TERM to `pid`, then KILL if it has not ended within `realMs`; reaps it. */
void StopDaemon(int pid, int realMs = 2000);

std::string ReadWholeFile(const std::string &path);
bool WriteWholeFile(const std::string &path, const std::string &text);

/* Waits up to `realMs` until the file at `path` holds at least `bytes`. */
bool WaitFileSize(const std::string &path, size_t bytes, int realMs);

/* Whether `path` names an executable file. */
bool IsExecutable(const std::string &path);

#endif
