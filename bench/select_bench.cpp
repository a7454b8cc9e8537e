/*
 * How often the platform's select wakes up while it waits on the real
 * clock (SelectWakeups):
 *
 *   - an idle wait: a select of 2 s on a connected socket the peer never
 *     writes to, ending by its time-out;
 *   - a wait that ends by readiness: a select with a time-out of 10 s on a
 *     socket the peer writes to after 1 s.
 *
 * Wake-ups are the voluntary context switches of the waiting thread
 * (getrusage(RUSAGE_THREAD).ru_nvcsw) during the call; the wall time of
 * the second shows how soon readiness is returned.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "bench/bench.h"

namespace {

double WallNow()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

long Switches()
{
    struct rusage usage;
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_nvcsw + usage.ru_nivcsw;
}

/* A loopback listener on a free port; the port through *port. */
int HostListen(uint16_t *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    if (fd < 0 || ::bind(fd, (struct sockaddr *)&at, sizeof at) != 0 || ::listen(fd, 4) != 0 ||
        getsockname(fd, (struct sockaddr *)&at, &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    *port = ntohs(at.sin_port);
    return fd;
}

} // namespace

#include "platform/clock.h"
#include "platform/winsock.h"

namespace {

SOCKET ConnectTo(uint16_t port)
{
    SOCKET s = winsock::socket(AF_INET, SOCK_STREAM, 0);
    winsock::sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = winsock::htons(port);
    to.sin_addr.s_addr = winsock::inet_addr("127.0.0.1");
    if (s == INVALID_SOCKET || winsock::connect(s, (winsock::sockaddr *)&to, sizeof to) != 0) {
        if (s != INVALID_SOCKET)
            winsock::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

/* One select for reading; its result, wall time and the thread's wake-ups. */
int TimedSelect(SOCKET s, long seconds, double *wall, long *wakeups)
{
    winsock::fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    winsock::timeval tv = {seconds, 0};
    long before = Switches();
    double t0 = WallNow();
    int ready = winsock::select(0, &set, nullptr, nullptr, &tv);
    *wall = WallNow() - t0;
    *wakeups = Switches() - before;
    return ready;
}

} // namespace

OVNBR_BENCH(SelectWakeups)
{
    PlatClockSetVirtual(FALSE);
    WSADATA data;
    if (WSAStartup(MAKEWORD(1, 1), &data) != 0)
        return 1;
    uint16_t port = 0;
    int listener = HostListen(&port);
    if (listener < 0)
        return 1;
    int failed = 0;

    SOCKET s = ConnectTo(port);
    int peer = ::accept(listener, nullptr, nullptr);
    double wall = 0;
    long wakeups = 0;
    int ready = TimedSelect(s, 2, &wall, &wakeups);
    printf("   idle wait, time-out 2 s: select %d after %.3f s, %ld wake-ups (%.1f per second)\n",
           ready, wall, wakeups, wakeups / wall);
    failed += ready != 0 || wall < 2.0;

    std::thread writer([peer] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ::send(peer, "x", 1, MSG_NOSIGNAL);
    });
    ready = TimedSelect(s, 10, &wall, &wakeups);
    writer.join();
    printf("   peer writes after 1 s, time-out 10 s: select %d after %.3f s, %ld wake-ups\n", ready,
           wall, wakeups);
    failed += ready != 1 || wall >= 10.0;

    winsock::closesocket(s);
    ::close(peer);
    ::close(listener);
    WSACleanup();
    return failed == 0 ? 0 : 1;
}
