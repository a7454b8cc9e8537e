/*
 * A loopback printer for trying the monitor without one: an RFC 1179
 * receive-job server (counted data files, and the streamed variant that
 * packaged LPD servers refuse) and a raw listener.  Each job is stored in a
 * numbered folder of its own and announced on one line.  The protocol and
 * the limits on senders are the server side's (server/lpd_server.h), the
 * folders are server/folder_sink.h's.
 */
#ifndef OVNBR_CLI_RECEIVE_H
#define OVNBR_CLI_RECEIVE_H

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "server/connection.h"
#include "server/folder_sink.h"
#include "server/lpd_server.h"

struct ReceiveOptions {
    std::string dir;
    std::string bind = "127.0.0.1";
    int lpdPort = 515; /* 0: no LPD listener */
    int rawPort = 9100; /* 0: no raw listener */
    int jobs = 0;       /* stop after this many jobs; 0: serve until stopped */
    FILE *log = stdout;
    /* On slow and silent senders.  A raw job keeps what came. */
    PeerLimits limits;
    /* Connections served at once; more wait for a slot, and a newcomer
     * takes the slot of the oldest one that has sent nothing. */
    int maxConnections = 64;
};

/* The bytes of one connection, from a socket or (to test the protocol
 * without one) from memory: the server side's peer. */
using ReceivePeer = ServerPeer;

/* The shared LPD and raw server with a folder for its jobs. */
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
    int ActiveConnections() { return server_.Active(); }
    int RefusedConnections() { return server_.Refused(); }
    int EvictedConnections() { return server_.Evicted(); } /* silent ones cut to make room */
    int SilentConnections() { return server_.Silent(); }   /* open ones that have sent nothing yet */
    int AcceptFailures() { return server_.AcceptFailures(); }
    int Threads() { return server_.Threads(); } /* connection threads not yet joined */

private:
    std::unique_ptr<FolderSinks> sinks_;
    LpdServer server_;
};

int ReceiveCommand(const ReceiveOptions &options);

#endif
