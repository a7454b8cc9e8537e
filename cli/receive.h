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
    /* A sender that stays silent this long loses its connection... */
    double readTimeoutSeconds = 30;
    /* ...and so does one that is not done after this long, however it
     * trickles; a raw job keeps what came. */
    double connectionSeconds = 600;
    /* Connections served at once; more are refused. */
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
 * without one) from memory. */
class ReceivePeer {
public:
    virtual ~ReceivePeer() = default;
    /* Like recv(): bytes read, 0 when the sender has finished, -1 on an
     * error or when its time is up. */
    virtual long Read(char *buffer, size_t size) = 0;
    virtual bool Send(const char *data, size_t size) = 0;
    /* The server is done with the connection: no more bytes go out, and
     * what the sender still sends is read and dropped (briefly), so that
     * a refusal reaches it rather than a reset. */
    virtual void Finish() {}
};

class PeerReader;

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
    int AcceptFailures();
    int Threads(); /* connection threads not yet joined */

private:
    void AcceptLoop();
    void Accepted(int fd, bool raw);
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
    unsigned long nextWorker_ = 1;
    int active_ = 0, refused_ = 0, acceptFailures_ = 0;
    std::vector<ReceivedJob> jobs_;
    int nextNumber_ = 1;
    std::atomic<bool> stopping_{false};
};

int ReceiveCommand(const ReceiveOptions &options);

#endif
