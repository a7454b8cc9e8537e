/*
 * Fuzz target: one connection to the LPD and raw server with a sink that
 * takes one document (as the gateway's CUPS sink does), fed from memory,
 * the sink failing where the input says.
 *
 * Input: a byte of flags (bit 0: the raw listener; bits 1-7: the size of
 * the pieces the bytes arrive in, minus one), a byte of the sink's faults
 * (bit 0: Begin fails; bit 1: End fails; bits 2-5: the Nth Write fails, 0
 * for none; bit 6: the sender's end is a broken connection, a reset or a
 * time-out, not an orderly close; bit 7: a small room for control files
 * and waiting data files), then what the sender sends.
 * What must hold:
 *   - every answer to a receive-job is one byte 0, 1 or 2;
 *   - each job's calls come in order: Write only between a Begin that
 *     succeeded and the job's end, never after a failed Write; End at most
 *     once; every failure (of Begin, Write or End) is followed by Abort, and
 *     no job is left begun: each one Begin was called on ends with an End
 *     that succeeded or with Abort;
 *   - at most one job ends per connection; a raw one holds exactly what
 *     was sent, and one that broke off never ends;
 *   - an LPD job that ended was answered 0 after its End, as the last
 *     answer; one that did not end was never answered as the sender's whole
 *     job (its command, its control file and every data file that control
 *     file names, each answered 0);
 *   - a raw job that did not end was reset;
 *   - nothing is left in the spool folder.
 */
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "server/lpd_server.h"
#include "tests/fuzz/fuzz.h"

namespace {

/* What happened over the peer and the sinks, in order. */
struct Trace {
    std::vector<std::string> answers;
    bool reset = false;
    /* Per job: its calls as letters (B begin ok, b begin failed, W write ok,
     * w write failed, E end ok, e end failed, A abort); the data written. */
    std::vector<std::string> calls;
    std::vector<std::string> data;
    int endsBeforeLastAnswer = -1; /* answers given when a job ended */
};

class MemoryPeer : public ServerPeer {
public:
    MemoryPeer(const uint8_t *data, size_t size, size_t piece, bool broken, Trace *trace)
        : data_(data), size_(size), piece_(piece), broken_(broken), trace_(trace) {}
    long Read(char *buffer, size_t size) override {
        if (at_ == size_ && broken_)
            return -1;
        size_t take = std::min({size, piece_, size_ - at_});
        std::memcpy(buffer, data_ + at_, take);
        at_ += take;
        return (long)take;
    }
    bool Send(const char *data, size_t size) override {
        trace_->answers.emplace_back(data, size);
        return true;
    }
    void Reset() override { trace_->reset = true; }

private:
    const uint8_t *data_;
    size_t size_, piece_, at_ = 0;
    bool broken_;
    Trace *trace_;
};

struct Faults {
    bool begin = false, end = false;
    int write = 0; /* the Nth write of a job fails; 0: none */
};

class FailingSink : public JobSink {
public:
    FailingSink(const Faults &faults, Trace *trace, size_t job)
        : faults_(faults), trace_(trace), job_(job) {}
    bool Begin(const JobAttributes &, std::string *why) override {
        Call(faults_.begin ? 'b' : 'B');
        *why = "begin fails";
        return !faults_.begin;
    }
    bool Write(const char *data, size_t size, std::string *why) override {
        bool fails = ++writes_ == faults_.write;
        Call(fails ? 'w' : 'W');
        if (!fails)
            trace_->data[job_].append(data, size);
        *why = "write fails";
        return !fails;
    }
    bool End(std::string *why) override {
        Call(faults_.end ? 'e' : 'E');
        if (!faults_.end)
            trace_->endsBeforeLastAnswer = (int)trace_->answers.size();
        *why = "end fails";
        return !faults_.end;
    }
    void Abort() override { Call('A'); }

private:
    void Call(char c) { trace_->calls[job_] += c; }
    Faults faults_;
    Trace *trace_;
    size_t job_;
    int writes_ = 0;
};

class FailingSinks : public JobSinks {
public:
    FailingSinks(const Faults &faults, Trace *trace) : faults_(faults), trace_(trace) {}
    bool Check(const std::string &, std::string *) override { return true; }
    std::unique_ptr<JobSink> Open() override {
        trace_->calls.emplace_back();
        trace_->data.emplace_back();
        return std::unique_ptr<JobSink>(new FailingSink(faults_, trace_, trace_->calls.size() - 1));
    }
    bool QueueState(const std::string &queue, bool, std::string *text, std::string *) override {
        *text = queue + " is ready\n";
        return true;
    }

private:
    Faults faults_;
    Trace *trace_;
};

/* Whether a job's calls are in an allowed order, and whether it ended. */
bool CallsInOrder(const std::string &calls, bool *ended)
{
    *ended = false;
    if (calls.empty())
        return true; /* opened, never begun */
    bool failed = calls[0] == 'b', open = calls[0] == 'B';
    if (!failed && !open)
        return false;
    for (size_t i = 1; i < calls.size(); i++) {
        char c = calls[i];
        if (c == 'A')
            return i + 1 == calls.size(); /* the last call */
        if (!open || failed)
            return false; /* after a failure only Abort may come */
        if (c == 'w' || c == 'e')
            failed = true;
        else if (c == 'E')
            open = false, *ended = true;
        else if (c != 'W')
            return false;
    }
    /* Not aborted: it must have ended. */
    return *ended;
}

/* The sender's view of an LPD connection: the steps it took, each of which
 * the server answers (the command, each subcommand, each file), and whether
 * it sent a whole job (its control file and every data file it names) by
 * step `i`.  Parses as a plain sender writes; what it cannot parse ends it. */
struct SenderView {
    struct Step {
        bool file = false, control = false;
        std::string name;
    };
    std::vector<Step> steps;
    std::set<std::string> named;
    bool haveNamed = false;

    explicit SenderView(const std::string &in)
    {
        size_t at = 0;
        std::string line;
        if (!NextLine(in, &at, &line))
            return;
        steps.push_back(Step());
        while (NextLine(in, &at, &line)) {
            if (line.size() < 4 || (line[0] != '\x02' && line[0] != '\x03'))
                return;
            size_t space = line.find(' ');
            if (space == std::string::npos || space < 2)
                return;
            std::string digits = line.substr(1, space - 1);
            if (digits.size() > 15 || digits.find_first_not_of("0123456789") != std::string::npos)
                return;
            Step file;
            file.file = true;
            file.control = line[0] == '\x02';
            file.name = line.substr(space + 1);
            unsigned long long count = std::stoull(digits);
            steps.push_back(Step());
            steps.push_back(file);
            if (!file.control && (count == 0 || count == 125899906843000ull))
                return; /* streamed: the rest is the file */
            if (count > in.size() - at)
                return;
            std::string bytes = in.substr(at, count);
            at += count;
            if (file.control && !haveNamed) {
                haveNamed = true;
                ReadNames(bytes);
            }
            if (at < in.size())
                at++; /* its zero byte */
        }
    }
    static bool NextLine(const std::string &in, size_t *at, std::string *line)
    {
        size_t lf = in.find('\n', *at);
        if (lf == std::string::npos)
            return false;
        *line = in.substr(*at, lf - *at);
        if (!line->empty() && line->back() == '\r')
            line->pop_back();
        *at = lf + 1;
        return true;
    }
    void ReadNames(const std::string &control)
    {
        size_t at = 0;
        std::string line;
        std::string text = control + "\n";
        while (NextLine(text, &at, &line))
            if (!line.empty() && std::strchr("cdfglnoprtv", line[0]) != nullptr)
                named.insert(line.substr(1));
    }
    /* Whether the steps up to `last` make a whole job. */
    bool WholeBy(size_t last) const
    {
        bool control = false;
        std::set<std::string> data;
        for (size_t i = 0; i <= last && i < steps.size(); i++) {
            if (!steps[i].file)
                continue;
            if (steps[i].control)
                control = true;
            else
                data.insert(steps[i].name);
        }
        if (!control || data.empty())
            return false;
        for (const std::string &name : named)
            if (data.count(name) == 0)
                return false;
        return steps[last].file;
    }
};

bool EmptyDir(const std::string &dir)
{
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return false;
    bool empty = true;
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            empty = false;
    closedir(d);
    return empty;
}

const std::string &Spool()
{
    static std::string dir = FuzzScratchDir("ovnbr-fuzz-server");
    return dir;
}

} // namespace

int FuzzServer(const uint8_t *data, size_t size)
{
    if (size < 2 || Spool().empty())
        return 0;
    bool raw = (data[0] & 1) != 0;
    size_t piece = (size_t)(data[0] >> 1) + 1;
    Faults faults;
    faults.begin = (data[1] & 1) != 0;
    faults.end = (data[1] & 2) != 0;
    faults.write = (data[1] >> 2) & 15;
    bool broken = (data[1] & 0x40) != 0;
    bool smallRoom = (data[1] & 0x80) != 0;
    std::string sent((const char *)data + 2, size - 2);

    Trace trace;
    {
        FailingSinks sinks(faults, &trace);
        ServerOptions options;
        options.log = nullptr;
        options.spoolDir = Spool();
        options.listeners.resize(2);
        options.listeners[1].raw = true;
        options.listeners[1].queue = "rawq";
        if (smallRoom) {
            options.controlFileLimit = 64;
            options.waitingFileLimit = 64;
        }
        LpdServer server;
        server.Configure(options, &sinks);
        MemoryPeer peer(data + 2, size - 2, piece, broken, &trace);
        server.Serve(&peer, raw ? 1 : 0, "192.0.2.1");
    }

    int ended = 0;
    size_t endedJob = 0;
    for (size_t i = 0; i < trace.calls.size(); i++) {
        bool end = false;
        FUZZ_CHECK(CallsInOrder(trace.calls[i], &end),
                   "a job's calls are in order, each failure is aborted, none is left begun");
        if (end)
            ended++, endedJob = i;
    }
    FUZZ_CHECK(ended <= 1, "at most one job ends per connection");
    bool queueState = !raw && !sent.empty() && (sent[0] == '\x03' || sent[0] == '\x04');
    if (!raw && !queueState)
        for (const std::string &answer : trace.answers)
            FUZZ_CHECK(answer.size() == 1 && (answer[0] == 0 || answer[0] == 1 || answer[0] == 2),
                       "every answer to a receive-job is 0, 1 or 2");
    if (raw) {
        FUZZ_CHECK(trace.answers.empty(), "a raw sender is not answered");
        FUZZ_CHECK(!broken || ended == 0, "a raw job that broke off never ends");
        if (ended == 1)
            FUZZ_CHECK(trace.data[endedJob] == sent && !trace.reset,
                       "a raw job that ended holds what was sent, and is not reset");
        else if (!trace.calls.empty())
            FUZZ_CHECK(trace.reset, "a raw job that did not end is reset");
    } else if (!queueState) {
        if (ended == 1) {
            FUZZ_CHECK(trace.endsBeforeLastAnswer >= 0 &&
                           (size_t)trace.endsBeforeLastAnswer + 1 == trace.answers.size() &&
                           trace.answers.back() == std::string(1, '\0'),
                       "a job that ended is answered 0 after its end, as the last answer");
        } else {
            SenderView view(sent);
            for (size_t i = 0; i < trace.answers.size() && i < view.steps.size(); i++) {
                if (trace.answers[i] != std::string(1, '\0'))
                    break;
                FUZZ_CHECK(!view.WholeBy(i),
                           "a job that did not end was never answered as the sender's whole job");
            }
        }
    }
    FUZZ_CHECK(EmptyDir(Spool()), "nothing is left in the spool folder");
    return 0;
}

#ifdef OVNBR_LIBFUZZER
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    return FuzzServer(data, size);
}
#endif
