/*
 * The loopback printer of `ovnbr receive` (RFC 1179 receive-job, raw): the
 * shared LPD and raw server, open to every address it listens on and
 * naming none in its log, with a folder for its jobs.
 */
#include "cli/receive.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

Receiver::~Receiver() { Stop(); }

bool Receiver::Start(const ReceiveOptions &options, std::string *error)
{
    ServerOptions server;
    server.log = options.log;
    server.logHosts = false;
    /* Whoever reaches the address it listens on may print: it is a
     * stand-in printer, and --bind says who can reach it. */
    for (const char *text : {"0.0.0.0/0", "::/0"}) {
        AllowedNetwork everyone;
        ParseNetwork(text, &everyone);
        server.allow.push_back(everyone);
    }
    server.limits = options.limits;
    server.maxConnections = options.maxConnections;
    server.maxPerClient = options.maxConnections;
    const int ports[2] = {options.lpdPort, options.rawPort};
    for (int i = 0; i < 2; i++) {
        ServerListener listener;
        listener.address = options.bind;
        listener.port = ports[i];
        listener.raw = i == 1;
        if (ports[i] > 0)
            server.listeners.push_back(listener);
    }
    sinks_.reset(new FolderSinks(options.dir, options.log));
    if (!server.listeners.empty())
        return server_.Start(server, sinks_.get(), error);
    /* No listener: one of each kind for Serve. */
    server.listeners.resize(2);
    server.listeners[1].raw = true;
    server_.Configure(server, sinks_.get());
    return sinks_->Prepare(error);
}

void Receiver::Stop() { server_.Stop(); }

bool Receiver::WaitJobs(int count, double seconds)
{
    return sinks_ && sinks_->WaitJobs(count, seconds);
}

std::vector<ReceivedJob> Receiver::Jobs()
{
    return sinks_ ? sinks_->Jobs() : std::vector<ReceivedJob>();
}

void Receiver::Serve(ReceivePeer *peer, bool raw) { server_.Serve(peer, raw ? 1 : 0, ""); }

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
