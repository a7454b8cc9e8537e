/*
 * The loopback printer of `ovnbr receive` (RFC 1179 receive-job, raw).
 *
 * Only what a sender may name is checked before it touches the disk: queue
 * and file names are kept to letters, digits and ".-_" so that no name can
 * leave the job's folder, sizes are parsed strictly, and every connection
 * has a receive time-out so a stalled sender cannot hold a thread forever.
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

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

/* RFC 1179: the streamed variant announces a data file of this size and
 * ends it by closing the connection. */
const unsigned long long kStreamedCount = 125899906843000ull;
const unsigned long long kControlFileLimit = 1ull << 20;
const unsigned long long kDataFileLimit = 1ull << 40;
const int kReceiveTimeoutSeconds = 30;

bool SafeName(const std::string &name)
{
    if (name.empty() || name.size() > 128 || name[0] == '.')
        return false;
    for (unsigned char c : name)
        if (!(isalnum(c) || c == '.' || c == '-' || c == '_'))
            return false;
    return true;
}

std::string Printable(const std::string &text)
{
    std::string out;
    for (unsigned char c : text.substr(0, 80))
        out += (c < 0x20 || c >= 0x7f) ? '?' : (char)c;
    return out;
}

/* Reads one line ending in LF (without it); false on EOF, error or a line
 * longer than `limit`. */
bool ReadLine(int fd, std::string *line, size_t limit)
{
    line->clear();
    for (;;) {
        char c;
        ssize_t n = recv(fd, &c, 1, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        if (c == '\n')
            return true;
        if (line->size() >= limit)
            return false;
        *line += c;
    }
}

bool SendByte(int fd, char c) { return send(fd, &c, 1, MSG_NOSIGNAL) == 1; }

/* Copies `count` bytes (or, with `toEnd`, everything until the sender
 * closes) from the connection into `path`; the bytes copied in `*copied`. */
bool Copy(int fd, const std::string &path, unsigned long long count, bool toEnd,
          unsigned long long *copied)
{
    int out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0)
        return false;
    std::vector<char> buffer(64 * 1024);
    *copied = 0;
    bool ok = true;
    while (toEnd || *copied < count) {
        size_t want = buffer.size();
        if (!toEnd && count - *copied < want)
            want = (size_t)(count - *copied);
        ssize_t n = recv(fd, buffer.data(), want, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            ok = toEnd && n == 0;
            break;
        }
        if (write(out, buffer.data(), (size_t)n) != n) {
            ok = false;
            break;
        }
        *copied += (unsigned long long)n;
    }
    close(out);
    return ok;
}

bool ParseCount(const std::string &text, unsigned long long *count)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    *count = std::strtoull(text.c_str(), nullptr, 10);
    return true;
}

int Listen(const std::string &address, int port, std::string *error)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    if (inet_pton(AF_INET, address.c_str(), &sa.sin_addr) != 1) {
        *error = "--bind takes an IPv4 address such as 127.0.0.1, not '" + address + "'";
        close(fd);
        return -1;
    }
    if (bind(fd, (sockaddr *)&sa, sizeof sa) != 0 || listen(fd, 16) != 0) {
        *error = "cannot listen on " + address + ":" + std::to_string(port) + ": " +
                 std::strerror(errno) +
                 (errno == EACCES ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)" : "");
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

Receiver::~Receiver() { Stop(); }

bool Receiver::Start(const ReceiveOptions &options, std::string *error)
{
    options_ = options;
    if (mkdir(options_.dir.c_str(), 0755) != 0 && errno != EEXIST) {
        *error = "cannot create " + options_.dir + ": " + std::strerror(errno);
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
    if (options_.lpdPort > 0 && (lpdFd_ = Listen(options_.bind, options_.lpdPort, error)) < 0)
        return false;
    if (options_.rawPort > 0 && (rawFd_ = Listen(options_.bind, options_.rawPort, error)) < 0)
        return false;
    if (pipe2(wakeFds_, O_CLOEXEC) != 0) {
        *error = std::string("pipe: ") + std::strerror(errno);
        return false;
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
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        workers.swap(workers_);
    }
    for (std::thread &t : workers)
        t.join();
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
    static std::atomic<int> serial{0};
    std::string folder = options_.dir + "/.incoming-" + std::to_string(getpid()) + "-" +
                         std::to_string(++serial);
    mkdir(folder.c_str(), 0755);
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

void Receiver::AcceptLoop()
{
    while (!stopping_.load()) {
        if (options_.jobs > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            if ((int)jobs_.size() >= options_.jobs)
                break;
        }
        struct pollfd fds[3] = {{wakeFds_[0], POLLIN, 0}, {lpdFd_, POLLIN, 0}, {rawFd_, POLLIN, 0}};
        int ready = poll(fds, 3, 200);
        if (ready <= 0)
            continue;
        if (fds[0].revents)
            break;
        for (int i = 1; i <= 2; i++) {
            if (fds[i].fd < 0 || !(fds[i].revents & POLLIN))
                continue;
            int fd = accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            timeval tv = {kReceiveTimeoutSeconds, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
            std::lock_guard<std::mutex> lock(mutex_);
            workers_.emplace_back(&Receiver::Serve, this, fd, i == 2);
        }
    }
}

void Receiver::Serve(int fd, bool raw)
{
    if (raw)
        ServeRaw(fd);
    else
        ServeLpd(fd);
    close(fd);
}

void Receiver::ServeRaw(int fd)
{
    /* A connection that brings no byte is a probe, not a job. */
    char first = 0;
    ssize_t n;
    while ((n = recv(fd, &first, 1, MSG_PEEK)) < 0 && errno == EINTR) {
    }
    if (n <= 0)
        return;
    ReceivedJob job;
    job.folder = IncomingFolder();
    job.kind = "raw";
    unsigned long long copied = 0;
    if (!Copy(fd, job.folder + "/raw", 0, true, &copied)) {
        /* A raw job has no length of its own: what came is the job. */
        Log("a raw job broke off after " + std::to_string(copied) + " bytes; kept as it came");
    }
    job.files.push_back({"raw", copied});
    Finish(job);
}

void Receiver::ServeLpd(int fd)
{
    std::string line;
    if (!ReadLine(fd, &line, 1024) || line.empty()) {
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
            send(fd, text, sizeof text - 1, MSG_NOSIGNAL);
        }
        Log("refused LPD command " + std::to_string((int)(unsigned char)command) +
            ": only receive-job is served");
        return;
    }
    if (!SafeName(queue)) {
        SendByte(fd, '\x01');
        Log("refused a job for queue '" + Printable(queue) + "': not a plain queue name");
        return;
    }
    SendByte(fd, '\0');
    ReceivedJob job;
    job.kind = "lpd";
    job.queue = queue;
    if (ReceiveFiles(fd, &job) && !job.files.empty())
        Finish(job);
    else if (!job.folder.empty())
        Discard(job.folder);
}

/* The subcommands of one receive-job: true when the job is complete, false
 * when it was refused or aborted (the sender was told). */
bool Receiver::ReceiveFiles(int fd, ReceivedJob *job)
{
    std::string line;
    for (;;) {
        if (!ReadLine(fd, &line, 1024))
            return true; /* the sender closed: the job is complete */
        if (line.empty()) {
            Log("refused an empty subcommand");
            SendByte(fd, '\x01');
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
            SendByte(fd, '\x01');
            return false;
        }
        bool streamed = sub == '\x03' && count == kStreamedCount;
        unsigned long long limit = sub == '\x02' ? kControlFileLimit : kDataFileLimit;
        if (!streamed && count > limit) {
            Log("refused " + name + ": " + std::to_string(count) + " bytes is too large");
            SendByte(fd, '\x02');
            return false;
        }
        if (job->folder.empty())
            job->folder = IncomingFolder();
        SendByte(fd, '\0');
        unsigned long long copied = 0;
        bool ok = Copy(fd, job->folder + "/" + name, count, streamed, &copied);
        if (streamed) {
            job->files.push_back({name, copied});
            return true; /* the streamed data file ends with the connection */
        }
        char zero = 1;
        if (!ok || recv(fd, &zero, 1, 0) != 1) {
            Log("refused " + name + ": the sender announced " + std::to_string(count) +
                " bytes and sent " + std::to_string(copied));
            SendByte(fd, '\x02');
            return false;
        }
        if (zero != '\0') {
            Log("refused " + name + ": more bytes than the " + std::to_string(count) +
                " announced");
            SendByte(fd, '\x02');
            return false;
        }
        SendByte(fd, '\0');
        job->files.push_back({name, copied});
    }
}

namespace {
std::atomic<int> g_stop{0};
void OnStop(int) { g_stop.store(1); }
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
    return 0;
}
