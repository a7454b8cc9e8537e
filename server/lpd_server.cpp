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
#include <malloc.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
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
/* A file is copied in pieces of this size (its buffer lives while it is
 * copied, one per connection, as the reader's does). */
const size_t kBufferSize = 16 * 1024;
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

namespace {

/* A connection thread's stack.  Its deepest calls are libcups's, which
 * reads HTTP lines into 32 KiB buffers on the stack (40-56 KiB touched in
 * all); the default of 8 MiB each would be reserved 64 times over.  The
 * sanitizers' builds keep the default: their frames are several times
 * larger. */
#if defined(__SANITIZE_ADDRESS__)
const size_t kWorkerStackBytes = 0;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const size_t kWorkerStackBytes = 0;
#else
const size_t kWorkerStackBytes = 256 * 1024;
#endif
#else
const size_t kWorkerStackBytes = 256 * 1024;
#endif

/* Whether `fd` has bytes its thread has not read yet. */
bool Unread(int fd)
{
    int unread = 0;
    return ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
}

/* Wakes the accept loop; a full pipe has woken it already. */
void Rouse(int fd)
{
    char c = 0;
    if (fd >= 0 && write(fd, &c, 1) < 0) {
    }
}

} // namespace

/* What the accept loop knows of a connection being served. */
struct LpdServer::Connection {
    int fd = -1;
    std::string host;
    std::atomic<unsigned long long> bytes{0}; /* received so far */
    bool cut = false; /* shut down to make room; its thread still counts */
};

/* What a connection thread is started with. */
struct LpdServer::WorkerStart {
    LpdServer *server;
    unsigned long id;
    size_t listener;
    std::shared_ptr<Connection> connection;
};

LpdServer::~LpdServer() { Stop(); }

void LpdServer::Configure(const ServerOptions &options, JobSinks *sinks)
{
    options_ = options;
    sinks_ = sinks;
    if (options_.allow.empty()) {
        AllowedNetwork loopback;
        ParseNetwork("127.0.0.0/8", &loopback);
        options_.allow.push_back(loopback);
    }
    if (options_.maxConnections < 1)
        options_.maxConnections = 1;
}

bool LpdServer::Start(const ServerOptions &options, JobSinks *sinks, std::string *error)
{
    Configure(options, sinks);
    for (const ServerListener &listener : options_.listeners) {
        int fd = ListenTcp(listener.address, listener.port, 64, error);
        if (fd < 0) {
            Stop();
            return false;
        }
        fds_.push_back(fd);
    }
    if (pipe2(wakeFds_, O_CLOEXEC) != 0 ||
        pipe2(acceptWakeFds_, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        Stop();
        return false;
    }
    /* Listen first: a server that cannot listen leaves nothing behind. */
    if (!sinks_->Prepare(error)) {
        Stop();
        return false;
    }
#ifdef M_ARENA_MAX
    /* glibc gives each new thread a malloc arena of its own, up to 8 per
     * core, and each keeps about half a MiB resident once used: with one
     * thread per connection that was most of the memory at 32 clients.
     * The connections' allocations are few and small (a buffer each, and
     * libcups's), so they share. */
    mallopt(M_ARENA_MAX, 1);
    /* Buffers of a connection's own (its reader's, a file's copy,
     * libcups's connection with its two 32 KiB buffers) come from the
     * system and go back to it when the connection is done, and a calloc
     * of them touches no page, rather than each leaving its pages in
     * the arena. */
    mallopt(M_MMAP_THRESHOLD, 32 * 1024);
#endif
    listening_ = true;
    acceptor_ = std::thread(&LpdServer::AcceptLoop, this);
    return true;
}

void LpdServer::Stop()
{
    std::thread acceptor;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_.exchange(true))
            return;
        Rouse(wakeFds_[1]);
        Rouse(acceptWakeFds_[1]);
        /* Not joinable when a stopped server already retired on its own. */
        acceptor.swap(acceptor_);
    }
    if (acceptor.joinable())
        acceptor.join();
    for (int fd : fds_)
        close(fd);
    fds_.clear();
    std::map<unsigned long, pthread_t> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
        finished_.clear();
        listening_ = false;
    }
    listenersClosed_.notify_all();
    for (auto &worker : workers)
        pthread_join(worker.second, nullptr);
    for (int *fd : {&wakeFds_[0], &wakeFds_[1], &acceptWakeFds_[0], &acceptWakeFds_[1]}) {
        if (*fd >= 0)
            close(*fd);
        *fd = -1;
    }
}

void LpdServer::StopAccepting()
{
    std::unique_lock<std::mutex> lock(mutex_);
    /* Without an accept loop nothing listens. */
    if (!listening_)
        return;
    stopAccepting_ = true;
    Rouse(acceptWakeFds_[1]);
    listenersClosed_.wait(lock, [this] { return !listening_; });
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
    int active = 0;
    for (auto &entry : served_)
        active += !entry.second->cut;
    return active;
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
        silent += !entry.second->cut && entry.second->bytes.load() == 0;
    return silent;
}

int LpdServer::Waiting()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return (int)waiting_.size();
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
    std::vector<pthread_t> done;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (unsigned long id : finished_) {
            auto found = workers_.find(id);
            if (found != workers_.end()) {
                done.push_back(found->second);
                workers_.erase(found);
            }
        }
        finished_.clear();
    }
    for (pthread_t t : done)
        pthread_join(t, nullptr);
}

/* The connections `host` holds: served and not cut, or waiting. */
int LpdServer::HoldsLocked(const std::string &host) const
{
    int holds = 0;
    for (auto &entry : served_)
        holds += !entry.second->cut && entry.second->host == host;
    for (const Waiter &w : waiting_)
        holds += w.host == host;
    return holds;
}

/* Cuts the longest-held connection (of `host`, unless empty; one that has
 * sent nothing, with `silentOnly`).  Its thread sees the end and goes; its
 * slot is free once the thread has ended.  True when one was cut. */
bool LpdServer::CutLocked(const std::string &host, bool silentOnly, const std::string &why)
{
    /* The map is in accept order: the first that fits is the oldest. */
    for (auto &entry : served_) {
        Connection &c = *entry.second;
        /* Silent: nothing read, and nothing waiting to be read (a thread
         * just started has not read its command yet). */
        bool silent = c.bytes.load() == 0 && !Unread(c.fd);
        if (c.cut || (silentOnly && !silent) || (!host.empty() && c.host != host))
            continue;
        c.cut = true;
        shutdown(c.fd, SHUT_RDWR);
        if (Sparse(++evicted_))
            pendingLog_.push_back("cut a connection" + From(c.host) +
                                  (silentOnly ? " that had sent nothing" : "") + ", " + why +
                                  " (" + std::to_string(evicted_) + " cut so far)");
        return true;
    }
    return false;
}

/* Makes room for a newcomer of `host` on a full server: a connection that
 * has sent nothing goes first; otherwise, when `host` holds less than its
 * fair share (the slots divided among the addresses served or waiting),
 * the longest-held connection of the address that holds the most, if that
 * is more than its share.  So a client that holds many slots, however
 * steadily it sends, gives them up to newcomers, and one that holds its
 * share waits like everyone else. */
bool LpdServer::CutForLocked(const std::string &host)
{
    int slots = options_.maxConnections;
    if (CutLocked("", true, "to serve a new one: all " + std::to_string(slots) +
                                " connections are taken"))
        return true;
    std::map<std::string, int> holds;
    for (auto &entry : served_)
        if (!entry.second->cut)
            holds[entry.second->host]++;
    for (const Waiter &w : waiting_)
        holds.emplace(w.host, 0);
    int share = std::max(1, slots / (int)std::max<size_t>(1, holds.size()));
    if (holds[host] >= share)
        return false;
    /* The most, and of those the one whose connection came first. */
    std::string greedy;
    for (auto &entry : served_) {
        const std::string &h = entry.second->host;
        if (!entry.second->cut && (greedy.empty() || holds[h] > holds[greedy]))
            greedy = h;
    }
    if (greedy.empty() || holds[greedy] <= share)
        return false;
    return CutLocked(greedy, false,
                     "to serve one" + From(host) + ": that client holds " +
                         std::to_string(holds[greedy]) + " of the " + std::to_string(slots) +
                         " connections, more than its share of " + std::to_string(share));
}

/* A newcomer that may print: it waits for a slot unless its address holds
 * its share already (then only a connection of its own that has sent
 * nothing makes room) or too many wait.  Those refused go to
 * `turnedAway`. */
void LpdServer::Take(int fd, size_t listener, const std::string &host,
                     std::vector<std::pair<int, size_t>> *turnedAway)
{
    std::lock_guard<std::mutex> lock(mutex_);
    int limit = options_.maxPerClient;
    std::string refusal;
    if (HoldsLocked(host) >= limit &&
        !CutLocked(host, true, "to serve a new one from it: its " + std::to_string(limit) +
                                   " are being served"))
        refusal = "that client holds its share of " + std::to_string(limit) + " connections";
    else if (waiting_.size() >= (size_t)options_.maxConnections)
        refusal = "all " + std::to_string(options_.maxConnections) + " connections are taken and " +
                  std::to_string(waiting_.size()) + " wait";
    if (refusal.empty()) {
        Waiter w;
        w.fd = fd;
        w.listener = listener;
        w.host = host;
        w.until = Clock::now() + std::chrono::milliseconds(
                                     (long long)(options_.limits.readTimeoutSeconds * 1000));
        waiting_.push_back(w);
        return;
    }
    refused_++;
    if (Sparse(++turnedAway_))
        pendingLog_.push_back("refused a connection" + From(host) + ": " + refusal + " (" +
                              std::to_string(turnedAway_) + " refused so far)");
    turnedAway->push_back({fd, listener});
}

/* Gives free slots to waiting connections, the address that holds the
 * fewest first (then the one that came first); makes room for those still
 * waiting, one cut each at most; refuses those whose wait is over. */
void LpdServer::Dispatch(std::vector<std::pair<int, size_t>> *turnedAway)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (size_t i = waiting_.size(); i-- > 0;) {
        if (waiting_[i].until > now)
            continue;
        refused_++;
        if (Sparse(++turnedAway_))
            pendingLog_.push_back("refused a connection" + From(waiting_[i].host) +
                                  ": it waited " +
                                  std::to_string((int)options_.limits.readTimeoutSeconds) +
                                  " s and all " + std::to_string(options_.maxConnections) +
                                  " connections were still taken (" +
                                  std::to_string(turnedAway_) + " refused so far)");
        turnedAway->push_back({waiting_[i].fd, waiting_[i].listener});
        waiting_.erase(waiting_.begin() + (ptrdiff_t)i);
    }
    /* The waiting in the order they are served. */
    auto next = [this] {
        std::map<std::string, int> served;
        for (auto &entry : served_)
            served[entry.second->host] += !entry.second->cut;
        size_t best = 0;
        for (size_t i = 1; i < waiting_.size(); i++)
            if (served[waiting_[i].host] < served[waiting_[best].host])
                best = i;
        return best;
    };
    while (!waiting_.empty() && workers_.size() < (size_t)options_.maxConnections) {
        size_t i = next();
        Waiter w = waiting_[i];
        waiting_.erase(waiting_.begin() + (ptrdiff_t)i);
        AdmitLocked(w);
    }
    size_t cutting = 0;
    for (auto &entry : served_)
        cutting += entry.second->cut;
    for (size_t i = 0; i < waiting_.size() && cutting < waiting_.size(); i++)
        if (CutForLocked(waiting_[i].host))
            cutting++;
}

void *LpdServer::Work(void *start)
{
    std::unique_ptr<WorkerStart> s((WorkerStart *)start);
    LpdServer *server = s->server;
    Connection &c = *s->connection;
    {
        SocketPeer peer(c.fd, server->wakeFds_[0], server->options_.limits, &c.bytes);
        server->Serve(&peer, s->listener, c.host);
    }
    /* Closed under the mutex: a cut may shut it down. */
    std::lock_guard<std::mutex> done(server->mutex_);
    close(c.fd);
    server->served_.erase(s->id);
    server->finished_.push_back(s->id);
    Rouse(server->acceptWakeFds_[1]);
    return nullptr;
}

/* Serves a waiting connection on a thread of its own. */
void LpdServer::AdmitLocked(const Waiter &w)
{
    unsigned long id = nextWorker_++;
    auto connection = std::make_shared<Connection>();
    connection->fd = w.fd;
    connection->host = w.host;
    std::unique_ptr<WorkerStart> start(new WorkerStart{this, id, w.listener, connection});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    if (kWorkerStackBytes > 0)
        pthread_attr_setstacksize(&attr, std::max<size_t>(kWorkerStackBytes, PTHREAD_STACK_MIN));
    served_[id] = connection;
    pthread_t thread;
    int failed = pthread_create(&thread, &attr, &LpdServer::Work, start.get());
    pthread_attr_destroy(&attr);
    if (failed == 0) {
        start.release();
        workers_[id] = thread;
        return;
    }
    served_.erase(id);
    SetResetOnClose(w.fd);
    close(w.fd);
    pendingLog_.push_back(std::string("cannot serve a connection: ") + std::strerror(failed));
}

/* Once it stopped accepting and its last connection ended, a server that
 * was not stopped frees its descriptors and lets its own thread go, so that
 * a program that starts server after server keeps nothing of the old ones. */
void LpdServer::Retire()
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_.load())
        return; /* Stop joins this thread and frees the rest. */
    for (int *fd : {&wakeFds_[0], &wakeFds_[1], &acceptWakeFds_[0], &acceptWakeFds_[1]}) {
        close(*fd);
        *fd = -1;
    }
    acceptor_.detach();
}

/* Takes connections and hands them to threads (see Dispatch and Take);
 * the connections refused at the cap wait here to read their refusal.
 * After StopAccepting it goes on joining threads until the last has
 * ended. */
void LpdServer::AcceptLoop()
{
    std::vector<Refusing> refusing;
    Clock::time_point restUntil = Clock::now();
    bool failing = false, retiring = false;
    /* Refused at the cap or after their wait, still to be told. */
    std::vector<std::pair<int, size_t>> turnedAway;
    for (;;) {
        ReapWorkers();
        Dispatch(&turnedAway);
        for (const std::pair<int, size_t> &t : turnedAway) {
            int fd = t.first;
            if (options_.listeners[t.second].raw || refusing.size() >= kRefusingMax) {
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
        }
        turnedAway.clear();
        std::vector<std::string> lines;
        Clock::time_point nextWait = Clock::now() + std::chrono::milliseconds(200);
        bool retired = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            lines.swap(pendingLog_);
            for (const Waiter &w : waiting_)
                nextWait = std::min(nextWait, w.until);
            if (stopAccepting_ && listening_) {
                for (int fd : fds_)
                    close(fd);
                fds_.clear();
                listening_ = false;
                retiring = true;
                listenersClosed_.notify_all();
            }
            retired = retiring && workers_.empty() && waiting_.empty() && refusing.empty();
        }
        for (const std::string &line : lines)
            Log(line);
        if (retired)
            break;
        if (stopping_.load())
            break;
        /* While accept fails for want of descriptors the pending
         * connection keeps the listener ready: rest instead of spinning. */
        bool resting = MillisecondsUntil(restUntil) > 0;
        std::vector<struct pollfd> fds = {{wakeFds_[0], POLLIN, 0}, {acceptWakeFds_[0], POLLIN, 0}};
        for (int fd : fds_)
            fds.push_back({resting ? -1 : fd, POLLIN, 0});
        size_t firstRefusing = fds.size();
        for (const Refusing &r : refusing)
            fds.push_back({r.fd, POLLIN, 0});
        size_t firstWaiting = fds.size();
        {
            /* A waiting sender that gives up is let go; what it sent waits
             * unread for its slot, and one that sent all it will (a raw
             * job, then the close) still has it served. */
            std::lock_guard<std::mutex> lock(mutex_);
            for (const Waiter &w : waiting_)
                fds.push_back({w.fd, (short)(w.finished ? 0 : POLLRDHUP), 0});
        }
        int wait = std::max(1, MillisecondsUntil(nextWait));
        if (resting)
            wait = std::min(wait, std::max(1, MillisecondsUntil(restUntil)));
        int ready = poll(fds.data(), fds.size(), wait);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && fds[0].revents)
            break;
        if (ready > 0 && fds[1].revents) {
            char scratch[64];
            while (read(acceptWakeFds_[0], scratch, sizeof scratch) > 0) {
            }
        }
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (size_t i = firstWaiting; i < fds.size(); i++) {
                if (!fds[i].revents)
                    continue;
                for (size_t w = 0; w < waiting_.size(); w++) {
                    if (waiting_[w].fd != fds[i].fd)
                        continue;
                    if (!(fds[i].revents & (POLLERR | POLLHUP)) && Unread(fds[i].fd)) {
                        waiting_[w].finished = true;
                        break;
                    }
                    close(waiting_[w].fd);
                    waiting_.erase(waiting_.begin() + (ptrdiff_t)w);
                    break;
                }
            }
        }
        for (size_t i = 2; i < firstRefusing; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN))
                continue;
            sockaddr_in from;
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
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string host = text;
            size_t listener = i - 2;
            if (!NetworkAllows(options_.allow, ntohl(from.sin_addr.s_addr))) {
                /* Closed at once, without a word: nothing is read from a
                 * client that may not print. */
                SetResetOnClose(fd);
                close(fd);
                int count;
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    refused_++;
                    count = ++outsiders_;
                }
                if (Sparse(count))
                    Log("refused a connection" + From(host) + " on port " +
                        std::to_string(options_.listeners[listener].port) +
                        ": not in the allowed networks (" + std::to_string(count) +
                        " refused so far)");
                continue;
            }
            Take(fd, listener, host, &turnedAway);
        }
    }
    for (const Refusing &r : refusing)
        close(r.fd);
    std::vector<Waiter> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        waiting.swap(waiting_);
        for (int fd : fds_)
            close(fd);
        fds_.clear();
        listening_ = false;
    }
    listenersClosed_.notify_all();
    for (const Waiter &w : waiting) {
        SetResetOnClose(w.fd);
        close(w.fd);
    }
    if (retiring)
        Retire();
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
