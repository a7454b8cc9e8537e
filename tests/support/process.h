/* Running the ovnbr program from a test, as a user would. */
#ifndef OVNBR_TESTS_SUPPORT_PROCESS_H
#define OVNBR_TESTS_SUPPORT_PROCESS_H

#include <stddef.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

/* The ovnbr program of this build. */
const std::string &ProgramPath();

struct ProcessResult {
    int status = -1; /* exit status; -1 when it did not exit by itself in time */
    std::string out;
    std::string err;
};

/* Whether this test, and so the programs of its build, run under a
 * user-mode emulator (qemu-user, for the 32-bit build on a kernel that
 * cannot run 32-bit programs). */
bool UnderUserModeEmulator();

/* Runs `argv` with `input` on standard input; kills it after `seconds`. */
ProcessResult RunProcess(const std::vector<std::string> &argv, const std::string &input = "",
                         double seconds = 60);

/* A program left running in the background until Stop() or destruction. */
class BackgroundProcess {
public:
    explicit BackgroundProcess(const std::vector<std::string> &argv);
    ~BackgroundProcess();
    /* Waits for it to exit by itself; its status, or -1 after `seconds`. */
    int Wait(double seconds);
    void Stop();
    void Crash(); /* SIGKILL at once, as a crash would end it, and reaped */
    void Signal(int signal); /* to the process alone (SIGHUP: read settings again) */
    std::string Output() const; /* what it wrote to standard output so far */
    int Pid() const { return pid_; }

private:
    int pid_ = -1;
    std::string outPath_;
    int status_ = -1;
};

/* Waits until `process` has written `text` (e.g. "receiving on", once
 * `ovnbr receive` listens); false after `seconds`. */
bool WaitForOutput(const BackgroundProcess &process, const std::string &text, double seconds);

/* Waits until something accepts connections on 127.0.0.1:port. */
bool WaitListening(int port, double seconds);

/* Waits until `done` says so, asking every `everySeconds`; false after
 * `seconds`, once it has been asked again after that time. */
bool WaitUntil(const std::function<bool()> &done, double seconds, double everySeconds = 0.02);

/* Writes a document to print to `path` whose every line names it
 * ("document N line L"), `size` bytes or a little more; returns its text. */
std::string WriteDocumentLines(const std::string &path, int n, size_t size);

/* What `ovnbr receive --dir INBOX` stored, one folder per job: the data
 * files' contents and the control files' names. */
void ReceivedFiles(const std::string &inbox, std::multiset<std::string> *data,
                   std::multiset<std::string> *control);
/* The data files of every job in `inbox`, one after another. */
std::string ReceivedData(const std::string &inbox);

#endif
