/*
 * ScriptedPeer: a printer on 127.0.0.1 that does what a test tells it.
 *
 * Each accepted connection runs a script of steps on its own thread:
 * expect bytes or a line, send bytes, drain until the client ends the
 * connection, stall, hold (for good or until released), close, reset, or
 * act as an RFC 1179 receiver
 * for the rest of the connection.  The peer records every byte received
 * per connection, the client's source port, how the client ended the
 * connection, and the order of events over all connections.
 *
 * When a script runs out the peer reads on until the client ends the
 * connection, then keeps its side open (watching for a reset) until it is
 * stopped.  Every wait ends when the peer is stopped; no step waits long
 * in real time except for the client.
 *
 * Also: RefusingPort (a port where a connect is refused) and
 * SilentListener (a port where a connect stays pending).
 *
 * This header uses no system header, so a test can include it together
 * with platform/winsock.h (which must come last).
 */
#ifndef OVNBR_TESTS_SUPPORT_SCRIPTED_PEER_H
#define OVNBR_TESTS_SUPPORT_SCRIPTED_PEER_H

#include <stddef.h>
#include <stdint.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ScriptedPeer {
public:
    /* How the client ended a connection, as the peer saw it. */
    enum class End {
        Open,  /* not yet ended */
        Eof,   /* an orderly close (FIN), and no reset after it */
        Reset, /* a reset (RST), with or without a FIN before it */
    };

    /* The RFC 1179 receiver's answers. */
    struct LpdOptions {
        int receiveJobAck = 0;   /* byte answering the receive-job command; -1: never answer */
        int subcommandAck = 0;   /* byte answering each subcommand and each file */
        int streamedEndAck = -1; /* byte answering a streamed data file after the client's
                                    close (as LPRng and BSD lpd do); -1: none, the
                                    connection stays open for the rest of the script */
        int hugeCountAck = -1;   /* byte answering a data file announced beyond 2^31 - 1
                                    bytes (LPRng: 2); -1: subcommandAck */
        int zeroCountAck = -1;   /* the same for a data file announced with 0 bytes */
        bool zeroUntilClose = false; /* a data file announced with 0 bytes is read until
                                        the close, as LPRng reads it */
        /* One step refused, as servers do, with `words` and a line feed
         * after the byte; the job ends there (the rest of the script, or
         * the drain, follows).  -1: answered as above. */
        int controlFileAck = -1;    /* the control file's contents */
        int dataSubcommandAck = -1; /* the data file's subcommand, whatever its count */
        const char *words = "";
    };

    struct LpdFile {
        char kind = 0;           /* 'c' control file, 'd' data file */
        std::string name;        /* as announced */
        long long announced = 0; /* the count in the subcommand */
        std::string content;     /* the bytes received for it */
        bool terminated = false; /* the zero byte followed the counted content */
        bool streamed = false;   /* announced beyond 2^31 - 1 bytes (or 0 with
                                    zeroUntilClose): read until the close */
    };

    struct LpdJob {
        std::string queue;       /* from the receive-job command */
        bool answered = false;   /* the receive-job command was answered */
        int answer = -1;         /* the byte it was answered with */
        std::vector<LpdFile> files; /* in arrival order */
        const LpdFile *Control() const;
        const LpdFile *Data() const;
    };

    struct Step;

    /* The steps for one connection, built by chaining. */
    class Script {
    public:
        Script &Expect(size_t bytes);      /* read exactly this many bytes */
        Script &ExpectLine();              /* read through the next line feed */
        Script &Send(const std::string &bytes);
        Script &SendByte(unsigned char byte);
        Script &Drain();                   /* read until the client ends the connection */
        Script &Stall();                   /* never answer again: read until the client ends */
        Script &Hold();                    /* neither read nor answer until the peer stops */
        Script &HoldUntilReleased();       /* the same until Release(), then go on */
        Script &HalfClose();               /* shut the peer's sending side (FIN), go on */
        Script &Close();                   /* close (FIN, or RST if unread bytes wait) */
        Script &Reset();                   /* close with a reset (RST) */
        Script &Pause(int realMs);         /* a short real pause, at most 200 ms */
        Script &Lpd();                     /* RFC 1179 receiver answering 0 */
        Script &Lpd(const LpdOptions &options);

    private:
        friend class ScriptedPeer;
        std::vector<std::shared_ptr<Step>> steps_;
    };

    /* Listens on 127.0.0.1:port (0: an ephemeral port) once started. */
    explicit ScriptedPeer(uint16_t port = 0);
    ~ScriptedPeer(); /* stops */
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    /* The script of the next connection (the first call: connection 0).
     * Connections beyond the scripts run the default script.  Scripts are
     * written before Start. */
    Script &Next();
    Script &Default(); /* empty unless set: read until the client ends */

    bool Start(std::string *error = nullptr);
    void Stop(); /* ends every step and closes every socket */
    void Release(); /* ends every HoldUntilReleased, now and later */
    uint16_t Port() const { return port_; }

    /* Results; `i` counts connections in accept order. */
    size_t Connections() const;
    bool WaitConnections(size_t count, int realMs) const;
    /* Waits until connection i's script has run out and the client has
     * ended the connection (or the peer closed it). */
    bool WaitScriptDone(size_t i, int realMs) const;
    std::string Received(size_t i) const;
    uint16_t SourcePort(size_t i) const;
    /* How the client ended connection i, waiting up to `realMs` for a reset
     * to follow an orderly close (a reset right after the FIN is the sign
     * of a linger-0 close). */
    End EndOf(size_t i, int realMs) const;
    LpdJob Job(size_t i) const;
    /* Everything that happened, in order: "accept 0 from 1023",
     * "recv 0 12", "send 0 1", "eof 0", "reset 0", "close 0",
     * "lpd 0 job lp", "lpd 0 file c 120 cfA001host", ... */
    std::vector<std::string> Events() const;

    /* A loopback port where nothing listens: a connect there is refused. */
    static uint16_t RefusingPort();

    struct Conn;
    struct Session;

private:
    friend struct Session;
    void AcceptLoop();
    void Serve(Conn *conn, std::vector<std::shared_ptr<Step>> steps);

    uint16_t requestedPort_;
    uint16_t port_ = 0;
    int listenFd_ = -1;
    int stopPipe_[2] = {-1, -1};
    int releasePipe_[2] = {-1, -1};
    bool started_ = false;
    std::deque<Script> scripts_;
    Script default_;
    size_t nextScript_ = 0;
    std::thread acceptThread_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::unique_ptr<Conn>> conns_;
    std::vector<std::string> events_;
};

/* A loopback listener whose accept queue is full, so that a further
 * connect stays pending (its SYN is dropped) until the listener goes. */
class SilentListener {
public:
    SilentListener() = default;
    ~SilentListener();
    SilentListener(const SilentListener &) = delete;
    SilentListener &operator=(const SilentListener &) = delete;

    /* Fills the queue and checks that one more connect stays pending. */
    bool Start(std::string *error = nullptr);
    uint16_t Port() const { return port_; }

private:
    int listenFd_ = -1;
    uint16_t port_ = 0;
    std::vector<int> fillers_;
};

#endif
