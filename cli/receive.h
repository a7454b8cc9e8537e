/*
 * A loopback printer for trying the monitor without one: an RFC 1179
 * receive-job server (counted data files, and the streamed variant that
 * packaged LPD servers refuse) and a raw listener.  Each job is stored in a
 * numbered folder of its own and announced on one line.
 */
#ifndef OVNBR_CLI_RECEIVE_H
#define OVNBR_CLI_RECEIVE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct ReceiveOptions {
    std::string dir;
    std::string bind = "127.0.0.1";
    int lpdPort = 515; /* 0: no LPD listener */
    int rawPort = 9100; /* 0: no raw listener */
    int jobs = 0;       /* stop after this many jobs; 0: serve until stopped */
    FILE *log = stdout;
};

/* One stored job. */
struct ReceivedJob {
    int number = 0;
    std::string folder;
    std::string kind; /* "lpd" or "raw" */
    std::string queue;
    std::vector<std::pair<std::string, unsigned long long>> files; /* name, size */
};

class Receiver {
public:
    ~Receiver();
    /* Binds the listeners; false with a one-line reason. */
    bool Start(const ReceiveOptions &options, std::string *error);
    void Stop();
    /* Waits until `count` jobs have been stored or `seconds` passed. */
    bool WaitJobs(int count, double seconds);
    std::vector<ReceivedJob> Jobs();

private:
    void AcceptLoop();
    void Serve(int fd, bool raw);
    void ServeLpd(int fd);
    void ServeRaw(int fd);
    bool ReceiveFiles(int fd, ReceivedJob *job);
    std::string IncomingFolder();
    void Discard(const std::string &folder);
    int NextJobNumber();
    void Finish(ReceivedJob job);
    void Log(const std::string &line);

    ReceiveOptions options_;
    int lpdFd_ = -1, rawFd_ = -1, wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    std::vector<std::thread> workers_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ReceivedJob> jobs_;
    int nextNumber_ = 1;
    std::atomic<bool> stopping_{false};
};

int ReceiveCommand(const ReceiveOptions &options);

#endif
