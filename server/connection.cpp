/*
 * What every server connection shares (see connection.h).
 */
#include "server/connection.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

/* After a refusal, what the sender still sends is read and dropped for at
 * most this long and this much, so that the refusal is not lost in a reset. */
const int kDrainMilliseconds = 1000;
const size_t kDrainBytes = 1 << 20;
/* What one read of a connection takes at most. */
const size_t kReaderBytes = 16 * 1024;

using Clock = std::chrono::steady_clock;

} // namespace

int MillisecondsUntil(Clock::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - Clock::now()).count();
    return left <= 0 ? 0 : left > 1000000 ? 1000000 : (int)left;
}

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

bool ParseCount(const std::string &text, unsigned long long *count)
{
    if (text.empty() || text.size() > 20)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    errno = 0;
    *count = std::strtoull(text.c_str(), nullptr, 10);
    return errno == 0;
}

void SetResetOnClose(int fd)
{
    struct linger hard = {1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
}

int ListenTcp(const std::string &address, int port, int backlog, std::string *error)
{
    sockaddr_storage sa;
    std::memset(&sa, 0, sizeof sa);
    socklen_t size;
    bool v6 = address.find(':') != std::string::npos;
    if (v6) {
        sockaddr_in6 *in6 = (sockaddr_in6 *)&sa;
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons((uint16_t)port);
        size = sizeof *in6;
        if (inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr) != 1)
            v6 = false, size = 0;
    } else {
        sockaddr_in *in = (sockaddr_in *)&sa;
        in->sin_family = AF_INET;
        in->sin_port = htons((uint16_t)port);
        size = sizeof *in;
        if (inet_pton(AF_INET, address.c_str(), &in->sin_addr) != 1)
            size = 0;
    }
    if (size == 0) {
        *error = "--bind takes an IPv4 or IPv6 address such as 127.0.0.1 or ::1, not '" +
                 address + "'";
        return -1;
    }
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    /* An address that is not up yet (a DHCP lease, an interface brought up
     * after this program at boot) still binds: connections come once it is
     * up, instead of the service failing at start.  The option is the
     * socket's, IPv6 ones too. */
    setsockopt(fd, IPPROTO_IP, IP_FREEBIND, &one, sizeof one);
    /* "::" is IPv6 alone, so that it and 0.0.0.0 can both be listened on. */
    if (v6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (bind(fd, (sockaddr *)&sa, size) != 0 || listen(fd, backlog) != 0) {
        *error = "cannot listen on " + (v6 ? "[" + address + "]" : address) + ":" +
                 std::to_string(port) + ": " + std::strerror(errno) +
                 (errno == EACCES ? " (ports below 1024 need root or CAP_NET_BIND_SERVICE)" : "");
        close(fd);
        return -1;
    }
    return fd;
}

SocketPeer::SocketPeer(int fd, int wakeFd, const PeerLimits &limits,
                       std::atomic<unsigned long long> *received)
    : fd_(fd), wakeFd_(wakeFd), readTimeoutMs_((int)(limits.readTimeoutSeconds * 1000)),
      ahead_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(limits.firstBytesSeconds))),
      perByte_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
          limits.minBytesPerSecond > 0 ? 1.0 / limits.minBytesPerSecond : 0.0))),
      received_(received)
{
    life_ = std::chrono::milliseconds((long long)(limits.connectionSeconds * 1000));
    Resume();
}

void SocketPeer::Resume()
{
    Clock::time_point now = Clock::now();
    deadline_ = life_ > Clock::duration::zero() ? now + life_ : Clock::time_point::max();
    rateDeadline_ = now + ahead_;
}

long SocketPeer::Read(char *buffer, size_t size)
{
    for (;;) {
        int wait = std::min({readTimeoutMs_, MillisecondsUntil(deadline_),
                             MillisecondsUntil(rateDeadline_)});
        if (wait <= 0)
            return -1;
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = poll(fds, 2, wait);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents)
            return -1;
        ssize_t n = recv(fd_, buffer, size, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n > 0) {
            if (received_ != nullptr)
                *received_ += (unsigned long long)n;
            /* Each byte buys time, but never more than the time for the
             * first bytes ahead: a burst does not pay for a trickle later. */
            rateDeadline_ = std::min(rateDeadline_ + perByte_ * n, Clock::now() + ahead_);
        }
        return n < 0 ? -1 : (long)n;
    }
}

bool SocketPeer::Send(const char *data, size_t size)
{
    /* Answers are a byte or a few lines: the socket buffer has room unless
     * the sender stopped reading, and then it gets nothing. */
    return send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT) == (ssize_t)size;
}

void SocketPeer::Finish()
{
    shutdown(fd_, SHUT_WR);
    Clock::time_point until =
        std::min(deadline_, Clock::now() + std::chrono::milliseconds(kDrainMilliseconds));
    char scratch[4096];
    size_t drained = 0;
    while (drained < kDrainBytes) {
        int wait = MillisecondsUntil(until);
        struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        int ready = wait > 0 ? poll(fds, 2, wait) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0 || fds[1].revents)
            break;
        ssize_t n = recv(fd_, scratch, sizeof scratch, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        drained += (size_t)n;
    }
}

void SocketPeer::Reset() { SetResetOnClose(fd_); }

bool SocketPeer::Gone()
{
    /* A hang-up is reported only once both directions are over: a reset,
     * or this side's shutdown; a sender's orderly end alone is not one. */
    struct pollfd fds = {fd_, 0, 0};
    return poll(&fds, 1, 0) > 0 && (fds.revents & (POLLHUP | POLLERR)) != 0;
}

/* Left uninitialised: a connection that brings a few KiB touches only the
 * pages its bytes fill, and 64 connections wait at once. */
PeerReader::PeerReader(ServerPeer *peer) : peer_(peer), buffer_(new char[kReaderBytes]) {}

PeerReader::Line PeerReader::ReadLine(std::string *line, size_t limit)
{
    line->clear();
    for (;;) {
        if (start_ == end_) {
            long n = Fill();
            if (n <= 0)
                return n == 0 && line->empty() ? kEnd : kBroken;
        }
        const char *from = buffer_.get() + start_;
        const char *lf = (const char *)std::memchr(from, '\n', end_ - start_);
        size_t take = lf ? (size_t)(lf - from) : end_ - start_;
        if (line->size() + take > limit)
            return kTooLong;
        line->append(from, take);
        start_ += take;
        if (lf) {
            start_++;
            return kLine;
        }
    }
}

long PeerReader::Read(char *out, size_t size)
{
    if (start_ == end_) {
        long n = Fill();
        if (n <= 0)
            return n;
    }
    size_t take = std::min(size, end_ - start_);
    std::memcpy(out, buffer_.get() + start_, take);
    start_ += take;
    return (long)take;
}

bool PeerReader::HasByte() { return start_ < end_ || Fill() > 0; }

long PeerReader::Fill()
{
    start_ = end_ = 0;
    long n = peer_->Read(buffer_.get(), kReaderBytes);
    if (n > 0)
        end_ = (size_t)n;
    return n;
}
