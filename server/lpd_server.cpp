/*
 * The LPD and raw server (see lpd_server.h).
 *
 * Only what a sender may name is checked before it reaches a sink: queue
 * and file names are kept to letters, digits and ".-_", and sizes are
 * parsed strictly.  A job's bytes go to its sink as they come: nothing is
 * held whole.  For a sink that takes one document, the control file (at
 * most 1 MiB) is read into memory because the job's attributes come from
 * it, and a data file that arrives before it waits in an unnamed file
 * until it does; the last file of a job is acknowledged only after the
 * sink's End succeeded.  For a sink that keeps files, each file goes to it
 * as it comes and the job ends with the connection.  Any refusal of the
 * sink is told to the sender as a refusal of that file, so that the sender
 * keeps the job.
 */
#include "server/lpd_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>
#include <system_error>

namespace {

/* RFC 1179's streamed variant announces a data file of this size and ends
 * it with the connection; a count of 0 is read the same way. */
const unsigned long long kStreamedCount = 125899906843000ull;
const unsigned long long kControlFileLimit = 1ull << 20;
const unsigned long long kDataFileLimit = 1ull << 40;
const size_t kLineLimit = 1024;
const size_t kBufferSize = 64 * 1024;
/* A connection refused at the cap has this long to read its refusal. */
const int kDrainMilliseconds = 1000;
/* Connections refused at the cap wait in the accept loop for their sender
 * to read the refusal; beyond this many they are reset at once. */
const size_t kRefusingMax = 64;
/* How long the accept loop rests when accept fails for want of
 * descriptors or memory, rather than trying again at once. */
const int kAcceptBackoffMilliseconds = 100;

using Clock = std::chrono::steady_clock;

/* A connection refused at the cap, waiting for its sender to go. */
struct Refusing {
    int fd;
    Clock::time_point until;
};

/* Logged at the 1st, 2nd, 4th, 8th... time, so that a flood does not
 * flood the log too. */
bool Sparse(int count) { return count > 0 && (count & (count - 1)) == 0; }


bool SendByte(ServerPeer *peer, char c) { return peer->Send(&c, 1); }

/* Where the bytes of a file go: the job's sink, the waiting file, or (for
 * the control file) memory. */
struct Destination {
    JobSink *sink = nullptr;
    int fd = -1;
    std::string *text = nullptr;
};

enum CopyEnd { kCopied, kSenderFailed, kDestinationFailed };

/* Copies `count` bytes (or, with `toEnd`, everything until the sender
 * finishes); `*copied` the bytes taken, `*why` what failed on this side. */
CopyEnd Copy(PeerReader *reader, const Destination &to, unsigned long long count, bool toEnd,
             unsigned long long *copied, std::string *why)
{
    *copied = 0;
    std::vector<char> buffer(kBufferSize);
    while (toEnd || *copied < count) {
        size_t want = buffer.size();
        if (!toEnd && count - *copied < want)
            want = (size_t)(count - *copied);
        long n = reader->Read(buffer.data(), want);
        if (n == 0 && toEnd)
            return kCopied;
        if (n <= 0)
            return kSenderFailed;
        if (to.sink != nullptr) {
            if (!to.sink->Write(buffer.data(), (size_t)n, why))
                return kDestinationFailed;
        } else if (to.fd >= 0) {
            for (long done = 0; done < n;) {
                ssize_t w = write(to.fd, buffer.data() + done, (size_t)(n - done));
                if (w < 0 && errno == EINTR)
                    continue;
                if (w <= 0) {
                    *why = std::string("cannot keep the data file: ") +
                           std::strerror(w < 0 ? errno : ENOSPC);
                    return kDestinationFailed;
                }
                done += w;
            }
        } else if (to.text != nullptr) {
            to.text->append(buffer.data(), (size_t)n);
        }
        *copied += (unsigned long long)n;
    }
    return kCopied;
}

/* The job's attributes and the data files a control file names. */
void ReadControlFile(const std::string &control, JobAttributes *attributes,
                     std::set<std::string> *dataFiles)
{
    std::string name;
    size_t at = 0;
    while (at < control.size()) {
        size_t lf = control.find('\n', at);
        std::string line = control.substr(at, lf == std::string::npos ? lf : lf - at);
        at = lf == std::string::npos ? control.size() : lf + 1;
        if (line.empty())
            continue;
        char key = line[0];
        std::string value = line.substr(1);
        if (key == 'J')
            attributes->title = value;
        else if (key == 'N')
            name = value;
        else if (key == 'P')
            attributes->user = value;
        /* The lower-case letters print a data file, each in its own way. */
        else if (std::strchr("cdfglnoprtv", key) != nullptr && key != '\0')
            dataFiles->insert(value);
    }
    if (attributes->title.empty())
        attributes->title = name;
}

/* An unnamed file in `dir`, its owner's alone; -1 when there is none. */
int WaitingFile(const std::string &dir)
{
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0)
        return fd;
    std::string path = dir + "/ovnbr-job-XXXXXX";
    fd = mkstemp(&path[0]);
    if (fd >= 0)
        unlink(path.c_str());
    return fd;
}

/* Sends what waited in `fd` to `sink`. */
bool Replay(int fd, JobSink *sink, std::string *why)
{
    if (lseek(fd, 0, SEEK_SET) != 0) {
        *why = std::string("cannot read the waiting data file: ") + std::strerror(errno);
        return false;
    }
    std::vector<char> buffer(kBufferSize);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *why = std::string("cannot read the waiting data file: ") + std::strerror(errno);
            return false;
        }
        if (n == 0)
            return true;
        if (!sink->Write(buffer.data(), (size_t)n, why))
            return false;
    }
}

} // namespace

/* What the accept loop knows of a connection being served. */
struct LpdServer::Connection {
    int fd = -1;
    std::string host;
    std::atomic<unsigned long long> bytes{0}; /* received so far */
    bool counted = true; /* counts against the limits (under the mutex) */
};

LpdServer::~LpdServer() { Stop(); }

void LpdServer::Configure(const ServerOptions &options, JobSinks *sinks)
{
    options_ = options;
    sinks_ = sinks;
    if (options_.allow.empty()) {
        for (const char *text : {"127.0.0.0/8", "::1"}) {
            AllowedNetwork loopback;
            ParseNetwork(text, &loopback);
            options_.allow.push_back(loopback);
        }
    }
}

bool LpdServer::Start(const ServerOptions &options, JobSinks *sinks, std::string *error)
{
    Configure(options, sinks);
    for (const ServerListener &listener : options_.listeners) {
        int fd = listener.fd >= 0 ? fcntl(listener.fd, F_DUPFD_CLOEXEC, 0)
                                  : ListenTcp(listener.address, listener.port, 64, error);
        if (fd < 0) {
            if (listener.fd >= 0)
                *error = std::string("cannot take over a listener: ") + std::strerror(errno);
            Stop();
            return false;
        }
        fds_.push_back(fd);
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0 || pipe2(acceptWakeFds_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    /* Listen first: a server that cannot listen leaves nothing behind. */
    if (!sinks_->Prepare(error)) {
        Stop();
        return false;
    }
    acceptor_ = std::thread(&LpdServer::AcceptLoop, this);
    return true;
}

void LpdServer::Stop()
{
    if (stopping_.exchange(true))
        return;
    if (wakeFds_[1] >= 0) {
        char c = 0;
        if (write(wakeFds_[1], &c, 1) < 0) {
        }
    }
    StopAccepting();
    std::map<unsigned long, std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
        finished_.clear();
    }
    for (auto &worker : workers)
        worker.second.join();
    for (int *fd : {&wakeFds_[0], &wakeFds_[1], &acceptWakeFds_[0], &acceptWakeFds_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void LpdServer::StopAccepting()
{
    if (acceptWakeFds_[1] >= 0) {
        char c = 0;
        if (write(acceptWakeFds_[1], &c, 1) < 0) {
        }
    }
    if (acceptor_.joinable())
        acceptor_.join();
    for (int fd : fds_)
        close(fd);
    fds_.clear();
}

int LpdServer::JobsDone()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return jobsDone_;
}

int LpdServer::Refused()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return refused_;
}

int LpdServer::Active()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
}

int LpdServer::Evicted()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return evicted_;
}

int LpdServer::Silent()
{
    std::lock_guard<std::mutex> lock(mutex_);
    int silent = 0;
    for (auto &entry : served_)
        silent += entry.second->counted && entry.second->bytes.load() == 0;
    return silent;
}

int LpdServer::AcceptFailures()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return acceptFailures_;
}

int LpdServer::Threads()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)workers_.size();
}

std::string LpdServer::From(const std::string &host) const
{
    return options_.logHosts && !host.empty() ? " from " + host : "";
}

void LpdServer::Log(const std::string &line)
{
    if (options_.log != nullptr) {
        std::lock_guard<std::mutex> lock(logMutex_);
        std::fprintf(options_.log, "%s\n", line.c_str());
        std::fflush(options_.log);
    }
}

void LpdServer::ReapWorkers()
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

/* At a limit: the oldest connection that has sent nothing (of `host`, when
 * not empty) is cut, so that silent connections cannot keep out one that
 * brings a job.  True when one was cut (its slot is free at once); called
 * under the mutex. */
bool LpdServer::EvictSilent(const std::string &host)
{
    std::shared_ptr<Connection> oldest;
    /* The map is in accept order: the first silent one is the oldest. */
    for (auto &entry : served_) {
        Connection &c = *entry.second;
        if (c.counted && c.bytes.load() == 0 && (host.empty() || c.host == host)) {
            oldest = entry.second;
            break;
        }
    }
    if (!oldest)
        return false;
    oldest->counted = false;
    active_--;
    if (--perClient_[oldest->host] <= 0)
        perClient_.erase(oldest->host);
    evicted_++;
    /* Its thread sees the end of the connection and goes. */
    shutdown(oldest->fd, SHUT_RDWR);
    return true;
}

void LpdServer::AcceptLoop()
{
    std::vector<Refusing> refusing;
    Clock::time_point restUntil = Clock::now();
    bool failing = false;
    while (!stopping_.load()) {
        ReapWorkers();
        /* While accept fails for want of descriptors the pending
         * connection keeps the listener ready: rest instead of spinning. */
        bool resting = MillisecondsUntil(restUntil) > 0;
        std::vector<struct pollfd> fds = {{wakeFds_[0], POLLIN, 0}, {acceptWakeFds_[0], POLLIN, 0}};
        for (int fd : fds_)
            fds.push_back({resting ? -1 : fd, POLLIN, 0});
        size_t firstRefusing = fds.size();
        for (const Refusing &r : refusing)
            fds.push_back({r.fd, POLLIN, 0});
        int wait = resting ? std::min(200, MillisecondsUntil(restUntil)) : 200;
        int ready = poll(fds.data(), fds.size(), std::max(wait, 1));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[0].revents || fds[1].revents))
            break;
        /* Drop what refused senders still send, until they go. */
        for (size_t i = refusing.size(); i-- > 0;) {
            bool gone = MillisecondsUntil(refusing[i].until) == 0;
            if (!gone && fds[firstRefusing + i].revents) {
                /* A few reads a round: a sender that keeps sending must
                 * not hold the accept loop. */
                char scratch[4096];
                ssize_t n = -1;
                for (int reads = 0; reads < 16; reads++)
                    if ((n = recv(refusing[i].fd, scratch, sizeof scratch, MSG_DONTWAIT)) <= 0)
                        break;
                gone = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
            }
            if (gone) {
                close(refusing[i].fd);
                refusing.erase(refusing.begin() + (ptrdiff_t)i);
            }
        }
        if (ready <= 0)
            continue;
        for (size_t i = 2; i < firstRefusing; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN))
                continue;
            sockaddr_storage from;
            socklen_t fromSize = sizeof from;
            int fd = accept4(fds[i].fd, (sockaddr *)&from, &fromSize, SOCK_CLOEXEC);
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
            std::string host;
            bool allowed = PeerAllowed(options_.allow, (sockaddr *)&from, &host);
            size_t listener = i - 2;
            bool raw = options_.listeners[listener].raw;
            int refusedSoFar = 0, evictedSoFar = 0;
            bool full = false;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!allowed) {
                    refused_++;
                } else {
                    auto held = perClient_.find(host);
                    bool share = held != perClient_.end() && held->second >= options_.maxPerClient;
                    full = active_ >= options_.maxConnections;
                    if (share || full) {
                        if (EvictSilent(share ? host : ""))
                            evictedSoFar = evicted_;
                        else
                            refusedSoFar = ++refused_;
                    }
                }
            }
            if (!allowed) {
                /* Closed at once, without a word: nothing is read from a
                 * client that may not print. */
                SetResetOnClose(fd);
                close(fd);
                Log("refused a connection" + From(host) + " on port " +
                    std::to_string(options_.listeners[listener].port) +
                    ": not in the allowed networks");
                continue;
            }
            if (Sparse(evictedSoFar))
                Log("cut a connection that had sent nothing, to serve a new one: " +
                    std::to_string(options_.maxConnections) + " are being served (" +
                    std::to_string(evictedSoFar) + " cut so far)");
            if (refusedSoFar > 0) {
                if (Sparse(refusedSoFar))
                    Log("refused a connection" + From(host) + ": " +
                        (full ? std::to_string(options_.maxConnections) + " are being served"
                              : "that client holds its share of " +
                                    std::to_string(options_.maxPerClient) + " connections") +
                        " (" + std::to_string(refusedSoFar) + " refused so far)");
                if (raw || refusing.size() >= kRefusingMax) {
                    SetResetOnClose(fd);
                    close(fd);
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
            Admit(fd, listener, host);
        }
    }
    for (const Refusing &r : refusing)
        close(r.fd);
}

/* Serves an accepted connection on a thread of its own. */
void LpdServer::Admit(int fd, size_t listener, const std::string &host)
{
    std::string failed;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        unsigned long id = nextWorker_++;
        auto connection = std::make_shared<Connection>();
        connection->fd = fd;
        connection->host = host;
        try {
            served_[id] = connection;
            workers_[id] = std::thread([this, fd, listener, host, id, connection] {
                {
                    SocketPeer peer(fd, wakeFds_[0], options_.limits, &connection->bytes);
                    Serve(&peer, listener, host);
                }
                /* Closed under the mutex: an eviction may shut it down. */
                std::lock_guard<std::mutex> done(mutex_);
                close(fd);
                if (connection->counted) {
                    active_--;
                    if (--perClient_[host] <= 0)
                        perClient_.erase(host);
                }
                served_.erase(id);
                finished_.push_back(id);
            });
            active_++;
            perClient_[host]++;
        } catch (const std::system_error &failure) {
            workers_.erase(id);
            served_.erase(id);
            SetResetOnClose(fd);
            close(fd);
            failed = failure.what();
        }
    }
    if (!failed.empty())
        Log("cannot serve a connection: " + failed);
}

void LpdServer::Serve(ServerPeer *peer, size_t listener, const std::string &host)
{
    const ServerListener &l = options_.listeners.at(listener);
    if (l.raw) {
        ServeRaw(peer, l, host);
        return;
    }
    ServeLpd(peer, host);
    peer->Finish();
}

void LpdServer::ServeRaw(ServerPeer *peer, const ServerListener &listener, const std::string &host)
{
    /* A connection that brings no byte is a probe, not a job. */
    PeerReader reader(peer);
    if (!reader.HasByte()) {
        peer->Finish();
        return;
    }
    bool keeps = sinks_->KeepsFiles();
    JobAttributes attributes;
    attributes.kind = "raw";
    attributes.queue = listener.queue;
    attributes.host = host;
    attributes.title = "raw job from " + host;
    std::unique_ptr<JobSink> sink = sinks_->Open();
    std::string why;
    unsigned long long copied = 0;
    bool ok = sink->Begin(attributes, &why) && (!keeps || sink->File("raw", false, &why));
    if (ok) {
        Destination to;
        to.sink = sink.get();
        CopyEnd end = Copy(&reader, to, 0, true, &copied, &why);
        if (keeps && end != kCopied) {
            /* A raw job has no length of its own: what came is the job. */
            if (end == kDestinationFailed) {
                copied = sink->Stored();
                Log("a raw job was cut after " + std::to_string(copied) + " bytes" + From(host) +
                    ": " + why + "; kept what was stored");
            } else {
                Log("a raw job" + From(host) + " broke off after " + std::to_string(copied) +
                    " bytes; kept as it came");
            }
            end = kCopied;
        }
        if (end == kSenderFailed)
            why = "the connection broke off";
        ok = end == kCopied;
        if (ok && copied > 0)
            ok = sink->End(&why);
        else
            sink->Abort();
        if (keeps && copied == 0) {
            peer->Finish();
            return;
        }
    }
    if (!ok) {
        /* A raw sender has no other answer: it sees the reset and keeps
         * the job. */
        Log("refused a raw job" +
            (listener.queue.empty() ? std::string() : " for queue " + listener.queue) +
            From(host) + " after " + std::to_string(copied) + " bytes: " + why +
            "; connection reset");
        peer->Reset();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobsDone_++;
    }
    if (!keeps)
        Log("raw job" + From(host) + " (" + std::to_string(copied) + " bytes) to queue " +
            listener.queue);
    peer->Finish();
}

void LpdServer::ServeLpd(ServerPeer *peer, const std::string &host)
{
    PeerReader reader(peer);
    std::string line;
    PeerReader::Line got = reader.ReadLine(&line, kLineLimit);
    if (got == PeerReader::kTooLong) {
        SendByte(peer, '\x01');
        Log("refused an LPD command line longer than " + std::to_string(kLineLimit) + " bytes" +
            From(host));
        return;
    }
    if (got != PeerReader::kLine || line.empty()) {
        Log("refused an LPD connection" + From(host) + ": no command line");
        return;
    }
    bool keeps = sinks_->KeepsFiles();
    char command = line[0];
    std::string operands = line.substr(1);
    std::string queue = operands.substr(0, operands.find_first_of(" \t"));
    if (command == '\x03' || command == '\x04') {
        std::string text, why;
        if (!SafeName(queue)) {
            text = "no queue named '" + Printable(queue) + "'\n";
        } else if (!sinks_->QueueState(queue, command == '\x04', &text, &why)) {
            text = queue + ": " + why + "\n";
        }
        peer->Send(text.data(), text.size());
        return;
    }
    if (command != '\x02') {
        /* The other commands have no answer of their own: the sender sees
         * the end. */
        Log("refused LPD command " + std::to_string((int)(unsigned char)command) + From(host) +
            (keeps ? ": only receive-job is served"
                   : ": only receive-job and the queue state are served"));
        return;
    }
    std::string why;
    if (!SafeName(queue) || !sinks_->Check(queue, &why)) {
        SendByte(peer, '\x01');
        Log("refused a job for queue '" + Printable(queue) + "'" + From(host) + ": " +
            (why.empty() ? std::string("not a plain queue name") : why));
        return;
    }
    SendByte(peer, '\0');

    JobAttributes attributes;
    attributes.kind = "lpd";
    attributes.queue = queue;
    attributes.host = host;
    std::unique_ptr<JobSink> sink;
    bool begun = false, haveControl = false, hasData = false;
    int waiting = -1;
    std::set<std::string> named, received;
    unsigned long long total = 0;
    std::string control;
    const std::string job = "the job for queue " + queue + From(host);
    /* Ends the job without storing it: `answer` (unless 0) tells the
     * sender, and `reason` the log. */
    auto fail = [&](char answer, const std::string &reason) {
        if (answer != '\0')
            SendByte(peer, answer);
        if (sink)
            sink->Abort();
        if (waiting >= 0)
            close(waiting);
        Log(reason);
    };
    auto begin = [&]() -> bool {
        sink = sinks_->Open();
        if (!sink->Begin(attributes, &why))
            return false;
        begun = true;
        if (waiting >= 0) {
            bool ok = Replay(waiting, sink.get(), &why);
            close(waiting);
            waiting = -1;
            return ok;
        }
        return true;
    };
    auto complete = [&] {
        if (!haveControl || received.empty())
            return false;
        for (const std::string &name : named)
            if (received.count(name) == 0)
                return false;
        return true;
    };
    auto finish = [&]() -> bool {
        if (!begun && !begin())
            return false;
        if (!sink->End(&why))
            return false;
        sink.reset();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobsDone_++;
        }
        if (!keeps)
            Log("job '" + Printable(attributes.title) + "' of " + Printable(attributes.user) +
                From(host) + " (" + std::to_string(total) + " bytes) to queue " + queue);
        return true;
    };
    /* A kept job ends with the connection, stored only with its data. */
    auto end = [&] {
        if (!hasData)
            fail('\0', "dropped a job for queue " + queue + From(host) +
                           ": it brought no data file");
        else if (!finish())
            fail('\0', why);
    };

    for (;;) {
        got = reader.ReadLine(&line, kLineLimit);
        if (got == PeerReader::kEnd) {
            if (keeps) {
                end();
                return;
            }
            /* The sender finished between files.  A job whose files all
             * came has been answered already; one the control file named
             * files for that never came is not printed in part. */
            fail('\0', "dropped a job for queue " + queue + From(host) + ": " +
                           (!haveControl       ? "it brought no control file"
                            : received.empty() ? "it brought no data file"
                                               : "the connection ended before every file the "
                                                 "control file names"));
            return;
        }
        if (got == PeerReader::kTooLong) {
            fail('\x01', "refused a subcommand longer than " + std::to_string(kLineLimit) +
                             " bytes" + From(host));
            return;
        }
        if (got == PeerReader::kBroken) {
            fail('\0', "job for queue " + queue + From(host) +
                           " broke off inside a subcommand line");
            return;
        }
        if (line.empty()) {
            fail('\x01', "refused an empty subcommand" + From(host));
            return;
        }
        char sub = line[0];
        if (sub == '\x01') {
            fail('\0', "job for queue " + queue + From(host) + " aborted by the sender");
            return;
        }
        size_t space = line.find(' ');
        unsigned long long count = 0;
        std::string name = space == std::string::npos ? "" : line.substr(space + 1);
        if ((sub != '\x02' && sub != '\x03') || space == std::string::npos ||
            !ParseCount(line.substr(1, space - 1), &count) || !SafeName(name)) {
            fail('\x01', "refused subcommand '" + Printable(line) + "'" + From(host) +
                             ": malformed");
            return;
        }
        bool isControl = sub == '\x02';
        bool streamed = !isControl && (count == kStreamedCount || (count == 0 && !keeps));
        if (!streamed && count > (isControl ? kControlFileLimit : kDataFileLimit)) {
            fail('\x02', "refused " + name + From(host) + ": " + std::to_string(count) +
                             " bytes is too large");
            return;
        }
        if (isControl && haveControl && !keeps) {
            fail('\x02', "refused " + name + " of " + job + ": a second control file");
            return;
        }
        Destination to;
        if (keeps) {
            if ((!begun && !begin()) || !sink->File(name, isControl, &why)) {
                fail('\x02', "refused " + name + " of " + job + ": " + why);
                return;
            }
            to.sink = sink.get();
        } else if (isControl) {
            to.text = &control;
        } else if (begun) {
            to.sink = sink.get();
        } else if (haveControl) {
            if (!begin()) {
                fail('\x02', "refused " + name + " of " + job + ": " + why);
                return;
            }
            to.sink = sink.get();
        } else {
            if (waiting < 0 && (waiting = WaitingFile(options_.spoolDir)) < 0) {
                fail('\x02', "refused " + name + " of " + job +
                                 ": no room for a data file that came before its control "
                                 "file: " + std::strerror(errno));
                return;
            }
            to.fd = waiting;
        }
        SendByte(peer, '\0');
        unsigned long long copied = 0;
        CopyEnd copy = Copy(&reader, to, count, streamed, &copied, &why);
        if (!isControl)
            total += copied;
        if (copy == kDestinationFailed) {
            /* This side's fault, not the sender's: it is told as a refusal
             * of the file, and may try again. */
            fail('\x02', "refused " + name + " of " + job + ": " + why +
                             (keeps ? " (" + std::to_string(sink->Stored()) +
                                          " bytes of it stored)"
                                    : std::string()));
            return;
        }
        if (streamed) {
            /* The data file ended with the connection. */
            if (copy != kCopied) {
                fail('\0', "job for queue " + queue + From(host) + " broke off after " +
                               std::to_string(copied) + " bytes of its streamed data file");
                return;
            }
            if (keeps) {
                hasData = copied > 0;
                end();
                return;
            }
            /* The job is whole if its control file came first. */
            if (!haveControl) {
                fail('\0', "dropped a job for queue " + queue + From(host) +
                               ": a streamed data file before the control file");
                return;
            }
            received.insert(name);
            if (finish())
                SendByte(peer, '\0');
            else
                fail('\x02', "refused " + name + " of " + job + ": " + why);
            return;
        }
        char zero = 1;
        if (copy != kCopied || reader.Read(&zero, 1) != 1) {
            fail('\x02', "refused " + name + From(host) + ": the sender announced " +
                             std::to_string(count) + " bytes and sent " + std::to_string(copied));
            return;
        }
        if (zero != '\0') {
            fail('\x02', "refused " + name + From(host) + ": more bytes than the " +
                             std::to_string(count) + " announced");
            return;
        }
        if (isControl) {
            haveControl = true;
            if (!keeps)
                ReadControlFile(control, &attributes, &named);
        } else {
            received.insert(name);
            hasData = true;
        }
        if (!keeps && complete()) {
            /* The answer to the job's last file is the sink's. */
            if (!finish()) {
                fail('\x02', "refused " + name + " of " + job + ": " + why);
                return;
            }
            SendByte(peer, '\0');
            /* A sender may still close: nothing more is expected. */
            got = reader.ReadLine(&line, kLineLimit);
            if (got != PeerReader::kEnd)
                Log("ignored what came after the job" + From(host));
            return;
        }
        SendByte(peer, '\0');
    }
}
