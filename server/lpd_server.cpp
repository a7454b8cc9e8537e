/*
 * The LPD and raw server (see lpd_server.h).
 *
 * A job's bytes go to its sink as they come: nothing is held whole.  The
 * control file (at most 1 MiB) is read into memory because the job's
 * attributes come from it; a data file that arrives before it waits in an
 * unnamed file until it does.  The last file of a job is acknowledged only
 * after the sink's End succeeded; any refusal of the sink is told to the
 * sender as a refusal of that file, so that the sender keeps the job.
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
#include <system_error>

namespace {

/* RFC 1179's streamed variant announces a data file of this size and ends
 * it with the connection; a count of 0 is read the same way. */
const unsigned long long kStreamedCount = 125899906843000ull;
const unsigned long long kControlFileLimit = 1ull << 20;
const size_t kLineLimit = 1024;
const size_t kBufferSize = 64 * 1024;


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
    if (pipe2(wakeFds_, O_CLOEXEC) != 0 || pipe2(acceptWakeFds_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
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

void LpdServer::Log(const std::string &line)
{
    if (options_.log != nullptr) {
        std::lock_guard<std::mutex> lock(mutex_);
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

void LpdServer::AcceptLoop()
{
    while (!stopping_.load()) {
        ReapWorkers();
        std::vector<struct pollfd> fds = {{wakeFds_[0], POLLIN, 0}, {acceptWakeFds_[0], POLLIN, 0}};
        for (int fd : fds_)
            fds.push_back({fd, POLLIN, 0});
        int ready = poll(fds.data(), fds.size(), 200);
        if (ready < 0 && errno != EINTR)
            break;
        if (ready > 0 && (fds[0].revents || fds[1].revents))
            break;
        if (ready <= 0)
            continue;
        for (size_t i = 2; i < fds.size(); i++) {
            if (!(fds[i].revents & POLLIN))
                continue;
            sockaddr_in from;
            socklen_t fromSize = sizeof from;
            int fd = accept4(fds[i].fd, (sockaddr *)&from, &fromSize, SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    Log(std::string("cannot accept a connection: ") + std::strerror(errno));
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
                continue;
            }
            char text[INET_ADDRSTRLEN] = "?";
            inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
            std::string host = text;
            size_t listener = i - 2;
            const char *what = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                if (!NetworkAllows(options_.allow, ntohl(from.sin_addr.s_addr)))
                    what = "not in the allowed networks";
                else if (active_ >= options_.maxConnections)
                    what = "too many connections being served";
                else if (perClient_[host] >= options_.maxPerClient)
                    what = "that client holds its share of connections";
                if (what != nullptr)
                    refused_++;
            }
            if (what != nullptr) {
                /* Closed at once, without a word: nothing is read from a
                 * client that may not print. */
                SetResetOnClose(fd);
                close(fd);
                Log("refused a connection from " + host + " on port " +
                    std::to_string(options_.listeners[listener].port) + ": " + what);
                continue;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            unsigned long id = nextWorker_++;
            try {
                workers_[id] = std::thread([this, fd, listener, host, id] {
                    {
                        SocketPeer peer(fd, wakeFds_[0], options_.limits);
                        Serve(&peer, listener, host);
                    }
                    close(fd);
                    std::lock_guard<std::mutex> done(mutex_);
                    active_--;
                    if (--perClient_[host] <= 0)
                        perClient_.erase(host);
                    finished_.push_back(id);
                });
                active_++;
                perClient_[host]++;
            } catch (const std::system_error &failure) {
                workers_.erase(id);
                SetResetOnClose(fd);
                close(fd);
            }
        }
    }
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
    JobAttributes attributes;
    attributes.kind = "raw";
    attributes.queue = listener.queue;
    attributes.host = host;
    attributes.title = "raw job from " + host;
    std::unique_ptr<JobSink> sink = sinks_->Open();
    std::string why;
    unsigned long long copied = 0;
    bool ok = sink->Begin(attributes, &why);
    if (ok) {
        Destination to;
        to.sink = sink.get();
        CopyEnd end = Copy(&reader, to, 0, true, &copied, &why);
        if (end == kSenderFailed)
            why = "the connection broke off";
        ok = end == kCopied;
        if (ok && copied > 0)
            ok = sink->End(&why);
        else if (ok)
            sink->Abort();
        else
            sink->Abort();
    }
    if (!ok) {
        /* A raw sender has no other answer: it sees the reset and keeps
         * the job. */
        Log("refused a raw job for queue " + listener.queue + " from " + host + " after " +
            std::to_string(copied) + " bytes: " + why + "; connection reset");
        peer->Reset();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        jobsDone_++;
    }
    Log("raw job from " + host + " (" + std::to_string(copied) + " bytes) to queue " +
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
        Log("refused an LPD command line longer than " + std::to_string(kLineLimit) +
            " bytes from " + host);
        return;
    }
    if (got != PeerReader::kLine || line.empty()) {
        Log("refused an LPD connection from " + host + ": no command line");
        return;
    }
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
        SendByte(peer, '\x01');
        Log("refused LPD command " + std::to_string((int)(unsigned char)command) + " from " +
            host + ": only receive-job and the queue state are served");
        return;
    }
    std::string why;
    if (!SafeName(queue) || !sinks_->Check(queue, &why)) {
        SendByte(peer, '\x01');
        Log("refused a job for queue '" + Printable(queue) + "' from " + host + ": " +
            (why.empty() ? std::string("not a plain queue name") : why));
        return;
    }
    SendByte(peer, '\0');

    JobAttributes attributes;
    attributes.kind = "lpd";
    attributes.queue = queue;
    attributes.host = host;
    std::unique_ptr<JobSink> sink;
    bool begun = false, haveControl = false;
    int waiting = -1;
    std::set<std::string> named, received;
    unsigned long long total = 0;
    std::string control;
    auto fail = [&](char answer, const std::string &reason) {
        if (answer != '\0')
            SendByte(peer, answer);
        if (sink)
            sink->Abort();
        if (waiting >= 0)
            close(waiting);
        Log("refused a job for queue " + queue + " from " + host + ": " + reason);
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
        {
            std::lock_guard<std::mutex> lock(mutex_);
            jobsDone_++;
        }
        Log("job '" + Printable(attributes.title) + "' of " + Printable(attributes.user) +
            " from " + host + " (" + std::to_string(total) + " bytes) to queue " + queue);
        return true;
    };

    for (;;) {
        got = reader.ReadLine(&line, kLineLimit);
        if (got == PeerReader::kEnd) {
            /* The sender finished between files.  A job whose files all
             * came has been answered already; one the control file named
             * files for that never came is not printed in part. */
            fail('\0', !haveControl       ? "the job brought no control file"
                        : received.empty() ? "the job brought no data file"
                                           : "the connection ended before every file the "
                                             "control file names");
            return;
        }
        if (got != PeerReader::kLine || line.empty()) {
            fail(got == PeerReader::kBroken ? '\0' : '\x01', "a broken or malformed subcommand");
            return;
        }
        char sub = line[0];
        if (sub == '\x01') {
            fail('\0', "aborted by the sender");
            return;
        }
        size_t space = line.find(' ');
        unsigned long long count = 0;
        std::string name = space == std::string::npos ? "" : line.substr(space + 1);
        if ((sub != '\x02' && sub != '\x03') || space == std::string::npos ||
            !ParseCount(line.substr(1, space - 1), &count) || !SafeName(name)) {
            fail('\x01', "malformed subcommand '" + Printable(line) + "'");
            return;
        }
        bool isControl = sub == '\x02';
        if (isControl && (haveControl || count > kControlFileLimit)) {
            fail('\x02', haveControl ? "a second control file" : "the control file is too large");
            return;
        }
        bool streamed = !isControl && (count == kStreamedCount || count == 0);
        Destination to;
        if (isControl) {
            to.text = &control;
        } else if (begun) {
            to.sink = sink.get();
        } else if (haveControl) {
            if (!begin()) {
                fail('\x02', why);
                return;
            }
            to.sink = sink.get();
        } else {
            if (waiting < 0 && (waiting = WaitingFile(options_.spoolDir)) < 0) {
                fail('\x02', "no room for a data file that came before its control file: " +
                                 std::string(std::strerror(errno)));
                return;
            }
            to.fd = waiting;
        }
        SendByte(peer, '\0');
        unsigned long long copied = 0;
        CopyEnd end = Copy(&reader, to, count, streamed, &copied, &why);
        if (!isControl)
            total += copied;
        if (end == kDestinationFailed) {
            fail('\x02', why);
            return;
        }
        if (streamed) {
            /* The data file ended with the connection: the job is whole
             * if its control file came first. */
            if (end != kCopied || !haveControl) {
                fail('\0', end != kCopied ? "the streamed data file broke off"
                                          : "a streamed data file before the control file");
                return;
            }
            received.insert(name);
            if (finish())
                SendByte(peer, '\0');
            else
                fail('\x02', why);
            return;
        }
        char zero = 1;
        if (end != kCopied || reader.Read(&zero, 1) != 1 || zero != '\0') {
            fail('\x02', "the sender announced " + std::to_string(count) + " bytes of " + name +
                             " and sent " + std::to_string(copied) +
                             (zero == 1 ? "" : " and no closing zero"));
            return;
        }
        if (isControl) {
            haveControl = true;
            ReadControlFile(control, &attributes, &named);
        } else {
            received.insert(name);
        }
        if (complete()) {
            /* The answer to the job's last file is the sink's. */
            if (!finish()) {
                fail('\x02', why);
                return;
            }
            SendByte(peer, '\0');
            sink.reset();
            begun = false;
            /* A sender may still close: nothing more is expected. */
            got = reader.ReadLine(&line, kLineLimit);
            if (got != PeerReader::kEnd)
                Log("ignored what came after the job from " + host);
            return;
        }
        SendByte(peer, '\0');
    }
}
