/*
 * ScriptedPeer and SilentListener (see scripted_peer.h), on POSIX sockets.
 *
 * Contents: script building; the session of one connection (reading,
 * sending, the RFC 1179 receiver, watching for a reset); accepting;
 * results; the helpers for refused and pending connects.
 */
#include "tests/support/scripted_peer.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

struct ScriptedPeer::Step {
    enum Kind {
        EXPECT,
        EXPECT_LINE,
        SEND,
        DRAIN,
        STALL,
        HOLD,
        HOLD_UNTIL_RELEASED,
        HALF_CLOSE,
        CLOSE,
        RESET,
        PAUSE,
        LPD,
    };
    Kind kind;
    size_t count = 0;
    std::string bytes;
    int ms = 0;
    LpdOptions lpd;
    explicit Step(Kind k) : kind(k) {}
};

struct ScriptedPeer::Conn {
    size_t index = 0;
    int fd = -1;
    uint16_t sourcePort = 0;
    std::string received;
    End end = End::Open;
    bool scriptDone = false;
    LpdJob job;
    std::thread thread;
};

namespace {

sockaddr_in Loopback(uint16_t port)
{
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in sa;
    socklen_t len = sizeof sa;
    if (getsockname(fd, (sockaddr *)&sa, &len) < 0)
        return 0;
    return ntohs(sa.sin_port);
}

void SetNonBlocking(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0)
        fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

bool IsResetError(int e) { return e == ECONNRESET || e == EPIPE || e == ETIMEDOUT; }

/* Counts beyond a signed 32-bit size announce a data file that runs until
 * the connection closes (the streamed variant). */
const long long kStreamedAbove = 0x7fffffffLL;

} // namespace

/* ---- script building ---- */

#define ADD_STEP(kind, setup)                                       \
    do {                                                            \
        auto step = std::make_shared<Step>(Step::kind);             \
        setup;                                                      \
        steps_.push_back(step);                                     \
        return *this;                                               \
    } while (0)

ScriptedPeer::Script &ScriptedPeer::Script::Expect(size_t bytes) { ADD_STEP(EXPECT, step->count = bytes); }
ScriptedPeer::Script &ScriptedPeer::Script::ExpectLine() { ADD_STEP(EXPECT_LINE, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Send(const std::string &bytes) { ADD_STEP(SEND, step->bytes = bytes); }
ScriptedPeer::Script &ScriptedPeer::Script::SendByte(unsigned char byte) { ADD_STEP(SEND, step->bytes = std::string(1, (char)byte)); }
ScriptedPeer::Script &ScriptedPeer::Script::Drain() { ADD_STEP(DRAIN, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Stall() { ADD_STEP(STALL, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Hold() { ADD_STEP(HOLD, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::HoldUntilReleased() { ADD_STEP(HOLD_UNTIL_RELEASED, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::HalfClose() { ADD_STEP(HALF_CLOSE, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Close() { ADD_STEP(CLOSE, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Reset() { ADD_STEP(RESET, (void)0); }
ScriptedPeer::Script &ScriptedPeer::Script::Pause(int realMs) { ADD_STEP(PAUSE, step->ms = std::min(std::max(realMs, 0), 200)); }
ScriptedPeer::Script &ScriptedPeer::Script::Lpd() { return Lpd(LpdOptions()); }
ScriptedPeer::Script &ScriptedPeer::Script::Lpd(const LpdOptions &options) { ADD_STEP(LPD, step->lpd = options); }

#undef ADD_STEP

const ScriptedPeer::LpdFile *ScriptedPeer::LpdJob::Control() const
{
    for (const LpdFile &f : files)
        if (f.kind == 'c')
            return &f;
    return nullptr;
}

const ScriptedPeer::LpdFile *ScriptedPeer::LpdJob::Data() const
{
    for (const LpdFile &f : files)
        if (f.kind == 'd')
            return &f;
    return nullptr;
}

/* ---- one connection ---- */

struct ScriptedPeer::Session {
    enum Io { OK, ENDED, STOPPED };

    ScriptedPeer &peer;
    Conn *conn;
    std::string pending; /* read from the socket, not yet taken by a step */
    bool closed = false; /* the peer closed its socket */

    Session(ScriptedPeer &p, Conn *c) : peer(p), conn(c) {}

    std::string Name() const { return std::to_string(conn->index); }

    /* Waits until the socket reports `events` (0: an error or hang-up
     * only) or `timeoutMs` passes; false when the peer stops. */
    bool Wait(short events, int timeoutMs = -1)
    {
        for (;;) {
            pollfd fds[2];
            fds[0].fd = conn->fd;
            fds[0].events = events;
            fds[0].revents = 0;
            fds[1].fd = peer.stopPipe_[0];
            fds[1].events = POLLIN;
            fds[1].revents = 0;
            int rc = poll(fds, 2, timeoutMs);
            if (rc < 0 && errno == EINTR)
                continue;
            return fds[1].revents == 0;
        }
    }

    /* Waits until the peer stops. */
    void WaitStop()
    {
        pollfd fd;
        fd.fd = peer.stopPipe_[0];
        fd.events = POLLIN;
        fd.revents = 0;
        while (poll(&fd, 1, -1) < 0 && errno == EINTR)
            ;
    }

    /* Waits until the peer is released (true) or stops (false). */
    bool WaitRelease()
    {
        pollfd fds[2];
        fds[0].fd = peer.stopPipe_[0];
        fds[0].events = POLLIN;
        fds[1].fd = peer.releasePipe_[0];
        fds[1].events = POLLIN;
        for (;;) {
            fds[0].revents = fds[1].revents = 0;
            if (poll(fds, 2, -1) >= 0)
                return fds[0].revents == 0;
            if (errno != EINTR)
                return false;
        }
    }

    void MarkEnd(End how)
    {
        std::lock_guard<std::mutex> lock(peer.mutex_);
        if (conn->end == End::Open || (conn->end == End::Eof && how == End::Reset)) {
            conn->end = how;
            peer.events_.push_back((how == End::Eof ? "eof " : "reset ") + Name());
        }
        peer.changed_.notify_all();
    }

    /* Reads what is there (waiting for something) into `pending`. */
    Io ReadMore()
    {
        if (closed)
            return ENDED;
        {
            std::lock_guard<std::mutex> lock(peer.mutex_);
            if (conn->end != End::Open)
                return ENDED;
        }
        for (;;) {
            char buffer[16384];
            ssize_t n = recv(conn->fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                pending.append(buffer, (size_t)n);
                std::lock_guard<std::mutex> lock(peer.mutex_);
                conn->received.append(buffer, (size_t)n);
                peer.events_.push_back("recv " + Name() + " " + std::to_string(n));
                peer.changed_.notify_all();
                return OK;
            }
            if (n == 0) {
                MarkEnd(End::Eof);
                return ENDED;
            }
            if (errno == EINTR)
                continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                if (!Wait(POLLIN))
                    return STOPPED;
                continue;
            }
            MarkEnd(IsResetError(errno) ? End::Reset : End::Eof);
            return ENDED;
        }
    }

    Io Take(size_t n, std::string *out)
    {
        while (pending.size() < n) {
            Io io = ReadMore();
            if (io != OK)
                return io;
        }
        if (out)
            out->assign(pending, 0, n);
        pending.erase(0, n);
        return OK;
    }

    Io TakeLine(std::string *line)
    {
        for (;;) {
            size_t nl = pending.find('\n');
            if (nl != std::string::npos)
                return Take(nl + 1, line);
            Io io = ReadMore();
            if (io != OK)
                return io;
        }
    }

    Io TakeAll(std::string *out)
    {
        for (;;) {
            if (out)
                out->append(pending);
            pending.clear();
            Io io = ReadMore();
            if (io != OK)
                return io;
        }
    }

    Io Send(const std::string &bytes)
    {
        if (closed)
            return ENDED;
        size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = send(conn->fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += (size_t)n;
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (!Wait(POLLOUT))
                    return STOPPED;
                continue;
            }
            MarkEnd(End::Reset);
            return ENDED;
        }
        std::lock_guard<std::mutex> lock(peer.mutex_);
        peer.events_.push_back("send " + Name() + " " + std::to_string(bytes.size()));
        return OK;
    }

    void CloseSocket(bool reset)
    {
        if (closed)
            return;
        if (reset) {
            linger lg;
            lg.l_onoff = 1;
            lg.l_linger = 0;
            setsockopt(conn->fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(conn->fd);
        closed = true;
        std::lock_guard<std::mutex> lock(peer.mutex_);
        conn->fd = -1;
        peer.events_.push_back((reset ? "abort " : "close ") + Name());
        peer.changed_.notify_all();
    }

    void Lpd(const LpdOptions &options)
    {
        std::string line;
        if (TakeLine(&line) != OK)
            return;
        {
            std::lock_guard<std::mutex> lock(peer.mutex_);
            conn->job.queue = line.size() >= 2 ? line.substr(1, line.size() - 2) : "";
            peer.events_.push_back("lpd " + Name() + " job " + conn->job.queue);
        }
        if (line[0] != '\x02' || options.receiveJobAck < 0)
            return; /* no answer: the rest of the script (or the drain) follows */
        if (Send(std::string(1, (char)options.receiveJobAck)) != OK)
            return;
        {
            std::lock_guard<std::mutex> lock(peer.mutex_);
            conn->job.answered = true;
            conn->job.answer = options.receiveJobAck;
        }
        if (options.receiveJobAck != 0)
            return;
        const std::string ack(1, (char)options.subcommandAck);
        for (;;) {
            if (TakeLine(&line) != OK)
                return;
            char command = line[0];
            if (command == '\x01') { /* abort job */
                std::lock_guard<std::mutex> lock(peer.mutex_);
                peer.events_.push_back("lpd " + Name() + " abort");
                conn->job.files.clear();
                continue;
            }
            if (command != '\x02' && command != '\x03') {
                std::lock_guard<std::mutex> lock(peer.mutex_);
                peer.events_.push_back("lpd " + Name() + " unknown");
                return;
            }
            LpdFile file;
            file.kind = command == '\x02' ? 'c' : 'd';
            std::string rest = line.substr(1, line.size() - 2);
            size_t space = rest.find(' ');
            file.announced = atoll(rest.substr(0, space).c_str());
            file.name = space == std::string::npos ? "" : rest.substr(space + 1);
            const bool huge = file.announced > kStreamedAbove;
            const bool empty = file.announced == 0;
            file.streamed = file.kind == 'd' && (huge || (empty && options.zeroUntilClose));
            int answer = options.subcommandAck;
            if (file.kind == 'd' && huge && options.hugeCountAck >= 0)
                answer = options.hugeCountAck;
            if (file.kind == 'd' && empty && options.zeroCountAck >= 0)
                answer = options.zeroCountAck;
            size_t slot;
            {
                std::lock_guard<std::mutex> lock(peer.mutex_);
                peer.events_.push_back("lpd " + Name() + " file " + file.kind + " " +
                                       std::to_string(file.announced) + " " + file.name);
                conn->job.files.push_back(file);
                slot = conn->job.files.size() - 1;
            }
            int refusal = file.kind == 'd' ? options.dataSubcommandAck : -1;
            if (refusal >= 0) {
                Send(std::string(1, (char)refusal) + std::string(options.words) + "\n");
                return;
            }
            if (Send(std::string(1, (char)answer)) != OK)
                return;
            std::string content;
            Io io;
            bool terminated = false;
            if (file.streamed) {
                io = TakeAll(&content);
            } else {
                io = Take((size_t)std::max(file.announced, 0LL), &content);
                std::string zero;
                if (io == OK && (io = Take(1, &zero)) == OK)
                    terminated = zero[0] == '\0';
            }
            {
                std::lock_guard<std::mutex> lock(peer.mutex_);
                if (slot < conn->job.files.size()) {
                    conn->job.files[slot].content = content;
                    conn->job.files[slot].terminated = terminated;
                }
                peer.changed_.notify_all();
            }
            if (file.streamed && io == ENDED && options.streamedEndAck >= 0) {
                Send(std::string(1, (char)options.streamedEndAck));
                return;
            }
            if (io == OK && file.kind == 'c' && options.controlFileAck >= 0) {
                Send(std::string(1, (char)options.controlFileAck) + std::string(options.words) + "\n");
                return;
            }
            if (io != OK || Send(ack) != OK)
                return;
        }
    }

    /* After the client's orderly close: a reset that follows shows as an
     * error on the socket. */
    void WatchForReset()
    {
        if (closed)
            return;
        if (!Wait(0))
            return;
        int soError = 0;
        socklen_t len = sizeof soError;
        getsockopt(conn->fd, SOL_SOCKET, SO_ERROR, &soError, &len);
        if (soError != 0)
            MarkEnd(End::Reset);
    }

    void Run(const std::vector<std::shared_ptr<Step>> &steps)
    {
        bool stopped = false, last = false;
        for (const auto &step : steps) {
            Io io = OK;
            switch (step->kind) {
            case Step::EXPECT: io = Take(step->count, nullptr); break;
            case Step::EXPECT_LINE: io = TakeLine(nullptr); break;
            case Step::SEND: io = Send(step->bytes); break;
            case Step::DRAIN: io = TakeAll(nullptr); break;
            case Step::STALL:
                io = TakeAll(nullptr);
                last = true; /* nothing is ever answered after a stall */
                break;
            case Step::HOLD:
                WaitStop();
                io = STOPPED;
                break;
            case Step::HOLD_UNTIL_RELEASED:
                if (!WaitRelease())
                    io = STOPPED;
                break;
            case Step::HALF_CLOSE:
                if (!closed) {
                    shutdown(conn->fd, SHUT_WR);
                    std::lock_guard<std::mutex> lock(peer.mutex_);
                    peer.events_.push_back("halfclose " + Name());
                }
                break;
            case Step::CLOSE: CloseSocket(false); break;
            case Step::RESET: CloseSocket(true); break;
            case Step::PAUSE:
                if (!Wait(0, step->ms))
                    io = STOPPED;
                break;
            case Step::LPD: Lpd(step->lpd); break;
            }
            if (io == STOPPED)
                stopped = true;
            /* A step that met the end of the connection lets the rest run:
             * sending after the client's half-close is the raw drain. */
            if (stopped || last)
                break;
        }
        if (!stopped && !closed && TakeAll(nullptr) == STOPPED)
            stopped = true;
        {
            std::lock_guard<std::mutex> lock(peer.mutex_);
            conn->scriptDone = !stopped;
            peer.changed_.notify_all();
        }
        if (!closed && !stopped)
            WatchForReset();
        if (!closed) {
            close(conn->fd);
            std::lock_guard<std::mutex> lock(peer.mutex_);
            conn->fd = -1;
        }
    }
};

/* ---- the peer ---- */

ScriptedPeer::ScriptedPeer(uint16_t port) : requestedPort_(port) {}

ScriptedPeer::~ScriptedPeer() { Stop(); }

ScriptedPeer::Script &ScriptedPeer::Next()
{
    std::lock_guard<std::mutex> lock(mutex_);
    scripts_.emplace_back();
    return scripts_.back();
}

ScriptedPeer::Script &ScriptedPeer::Default() { return default_; }

bool ScriptedPeer::Start(std::string *error)
{
    auto fail = [&](const char *what) {
        if (error)
            *error = std::string(what) + ": " + strerror(errno);
        if (listenFd_ >= 0)
            close(listenFd_);
        listenFd_ = -1;
        return false;
    };
    if (started_)
        return true;
    if (pipe2(stopPipe_, O_CLOEXEC) < 0)
        return fail("pipe");
    if (pipe2(releasePipe_, O_CLOEXEC) < 0)
        return fail("pipe");
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return fail("socket");
    int one = 1;
    setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa = Loopback(requestedPort_);
    if (bind(listenFd_, (sockaddr *)&sa, sizeof sa) < 0)
        return fail("bind");
    if (listen(listenFd_, 16) < 0)
        return fail("listen");
    SetNonBlocking(listenFd_);
    port_ = LocalPort(listenFd_);
    started_ = true;
    acceptThread_ = std::thread(&ScriptedPeer::AcceptLoop, this);
    return true;
}

void ScriptedPeer::Stop()
{
    if (!started_)
        return;
    ssize_t ignored = write(stopPipe_[1], "x", 1);
    (void)ignored;
    acceptThread_.join();
    for (auto &conn : conns_)
        if (conn->thread.joinable())
            conn->thread.join();
    close(listenFd_);
    listenFd_ = -1;
    close(stopPipe_[0]);
    close(stopPipe_[1]);
    stopPipe_[0] = stopPipe_[1] = -1;
    close(releasePipe_[0]);
    close(releasePipe_[1]);
    releasePipe_[0] = releasePipe_[1] = -1;
    started_ = false;
}

void ScriptedPeer::Release()
{
    if (!started_)
        return;
    ssize_t ignored = write(releasePipe_[1], "x", 1);
    (void)ignored;
}

void ScriptedPeer::AcceptLoop()
{
    for (;;) {
        pollfd fds[2];
        fds[0].fd = listenFd_;
        fds[0].events = POLLIN;
        fds[0].revents = 0;
        fds[1].fd = stopPipe_[0];
        fds[1].events = POLLIN;
        fds[1].revents = 0;
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        if (fds[1].revents != 0)
            return;
        if (fds[0].revents == 0)
            continue;
        sockaddr_in sa;
        socklen_t len = sizeof sa;
        int fd = accept4(listenFd_, (sockaddr *)&sa, &len, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
            continue;
        std::lock_guard<std::mutex> lock(mutex_);
        auto conn = std::make_unique<Conn>();
        conn->index = conns_.size();
        conn->fd = fd;
        conn->sourcePort = ntohs(sa.sin_port);
        const Script &script = nextScript_ < scripts_.size() ? scripts_[nextScript_++] : default_;
        events_.push_back("accept " + std::to_string(conn->index) + " from " +
                          std::to_string(conn->sourcePort));
        Conn *raw = conn.get();
        conns_.push_back(std::move(conn));
        raw->thread = std::thread(&ScriptedPeer::Serve, this, raw, script.steps_);
        changed_.notify_all();
    }
}

void ScriptedPeer::Serve(Conn *conn, std::vector<std::shared_ptr<Step>> steps)
{
    Session session(*this, conn);
    session.Run(steps);
}

/* ---- results ---- */

size_t ScriptedPeer::Connections() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return conns_.size();
}

bool ScriptedPeer::WaitConnections(size_t count, int realMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(realMs),
                             [&] { return conns_.size() >= count; });
}

bool ScriptedPeer::WaitScriptDone(size_t i, int realMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::milliseconds(realMs),
                             [&] { return i < conns_.size() && conns_[i]->scriptDone; });
}

std::string ScriptedPeer::Received(size_t i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return i < conns_.size() ? conns_[i]->received : std::string();
}

uint16_t ScriptedPeer::SourcePort(size_t i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return i < conns_.size() ? conns_[i]->sourcePort : 0;
}

ScriptedPeer::End ScriptedPeer::EndOf(size_t i, int realMs) const
{
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(realMs),
                      [&] { return i < conns_.size() && conns_[i]->end == End::Reset; });
    return i < conns_.size() ? conns_[i]->end : End::Open;
}

ScriptedPeer::LpdJob ScriptedPeer::Job(size_t i) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return i < conns_.size() ? conns_[i]->job : LpdJob();
}

std::vector<std::string> ScriptedPeer::Events() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

uint16_t ScriptedPeer::RefusingPort()
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 0;
    sockaddr_in sa = Loopback(0);
    uint16_t port = 0;
    if (bind(fd, (sockaddr *)&sa, sizeof sa) == 0)
        port = LocalPort(fd);
    close(fd); /* bound but never listening: nothing answers there now */
    return port;
}

/* ---- SilentListener ---- */

SilentListener::~SilentListener()
{
    for (int fd : fillers_)
        close(fd);
    if (listenFd_ >= 0)
        close(listenFd_);
}

bool SilentListener::Start(std::string *error)
{
    auto fail = [&](const std::string &what) {
        if (error)
            *error = what;
        return false;
    };
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listenFd_ < 0)
        return fail(std::string("socket: ") + strerror(errno));
    sockaddr_in sa = Loopback(0);
    if (bind(listenFd_, (sockaddr *)&sa, sizeof sa) < 0 || listen(listenFd_, 0) < 0)
        return fail(std::string("bind/listen: ") + strerror(errno));
    port_ = LocalPort(listenFd_);
    /* Connect until one connect stays pending: the queue is then full and
     * the kernel drops every further SYN. */
    for (int attempt = 0; attempt < 8; attempt++) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0)
            return fail(std::string("socket: ") + strerror(errno));
        sockaddr_in to = Loopback(port_);
        int rc = connect(fd, (sockaddr *)&to, sizeof to);
        if (rc < 0 && errno != EINPROGRESS) {
            close(fd);
            return fail(std::string("connect: ") + strerror(errno));
        }
        pollfd p;
        p.fd = fd;
        p.events = POLLOUT;
        p.revents = 0;
        if (poll(&p, 1, 50) == 0) {
            close(fd); /* pending: the queue is full */
            return true;
        }
        fillers_.push_back(fd);
    }
    return fail("the listener's queue never filled");
}
