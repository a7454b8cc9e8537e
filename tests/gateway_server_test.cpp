/*
 * The LPD and raw server's protocol against a recording sink, without a
 * socket: what the sender is answered, and when, for each way a job can
 * come; and that the answer to a job's last file waits for the sink.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "server/gateway_config.h"
#include "server/ipp_text.h"
#include "server/lpd_server.h"
#include "tests/support/daemon.h"
#include "tests/support/machine.h"
#include "tests/support/netns.h"
#include "tests/support/process.h"

namespace {

/* What happened, in order, over the peer and the sink. */
using Events = std::vector<std::string>;

class MemoryPeer : public ServerPeer {
public:
    MemoryPeer(const std::string &input, Events *events) : input_(input), events_(events) {}
    long Read(char *buffer, size_t size) override
    {
        if (midway && at_ >= midwayAt) {
            /* Once, as if another connection came meanwhile. */
            std::function<void()> now = midway;
            midway = nullptr;
            now();
        }
        if (at_ == input_.size() && failAtEnd)
            return -1;
        /* A few bytes at a time, so that every boundary is crossed. */
        size_t take = std::min({size, input_.size() - at_, (size_t)7});
        std::copy(input_.begin() + (long)at_, input_.begin() + (long)(at_ + take), buffer);
        at_ += take;
        return (long)take;
    }
    bool Send(const char *data, size_t size) override
    {
        sent += std::string(data, size);
        for (size_t i = 0; i < size; i++)
            events_->push_back("answer " + std::to_string((int)(unsigned char)data[i]));
        return true;
    }
    void Reset() override { events_->push_back("reset"); }
    std::string sent;
    /* Run when the server has read `midwayAt` bytes. */
    std::function<void()> midway;
    size_t midwayAt = 0;
    /* The sender's end is a broken connection (a reset, a time-out). */
    bool failAtEnd = false;

private:
    std::string input_;
    size_t at_ = 0;
    Events *events_;
};

struct Recorded {
    JobAttributes attributes;
    std::string data;
};

/* Jobs of several connections record at once. */
std::mutex g_recording;

class RecordingSink : public JobSink {
public:
    RecordingSink(Events *events, bool endOk, bool beginOk, std::vector<Recorded> *done)
        : events_(events), endOk_(endOk), beginOk_(beginOk), done_(done)
    {
    }
    bool Begin(const JobAttributes &attributes, std::string *why) override
    {
        std::lock_guard<std::mutex> lock(g_recording);
        events_->push_back("begin");
        job_.attributes = attributes;
        *why = "refused at begin";
        return beginOk_;
    }
    bool Write(const char *data, size_t size, std::string *) override
    {
        job_.data.append(data, size);
        return true;
    }
    bool End(std::string *why) override
    {
        std::lock_guard<std::mutex> lock(g_recording);
        events_->push_back("end");
        *why = "refused at end";
        if (endOk_)
            done_->push_back(job_);
        return endOk_;
    }
    void Abort() override
    {
        std::lock_guard<std::mutex> lock(g_recording);
        events_->push_back("abort");
    }

private:
    Events *events_;
    bool endOk_, beginOk_;
    std::vector<Recorded> *done_;
    Recorded job_;
};

class RecordingSinks : public JobSinks {
public:
    explicit RecordingSinks(Events *events) : events_(events) {}
    bool Check(const std::string &queue, std::string *why) override
    {
        checks++;
        *why = stopped ? "queue " + queue + " is stopped" : "no queue named " + queue;
        return queue != "nosuch" && !stopped;
    }
    std::unique_ptr<JobSink> Open() override
    {
        /* A stopped queue refuses a job begun for it too. */
        return std::unique_ptr<JobSink>(
            new RecordingSink(events_, endOk, beginOk && !stopped, &done));
    }
    bool QueueState(const std::string &queue, bool longForm, std::string *text,
                    std::string *) override
    {
        *text = queue + (longForm ? " long\n" : " short\n");
        return true;
    }
    bool QueueStateOf(const std::string &queue, bool longForm,
                      const std::vector<std::string> &names, std::string *text,
                      std::string *why) override
    {
        QueueState(queue, longForm, text, why);
        for (const std::string &name : names)
            *text += "[" + name + "]";
        return true;
    }
    bool Remove(const std::string &queue, const std::string &agent,
                const std::vector<std::string> &names, std::string *text,
                std::string *why) override
    {
        *why = "nothing of " + agent;
        *text = "remove " + queue + " by " + agent;
        for (const std::string &name : names)
            *text += "[" + name + "]";
        *text += "\n";
        return queue != "nosuch";
    }
    bool endOk = true, beginOk = true;
    std::vector<Recorded> done;
    std::atomic<bool> stopped{false};
    std::atomic<int> checks{0};

private:
    Events *events_;
};

std::string File(char sub, const std::string &name, const std::string &bytes)
{
    return std::string(1, sub) + std::to_string(bytes.size()) + " " + name + "\n" + bytes +
           std::string(1, '\0');
}

const std::string kControl = "Hpc\nPalice\nJQuarterly report\nNreport.txt\nldfA001pc\n";
const std::string kData = std::string("%!PS\n\x01\x02\xff") + std::string(1, '\0') + "end\n";

struct Served {
    std::string sent;
    Events events;
    std::vector<Recorded> done;
};

Served Serve(const std::string &input, bool raw = false, bool endOk = true, bool beginOk = true,
             bool brokenEnd = false)
{
    Served served;
    RecordingSinks sinks(&served.events);
    sinks.endOk = endOk;
    sinks.beginOk = beginOk;
    ServerOptions options;
    options.log = nullptr;
    options.spoolDir = "/tmp";
    options.listeners = {ServerListener(), ServerListener()};
    options.listeners[1].raw = true;
    options.listeners[1].queue = "rawq";
    LpdServer server;
    server.Configure(options, &sinks);
    MemoryPeer peer(input, &served.events);
    peer.failAtEnd = brokenEnd;
    server.Serve(&peer, raw ? 1 : 0, "192.0.2.7");
    served.sent = peer.sent;
    served.done = sinks.done;
    return served;
}

std::string Answers(const std::string &bytes)
{
    std::string text;
    for (unsigned char c : bytes)
        text += (text.empty() ? "" : " ") + std::to_string(c);
    return text;
}

} // namespace

/* Each way an LPD job can come arrives whole, with its attributes, and the
 * answer to its last file follows the sink's end. */
TEST(GatewayServer, EveryLpdJobShapeReachesTheSinkBeforeItsLastAcknowledgement)
{
    const std::string command = "\x02lp\n";
    const std::string streamedHead = "\x03" "125899906843000 dfA001pc\n";
    const std::string zeroHead = "\x03" "0 dfA001pc\n";
    struct Case {
        const char *what;
        std::string input;
        std::string title; /* expected */
    } cases[] = {
        {"control file first", command + File('\x02', "cfA001pc", kControl) +
                                   File('\x03', "dfA001pc", kData),
         "Quarterly report"},
        {"data file first, no J line",
         command + File('\x03', "dfA001pc", kData) +
             File('\x02', "cfA001pc", "Hpc\nPalice\nNreport.txt\nldfA001pc\n"),
         "report.txt"},
        {"streamed data file", command + File('\x02', "cfA001pc", kControl) + streamedHead + kData,
         "Quarterly report"},
        {"data file announced as 0 bytes",
         command + File('\x02', "cfA001pc", kControl) + zeroHead + kData, "Quarterly report"},
    };
    for (const Case &c : cases) {
        Served s = Serve(c.input);
        ASSERT_EQ(s.done.size(), 1u) << c.what;
        EXPECT_EQ(s.done[0].data, kData) << c.what;
        EXPECT_EQ(s.done[0].attributes.title, c.title) << c.what;
        EXPECT_EQ(s.done[0].attributes.user, "alice") << c.what;
        EXPECT_EQ(s.done[0].attributes.queue, "lp") << c.what;
        EXPECT_EQ(s.done[0].attributes.host, "192.0.2.7") << c.what;
        /* The command, each subcommand, each file (a streamed one once
         * the connection ended): all zero. */
        EXPECT_EQ(Answers(s.sent), "0 0 0 0 0") << c.what;
        ASSERT_GE(s.events.size(), 2u) << c.what;
        EXPECT_EQ(s.events[s.events.size() - 2], "end") << c.what;
        EXPECT_EQ(s.events.back(), "answer 0") << c.what;
    }
    /* Any other count that the close cuts short is a counted job whose
     * sender went away mid-way: refused and never printed, since the
     * sender sends the whole job again and a cut copy would print too. */
    Served cut = Serve(command + File('\x02', "cfA001pc", kControl) + "\x03" +
                       std::to_string(kData.size() + 1000) + " dfA001pc\n" + kData);
    EXPECT_TRUE(cut.done.empty());
    EXPECT_EQ(Answers(cut.sent), "0 0 0 0 2");
}

/* What other LPD clients send, and what no client can: a job prints whole
 * or its sender is refused before the answer to its last file. */
TEST(GatewayServer, OtherClientsJobsPrintAndNoJobIsAcknowledgedThatWillNotPrint)
{
    const std::string command = "\x02lp\n";
    const std::string counted = "\x03" + std::to_string(kData.size()) + " dfA001pc\n";
    struct Case {
        const char *what;
        std::string input;
        const char *answers;
        bool prints;
    } cases[] = {
        {"a counted data file ended by the close instead of its zero byte",
         command + File('\x02', "cfA001pc", kControl) + counted + kData, "0 0 0 0 0", true},
        {"the same with the data file first: the control file ends the job",
         command + counted + kData + std::string(1, '\0') + "\x02" +
             std::to_string(kControl.size()) + " cfA001pc\n" + kControl,
         "0 0 0 0 0", true},
        {"a control file with CR LF line ends, subcommands too",
         "\x02lp\r\n" + File('\x02', "cfA001pc",
                              "Hpc\r\nPalice\r\nJQuarterly report\r\nldfA001pc\r\n") +
             "\x03" + std::to_string(kData.size()) + " dfA001pc\r\n" + kData + std::string(1, '\0'),
         "0 0 0 0 0", true},
        {"PC names with an apostrophe and a Windows-1252 letter",
         command + File('\x02', "cfA123JOHN'S", "Palice\nJQuarterly report\nldfA123B\xdcRO\n") +
             File('\x03', "dfA123B\xdcRO", kData),
         "0 0 0 0 0", true},
        {"a data file the control file does not name: refused when announced",
         command + File('\x02', "cfA001pc", kControl) + File('\x03', "dfA002pc", kData), "0 0 0 2",
         false},
        {"a control file that does not name the data file before it",
         command + File('\x03', "dfA002pc", kData) + File('\x02', "cfA001pc", kControl),
         "0 0 0 0 2", false},
        {"a control file naming a file no sender can announce",
         command + File('\x02', "cfA001pc", "Palice\nldfA 001\n") + File('\x03', "dfA001pc", kData),
         "0 0 2", false},
        {"a streamed data file while a file the control file names never came",
         command + File('\x02', "cfA001pc", kControl + "ldfB001pc\n") +
             "\x03" "0 dfA001pc\n" + kData,
         "0 0 0 0", false},
        {"a name with a blank", command + File('\x02', "cfA001 pc", kControl), "0 1", false},
        {"a name with a control byte", command + File('\x02', "cfA001\x07pc", kControl), "0 1",
         false},
        {"a name with a slash", command + File('\x02', "../cfA001pc", kControl), "0 1", false},
    };
    for (const Case &c : cases) {
        Served s = Serve(c.input);
        EXPECT_EQ(Answers(s.sent), c.answers) << c.what;
        EXPECT_EQ(s.done.size(), c.prints ? 1u : 0u) << c.what;
        if (c.prints && s.done.size() == 1) {
            EXPECT_EQ(s.done[0].data, kData) << c.what;
            EXPECT_EQ(s.done[0].attributes.title, "Quarterly report") << c.what;
            EXPECT_EQ(s.done[0].attributes.user, "alice") << c.what;
            EXPECT_EQ(s.events.back(), "answer 0") << c.what;
        } else if (std::count(s.events.begin(), s.events.end(), "begin") > 0) {
            EXPECT_EQ(s.events.back(), "abort") << c.what;
        }
    }
}

/* A sink that does not take the job: the sender hears a refusal of the
 * file, never the acknowledgement, and the job is aborted. */
TEST(GatewayServer, ARefusingSinkIsAnsweredWithARefusalSoTheSenderKeepsTheJob)
{
    const std::string job = "\x02lp\n" + File('\x02', "cfA001pc", kControl) +
                            File('\x03', "dfA001pc", kData);
    Served atEnd = Serve(job, false, /*endOk=*/false);
    EXPECT_EQ(Answers(atEnd.sent), "0 0 0 0 2");
    EXPECT_TRUE(atEnd.done.empty());
    EXPECT_EQ(atEnd.events.back(), "abort");

    Served atBegin = Serve(job, false, true, /*beginOk=*/false);
    /* Refused when the data file is announced: none of it is sent. */
    EXPECT_EQ(Answers(atBegin.sent), "0 0 0 2");
    EXPECT_TRUE(atBegin.done.empty());

    Served streamed = Serve("\x02lp\n" + File('\x02', "cfA001pc", kControl) +
                                "\x03" "0 dfA001pc\n" + kData,
                            false, false);
    EXPECT_EQ(Answers(streamed.sent), "0 0 0 0 2");

    /* An unknown queue: the RFC's refusal of the command, and no job. */
    Served unknown = Serve("\x02nosuch\n" + File('\x02', "cfA001pc", kControl));
    EXPECT_EQ(Answers(unknown.sent), "1");
    EXPECT_TRUE(unknown.events.size() == 1) << unknown.events.size();

    /* A job that breaks off before its last file is not printed in part. */
    Served cut = Serve("\x02lp\n" + File('\x02', "cfA001pc", kControl) + "\x03" "100 dfA001pc\n" +
                       kData);
    EXPECT_TRUE(cut.done.empty());
    EXPECT_EQ(cut.events.back(), "abort");
}

TEST(GatewayServer, RawJobsGoWholeAndARefusalResets)
{
    Served ok = Serve(kData, true);
    ASSERT_EQ(ok.done.size(), 1u);
    EXPECT_EQ(ok.done[0].data, kData);
    EXPECT_EQ(ok.done[0].attributes.queue, "rawq");
    EXPECT_EQ(ok.done[0].attributes.kind, "raw");

    /* Refused at its end or its beginning: cancelled, and the sender
     * reset. */
    Served refused = Serve(kData, true, false);
    EXPECT_TRUE(refused.done.empty());
    EXPECT_EQ(refused.events, (Events{"begin", "end", "abort", "reset"}));
    Served notBegun = Serve(kData, true, true, false);
    EXPECT_EQ(notBegun.events, (Events{"begin", "abort", "reset"}));
    /* A sender that breaks off (a reset, a time-out) sent part of a job:
     * none of it prints, and the job begun for it is cancelled. */
    Served broken = Serve(kData, true, true, true, /*brokenEnd=*/true);
    EXPECT_TRUE(broken.done.empty());
    EXPECT_EQ(std::count(broken.events.begin(), broken.events.end(), "abort"), 1);
    EXPECT_EQ(std::count(broken.events.begin(), broken.events.end(), "end"), 0);
    /* A probe that brings nothing makes no job. */
    Served probe = Serve("", true);
    EXPECT_TRUE(probe.events.empty());
}

/* Control files in memory and data files waiting for their control file
 * are held within their room, per connection and for all connections
 * together: beyond it the file is refused with 2 (its sender keeps the job
 * and tries again), and the room comes back when a job ends. */
TEST(GatewayServer, WhatJobsHoldWhileTheyComeStaysWithinItsRoom)
{
    std::string spool = MakeTempDir("ovnbr-spool");
    ASSERT_FALSE(spool.empty());
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options;
    options.log = nullptr;
    options.spoolDir = spool;
    options.listeners.resize(1);
    LpdServer defaults;
    defaults.Configure(options, &sinks);
    options.controlFilesTotal = 150;
    options.waitingFileLimit = 120;
    options.waitingFilesTotal = 150;
    LpdServer server;
    server.Configure(options, &sinks);
    auto serve = [&](LpdServer &on, const std::string &input, size_t midwayAt = 0,
                     std::function<void()> midway = nullptr) {
        MemoryPeer peer(input, &events);
        peer.midwayAt = midwayAt;
        peer.midway = midway;
        on.Serve(&peer, 0, "192.0.2.7");
        return Answers(peer.sent);
    };
    auto announce = [](char sub, size_t count) {
        return std::string(1, sub) + std::to_string(count) + (sub == '\x02' ? " cfA001pc\n" :
                                                                           " dfA001pc\n");
    };
    const std::string control = kControl + std::string(100 - kControl.size(), 'X');
    const std::string data(100, 'd');
    const std::string controlFirst =
        "\x02lp\n" + File('\x02', "cfA001pc", control) + File('\x03', "dfA001pc", data);
    const std::string dataFirst =
        "\x02lp\n" + File('\x03', "dfA001pc", data) + File('\x02', "cfA001pc", control);

    /* One connection: a control file of 1 MiB is read, one byte more is
     * refused before any of it. */
    EXPECT_EQ(serve(defaults, "\x02lp\n" + announce('\x02', 1 << 20) + "H"), "0 0 2");
    EXPECT_EQ(serve(defaults, "\x02lp\n" + announce('\x02', (1 << 20) + 1) + "H"), "0 2");
    /* A data file before its control file: within the connection's room,
     * for all its data files together. */
    EXPECT_EQ(serve(server, "\x02lp\n" + announce('\x03', 121)), "0 2");
    EXPECT_EQ(serve(server, "\x02lp\n" + File('\x03', "dfA001pc", data) + announce('\x03', 21)),
              "0 0 0 2");
    /* ... and one that ends with the connection can have no control file
     * after it: refused before it fills the disk. */
    EXPECT_EQ(serve(server, "\x02lp\n" "\x03" "0 dfA001pc\n" + data), "0 2");

    /* All connections: while one holds 100 bytes of the 150, another's
     * 100 do not fit; once the first job ends they do. */
    struct Shape {
        const char *what;
        const std::string &job;
    } shapes[] = {{"control files in memory", controlFirst},
                  {"data files waiting for their control file", dataFirst}};
    for (const Shape &shape : shapes) {
        sinks.done.clear();
        std::string second;
        EXPECT_EQ(serve(server, shape.job, 30, [&] { second = serve(server, shape.job); }),
                  "0 0 0 0 0")
            << shape.what;
        EXPECT_EQ(second, "0 2") << shape.what;
        EXPECT_EQ(serve(server, shape.job), "0 0 0 0 0") << shape.what << ": the room is back";
        EXPECT_EQ(sinks.done.size(), 2u) << shape.what;
    }
    /* Nothing stays in the spool folder. */
    EXPECT_TRUE(ListDir(spool).empty());
    RemoveTree(spool);
}

/* The commands other than receive-job, with what they list after the
 * queue (and the user who asks to remove): each word reaches the sinks. */
TEST(GatewayServer, TheOtherCommandsAnswerFromTheSinksWithTheirLists)
{
    struct Case {
        std::string command, answer;
    } cases[] = {
        {"\x03lp\n", "lp short\n"},
        {"\x04lp alice\n", "lp long\n[alice]"},
        {"\x03lp 12  bob\t7\r\n", "lp short\n[12][bob][7]"},
        {"\x03" "a/b\n", "no queue named 'a/b'\n"},
        {"\x05lp alice 12 bob\n", "remove lp by alice[12][bob]\n"},
        {"\x05lp alice\n", "remove lp by alice\n"},
        {"\x05lp\n", "lp: no user named whose jobs to remove\n"},
        {"\x05nosuch alice 3\n", "nosuch: nothing of alice\n"},
        {"\x05../x alice 3\n", "no queue named '../x'\n"},
        /* Jobs never wait here to be started. */
        {"\x01lp\n", std::string(1, '\0')},
    };
    for (const Case &c : cases)
        EXPECT_EQ(Serve(c.command).sent, c.answer) << Printable(c.command);
}

/* Control-file text as CUPS takes it: Windows-1252 (what Windows 9x
 * writes) turned into UTF-8, UTF-8 kept, and the result cut to IPP's
 * 255 bytes without splitting a character. */
TEST(GatewayIppText, Windows1252BecomesUtf8AndLongTextIsCutOnACharacter)
{
    const std::string a254(254, 'a');
    struct Case {
        std::string in, out;
    } cases[] = {
        {"Quarterly report", "Quarterly report"},
        {"R\xe9sum\xe9 j\xfcrgen", "R\xc3\xa9sum\xc3\xa9 j\xc3\xbcrgen"},
        {"R\xc3\xa9sum\xc3\xa9", "R\xc3\xa9sum\xc3\xa9"},       /* already UTF-8 */
        {"\x80 5 \x93q\x94 \x81", "\xe2\x82\xac 5 \xe2\x80\x9cq\xe2\x80\x9d ?"},
        /* The table's last byte and the letters around it: S caron, Y and
         * y diaeresis; no C1 control character comes out. */
        {"\x8a\x9a \x9f\xff", "\xc5\xa0\xc5\xa1 \xc5\xb8\xc3\xbf"},
        {"\xc0\xaf", "\xc3\x80\xc2\xaf"},                         /* overlong: not UTF-8 */
        {"\xed\xa0\x80", "\xc3\xad\xc2\xa0\xe2\x82\xac"},      /* a surrogate: not UTF-8 */
        {std::string(300, 'a'), std::string(255, 'a')},
        {a254 + "\xc3\xa9", a254},
        {a254 + "\xe9", a254},
        /* Controls and direction overrides, which CUPS would turn into
         * "Untitled" or show as they are: blanks become spaces, others '?'. */
        {"Q3\treport\r\n", "Q3 report  "},
        {"\x1b[31mred\x07\x7f", "?[31mred??"},
        {"r\xe9sum\xe9\x1b", "r\xc3\xa9sum\xc3\xa9?"},                      /* Windows-1252 */
        {"a\xc2\x85" "b\xc2\x9b", "a?b?"},                                /* C1 controls */
        {"x\xe2\x80\xae" "evil\xe2\x80\xaa\xe2\x81\xa6\xe2\x81\xa9y", "x?evil???y"}, /* bidi */
        {"\xe2\x80\xa9\xe2\x81\xaa", "\xe2\x80\xa9\xe2\x81\xaa"}, /* their neighbours stay */
    };
    for (const Case &c : cases)
        EXPECT_EQ(IppText(c.in, kIppNameMax), c.out) << c.in;
}

TEST(GatewayConfig, FileAndSettings)
{
    struct Case {
        const char *key, *value;
        bool ok;
    } cases[] = {
        {"bind", "0.0.0.0", true},       {"lpd-port", "0", true},
        {"lpd-port", "65536", false},    {"raw", "9100=office", true},
        {"raw", "9100", false},          {"raw", "0=office", false},
        {"allow", "192.168.1.0/24", true}, {"allow", "192.168.1.0/33", false},
        {"allow", "host.example", false}, {"queue", "lp=office", true},
        {"queue", "=office", false},     {"colour", "yes", false},
        {"pass-raw", "office", true},    {"pass-raw", "", false},
        {"pass-raw", "lp=office", false},
        {"cups-timeout", "2.5", true},   {"cups-timeout", "0", false},
        {"cups-timeout", "10s", false},  {"cups-timeout", "", false},
        {"pass-raw", "lp=office", false}, {"allow", "fd00::/64", true},
        {"allow", "fd00::/129", false},  {"allow", "fd00::zz/64", false},
        {"option", "lp sides=one-sided", true}, {"option", "lp", false},
        {"option", "sides=one-sided", false}, {"option", "lp =one-sided", false},
        {"option", "lp a b=c", false},
    };
    for (const Case &c : cases) {
        GatewaySettings settings;
        std::string error;
        EXPECT_EQ(ApplyGatewaySetting(c.key, c.value, &settings, &error), c.ok)
            << c.key << " " << c.value << ": " << error;
    }
    GatewaySettings settings;
    std::string error;
    /* Options add up per queue, each NAME=VALUE split at its first '='. */
    for (const char *option : {"office/duplex media=a5", "office/duplex  x=y=z", "lp copies=2"})
        ASSERT_TRUE(ApplyGatewaySetting("option", option, &settings, &error)) << error;
    using Options = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(settings.options["office/duplex"], (Options{{"media", "a5"}, {"x", "y=z"}}));
    EXPECT_EQ(settings.options["lp"], (Options{{"copies", "2"}}));
    ASSERT_TRUE(ApplyGatewaySetting("allow", "192.168.1.77/24", &settings, &error));
    EXPECT_TRUE(NetworkAllows(settings.allow, 0xc0a801fe));  /* 192.168.1.254 */
    EXPECT_FALSE(NetworkAllows(settings.allow, 0xc0a80201)); /* 192.168.2.1 */
    EXPECT_FALSE(NetworkAllows(settings.allow, 0x7f000001)); /* loopback */

    /* A missing default file is no error; a missing named one is. */
    EXPECT_TRUE(ReadGatewayConfig("/nonexistent/gateway.conf", false, &settings, &error));
    EXPECT_FALSE(ReadGatewayConfig("/nonexistent/gateway.conf", true, &settings, &error));
    char path[] = "/tmp/ovnbr-gateway-conf-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char text[] = "# comment\nlpd-port 0\nraw 9101=office  # the office printer\n"
                        "queue lp=office\npass-raw plotter\nbogus line\n";
    ASSERT_EQ(write(fd, text, sizeof text - 1), (ssize_t)(sizeof text - 1));
    close(fd);
    GatewaySettings fromFile;
    EXPECT_FALSE(ReadGatewayConfig(path, true, &fromFile, &error));
    EXPECT_NE(error.find(":6: unknown setting 'bogus'"), std::string::npos) << error;
    EXPECT_EQ(fromFile.lpdPort, 0);
    ASSERT_EQ(fromFile.raw.size(), 1u);
    EXPECT_EQ(fromFile.raw[0].second, "office");
    EXPECT_EQ(fromFile.queues["lp"], "office");
    EXPECT_EQ(fromFile.passRaw, std::set<std::string>{"plotter"});
    unlink(path);
    ServerOptions options;
    EXPECT_TRUE(GatewayServerOptions(fromFile, &options, &error)) << error;
    ASSERT_EQ(options.listeners.size(), 1u);
    EXPECT_TRUE(options.listeners[0].raw);
    EXPECT_EQ(options.listeners[0].address, "127.0.0.1");

    /* One address and port cannot serve two listeners (which of them
     * would a connection reach?). */
    GatewaySettings twice;
    twice.binds = {"10.0.0.1", "10.0.0.2"};
    ASSERT_TRUE(ApplyGatewaySetting("raw", "9100=office", &twice, &error));
    EXPECT_TRUE(GatewayServerOptions(twice, &options, &error)) << error;
    for (const char *value : {"515=office", "9100=annex"}) {
        GatewaySettings clash = twice;
        ASSERT_TRUE(ApplyGatewaySetting("raw", value, &clash, &error));
        EXPECT_FALSE(GatewayServerOptions(clash, &options, &error)) << value;
        std::string port(value, std::strchr(value, '='));
        EXPECT_NE(error.find("10.0.0.1:" + port + " is named twice"), std::string::npos) << error;
    }
}

/* A peer's address against IPv4 and IPv6 networks, prefixes that end
 * inside a byte included; an IPv4 address mapped into IPv6 is that IPv4
 * address. */
TEST(GatewayConfig, PeersAreMatchedAgainstTheirFamilysNetworks)
{
    std::vector<AllowedNetwork> networks;
    for (const char *text : {"10.1.0.0/16", "fd00:77::/60", "2001:db8::5"}) {
        AllowedNetwork n;
        ASSERT_TRUE(ParseNetwork(text, &n)) << text;
        networks.push_back(n);
    }
    struct Case {
        const char *peer;
        bool allowed;
    } cases[] = {
        {"10.1.200.3", true},          {"10.2.0.1", false},          {"fd00:77::1", true},
        {"fd00:77:0:f::1", true},      {"fd00:77:0:10::1", false},   {"fd00:78::1", false},
        {"2001:db8::5", true},         {"2001:db8::6", false},       {"::ffff:10.1.0.9", true},
        {"::ffff:10.3.0.9", false},    {"::1", false},
    };
    for (const Case &c : cases) {
        sockaddr_storage peer{};
        if (std::string(c.peer).find(':') != std::string::npos) {
            sockaddr_in6 *in6 = (sockaddr_in6 *)&peer;
            in6->sin6_family = AF_INET6;
            ASSERT_EQ(inet_pton(AF_INET6, c.peer, &in6->sin6_addr), 1) << c.peer;
        } else {
            sockaddr_in *in = (sockaddr_in *)&peer;
            in->sin_family = AF_INET;
            ASSERT_EQ(inet_pton(AF_INET, c.peer, &in->sin_addr), 1) << c.peer;
        }
        std::string text;
        EXPECT_EQ(PeerAllowed(networks, (sockaddr *)&peer, &text), c.allowed) << c.peer;
        std::string shown = c.peer;
        if (shown.rfind("::ffff:", 0) == 0)
            shown = shown.substr(7);
        EXPECT_EQ(text, shown);
    }
    bool hostBits = false;
    AllowedNetwork n;
    ASSERT_TRUE(ParseNetwork("fd00:77::1/60", &n, &hostBits));
    EXPECT_TRUE(hostBits);
    EXPECT_EQ(NetworkText(n), "fd00:77::/60");
}

namespace {

/* A connection to 127.0.0.1:`port` from `source`, every wait bounded;
 * -1 when it cannot connect. */
int ConnectTo(const char *source, const char *address, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, address, &to.sin_addr);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

int ConnectFrom(const char *source, int port) { return ConnectTo(source, "127.0.0.1", port); }

/* What a queue-state command on `fd` is answered, until the server closes
 * ("" for a connection closed or reset without a word). */
std::string AskState(int fd)
{
    std::string answer;
    if (send(fd, "\x03lp\n", 4, MSG_NOSIGNAL) != 4)
        return answer;
    char buffer[256];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, (size_t)n);
    return answer;
}

} // namespace

/* Without an allow line only this computer may print: a client of
 * another address is closed without a word, one on loopback is served. */
TEST(GatewayServer, WithoutAllowedNetworksOnlyLoopbackIsServed)
{
    if (!HasPrivateNetwork() || !IsExecutable("/usr/sbin/ip"))
        GTEST_SKIP() << "needs root and ip: an address of the test's own network";
    /* An address of the private network's own, beside loopback. */
    RunProcess({"/usr/sbin/ip", "addr", "add", "10.99.0.1/32", "dev", "lo"});
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options;
    options.log = nullptr;
    options.listeners.resize(2);
    options.listeners[0].address = "127.0.0.1";
    options.listeners[0].port = 5516;
    options.listeners[1].address = "10.99.0.1";
    options.listeners[1].port = 5516;
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int near = ConnectFrom("127.0.0.1", 5516);
    ASSERT_GE(near, 0);
    EXPECT_EQ(AskState(near), "lp short\n");
    close(near);
    int far = ConnectTo("10.99.0.1", "10.99.0.1", 5516);
    ASSERT_GE(far, 0);
    EXPECT_EQ(AskState(far), "") << "a client of another address is served";
    close(far);
    /* Counted just after the close the client saw. */
    EXPECT_TRUE(WaitUntil([&] { return server.Refused() == 1; }, 20)) << server.Refused();
    server.Stop();
}

/* A raw sender hears nothing but a reset, and counts its job as sent once
 * its bytes are in the network: while its queue takes no jobs the job is
 * never taken to be refused.  The first connection that finds the queue
 * stopped is held unread and closes the raw port, so that later senders'
 * connects are refused and they keep their jobs; once the queue takes jobs
 * the held job prints and the port opens again. */
TEST(GatewayServer, ARawJobIsNeverTakenToBeRefusedWhileItsQueueTakesNone)
{
    Events events;
    RecordingSinks sinks(&events);
    sinks.stopped = true;
    ServerOptions options;
    options.log = nullptr;
    options.rawRecheckSeconds = 0.05;
    options.listeners.resize(1);
    options.listeners[0].port = 5517;
    options.listeners[0].raw = true;
    options.listeners[0].queue = "rawq";
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int held = ConnectFrom("127.0.0.1", 5517);
    ASSERT_GE(held, 0);
    ASSERT_EQ(send(held, kData.data(), kData.size(), MSG_NOSIGNAL), (ssize_t)kData.size());
    shutdown(held, SHUT_WR);
    /* Refused, not taken: a connect that got in meanwhile brings nothing
     * and is a probe. */
    bool refused = WaitUntil([] {
        int fd = ConnectFrom("127.0.0.1", 5517);
        if (fd >= 0)
            close(fd);
        return fd < 0 && errno == ECONNREFUSED;
    }, 20);
    EXPECT_TRUE(refused) << "the raw port still takes connections while its queue is stopped";
    EXPECT_EQ(server.JobsDone(), 0);
    sinks.stopped = false;
    ASSERT_TRUE(WaitUntil([&] { return server.JobsDone() == 1; }, 20));
    char c;
    EXPECT_EQ(recv(held, &c, 1, 0), 0) << "the held job's sender sees an orderly end";
    close(held);
    int fd = -1;
    ASSERT_TRUE(WaitUntil([&] { return (fd = ConnectFrom("127.0.0.1", 5517)) >= 0; }, 20))
        << "the raw port opens again";
    ASSERT_EQ(send(fd, kData.data(), kData.size(), MSG_NOSIGNAL), (ssize_t)kData.size());
    close(fd);
    EXPECT_TRUE(WaitUntil([&] { return server.JobsDone() == 2; }, 20));
    server.Stop();
    ASSERT_EQ(sinks.done.size(), 2u);
    EXPECT_EQ(sinks.done[0].data, kData);
    EXPECT_EQ(sinks.done[1].data, kData);
    EXPECT_EQ(std::count(events.begin(), events.end(), "reset"), 0);

    /* A server that stops while it holds a job: reset, and nothing begun. */
    Events stopEvents;
    RecordingSinks stoppedSinks(&stopEvents);
    stoppedSinks.stopped = true;
    LpdServer stopping;
    stopping.Configure(options, &stoppedSinks);
    MemoryPeer peer(kData, &stopEvents);
    std::thread serving([&] { stopping.Serve(&peer, 0, "192.0.2.7"); });
    EXPECT_TRUE(WaitUntil([&] { return stoppedSinks.checks >= 2; }, 20));
    stopping.Stop();
    serving.join();
    EXPECT_EQ(stopEvents, Events{"reset"});
}

/* A connection held unread has its time limits start again when it is
 * served: the wait was this side's, not the sender's. */
TEST(GatewayServer, AHeldConnectionsTimeLimitsStartAgainWhenItIsServed)
{
    int pair[2], wake[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    ASSERT_EQ(pipe(wake), 0);
    PeerLimits limits;
    limits.firstBytesSeconds = 0.2;
    limits.connectionSeconds = 0.2;
    SocketPeer peer(pair[0], wake[0], limits);
    ASSERT_EQ(write(pair[1], "job", 3), 3);
    /* Past both deadlines. */
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    peer.Resume();
    char buffer[8];
    EXPECT_EQ(peer.Read(buffer, sizeof buffer), 3);
    for (int fd : {pair[0], pair[1], wake[0], wake[1]})
        close(fd);
}

/* One client holds at most its share of connections: its next one reads
 * the refusal, while another client still gets in; a connection it
 * gives up makes room again. */
TEST(GatewayServer, AClientHoldsAtMostItsShareOfConnections)
{
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options;
    options.log = nullptr;
    options.maxPerClient = 2;
    options.listeners.resize(1);
    options.listeners[0].port = 5515;
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    /* Two connections that have begun a command hold the client's share
     * (a silent one would make room for a newcomer instead). */
    int first = ConnectFrom("127.0.0.1", 5515), second = ConnectFrom("127.0.0.1", 5515);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    for (int fd : {first, second})
        ASSERT_EQ(send(fd, "\x02l", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 2 && server.Silent() == 0; }, 10));
    int third = ConnectFrom("127.0.0.1", 5515);
    ASSERT_GE(third, 0);
    EXPECT_EQ(AskState(third), "\x01") << "over its share, a client reads the refusal";
    close(third);
    EXPECT_EQ(server.Refused(), 1);
    int other = ConnectFrom("127.0.0.2", 5515);
    ASSERT_GE(other, 0);
    EXPECT_EQ(AskState(other), "lp short\n") << "another client is kept out";
    close(other);
    /* The client's own connection given up: room again, once the server
     * has seen it go. */
    close(first);
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 1; }, 10));
    int again = ConnectFrom("127.0.0.1", 5515);
    ASSERT_GE(again, 0);
    EXPECT_EQ(AskState(again), "lp short\n");
    close(again);
    close(second);
    server.Stop();
}

namespace {

/* Sinks whose queue check waits until the test opens the gate, as when
 * CUPS does not answer: a connection thread then outlives its socket. */
class GatedSinks : public RecordingSinks {
public:
    using RecordingSinks::RecordingSinks;
    bool Check(const std::string &queue, std::string *why) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        inside_++;
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
        return RecordingSinks::Check(queue, why);
    }
    int Inside()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return inside_;
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int inside_ = 0;
    bool open_ = false;
};

/* A job that holds its connection as a hostile sender's does: its data
 * file first, announced as 4 GiB, of which a little has come. */
int HoldingJob(const char *source, int port)
{
    int fd = ConnectFrom(source, port);
    /* Control file first: a data file this large may not wait for it. */
    const std::string control = "Hx\nPx\nldfA001x\n";
    const std::string head = std::string("\x02lp\n\x02") + std::to_string(control.size()) +
                             " cfA001x\n" + control + std::string(1, '\0') +
                             "\x03" "4294967296 dfA001x\n" + std::string(100, 'x');
    if (fd >= 0 && send(fd, head.data(), head.size(), MSG_NOSIGNAL) != (ssize_t)head.size()) {
        close(fd);
        fd = -1;
    }
    return fd;
}

/* Whether the server has ended `fd`: what it still sends is read up to
 * the end (a bounded wait: the socket's time-out). */
bool Ended(int fd)
{
    char buffer[64];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, 0)) > 0) {
    }
    return n == 0 || (n < 0 && errno == ECONNRESET);
}

/* Whether `fd` is still open on the server's side, with nothing to read
 * but the answers so far. */
bool StillServed(int fd)
{
    char buffer[64];
    ssize_t n;
    while ((n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
    }
    return n < 0 && errno == EAGAIN;
}

ServerOptions SocketOptions(int port, int slots, int perClient)
{
    ServerOptions options;
    options.log = nullptr;
    options.maxConnections = slots;
    options.maxPerClient = perClient;
    options.spoolDir = "/tmp";
    /* The senders here keep their pace for as long as the test needs. */
    options.limits.readTimeoutSeconds = 600;
    options.limits.firstBytesSeconds = 600;
    options.listeners.resize(1);
    options.listeners[0].port = port;
    return options;
}

/* The descriptors and threads of this process. */
int Entries(const char *dir)
{
    int count = 0;
    for (const std::string &name : ListDir(dir))
        count += name != "." && name != "..";
    return count;
}

} // namespace

/* Clients that each hold many slots with jobs they send steadily give
 * them up, the longest-held first, to newcomers from other addresses;
 * once every address holds its fair share a newcomer waits for a slot
 * rather than being refused, and gets the first that frees. */
TEST(GatewayServer, EveryAddressGetsItsFairShareOfTheSlots)
{
    const int port = 5531;
    Events events;
    RecordingSinks sinks(&events);
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(SocketOptions(port, 4, 4), &sinks, &error)) << error;
    int a1 = HoldingJob("127.0.0.2", port), a2 = HoldingJob("127.0.0.2", port);
    int b1 = HoldingJob("127.0.0.3", port), b2 = HoldingJob("127.0.0.3", port);
    for (int fd : {a1, a2, b1, b2})
        ASSERT_GE(fd, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 4 && server.Silent() == 0; }, 20));

    /* Full, nobody silent: the newcomer is served all the same, in the
     * slot of the oldest connection of a client that holds the most. */
    int c = HoldingJob("127.0.0.4", port);
    ASSERT_GE(c, 0);
    EXPECT_TRUE(Ended(a1)) << "the longest-held connection of the greediest client is cut";
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 4 && server.Silent() == 0; }, 20));
    EXPECT_EQ(server.Evicted(), 1);
    EXPECT_EQ(server.Refused(), 0);

    /* Now 127.0.0.3 alone holds more than one slot of four. */
    int d = ConnectFrom("127.0.0.5", port);
    ASSERT_GE(d, 0);
    EXPECT_EQ(AskState(d), "lp short\n");
    close(d);
    EXPECT_TRUE(Ended(b1));
    EXPECT_EQ(server.Evicted(), 2);
    for (int fd : {a2, b2, c})
        EXPECT_TRUE(StillServed(fd));

    /* Every address at its share: the next one waits, and is served in
     * the slot a sender gives up. */
    ASSERT_TRUE(WaitUntil([&] { return server.Threads() == 3; }, 20));
    int g = HoldingJob("127.0.0.7", port);
    ASSERT_GE(g, 0);
    ASSERT_TRUE(WaitUntil(
        [&] { return server.Active() == 4 && server.Silent() == 0 && server.Waiting() == 0; },
        20));
    int e = ConnectFrom("127.0.0.6", port);
    ASSERT_GE(e, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Waiting() == 1; }, 20));
    EXPECT_EQ(server.Evicted(), 2) << "no client holds more than its share";
    close(c);
    EXPECT_EQ(AskState(e), "lp short\n");
    close(e);
    for (int fd : {a1, a2, b1, b2, g})
        close(fd);
    EXPECT_EQ(server.Refused(), 0);
    server.Stop();
}

/* A cut connection whose thread is still busy (here: asking a sink that
 * does not answer) keeps its slot until the thread has ended, so that the
 * threads never outnumber the slots; the newcomer waits for it. */
TEST(GatewayServer, ACutConnectionsThreadCountsUntilItEnds)
{
    const int port = 5532;
    Events events;
    GatedSinks sinks(&events);
    LpdServer server;
    std::string error;
    ServerOptions options = SocketOptions(port, 2, 2);
    for (const char *network : {"127.0.0.2/32", "127.0.0.3/32"}) {
        options.allow.emplace_back();
        ASSERT_TRUE(ParseNetwork(network, &options.allow.back()));
    }
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int a1 = ConnectFrom("127.0.0.2", port), a2 = ConnectFrom("127.0.0.2", port);
    for (int fd : {a1, a2})
        ASSERT_EQ(send(fd, "\x02lp\n", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(WaitUntil([&] { return sinks.Inside() == 2; }, 20));
    int b = ConnectFrom("127.0.0.3", port);
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(b, "\x03lp\n", 4, MSG_NOSIGNAL), 4);
    ASSERT_TRUE(WaitUntil(
        [&] { return server.Evicted() == 1 && (server.Waiting() == 1 || server.Threads() > 2); },
        20));
    /* Two refusals later the accept loop has given out every free slot
     * at least once more. */
    for (int refused = 1; refused <= 2; refused++) {
        int outsider = ConnectFrom("127.0.0.9", port);
        if (outsider >= 0)
            close(outsider);
        ASSERT_TRUE(WaitUntil([&] { return server.Refused() == refused; }, 20));
    }
    EXPECT_EQ(server.Threads(), 2);
    EXPECT_EQ(server.Waiting(), 1);
    sinks.Release();
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = recv(b, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, (size_t)n);
    EXPECT_EQ(answer, "lp short\n");
    EXPECT_LE(server.Threads(), 2);
    for (int fd : {a1, a2, b})
        close(fd);
    server.Stop();
}

/* A flood of refused connections writes a few lines, each with the count
 * so far; an eviction says what is true of the client it is for. */
TEST(GatewayServer, RefusalsAndCutsAreLoggedSparselyAndSayWhatIsTrue)
{
    const int port = 5533;
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options = SocketOptions(port, 64, 2);
    FILE *log = tmpfile();
    ASSERT_NE(log, nullptr);
    options.log = log;
    AllowedNetwork only;
    ASSERT_TRUE(ParseNetwork("127.0.0.2/32", &only));
    options.allow.push_back(only);
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    for (int i = 0; i < 100; i++) {
        int fd = ConnectFrom("127.0.0.9", port);
        if (fd >= 0)
            close(fd);
    }
    ASSERT_TRUE(WaitUntil([&] { return server.Refused() == 100; }, 20));
    int s1 = ConnectFrom("127.0.0.2", port), s2 = ConnectFrom("127.0.0.2", port);
    ASSERT_TRUE(WaitUntil([&] { return server.Silent() == 2; }, 20));
    int s3 = ConnectFrom("127.0.0.2", port);
    EXPECT_EQ(AskState(s3), "lp short\n");
    EXPECT_EQ(server.Evicted(), 1);
    server.Stop();
    for (int fd : {s1, s2, s3})
        close(fd);

    rewind(log);
    std::vector<std::string> refusals, cuts;
    char line[512];
    while (std::fgets(line, sizeof line, log) != nullptr) {
        std::string text = line;
        if (text.find("not in the allowed networks") != std::string::npos)
            refusals.push_back(text);
        if (text.find("cut a connection") != std::string::npos)
            cuts.push_back(text);
    }
    fclose(log);
    EXPECT_EQ(refusals.size(), 7u) << "the 1st, 2nd, 4th ... 64th of 100";
    ASSERT_FALSE(refusals.empty());
    EXPECT_NE(refusals.back().find("(64 refused so far)"), std::string::npos) << refusals.back();
    EXPECT_NE(refusals.back().find("from 127.0.0.9"), std::string::npos) << refusals.back();
    ASSERT_EQ(cuts.size(), 1u);
    EXPECT_NE(cuts[0].find("from 127.0.0.2 that had sent nothing"), std::string::npos) << cuts[0];
    EXPECT_NE(cuts[0].find("its 2 are being served"), std::string::npos) << cuts[0];
    EXPECT_EQ(cuts[0].find("64"), std::string::npos) << cuts[0];
}

/* Servers that stop accepting and are kept, as a reload keeps the old one
 * until its jobs are done, give back every descriptor and thread once
 * their connections have ended. */
TEST(GatewayServer, ARetiredServerFreesItsDescriptorsAndThreads)
{
    const int port = 5534;
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options = SocketOptions(port, 4, 4);
    /* A sanitizer starts a thread of its own with the program's first. */
    std::thread([] {}).join();
    int fds = Entries("/proc/self/fd"), tasks = Entries("/proc/self/task");
    std::vector<std::unique_ptr<LpdServer>> retired;
    for (int round = 0; round < 60; round++) {
        std::unique_ptr<LpdServer> server(new LpdServer);
        std::string error;
        ASSERT_TRUE(server->Start(options, &sinks, &error)) << round << ": " << error;
        /* A connection that outlives the listeners. */
        int held = ConnectFrom("127.0.0.1", port);
        ASSERT_GE(held, 0);
        ASSERT_EQ(send(held, "\x02l", 2, MSG_NOSIGNAL), 2);
        ASSERT_TRUE(WaitUntil([&] { return server->Active() == 1 && server->Silent() == 0; }, 20));
        server->StopAccepting();
        EXPECT_EQ(ConnectFrom("127.0.0.1", port), -1) << "the port is given up at once";
        EXPECT_TRUE(StillServed(held));
        close(held);
        ASSERT_TRUE(WaitUntil([&] { return server->Threads() == 0; }, 20));
        retired.push_back(std::move(server));
    }
    EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/fd") <= fds; }, 30))
        << Entries("/proc/self/fd") << " descriptors, " << fds << " before";
    EXPECT_TRUE(WaitUntil([&] { return Entries("/proc/self/task") <= tasks; }, 30))
        << Entries("/proc/self/task") << " threads, " << tasks << " before";
    retired.clear();
}

/* A raw sender that sent its job and closed while it waited for a slot
 * still has the job printed once a slot frees. */
TEST(GatewayServer, ARawJobThatClosedWhileWaitingIsServed)
{
    const int port = 5535, rawPort = 5536;
    Events events;
    RecordingSinks sinks(&events);
    ServerOptions options = SocketOptions(port, 1, 2);
    options.listeners.resize(2);
    options.listeners[1].port = rawPort;
    options.listeners[1].raw = true;
    options.listeners[1].queue = "rawq";
    options.allow.emplace_back();
    ASSERT_TRUE(ParseNetwork("127.0.0.1/32", &options.allow.back()));
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int holder = ConnectFrom("127.0.0.1", port);
    ASSERT_EQ(send(holder, "\x02l", 2, MSG_NOSIGNAL), 2);
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 1 && server.Silent() == 0; }, 20));
    int raw = ConnectFrom("127.0.0.1", rawPort);
    ASSERT_EQ(send(raw, kData.data(), kData.size(), MSG_NOSIGNAL), (ssize_t)kData.size());
    shutdown(raw, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] { return server.Waiting() == 1; }, 20));
    /* Two refusals later the accept loop has seen the close. */
    for (int refused = 1; refused <= 2; refused++) {
        int outsider = ConnectFrom("127.0.0.9", port);
        if (outsider >= 0)
            close(outsider);
        ASSERT_TRUE(WaitUntil([&] { return server.Refused() == refused; }, 20));
    }
    EXPECT_EQ(server.Waiting(), 1) << "a finished sender keeps its place";
    close(holder);
    EXPECT_TRUE(WaitUntil([&] { return server.JobsDone() == 1; }, 20));
    close(raw);
    server.Stop();
    ASSERT_EQ(sinks.done.size(), 1u);
    EXPECT_EQ(sinks.done[0].data, kData);
}

/* A raw job held for a stopped queue holds a slot like any connection:
 * cut to make room for another client, or reset by its sender, its thread
 * ends and the slot goes to the one waiting; once no held job is left to
 * ask after the queue, the raw port opens again. */
TEST(GatewayServer, AHeldRawJobGivesUpItsSlotWhenCutOrReset)
{
    const int port = 5537, rawPort = 5538;
    Events events;
    RecordingSinks sinks(&events);
    sinks.stopped = true;
    ServerOptions options = SocketOptions(port, 2, 2);
    /* Each held job asks once: the queue stays stopped for the test. */
    options.rawRecheckSeconds = 3600;
    options.listeners.resize(2);
    options.listeners[1].port = rawPort;
    options.listeners[1].raw = true;
    options.listeners[1].queue = "rawq";
    for (const char *network : {"127.0.0.2/32", "127.0.0.3/32"}) {
        options.allow.emplace_back();
        ASSERT_TRUE(ParseNetwork(network, &options.allow.back()));
    }
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int a1 = ConnectFrom("127.0.0.2", rawPort), a2 = ConnectFrom("127.0.0.2", rawPort);
    ASSERT_GE(a1, 0);
    ASSERT_GE(a2, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Active() == 2; }, 20));
    for (int fd : {a1, a2})
        ASSERT_EQ(send(fd, kData.data(), kData.size(), MSG_NOSIGNAL), (ssize_t)kData.size());
    ASSERT_TRUE(WaitUntil([&] { return sinks.checks == 2; }, 20));
    /* The queue-state command needs no queue that takes jobs. */
    int b = ConnectFrom("127.0.0.3", port);
    ASSERT_GE(b, 0);
    ASSERT_EQ(send(b, "\x03lp\n", 4, MSG_NOSIGNAL), 4);
    EXPECT_TRUE(WaitUntil([&] { return server.Evicted() == 1 && server.Waiting() == 0; }, 20))
        << "the held job cut for the newcomer still holds its slot";
    timeval limit = {20, 0};
    setsockopt(b, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    std::string answer;
    char buffer[64];
    for (ssize_t n; (n = recv(b, buffer, sizeof buffer, 0)) > 0;)
        answer.append(buffer, (size_t)n);
    EXPECT_EQ(answer, "lp short\n");
    close(b);
    SetResetOnClose(a2);
    close(a2);
    EXPECT_TRUE(WaitUntil([&] { return server.Threads() == 0; }, 20))
        << "a held job whose sender reset it is still held";
    int again = -1;
    EXPECT_TRUE(WaitUntil([&] { return (again = ConnectFrom("127.0.0.2", rawPort)) >= 0; }, 20))
        << "the raw port stays closed with no held job left to ask after its queue";
    if (again >= 0)
        close(again);
    close(a1);
    server.Stop();
    EXPECT_TRUE(sinks.done.empty());
    EXPECT_EQ(std::count(events.begin(), events.end(), "begin"), 0);
}

/* Waiting for a slot past the wait's end is refused, except a raw job
 * whose sender sent it and closed: it could hear no refusal, and is
 * served once the slot frees. */
TEST(GatewayServer, ARawJobSentAndClosedIsNotRefusedWhenItsWaitIsOver)
{
    const int port = 5539, rawPort = 5540;
    Events events;
    GatedSinks sinks(&events);
    ServerOptions options = SocketOptions(port, 2, 4);
    /* Short waits; the slots' holders are inside the sink, and read nothing. */
    options.limits.readTimeoutSeconds = 0.5;
    options.listeners.resize(2);
    options.listeners[1].port = rawPort;
    options.listeners[1].raw = true;
    options.listeners[1].queue = "rawq";
    LpdServer server;
    std::string error;
    ASSERT_TRUE(server.Start(options, &sinks, &error)) << error;
    int holders[2];
    for (int &holder : holders) {
        holder = ConnectFrom("127.0.0.1", port);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(send(holder, "\x02lp\n", 4, MSG_NOSIGNAL), 4);
    }
    ASSERT_TRUE(WaitUntil([&] { return sinks.Inside() == 2; }, 20));
    int raw = ConnectFrom("127.0.0.1", rawPort);
    ASSERT_GE(raw, 0);
    ASSERT_EQ(send(raw, kData.data(), kData.size(), MSG_NOSIGNAL), (ssize_t)kData.size());
    shutdown(raw, SHUT_WR);
    ASSERT_TRUE(WaitUntil([&] { return server.Waiting() == 1; }, 20));
    /* An LPD sender that comes later is refused once its own wait is over,
     * after the raw one's. */
    int lpd = ConnectFrom("127.0.0.1", port);
    ASSERT_GE(lpd, 0);
    ASSERT_TRUE(WaitUntil([&] { return server.Waiting() == 2; }, 20));
    EXPECT_EQ(AskState(lpd), "\x01");
    close(lpd);
    EXPECT_EQ(server.Waiting(), 1) << "the raw job sent and closed was refused";
    EXPECT_EQ(server.Refused(), 1);
    sinks.Release();
    for (int holder : holders)
        close(holder);
    EXPECT_TRUE(WaitUntil([&] { return server.JobsDone() == 1; }, 20));
    close(raw);
    server.Stop();
    ASSERT_EQ(sinks.done.size(), 1u);
    EXPECT_EQ(sinks.done[0].data, kData);
}
