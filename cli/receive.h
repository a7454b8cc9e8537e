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
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/connection.h"

struct ReceiveOptions {
    std::string dir;
    std::string bind = "127.0.0.1";
    int lpdPort = 515; /* 0: no LPD listener */
    int rawPort = 9100; /* 0: no raw listener */
    int jobs = 0;       /* stop after this many jobs; 0: serve until stopped */
    FILE *log = stdout;
    /* A sender that stays silent this long loses its connection. */
    double readTimeoutSeconds = 30;
    /* A connection has this long for its first bytes; every byte gives it
     * 1/minBytesPerSecond of a second more, up to this long ahead.  So a
     * sender slower than the minimum rate is cut within about this long,
     * while a slow but steady link keeps its connection for as long as
     * the job takes.  A raw job keeps what came. */
    double firstBytesSeconds = 20;
    double minBytesPerSecond = 100;
    /* A limit on a connection's whole life; 0: none (the rate decides). */
    double connectionSeconds = 0;
    /* Connections served at once; more are refused, except that a
     * newcomer takes the slot of the oldest one that has sent nothing. */
    int maxConnections = 64;
};

/* One stored job. */
struct ReceivedJob {
    int number = 0;
    std::string folder;
    std::string kind; /* "lpd" or "raw" */
    std::string queue;
    std::vector<std::pair<std::string, unsigned long long>> files; /* name, size */
};

/* The bytes of one connection, from a socket or (to test the protocol
 * without one) from memory: the server side's peer. */
using ReceivePeer = ServerPeer;

/* What the accept loop knows of a connection being served. */
struct ServedConnection {
    int fd = -1;
    std::atomic<unsigned long long> bytes{0}; /* received so far */
    bool counted = true; /* counts against maxConnections (under the mutex) */
    unsigned long order = 0; /* accept order */
};

class Receiver {
public:
    ~Receiver();
    /* Binds the listeners, then makes the folder; false with a one-line
     * reason, and nothing made. */
    bool Start(const ReceiveOptions &options, std::string *error);
    void Stop();
    /* Waits until `count` jobs have been stored or `seconds` passed. */
    bool WaitJobs(int count, double seconds);
    std::vector<ReceivedJob> Jobs();

    /* Serves one connection on the calling thread (Start with no
     * listeners makes a receiver for this alone). */
    void Serve(ReceivePeer *peer, bool raw);

    /* What the accept loop has seen: connections being served, refused
     * for want of room, and accepts that failed. */
    int ActiveConnections();
    int RefusedConnections();
    int EvictedConnections(); /* silent ones cut to make room */
    int SilentConnections();  /* open ones that have sent nothing yet */
    int AcceptFailures();
    int Threads(); /* connection threads not yet joined */

private:
    void AcceptLoop();
    bool EvictSilent();
    std::string DiskFault(int error) const;
    void ReapWorkers();
    void ServeLpd(ReceivePeer *peer);
    void ServeRaw(ReceivePeer *peer);
    bool ReceiveFiles(ReceivePeer *peer, PeerReader *reader, ReceivedJob *job, bool *hasData);
    std::string IncomingFolder();
    void Discard(const std::string &folder);
    int NextJobNumber();
    void Finish(ReceivedJob job);
    void Log(const std::string &line);

    ReceiveOptions options_;
    int lpdFd_ = -1, rawFd_ = -1, wakeFds_[2] = {-1, -1};
    std::thread acceptor_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::map<unsigned long, std::thread> workers_;
    std::vector<unsigned long> finished_; /* workers that have returned, to join */
    std::map<unsigned long, std::shared_ptr<ServedConnection>> served_;
    unsigned long nextWorker_ = 1;
    int active_ = 0, refused_ = 0, acceptFailures_ = 0, evicted_ = 0;
    std::vector<ReceivedJob> jobs_;
    int nextNumber_ = 1;
    std::atomic<bool> stopping_{false};
};

int ReceiveCommand(const ReceiveOptions &options);

#endif
