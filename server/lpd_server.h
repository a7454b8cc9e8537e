/*
 * The server side of RFC 1179 (receive-job with counted and streamed data
 * files, the queue-state commands) and of raw TCP printing, feeding the
 * jobs it takes to a JobSinks.  Listeners, who may connect, and the limits
 * on slow, silent and greedy clients are its own; where the jobs go is the
 * sinks'.  No sender can hold the server: each read waits at most the read
 * time-out, a connection must keep up a minimum rate, at most
 * maxConnections are served at once (more are refused at once, but a
 * newcomer takes the slot of the oldest connection that has sent nothing),
 * accept rests while the process is out of descriptors, and each
 * connection's thread is joined as soon as it is done.
 */
#ifndef OVNBR_SERVER_LPD_SERVER_H
#define OVNBR_SERVER_LPD_SERVER_H

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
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
    int maxConnections = 64;
    /* Connections one client address may hold at once. */
    int maxPerClient = 8;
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
     * served go on to their end (Stop then waits for them).  So a new
     * server can take the ports while this one finishes its jobs. */
    void StopAccepting();

    /* Serves one connection on the calling thread; `listener` indexes the
     * options' listeners, `host` is the sender's address. */
    void Serve(ServerPeer *peer, size_t listener, const std::string &host);

    int JobsDone();  /* jobs the sinks took */
    int Refused();   /* connections closed for their address, or over a limit */
    int Active();    /* connections being served */
    int Evicted();   /* silent ones cut to make room */
    int Silent();    /* open ones that have sent nothing yet */
    int AcceptFailures(); /* accepts that failed for want of descriptors */
    int Threads();   /* connection threads not yet joined */

private:
    struct Connection;
    struct LpdJob;
    void AcceptLoop();
    void Admit(int fd, size_t listener, const std::string &host);
    bool EvictSilent(const std::string &host);
    void ReapWorkers();
    std::string From(const std::string &host) const;
    void ServeLpd(ServerPeer *peer, const std::string &host);
    void RemoveJobs(ServerPeer *peer, const std::string &host,
                    const std::vector<std::string> &words);
    void ServeRaw(ServerPeer *peer, const ServerListener &listener, const std::string &host);
    void Log(const std::string &line);

    ServerOptions options_;
    JobSinks *sinks_ = nullptr;
    std::vector<int> fds_;
    int wakeFds_[2] = {-1, -1};
    int acceptWakeFds_[2] = {-1, -1}; /* ends the accept loop alone */
    std::thread acceptor_;
    std::mutex mutex_;
    std::map<unsigned long, std::thread> workers_;
    std::vector<unsigned long> finished_;
    std::map<unsigned long, std::shared_ptr<Connection>> served_;
    std::map<std::string, int> perClient_;
    unsigned long nextWorker_ = 1;
    int active_ = 0, refused_ = 0, jobsDone_ = 0, evicted_ = 0, acceptFailures_ = 0;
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
