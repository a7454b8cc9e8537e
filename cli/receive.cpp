/*
 * The loopback printer of `ovnbr receive` (RFC 1179 receive-job, raw).
 *
 * Only what a sender may name is checked before it touches the disk: queue
 * and file names are kept to letters, digits and ".-_" so that no name can
 * leave the job's folder, and sizes are parsed strictly.  No sender can
 * hold the server: each read waits at most readTimeoutSeconds, a
 * connection must keep up a minimum rate (a time for its first bytes,
 * extended as bytes arrive), at most maxConnections are served at once
 * (more are refused at once, but a newcomer takes the slot of the oldest
 * connection that has sent nothing), and each connection's thread is
 * joined as soon as it is done.  The protocol itself reads from a
 * ReceivePeer, so that tests can feed it bytes without a socket.  The
 * connection (socket peer and its limits, reader, name rules, listener) is
 * the server side's, shared with `ovnbr gateway` (server/connection.h).
 */
#include "cli/receive.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

namespace {

/* RFC 1179: the streamed variant announces a data file of this size and
 * ends it by closing the connection. */
const unsigned long long kStreamedCount = 125899906843000ull;
const unsigned long long kControlFileLimit = 1ull << 20;
const unsigned long long kDataFileLimit = 1ull << 40;
const size_t kLineLimit = 1024;
/* A connection refused at the cap has this long to read its refusal. */
const int kDrainMilliseconds = 1000;
/* Connections refused at the cap wait in the accept loop for their sender
 * to read the refusal; beyond this many they are reset at once. */
const size_t kRefusingMax = 64;
/* How long the accept loop rests when accept fails for want of
 * descriptors or memory, rather than trying again at once. */
const int kAcceptBackoffMilliseconds = 100;

using Clock = std::chrono::steady_clock;

int MillisecondsUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : (int)left;
}

/* Closes with a reset rather than an orderly end, for a connection that is
 * refused without a word (raw has none). */
void Reset(int fd)
{
    SetResetOnClose(fd);
    close(fd);
}

bool SendByte(ReceivePeer *peer, char c) { return peer->Send(&c, 1); }

/* Copies `count` bytes (or, with `toEnd`, everything until the sender
 * finishes) from the connection into `path`; the bytes in the file in
 * `*copied`, and in `*writeError` the errno when this side could not
 * store them (0 when the sender was at fault). */
bool Copy(PeerReader *reader, const std::string &path, unsigned long long count, bool toEnd,
          unsigned long long *copied, int *writeError)
{
    *copied = 0;
    *writeError = 0;
    /* Received jobs are their senders' documents: the receiver's alone. */
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        *writeError = errno;
        return false;
    }
    std::vector<char> buffer(64 * 1024);
    bool ok = true;
    while (ok && (toEnd || *copied < count)) {
        size_t want = buffer.size();
        if (!toEnd && count - *copied < want)
            want = (size_t)(count - *copied);
        long n = reader->Read(buffer.data(), want);
        if (n <= 0) {
            ok = toEnd && n == 0;
            break;
        }
        /* A short write (the disk filling up) has stored part: count it. */
        for (long done = 0; done < n;) {
            ssize_t w = write(out, buffer.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                *writeError = w < 0 ? errno : ENOSPC;
                ok = false;
                break;
            }
            done += w;
            *copied += (unsigned long long)w;
        }
    }
    if (close(out) != 0 && ok) {
        *writeError = errno;
        ok = false;
    }
    return ok;
}

} // namespace

Receiver::~Receiver() { Stop(); }

bool Receiver::Start(const ReceiveOptions &options, std::string *error)
{
    options_ = options;
    /* Listen first: a receiver that cannot listen leaves nothing behind. */
    if (options_.lpdPort > 0 && (lpdFd_ = ListenTcp(options_.bind, options_.lpdPort, 16, error)) < 0)
        return false;
    if (options_.rawPort > 0 && (rawFd_ = ListenTcp(options_.bind, options_.rawPort, 16, error)) < 0) {
        Stop();
        return false;
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    if (mkdir(options_.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + options_.dir + ": " + std::strerror(errno);
        Stop();
        return false;
    }
    /* Continue the numbering of folders already there. */
    for (int n = 1; n < 1000000; n++) {
        char folder[32];
        std::snprintf(folder, sizeof folder, "/%04d", n);
        struct stat st;
        if (stat((options_.dir + folder).c_str(), &st) != 0) {
            nextNumber_ = n;
            break;
        }
    }
    acceptor_ = std::thread(&Receiver::AcceptLoop, this);
    return true;
}

void Receiver::Stop()
{
    if (stopping_.exchange(true))
        return;
    if (wakeFds_[1] >= 0) {
        char c = 0;
        if (write(wakeFds_[1], &c, 1) < 0) {
        }
    }
    if (acceptor_.joinable())
        acceptor_.join();
    std::map<unsigned long, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto &worker : workers)
        worker.second.join();
    for (int *fd : {&lpdFd_, &rawFd_, &wakeFds_[0], &wakeFds_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

bool Receiver::WaitJobs(int count, double seconds)
{
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::duration<double>(seconds),
                             [&] { return (int)jobs_.size() >= count; });
}

std::vector<ReceivedJob> Receiver::Jobs()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_;
}

int Receiver::ActiveConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

int Receiver::RefusedConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

int Receiver::EvictedConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return evicted_;
}

/* Why this side could not store a job's bytes. */
std::string Receiver::DiskFault(int error) const
{
    if (error == ENOSPC || error == EDQUOT)
        return "no space left in " + options_.dir;
    return "cannot write in " + options_.dir + ": " + std::strerror(error);
}

/* At the cap: the oldest connection that has sent nothing is cut, so that
 * silent connections cannot keep out one that brings a job.  True when
 * one was cut (its slot is free at once); called under the mutex. */
bool Receiver::EvictSilent()
{
    std::shared_ptr<ServedConnection> oldest;
    for (auto &entry : served_) {
        ServedConnection &c = *entry.second;
        if (c.counted && c.bytes.load() == 0 && (!oldest || c.order < oldest->order))
            oldest = entry.second;
    }
    if (!oldest)
        return false;
    oldest->counted = false;
    active_--;
    evicted_++;
    /* Its thread sees the end of the connection and goes. */
    shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

int Receiver::SilentConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int silent = 0;
    for (auto &entry : served_)
        silent += entry.second->counted && entry.second->bytes.load() == 0;
    return silent;
}

int Receiver::AcceptFailures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptFailures_;
}

int Receiver::Threads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)workers_.size();
}

void Receiver::Log(const std::string &line)
{
    if (options_.log != nullptr) {
        std::fprintf(options_.log, "%s\n", line.c_str());
        std::fflush(options_.log);
    }
}

int Receiver::NextJobNumber()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nextNumber_++;
}

/* A job is collected in a hidden folder and gets its number only when it
 * is complete, so a refused or broken job leaves neither a folder nor a
 * gap in the numbering. */
std::string Receiver::IncomingFolder()
{
    /* A fresh name of the receiver's own, only its owner's: nothing planted
     * in a folder others may write to (a link, a folder of theirs) takes
     * the job's files.  Empty when it cannot be made. */
    std::string folder = options_.dir + "/.incoming-XXXXXX";
    if (mkdtemp(&folder[0]) == nullptr) {
        Log("cannot create a folder for a job in " + options_.dir + ": " + std::strerror(errno));
        return "";
    }
    return folder;
}

void Receiver::Discard(const std::string &folder)
{
    if (DIR *d = opendir(folder.c_str())) {
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                unlink((folder + "/" + e->d_name).c_str());
        closedir(d);
    }
    rmdir(folder.c_str());
}

void Receiver::Finish(ReceivedJob job)
{
    std::string incoming = job.folder;
    job.number = NextJobNumber();
    char folder[32];
    std::snprintf(folder, sizeof folder, "/%04d", job.number);
    job.folder = options_.dir + folder;
    if (rename(incoming.c_str(), job.folder.c_str()) != 0) {
        Log("cannot store job " + std::to_string(job.number) + " in " + job.folder + ": " +
            std::strerror(errno));
        Discard(incoming);
        return;
    }
    std::string line = "job " + std::to_string(job.number) + ": " + job.kind;
    if (job.kind == "lpd")
        line += " queue " + job.queue;
    for (auto &file : job.files)
        line += ", " + file.first + " (" + std::to_string(file.second) + " bytes)";
    Log(line + " in " + job.folder);
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(job);
    changed_.notify_all();
}

void Receiver::ReapWorkers()
{
    std::vector<std::thread> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned long id : finished_) {
            auto found = workers_.find(id);
            if (found != workers_.end()) {
                done.push_back(std::move(found->second));
                workers_.erase(found);
            }
        }
        finished_.clear();
    }
    for (std::thread &t : done)
        t.join();
}

namespace {

/* A connection refused at the cap, waiting for its sender to go. */
struct Refusing {
    int fd;
    Clock::time_point until;
};

} // namespace

void Receiver::AcceptLoop()
{
    std::vector<Refusing> refusing;
    Clock::time_point restUntil = Clock::now();
    bool failing = false;
    while (!stopping_.load()) {
        ReapWorkers();
        if (options_.jobs > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((int)jobs_.size() >= options_.jobs)
                break;
        }
        /* While accept fails for want of descriptors the pending
         * connection keeps the listener ready: rest instead of spinning. */
        bool resting = MillisecondsUntil(restUntil) > 0;
        std::vector<struct pollfd> fds = {{wakeFds_[0], POLLIN, 0},
                                          {resting ? -1 : lpdFd_, POLLIN, 0},
                                          {resting ? -1 : rawFd_, POLLIN, 0}};
        for (const Refusing &r : refusing)
            fds.push_back({r.fd, POLLIN, 0});
        int wait = resting ? std::min(200, MillisecondsUntil(restUntil)) : 200;
        int ready = poll(fds.data(), fds.size(), std::max(wait, 1));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[0].revents)
            break;
        /* Drop what refused senders still send, until they go. */
        for (size_t i = refusing.size(); i-- > 0;) {
            bool gone = MillisecondsUntil(refusing[i].until) == 0;
            if (!gone && fds[3 + i].revents) {
                char scratch[4096];
                ssize_t n;
                while ((n = recv(refusing[i].fd, scratch, sizeof scratch, MSG_DONTWAIT)) > 0) {
                }
                gone = n == 0 || (errno != EAGAIN && errno != EINTR);
            }
            if (gone) {
                close(refusing[i].fd);
                refusing.erase(refusing.begin() + (ptrdiff_t)i);
            }
        }
        if (ready <= 0)
            continue;
        for (int i = 1; i <= 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN))
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    int failures;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        failures = ++acceptFailures_;
                    }
                    if (!failing)
                        Log(std::string("cannot accept connections: ") + std::strerror(errno) +
                            "; trying again every " + std::to_string(kAcceptBackoffMilliseconds) +
                            " ms (" + std::to_string(failures) + " failures so far)");
                    failing = true;
                    restUntil = Clock::now() +
                                std::chrono::milliseconds(kAcceptBackoffMilliseconds);
                }
                continue;
            }
            failing = false;
            bool raw = i == 2;
            int refusedSoFar = 0, evictedSoFar = 0;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (active_ >= options_.maxConnections) {
                    if (EvictSilent())
                        evictedSoFar = evicted_;
                    else
                        refusedSoFar = ++refused_;
                }
            }
            if (evictedSoFar > 0 && (evictedSoFar & (evictedSoFar - 1)) == 0)
                Log("cut a connection that had sent nothing, to serve a new one: " +
                    std::to_string(options_.maxConnections) + " are being served (" +
                    std::to_string(evictedSoFar) + " cut so far)");
            if (refusedSoFar > 0) {
                /* Logged at the 1st, 2nd, 4th, 8th... refusal, so that a
                 * flood does not flood the log too. */
                if ((refusedSoFar & (refusedSoFar - 1)) == 0)
                    Log("refused a connection: " + std::to_string(options_.maxConnections) +
                        " are being served (" + std::to_string(refusedSoFar) + " refused so far)");
                if (raw || refusing.size() >= kRefusingMax) {
                    Reset(fd);
                } else {
                    /* An LPD sender reads a refusal as the answer to its
                     * command. */
                    char no = '\x01';
                    if (send(fd, &no, 1, MSG_NOSIGNAL | MSG_DONTWAIT) != 1) {
                    }
                    shutdown(fd, SHUT_WR);
                    refusing.push_back(
                        {fd, Clock::now() + std::chrono::milliseconds(kDrainMilliseconds)});
                }
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            unsigned long id = nextWorker_++;
            auto served = std::make_shared<ServedConnection>();
            served->fd = fd;
            served->order = id;
            try {
                served_[id] = served;
                workers_[id] = std::thread([this, fd, raw, id, served] {
                    {
                        PeerLimits limits;
                        limits.readTimeoutSeconds = options_.readTimeoutSeconds;
                        limits.firstBytesSeconds = options_.firstBytesSeconds;
                        limits.minBytesPerSecond = options_.minBytesPerSecond;
                        limits.connectionSeconds = options_.connectionSeconds;
                        SocketPeer peer(fd, wakeFds_[0], limits, &served->bytes);
                        Serve(&peer, raw);
                    }
                    std::lock_guard<std::mutex> done(mutex_);
                    close(fd);
                    if (served->counted)
                        active_--;
                    served_.erase(id);
                    finished_.push_back(id);
                });
                active_++;
            } catch (const std::system_error &failure) {
                workers_.erase(id);
                served_.erase(id);
                Reset(fd);
                if (options_.log != nullptr)
                    std::fprintf(options_.log, "cannot serve a connection: %s\n", failure.what());
            }
        }
    }
    for (const Refusing &r : refusing)
        close(r.fd);
}

void Receiver::Serve(ReceivePeer *peer, bool raw)
{
    if (raw)
        ServeRaw(peer);
    else
        ServeLpd(peer);
    peer->Finish();
}

void Receiver::ServeRaw(ReceivePeer *peer)
{
    /* A connection that brings no byte is a probe, not a job. */
    PeerReader reader(peer);
    if (!reader.HasByte())
        return;
    ReceivedJob job;
    job.folder = IncomingFolder();
    if (job.folder.empty())
        return;
    job.kind = "raw";
    unsigned long long copied = 0;
    int writeError = 0;
    if (!Copy(&reader, job.folder + "/raw", 0, true, &copied, &writeError)) {
        /* A raw job has no length of its own: what came is the job. */
        if (writeError != 0)
            Log("a raw job was cut after " + std::to_string(copied) + " bytes: " +
                DiskFault(writeError) + "; kept what was stored");
        else
            Log("a raw job broke off after " + std::to_string(copied) +
                " bytes; kept as it came");
    }
    if (copied == 0) {
        Discard(job.folder);
        return;
    }
    job.files.push_back({"raw", copied});
    Finish(job);
}

void Receiver::ServeLpd(ReceivePeer *peer)
{
    PeerReader reader(peer);
    std::string line;
    PeerReader::Line got = reader.ReadLine(&line, kLineLimit);
    if (got == PeerReader::kTooLong) {
        SendByte(peer, '\x01');
        Log("refused an LPD command line longer than " + std::to_string(kLineLimit) + " bytes");
        return;
    }
    if (got != PeerReader::kLine || line.empty()) {
        Log("refused an LPD connection: no command line");
        return;
    }
    char command = line[0];
    std::string queue = line.substr(1);
    if (command != '\x02') {
        /* Only receive-job is served; queue state and removal are answered
         * so that lpq and lprm do not hang. */
        if (command == '\x03' || command == '\x04') {
            const char text[] = "ovnbr receive keeps no queue\n";
            peer->Send(text, sizeof text - 1);
        }
        Log("refused LPD command " + std::to_string((int)(unsigned char)command) +
            ": only receive-job is served");
        return;
    }
    if (!SafeName(queue)) {
        SendByte(peer, '\x01');
        Log("refused a job for queue '" + Printable(queue) + "': not a plain queue name");
        return;
    }
    SendByte(peer, '\0');
    ReceivedJob job;
    job.kind = "lpd";
    job.queue = queue;
    bool hasData = false;
    bool complete = ReceiveFiles(peer, &reader, &job, &hasData);
    if (complete && !hasData)
        Log("dropped a job for queue " + queue + ": it brought no data file");
    if (complete && hasData)
        Finish(job);
    else if (!job.folder.empty())
        Discard(job.folder);
}

/* The subcommands of one receive-job: true when the sender finished after
 * whole files, false when the job was refused, aborted or broke off (the
 * sender was told where it can still hear). */
bool Receiver::ReceiveFiles(ReceivePeer *peer, PeerReader *reader, ReceivedJob *job,
                            bool *hasData)
{
    std::string line;
    for (;;) {
        PeerReader::Line got = reader->ReadLine(&line, kLineLimit);
        if (got == PeerReader::kEnd)
            return true; /* the sender finished between files: the job is complete */
        if (got == PeerReader::kTooLong) {
            Log("refused a subcommand longer than " + std::to_string(kLineLimit) + " bytes");
            SendByte(peer, '\x01');
            return false;
        }
        if (got == PeerReader::kBroken) {
            Log("job for queue " + job->queue + " broke off inside a subcommand line");
            return false;
        }
        if (line.empty()) {
            Log("refused an empty subcommand");
            SendByte(peer, '\x01');
            return false;
        }
        char sub = line[0];
        if (sub == '\x01') {
            Log("job for queue " + job->queue + " aborted by the sender");
            return false;
        }
        size_t space = line.find(' ');
        unsigned long long count = 0;
        std::string name = space == std::string::npos ? "" : line.substr(space + 1);
        if ((sub != '\x02' && sub != '\x03') || space == std::string::npos ||
            !ParseCount(line.substr(1, space - 1), &count) || !SafeName(name)) {
            Log("refused subcommand '" + Printable(line) + "': malformed");
            SendByte(peer, '\x01');
            return false;
        }
        bool streamed = sub == '\x03' && count == kStreamedCount;
        unsigned long long limit = sub == '\x02' ? kControlFileLimit : kDataFileLimit;
        if (!streamed && count > limit) {
            Log("refused " + name + ": " + std::to_string(count) + " bytes is too large");
            SendByte(peer, '\x02');
            return false;
        }
        if (job->folder.empty())
            job->folder = IncomingFolder();
        if (job->folder.empty())
            return false;
        SendByte(peer, '\0');
        unsigned long long copied = 0;
        int writeError = 0;
        bool ok = Copy(reader, job->folder + "/" + name, count, streamed, &copied, &writeError);
        if (writeError != 0) {
            /* This side's fault, not the sender's: it is told as a refusal
             * of the file, and may try again. */
            Log("refused " + name + " of the job for queue " + job->queue + ": " +
                DiskFault(writeError) + " (" + std::to_string(copied) + " bytes of it stored)");
            SendByte(peer, '\x02');
            return false;
        }
        if (streamed) {
            if (!ok) {
                Log("job for queue " + job->queue + " broke off after " + std::to_string(copied) +
                    " bytes of its streamed data file");
                return false;
            }
            /* The streamed data file ends with the connection. */
            job->files.push_back({name, copied});
            *hasData = copied > 0;
            return true;
        }
        char zero = 1;
        if (!ok || reader->Read(&zero, 1) != 1) {
            Log("refused " + name + ": the sender announced " + std::to_string(count) +
                " bytes and sent " + std::to_string(copied));
            SendByte(peer, '\x02');
            return false;
        }
        if (zero != '\0') {
            Log("refused " + name + ": more bytes than the " + std::to_string(count) +
                " announced");
            SendByte(peer, '\x02');
            return false;
        }
        SendByte(peer, '\0');
        job->files.push_back({name, copied});
        if (sub == '\x03')
            *hasData = true;
    }
}

namespace {
std::atomic<int> g_stop{0}; /* the signal that stops the receiver */
void OnStop(int signal) { g_stop.store(signal); }
} // namespace

int ReceiveCommand(const ReceiveOptions &options)
{
    Receiver receiver;
    std::string error;
    if (!receiver.Start(options, &error)) {
        std::fprintf(stderr, "ovnbr: %s\n", error.c_str());
        return 3;
    }
    std::signal(SIGINT, OnStop);
    std::signal(SIGTERM, OnStop);
    std::fprintf(options.log, "receiving on %s:", options.bind.c_str());
    if (options.lpdPort > 0)
        std::fprintf(options.log, " LPD %d", options.lpdPort);
    if (options.rawPort > 0)
        std::fprintf(options.log, " raw %d", options.rawPort);
    std::fprintf(options.log, ", storing jobs in %s\n", options.dir.c_str());
    std::fflush(options.log);
    while (!g_stop.load()) {
        if (options.jobs > 0 && receiver.WaitJobs(options.jobs, 0.2))
            break;
        if (options.jobs == 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    receiver.Stop();
    /* Ended by a signal: 128+N, as a shell reports a process it killed. */
    return g_stop.load() != 0 ? 128 + g_stop.load() : 0;
}
