/*
 * What every server connection shares, whatever its jobs become: the peer
 * (a socket, or bytes in memory for tests), the buffered reader of lines
 * and file contents, the socket peer's limits on slow and silent senders,
 * the rules for names a sender may give, and the listener.
 */
#ifndef OVNBR_SERVER_CONNECTION_H
#define OVNBR_SERVER_CONNECTION_H

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

/* The bytes of one connection. */
class ServerPeer {
public:
    virtual ~ServerPeer() = default;
    /* Like recv(): bytes read, 0 when the sender has finished, -1 on an
     * error or when its time is up. */
    virtual long Read(char *buffer, size_t size) = 0;
    virtual bool Send(const char *data, size_t size) = 0;
    /* Done: no more bytes go out; what the sender still sends is read and
     * dropped briefly, so that a refusal reaches it rather than a reset. */
    virtual void Finish() {}
    /* Done, with a reset: the one answer a raw sender can get. */
    virtual void Reset() {}
    /* The server held the connection unread for a while: its limits in
     * time start again from now, so that the wait is not the sender's. */
    virtual void Resume() {}
    /* Whether the connection is over without a read: reset by the sender,
     * or shut down by the server to make room.  A sender that finished
     * sending is not gone: what it sent is still to be read. */
    virtual bool Gone() { return false; }
};

/* A connection's limits in time. */
struct PeerLimits {
    /* A sender that stays silent this long loses its connection. */
    double readTimeoutSeconds = 30;
    /* A connection has this long for its first bytes; every byte gives it
     * 1/minBytesPerSecond of a second more, up to this long ahead.  So a
     * sender slower than the minimum rate is cut within about this long,
     * while a slow but steady link keeps its connection for as long as
     * the job takes. */
    double firstBytesSeconds = 20;
    double minBytesPerSecond = 100;
    /* A limit on a connection's whole life; 0: none (the rate decides). */
    double connectionSeconds = 0;
};

/* A connection's socket: every read waits at most the read time-out and
 * never past the connection's deadlines, and any wait ends when `wakeFd`
 * becomes readable (the server stops).  `received`, when given, counts the
 * bytes read. */
class SocketPeer : public ServerPeer {
public:
    SocketPeer(int fd, int wakeFd, const PeerLimits &limits,
               std::atomic<unsigned long long> *received = nullptr);
    long Read(char *buffer, size_t size) override;
    bool Send(const char *data, size_t size) override;
    void Finish() override;
    void Reset() override;
    void Resume() override;
    bool Gone() override;

private:
    using Clock = std::chrono::steady_clock;
    int fd_, wakeFd_, readTimeoutMs_;
    Clock::duration ahead_, perByte_, life_;
    std::atomic<unsigned long long> *received_;
    Clock::time_point deadline_, rateDeadline_;
};

/* A connection's bytes, buffered: lines and file contents. */
class PeerReader {
public:
    enum Line { kLine, kEnd, kTooLong, kBroken };

    explicit PeerReader(ServerPeer *peer);
    /* One line ending in LF (without it).  kEnd when the sender finished
     * before a line began, kBroken when it finished or failed inside one,
     * kTooLong past `limit` bytes. */
    Line ReadLine(std::string *line, size_t limit);
    /* Like recv(), from what is buffered first. */
    long Read(char *out, size_t size);
    /* Whether the sender brings at least one byte. */
    bool HasByte();

private:
    long Fill();

    ServerPeer *peer_;
    std::unique_ptr<char[]> buffer_;
    size_t start_ = 0, end_ = 0;
};

/* A queue or file name a sender may give: letters, digits and ".-_", not
 * starting with a dot, at most 128 bytes, so that no name leaves a folder. */
bool SafeName(const std::string &name);
/* At most 80 bytes of `text`, with '?' for what would not print. */
std::string Printable(const std::string &text);
/* A byte count: digits only, strictly. */
bool ParseCount(const std::string &text, unsigned long long *count);
/* Milliseconds from now until `when`: 0 once it is past, at most 1000000. */
int MillisecondsUntil(std::chrono::steady_clock::time_point when);
/* Sets the socket to close with a reset rather than an orderly end. */
void SetResetOnClose(int fd);
/* A listening IPv4 or IPv6 socket, or -1 with a one-line reason; the
 * address need not be up yet. */
int ListenTcp(const std::string &address, int port, int backlog, std::string *error);

#endif
