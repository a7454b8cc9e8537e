/*
 * The server side of RFC 1179 (receive-job with counted and streamed data
 * files, the queue-state commands) and of raw TCP printing, feeding the
 * jobs it takes to a JobSinks.  Listeners, who may connect, and the limits
 * on slow, silent and greedy clients are its own; where the jobs go is the
 * sinks'.  No sender can hold the server: each read waits at most the read
 * time-out, a connection must keep up a minimum rate, at most
 * maxConnections threads serve connections at once (a connection cut to
 * make room keeps its slot until its thread has ended), a full server
 * lets newcomers wait for a slot rather than refusing them, and every
 * client address gets its fair share of the slots (see CutForLocked).
 * Accept rests while the process is out of descriptors; each connection's
 * thread is joined as soon as it is done, and a server that stopped
 * accepting frees all it holds once its last connection has ended.
 */
#ifndef OVNBR_SERVER_LPD_SERVER_H
#define OVNBR_SERVER_LPD_SERVER_H

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "server/allow.h"
#include "server/connection.h"
#include "server/sink.h"

struct ServerListener {
    std::string address = "127.0.0.1";
    int port = 0;
    bool raw = false;
    std::string queue; /* the queue a raw listener feeds */
    /* A socket already listening on address:port, whose copy the server
     * takes instead of binding: so that a new server can take over the
     * ports of one still running. */
    int fd = -1;
};

struct ServerOptions {
    std::vector<ServerListener> listeners;
    std::vector<AllowedNetwork> allow; /* empty: loopback only (127.0.0.0/8, ::1) */
    FILE *log = stdout;
    PeerLimits limits; /* on slow and silent senders */
    /* Connections served at once: each has a thread of its own. */
    int maxConnections = 64;
    /* Connections one client address may hold (served and waiting). */
    int maxPerClient = 8;
    /* How often a raw job held for a queue that does not take jobs asks
     * again whether it does. */
    double rawRecheckSeconds = 5;
    /* Whether log lines name the sender's address. */
    bool logHosts = true;
    /* Where a data file that comes before its control file waits (an
     * unnamed file, its owner's alone). */
    std::string spoolDir = "/var/tmp";
    /* What jobs for one document may hold while they come, one connection
     * and all of them together: the control file in memory, the data file
     * that waits for it in spoolDir.  A file beyond them is refused with
     * 2, so that its sender keeps the job and tries again.  Sized for a
     * small computer (a Raspberry Pi): a control file is a few hundred
     * bytes, and most senders send it first. */
    unsigned long long controlFileLimit = 1ull << 20;
    unsigned long long controlFilesTotal = 8ull << 20;
    unsigned long long waitingFileLimit = 512ull << 20;
    unsigned long long waitingFilesTotal = 1ull << 30;
};

class LpdServer {
public:
    ~LpdServer();
    /* Binds every listener; false with a one-line reason, and nothing bound. */
    bool Start(const ServerOptions &options, JobSinks *sinks, std::string *error);
    /* Takes the options without listening: connections then come only
     * through Serve. */
    void Configure(const ServerOptions &options, JobSinks *sinks);
    void Stop();
    /* Closes the listeners and takes no more connections; those being
     * served go on to their end, and then the server frees its threads
     * and descriptors by itself (Stop waits for them instead).  So a new
     * server can take the ports while this one finishes its jobs. */
    void StopAccepting();

    /* Serves one connection on the calling thread; `listener` indexes the
     * options' listeners, `host` is the sender's address. */
    void Serve(ServerPeer *peer, size_t listener, const std::string &host);

    int JobsDone();  /* jobs the sinks took */
    int Refused();   /* connections closed for their address, or over a limit */
    int Active();    /* connections being served (not cut) */
    int Evicted();   /* cut to make room */
    int Silent();    /* served ones that have sent nothing yet */
    int Waiting();   /* accepted, waiting for a slot */
    int AcceptFailures(); /* accepts that failed for want of descriptors */
    int Threads();   /* connection threads not yet joined; at most maxConnections */

private:
    struct Connection;
    struct LpdJob;
    struct WorkerStart;
    /* An accepted connection waiting for a slot: nothing is read from it
     * until it has one, and it is refused when its wait is over (unless it
     * is a raw job sent whole, see Unrefusable). */
    struct Waiter {
        int fd = -1;
        size_t listener = 0;
        std::string host;
        std::chrono::steady_clock::time_point until;
        bool finished = false; /* the sender has sent all it will */
    };
    void AcceptLoop();
    void Take(int fd, size_t listener, const std::string &host,
              std::vector<std::pair<int, size_t>> *turnedAway);
    void Dispatch(std::vector<std::pair<int, size_t>> *turnedAway);
    void AdmitLocked(const Waiter &waiter);
    bool Unrefusable(const Waiter &waiter) const;
    bool CutLocked(const std::string &host, bool silentOnly, const std::string &why);
    bool CutForLocked(const std::string &host);
    int HoldsLocked(const std::string &host) const;
    static void *Work(void *start);
    void ReapWorkers();
    void Retire();
    std::string From(const std::string &host) const;
    void ServeLpd(ServerPeer *peer, const std::string &host);
    void RemoveJobs(ServerPeer *peer, const std::string &host,
                    const std::vector<std::string> &words);
    void ServeRaw(ServerPeer *peer, const ServerListener &listener, const std::string &host);
    void Log(const std::string &line);

    ServerOptions options_;
    JobSinks *sinks_ = nullptr;
    std::vector<int> fds_;
    int wakeFds_[2] = {-1, -1};       /* ends every wait: the server stops */
    int acceptWakeFds_[2] = {-1, -1}; /* rouses the accept loop */
    std::thread acceptor_;
    std::mutex mutex_; /* guards what follows */
    std::condition_variable listenersClosed_;
    bool listening_ = false, stopAccepting_ = false;
    std::map<unsigned long, pthread_t> workers_; /* not yet joined */
    std::vector<unsigned long> finished_;
    std::map<unsigned long, std::shared_ptr<Connection>> served_; /* in accept order */
    std::vector<Waiter> waiting_;
    std::vector<std::string> pendingLog_; /* lines found under the mutex */
    unsigned long nextWorker_ = 1;
    int refused_ = 0, turnedAway_ = 0, outsiders_ = 0, jobsDone_ = 0, evicted_ = 0,
        acceptFailures_ = 0;
    /* Raw listeners whose queue does not take jobs are closed (see
     * ServeRaw): set by the connection that found it so, applied by the
     * accept loop. */
    enum RawHold { kRawServe, kRawStopped, kRawGone };
    RawHold HoldRawJob(ServerPeer *peer, size_t listener, const std::string &host);
    void GateRawListeners(std::vector<std::pair<int, size_t>> *turnedAway);
    void ReleaseShutListeners();
    std::mutex rawMutex_;
    std::vector<char> rawClosed_; /* by listener */
    std::vector<int> rawHolders_; /* by listener: connections held for its queue */
    std::vector<char> rawReopenFailed_; /* logged once (the accept loop's) */
    std::vector<int> rawShut_; /* the accept loop's: a stopped raw listener, else -1 */

    /* Bytes of control files in memory and of waiting data files (see
     * ServerOptions), under heldMutex_. */
    bool Hold(unsigned long long *held, unsigned long long total, unsigned long long bytes);
    void Release(unsigned long long *held, unsigned long long bytes);
    std::mutex heldMutex_;
    unsigned long long controlHeld_ = 0, waitingHeld_ = 0;
    std::mutex logMutex_;
    std::atomic<bool> stopping_{false};
};

#endif
