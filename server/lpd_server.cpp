/*
 * The LPD and raw server (see lpd_server.h).
 *
 * Only what a sender may name is checked before it reaches a sink: queue
 * names are kept to letters, digits and ".-_" (or what else the sink
 * takes: CUPS's QUEUE/INSTANCE), file names only to what can
 * be a name (a sink that keeps files asks more), and sizes are parsed
 * strictly.  A job's bytes go to its sink as they come: nothing is held
 * whole.  For a sink that takes one document, the control file is read
 * into memory because the job's attributes come from it, and a data file
 * that arrives before it waits in an unnamed file until it does, each
 * within the room ServerOptions gives one connection and all of them; the
 * last file of a job is acknowledged only after the sink's End succeeded.
 * For a sink that keeps files, each file goes to it as it comes and the
 * job ends with the connection.  Any refusal of the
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
const unsigned long long kDataFileLimit = 1ull << 40;
const size_t kLineLimit = 1024;
/* Jobs one receive-job command may bring, one after another. */
const int kJobsPerConnection = 1000;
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

/* An LPD command's operands: words between blanks and tabs. */
std::vector<std::string> Words(const std::string &text)
{
    std::vector<std::string> words;
    size_t at = 0;
    while ((at = text.find_first_not_of(" \t", at)) != std::string::npos) {
        size_t end = text.find_first_of(" \t", at);
        words.push_back(text.substr(at, end == std::string::npos ? end : end - at));
        at = end;
    }
    return words;
}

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
        /* Some senders end lines with CR LF. */
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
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

/* A name a sender may give a file of a job: the monitor names its files
 * `cfA` + a number + the computer's name, which may hold any character
 * Windows allows (`JOHN'S`, `B\xdcRO` in Windows-1252).  Only what cannot be
 * a name on an LPD line is refused: control bytes, blanks and '/'. */
bool PlausibleFileName(const std::string &name)
{
    if (name.empty() || name.size() > 255)
        return false;
    for (unsigned char c : name)
        if (c <= ' ' || c == 0x7f || c == '/')
            return false;
    return true;
}

/* A line without the CR that some senders put before its LF. */
void DropCr(std::string *line)
{
    if (!line->empty() && line->back() == '\r')
        line->pop_back();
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
    rawClosed_.assign(options_.listeners.size(), 0);
    rawHolders_.assign(options_.listeners.size(), 0);
    rawReopenFailed_.assign(options_.listeners.size(), 0);
    rawShut_.assign(options_.listeners.size(), -1);
    if (options_.allow.empty()) {
        for (const char *text : {"127.0.0.0/8", "::1"}) {
            AllowedNetwork loopback;
            ParseNetwork(text, &loopback);
            options_.allow.push_back(loopback);
        }
    }
    if (options_.maxConnections < 1)
        options_.maxConnections = 1;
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
    ReleaseShutListeners();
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

bool LpdServer::Hold(unsigned long long *held, unsigned long long total, unsigned long long bytes)
{
    std::lock_guard<std::mutex> lock(heldMutex_);
    if (bytes > total - *held)
        return false;
    *held += bytes;
    return true;
}

void LpdServer::Release(unsigned long long *held, unsigned long long bytes)
{
    std::lock_guard<std::mutex> lock(heldMutex_);
    *held -= std::min(*held, bytes);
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

/* A raw sender that sent its job and closed has no way left to hear a
 * refusal, and may count the job as sent: it waits for a slot however
 * long that takes (the waiting are few, and a slot's holder is cut for
 * it as for any newcomer). */
bool LpdServer::Unrefusable(const Waiter &waiter) const
{
    return waiter.finished && options_.listeners[waiter.listener].raw;
}

/* Gives free slots to waiting connections, the address that holds the
 * fewest first (then the one that came first); makes room for those still
 * waiting, one cut each at most; refuses those whose wait is over. */
void LpdServer::Dispatch(std::vector<std::pair<int, size_t>> *turnedAway)
{
    std::lock_guard<std::mutex> lock(mutex_);
    Clock::time_point now = Clock::now();
    for (size_t i = waiting_.size(); i-- > 0;) {
        if (waiting_[i].until > now || Unrefusable(waiting_[i]))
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
        GateRawListeners(&turnedAway);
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
                if (!Unrefusable(w))
                    nextWait = std::min(nextWait, w.until);
            if (stopAccepting_ && listening_) {
                for (int fd : fds_)
                    close(fd);
                fds_.clear();
                ReleaseShutListeners();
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
            if (!allowed) {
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
        ReleaseShutListeners();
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

/* A raw sender has no answer but a reset, and the monitor counts a raw job
 * as sent once its bytes are in its network: a job refused after its
 * connection was taken is lost.  So what this side can know before the
 * first byte must keep the sender out instead: while a raw listener's queue
 * does not take jobs (stopped, rejecting, unknown, or the scheduler does
 * not answer) the listener is closed, and a sender's connect is refused;
 * it keeps the job and tries again.  The queue is asked at each connection;
 * a connection that finds it closed (the first after the queue stopped)
 * is held unread, closes the listener, asks again every
 * rawRecheckSeconds and is served once the queue takes jobs, which opens
 * the listener again. */
void LpdServer::ServeRaw(ServerPeer *peer, const ServerListener &listener, const std::string &host)
{
    /* A connection that brings no byte is a probe, not a job. */
    PeerReader reader(peer);
    if (!reader.HasByte()) {
        peer->Finish();
        return;
    }
    RawHold hold = HoldRawJob(peer, (size_t)(&listener - options_.listeners.data()), host);
    if (hold != kRawServe) {
        Log((hold == kRawStopped ? "lost a raw job held for queue " + listener.queue + From(host) +
                                       ": the server stopped before the queue took jobs"
                                 : "dropped a raw job held for queue " + listener.queue +
                                       From(host) +
                                       ": its connection was reset or cut before the queue "
                                       "took jobs") +
            "; connection reset");
        peer->Reset();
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
        /* Refused at its end too, the job is cancelled: a job CUPS holds
         * for good would count against its limit of jobs. */
        if (!ok || copied == 0)
            sink->Abort();
        if (keeps && copied == 0) {
            peer->Finish();
            return;
        }
    } else {
        sink->Abort();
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

/* One receive-job conversation after its command was taken: what the job
 * holds so far, and each step in the order the sender takes them (a
 * subcommand, where its file goes, the file, and at the last file the
 * job's end and its acknowledgement).  Each step that refuses says so
 * where it happens and ends the conversation. */
struct LpdServer::LpdJob {
    /* A file the sender announced with a subcommand. */
    struct Announced {
        bool control = false;
        unsigned long long count = 0;
        bool streamed = false; /* ends with the connection */
        std::string name;
    };

    LpdJob(LpdServer &of, ServerPeer *to, PeerReader &from, const std::string &sender,
           const std::string &forQueue)
        : server(of), peer(to), reader(from), host(sender), queue(forQueue),
          keeps(of.sinks_->KeepsFiles()), job("the job for queue " + forQueue + of.From(sender))
    {
        attributes.kind = "lpd";
        attributes.queue = queue;
        attributes.host = host;
    }
    ~LpdJob()
    {
        CloseWaiting();
        server.Release(&server.controlHeld_, controlHeld);
    }

    void Run();
    bool ReadSubcommand(Announced *file);
    bool Place(const Announced &file, Destination *to);
    bool Receive(const Announced &file, const Destination &to);
    void ConnectionEnded();
    bool BeginSink();
    bool Complete() const;
    bool Received(const Announced &file);
    bool HoldRoom(const Announced &file);
    void CloseWaiting();
    bool Submit();
    void Refuse(char answer, const std::string &reason);

    LpdServer &server;
    ServerPeer *peer;
    PeerReader &reader;
    const std::string host, queue;
    const bool keeps; /* the sink keeps the files as they came */
    const std::string job; /* the job, as the log names it */
    JobAttributes attributes;
    std::unique_ptr<JobSink> sink;
    bool begun = false, haveControl = false, hasData = false;
    bool follows = false; /* an earlier job came on this connection */
    bool another = false; /* acknowledged: the sender may send another job */
    int waiting = -1; /* a data file that came before the control file */
    /* What this job holds of the server's room for control files and
     * waiting data files. */
    unsigned long long controlHeld = 0, waitingHeld = 0;
    std::set<std::string> named, received;
    unsigned long long total = 0; /* data bytes */
    std::string control, why;
};

/* Whether the raw listener's queue takes jobs, holding the connection
 * unread until it does (see ServeRaw), or until the server stops or the
 * connection is over (its sender reset it, or it was cut to make room:
 * a held connection must give its slot back like any other). */
LpdServer::RawHold LpdServer::HoldRawJob(ServerPeer *peer, size_t listener,
                                         const std::string &host)
{
    const std::string &queue = options_.listeners[listener].queue;
    std::string why;
    if (sinks_->Check(queue, &why))
        return kRawServe;
    {
        std::lock_guard<std::mutex> lock(rawMutex_);
        rawClosed_[listener] = 1;
        rawHolders_[listener]++;
    }
    Log("holding a raw job for queue " + queue + From(host) + " unread: " + why +
        "; its port takes no connections until the queue takes jobs");
    const auto every = std::chrono::milliseconds((long long)(options_.rawRecheckSeconds * 1000));
    RawHold end = kRawServe;
    while (end == kRawServe) {
        /* Asleep in short steps, so that a stop ends the wait at once. */
        for (Clock::time_point until = Clock::now() + every;
             end == kRawServe && MillisecondsUntil(until) > 0;) {
            std::this_thread::sleep_for(
                std::chrono::milliseconds(std::min(50, MillisecondsUntil(until))));
            end = stopping_.load() ? kRawStopped : peer->Gone() ? kRawGone : kRawServe;
        }
        if (end == kRawServe && sinks_->Check(queue, &why))
            break;
    }
    {
        std::lock_guard<std::mutex> lock(rawMutex_);
        /* Once no held connection asks after the queue any more, the port
         * opens and its next connection asks again. */
        if (--rawHolders_[listener] == 0 || end == kRawServe)
            rawClosed_[listener] = 0;
    }
    if (end != kRawServe)
        return end;
    Log("queue " + queue + " takes jobs again: serving the raw job held" + From(host));
    peer->Resume();
    return kRawServe;
}

/* On the accept loop: stops the raw listeners whose queue was found not
 * to take jobs and starts them again once it does.  What waits in a
 * listener's backlog when it stops is taken first (stopping would reset
 * it, and its senders may count their jobs as sent): those connections
 * are held like the one that found the queue closed.  The socket is shut
 * rather than closed, and listened on again: the gateway keeps a copy of
 * every listener across reloads, so a close would leave it listening, and
 * a socket bound anew could lose the port to another program. */
void LpdServer::GateRawListeners(std::vector<std::pair<int, size_t>> *turnedAway)
{
    std::vector<char> closed;
    {
        std::lock_guard<std::mutex> lock(rawMutex_);
        closed = rawClosed_;
    }
    for (size_t i = 0; i < fds_.size() && i < closed.size() && i < rawShut_.size(); i++) {
        const ServerListener &listener = options_.listeners[i];
        if (!listener.raw || (rawShut_[i] >= 0) == (closed[i] != 0))
            continue;
        if (closed[i]) {
            if (fds_[i] < 0)
                continue;
            fcntl(fds_[i], F_SETFL, fcntl(fds_[i], F_GETFL) | O_NONBLOCK);
            for (int taken = 0; taken < 1024; taken++) {
                sockaddr_storage from;
                socklen_t fromSize = sizeof from;
                int fd = accept4(fds_[i], (sockaddr *)&from, &fromSize, SOCK_CLOEXEC);
                if (fd < 0)
                    break;
                std::string host;
                if (PeerAllowed(options_.allow, (sockaddr *)&from, &host)) {
                    Take(fd, i, host, turnedAway);
                } else {
                    SetResetOnClose(fd);
                    close(fd);
                }
            }
            shutdown(fds_[i], SHUT_RD);
            rawShut_[i] = fds_[i];
            fds_[i] = -1;
            Log("closed raw port " + std::to_string(listener.port) + ": queue " +
                listener.queue + " does not take jobs; senders are refused and keep their jobs");
        } else {
            if (listen(rawShut_[i], 64) != 0) {
                if (!rawReopenFailed_[i])
                    Log("cannot open raw port " + std::to_string(listener.port) +
                        " again: " + std::strerror(errno) + "; trying again");
                rawReopenFailed_[i] = 1;
                continue;
            }
            rawReopenFailed_[i] = 0;
            fds_[i] = rawShut_[i];
            rawShut_[i] = -1;
            Log("opened raw port " + std::to_string(listener.port) + " again: queue " +
                listener.queue + " takes jobs");
        }
    }
}

/* Listens again on the raw ports stopped for their queue and lets them go:
 * a server that takes over after a reload gets them listening, and finds
 * out about their queue at its first connection. */
void LpdServer::ReleaseShutListeners()
{
    for (int &fd : rawShut_) {
        if (fd < 0)
            continue;
        listen(fd, 64);
        close(fd);
        fd = -1;
    }
}

void LpdServer::ServeLpd(ServerPeer *peer, const std::string &host)
{
    /* The command line. */
    PeerReader reader(peer);
    std::string line;
    PeerReader::Line got = reader.ReadLine(&line, kLineLimit);
    if (got == PeerReader::kTooLong) {
        SendByte(peer, '\x01');
        Log("refused an LPD command line longer than " + std::to_string(kLineLimit) + " bytes" +
            From(host));
        return;
    }
    DropCr(&line);
    if (got != PeerReader::kLine || line.empty()) {
        Log("refused an LPD connection" + From(host) + ": no command line");
        return;
    }
    char command = line[0];
    std::vector<std::string> words = Words(line.substr(1));
    std::string queue = words.empty() ? std::string() : words[0];
    if (command == '\x01') {
        /* Jobs are never left waiting here: there is nothing to start. */
        SendByte(peer, '\0');
        return;
    }
    if (command == '\x03' || command == '\x04') {
        std::string text, why;
        std::vector<std::string> names(words.begin() + (words.empty() ? 0 : 1), words.end());
        if (!sinks_->TakesQueueName(queue)) {
            text = "no queue named '" + Printable(queue) + "'\n";
        } else if (!sinks_->QueueStateOf(queue, command == '\x04', names, &text, &why)) {
            text = queue + ": " + why + "\n";
        }
        peer->Send(text.data(), text.size());
        return;
    }
    if (command == '\x05') {
        RemoveJobs(peer, host, words);
        return;
    }
    if (command != '\x02') {
        /* The other commands have no answer of their own: the sender sees
         * the end. */
        Log("refused LPD command " + std::to_string((int)(unsigned char)command) + From(host) +
            ": not an LPD command");
        return;
    }
    /* Receive-job: the queue must take jobs before the sender sends any. */
    std::string why;
    if (!sinks_->TakesQueueName(queue) || !sinks_->Check(queue, &why)) {
        SendByte(peer, '\x01');
        Log("refused a job for queue '" + Printable(queue) + "'" + From(host) + ": " +
            (why.empty() ? std::string("not a plain queue name") : why));
        return;
    }
    SendByte(peer, '\0');
    /* A sender may send several jobs after one command (rlpr sends one a
     * file): each acknowledged job is followed by the next, until the
     * sender finishes. */
    for (int jobs = 0; jobs < kJobsPerConnection; jobs++) {
        LpdJob job(*this, peer, reader, host, queue);
        job.follows = jobs > 0;
        job.Run();
        if (!job.another)
            return;
    }
    Log("ended a connection" + From(host) + " after " + std::to_string(kJobsPerConnection) +
        " jobs");
}

/* Remove-jobs: `words` is the queue, the user who asks and what to
 * remove.  The answer is text, a line per job, as LPRng's lpd gives it, so
 * that lprm shows the sender what happened. */
void LpdServer::RemoveJobs(ServerPeer *peer, const std::string &host,
                           const std::vector<std::string> &words)
{
    std::string text, why;
    std::string queue = words.empty() ? std::string() : words[0];
    if (!sinks_->TakesQueueName(queue)) {
        text = "no queue named '" + Printable(queue) + "'\n";
    } else if (words.size() < 2) {
        text = queue + ": no user named whose jobs to remove\n";
    } else {
        std::vector<std::string> names(words.begin() + 2, words.end());
        if (!sinks_->Remove(queue, words[1], names, &text, &why))
            text = queue + ": " + why + "\n";
    }
    peer->Send(text.data(), text.size());
    std::string said = text.substr(0, text.size() - 1);
    std::replace(said.begin(), said.end(), '\n', ';');
    Log("remove-jobs for queue '" + Printable(queue) + "'" +
        (words.size() < 2 ? std::string() : " by " + Printable(words[1])) + From(host) + ": " +
        Printable(said));
}

/* The job's files, one subcommand after another, until the job ends. */
void LpdServer::LpdJob::Run()
{
    for (;;) {
        Announced file;
        Destination to;
        if (!ReadSubcommand(&file) || !Place(file, &to))
            return;
        SendByte(peer, '\0');
        if (!Receive(file, to))
            return;
    }
}

/* The next subcommand, checked: false once the conversation is over (the
 * sender finished, aborted, or was refused). */
bool LpdServer::LpdJob::ReadSubcommand(Announced *file)
{
    std::string line;
    PeerReader::Line got = reader.ReadLine(&line, kLineLimit);
    if (got == PeerReader::kEnd) {
        ConnectionEnded();
        return false;
    }
    if (got == PeerReader::kTooLong) {
        Refuse('\x01', "refused a subcommand longer than " + std::to_string(kLineLimit) +
                           " bytes" + server.From(host));
        return false;
    }
    if (got == PeerReader::kBroken) {
        Refuse('\0', "job for queue " + queue + server.From(host) +
                         " broke off inside a subcommand line");
        return false;
    }
    DropCr(&line);
    if (line.empty()) {
        Refuse('\x01', "refused an empty subcommand" + server.From(host));
        return false;
    }
    char sub = line[0];
    if (sub == '\x01') {
        Refuse('\0', "job for queue " + queue + server.From(host) + " aborted by the sender");
        return false;
    }
    size_t space = line.find(' ');
    file->name = space == std::string::npos ? "" : line.substr(space + 1);
    if ((sub != '\x02' && sub != '\x03') || space == std::string::npos ||
        !ParseCount(line.substr(1, space - 1), &file->count) ||
        !PlausibleFileName(file->name)) {
        Refuse('\x01', "refused subcommand '" + Printable(line) + "'" + server.From(host) +
                           ": malformed");
        return false;
    }
    if (keeps && !server.sinks_->TakesFileName(file->name)) {
        Refuse('\x01', "refused subcommand '" + Printable(line) + "'" + server.From(host) +
                           ": a file name this destination cannot keep");
        return false;
    }
    file->control = sub == '\x02';
    file->streamed =
        !file->control && (file->count == kStreamedCount || (file->count == 0 && !keeps));
    if (!file->streamed && file->count > kDataFileLimit) {
        Refuse('\x02', "refused " + file->name + server.From(host) + ": " +
                           std::to_string(file->count) + " bytes is too large");
        return false;
    }
    if (file->control && haveControl && !keeps) {
        Refuse('\x02', "refused " + file->name + " of " + job + ": a second control file");
        return false;
    }
    if (!keeps && !HoldRoom(*file))
        return false;
    /* A data file the control file does not name could never complete the
     * job: refused now, so that the sender is never told its last file was
     * taken for a job that will not print. */
    if (!file->control && haveControl && !keeps && !named.empty() &&
        named.count(file->name) == 0) {
        Refuse('\x02', "refused " + Printable(file->name) + " of " + job +
                           ": the control file names no such data file");
        return false;
    }
    return true;
}

/* Room for a file of a job for one document that this side holds until
 * the job ends: the control file in memory, a data file that comes before
 * it in the waiting file.  False after a refusal. */
bool LpdServer::LpdJob::HoldRoom(const Announced &file)
{
    const ServerOptions &o = server.options_;
    std::string refusal;
    if (file.control) {
        if (file.count > o.controlFileLimit)
            refusal = std::to_string(file.count) + " bytes is more than a control file may hold (" +
                  std::to_string(o.controlFileLimit) + ")";
        else if (!server.Hold(&server.controlHeld_, o.controlFilesTotal, file.count))
            refusal = "the control files of other jobs fill the room for them (" +
                  std::to_string(o.controlFilesTotal) + " bytes); try again";
        else
            controlHeld = file.count;
    } else if (!haveControl && file.streamed) {
        /* Its end is the connection's, so no control file can follow. */
        refusal = "a data file that ends with the connection cannot come before its control file";
    } else if (!haveControl) {
        if (file.count > o.waitingFileLimit - std::min(o.waitingFileLimit, waitingHeld))
            refusal = std::to_string(file.count) + " bytes is more than a data file before its "
                  "control file may hold (" + std::to_string(o.waitingFileLimit) + ")";
        else if (!server.Hold(&server.waitingHeld_, o.waitingFilesTotal, file.count))
            refusal = "the data files of other jobs waiting for their control files fill the "
                  "room for them (" + std::to_string(o.waitingFilesTotal) + " bytes); try again";
        else
            waitingHeld += file.count;
    }
    if (refusal.empty())
        return true;
    Refuse('\x02', "refused " + Printable(file.name) + " of " + job + ": " + refusal);
    return false;
}

/* The waiting data file is gone, and with it the room it held. */
void LpdServer::LpdJob::CloseWaiting()
{
    if (waiting >= 0)
        close(waiting);
    waiting = -1;
    server.Release(&server.waitingHeld_, waitingHeld);
    waitingHeld = 0;
}

/* Where the announced file goes: a sink that keeps files takes each as it
 * comes; otherwise the control file goes to memory, and a data file to the
 * job's sink once the control file has begun it, or else to the waiting
 * file.  False after a refusal. */
bool LpdServer::LpdJob::Place(const Announced &file, Destination *to)
{
    if (keeps) {
        if ((!begun && !BeginSink()) || !sink->File(file.name, file.control, &why)) {
            Refuse('\x02', "refused " + file.name + " of " + job + ": " + why);
            return false;
        }
        to->sink = sink.get();
    } else if (file.control) {
        to->text = &control;
    } else if (begun) {
        to->sink = sink.get();
    } else if (haveControl) {
        if (!BeginSink()) {
            Refuse('\x02', "refused " + file.name + " of " + job + ": " + why);
            return false;
        }
        to->sink = sink.get();
    } else {
        if (waiting < 0 && (waiting = WaitingFile(server.options_.spoolDir)) < 0) {
            Refuse('\x02', "refused " + file.name + " of " + job +
                               ": no room for a data file that came before its control "
                               "file: " + std::strerror(errno));
            return false;
        }
        to->fd = waiting;
    }
    return true;
}

/* The file's bytes and what ends them; at the job's last file its end and
 * the acknowledgement.  False once the conversation is over. */
bool LpdServer::LpdJob::Receive(const Announced &file, const Destination &to)
{
    unsigned long long copied = 0;
    CopyEnd copy = Copy(&reader, to, file.count, file.streamed, &copied, &why);
    if (!file.control)
        total += copied;
    if (copy == kDestinationFailed) {
        /* This side's fault, not the sender's: it is told as a refusal of
         * the file, and may try again. */
        Refuse('\x02', "refused " + file.name + " of " + job + ": " + why +
                           (keeps ? " (" + std::to_string(sink->Stored()) + " bytes of it stored)"
                                  : std::string()));
        return false;
    }
    if (file.streamed) {
        /* The data file ended with the connection. */
        if (copy != kCopied) {
            Refuse('\0', "job for queue " + queue + server.From(host) + " broke off after " +
                             std::to_string(copied) + " bytes of its streamed data file");
            return false;
        }
        if (keeps) {
            hasData = copied > 0;
            ConnectionEnded();
            return false;
        }
        /* The job is whole if its control file came first. */
        if (!haveControl) {
            Refuse('\0', "dropped a job for queue " + queue + server.From(host) +
                             ": a streamed data file before the control file");
            return false;
        }
        received.insert(file.name);
        if (!Complete())
            ConnectionEnded();
        else if (Submit())
            SendByte(peer, '\0');
        else
            Refuse('\x02', "refused " + file.name + " of " + job + ": " + why);
        return false;
    }
    char zero = 1;
    long read = copy == kCopied ? reader.Read(&zero, 1) : -1;
    if (read < 0) {
        Refuse('\x02', "refused " + file.name + server.From(host) + ": the sender announced " +
                           std::to_string(file.count) + " bytes and sent " +
                           std::to_string(copied));
        return false;
    }
    if (read == 0) {
        /* Every announced byte came and the sender finished instead of
         * sending the zero byte (CUPS's lpd backend streaming a job does
         * so): the file is whole. */
        if (!Received(file))
            return false;
        if (keeps || !Complete()) {
            ConnectionEnded();
        } else if (Submit()) {
            SendByte(peer, '\0');
        } else {
            Refuse('\x02', "refused " + file.name + " of " + job + ": " + why);
        }
        return false;
    }
    if (zero != '\0') {
        Refuse('\x02', "refused " + file.name + server.From(host) + ": more bytes than the " +
                           std::to_string(file.count) + " announced");
        return false;
    }
    if (!Received(file))
        return false;
    if (keeps || !Complete()) {
        SendByte(peer, '\0');
        return true;
    }
    /* The answer to the job's last file is the sink's. */
    if (!Submit()) {
        Refuse('\x02', "refused " + file.name + " of " + job + ": " + why);
        return false;
    }
    SendByte(peer, '\0');
    another = true;
    return false;
}

/* A file came whole: the control file is read, a data file counted.  A
 * control file that names none of the data files that came before it, or
 * names files no sender could announce, is refused (false): the job
 * could never complete. */
bool LpdServer::LpdJob::Received(const Announced &file)
{
    if (!file.control) {
        received.insert(file.name);
        hasData = true;
        return true;
    }
    haveControl = true;
    if (keeps)
        return true;
    ReadControlFile(control, &attributes, &named);
    std::string().swap(control);
    server.Release(&server.controlHeld_, controlHeld);
    controlHeld = 0;
    for (const std::string &name : named)
        if (!PlausibleFileName(name)) {
            Refuse('\x02', "refused " + Printable(file.name) + " of " + job +
                               ": it names a data file no sender can announce, '" +
                               Printable(name) + "'");
            return false;
        }
    if (!named.empty())
        for (const std::string &name : received)
            if (named.count(name) == 0) {
                Refuse('\x02', "refused " + Printable(file.name) + " of " + job +
                                   ": it does not name the data file " + Printable(name));
                return false;
            }
    return true;
}

/* The sender finished between files.  A kept job ends with the connection,
 * stored only with its data.  A job for one document whose files all came
 * has been answered already; one whose control file named files that
 * never came is not printed in part. */
void LpdServer::LpdJob::ConnectionEnded()
{
    /* The sender finished after its last job. */
    if (follows && !haveControl && waiting < 0 && received.empty())
        return;
    if (keeps) {
        if (!hasData)
            Refuse('\0', "dropped a job for queue " + queue + server.From(host) +
                             ": it brought no data file");
        else if (!Submit())
            Refuse('\0', why);
        return;
    }
    Refuse('\0', "dropped a job for queue " + queue + server.From(host) + ": " +
                     (!haveControl       ? "it brought no control file"
                      : received.empty() ? "it brought no data file"
                                         : "the connection ended before every file the "
                                           "control file names"));
}

/* Opens the job's sink and begins the job; what waited goes to it first. */
bool LpdServer::LpdJob::BeginSink()
{
    sink = server.sinks_->Open();
    if (!sink->Begin(attributes, &why))
        return false;
    begun = true;
    if (waiting >= 0) {
        bool ok = Replay(waiting, sink.get(), &why);
        CloseWaiting();
        return ok;
    }
    return true;
}

/* A job for one document is whole once its control file and every data
 * file it names came. */
bool LpdServer::LpdJob::Complete() const
{
    if (!haveControl || received.empty())
        return false;
    for (const std::string &name : named)
        if (received.count(name) == 0)
            return false;
    return true;
}

/* Ends the job in its sink: true only when the sink has all of it. */
bool LpdServer::LpdJob::Submit()
{
    if (!begun && !BeginSink())
        return false;
    if (!sink->End(&why))
        return false;
    sink.reset();
    {
        std::lock_guard<std::mutex> lock(server.mutex_);
        server.jobsDone_++;
    }
    if (!keeps)
        server.Log("job '" + Printable(attributes.title) + "' of " + Printable(attributes.user) +
                   server.From(host) + " (" + std::to_string(total) + " bytes) to queue " + queue);
    return true;
}

/* Ends the job without storing it: `answer` (unless 0) tells the sender,
 * and `reason` the log. */
void LpdServer::LpdJob::Refuse(char answer, const std::string &reason)
{
    if (answer != '\0')
        SendByte(peer, answer);
    if (sink)
        sink->Abort();
    sink.reset();
    CloseWaiting();
    server.Log(reason);
}
