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
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "server/gateway_config.h"
#include "server/ipp_text.h"
#include "server/lpd_server.h"
#include "tests/support/process.h"

namespace {

/* What happened, in order, over the peer and the sink. */
using Events = std::vector<std::string>;

class MemoryPeer : public ServerPeer {
public:
    MemoryPeer(const std::string &input, Events *events) : input_(input), events_(events) {}
    long Read(char *buffer, size_t size) override
    {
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

private:
    std::string input_;
    size_t at_ = 0;
    Events *events_;
};

struct Recorded {
    JobAttributes attributes;
    std::string data;
};

class RecordingSink : public JobSink {
public:
    RecordingSink(Events *events, bool endOk, bool beginOk, std::vector<Recorded> *done)
        : events_(events), endOk_(endOk), beginOk_(beginOk), done_(done)
    {
    }
    bool Begin(const JobAttributes &attributes, std::string *why) override
    {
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
        events_->push_back("end");
        *why = "refused at end";
        if (endOk_)
            done_->push_back(job_);
        return endOk_;
    }
    void Abort() override { events_->push_back("abort"); }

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
        *why = "no queue named " + queue;
        return queue != "nosuch";
    }
    std::unique_ptr<JobSink> Open() override
    {
        return std::unique_ptr<JobSink>(new RecordingSink(events_, endOk, beginOk, &done));
    }
    bool QueueState(const std::string &queue, bool longForm, std::string *text,
                    std::string *) override
    {
        *text = queue + (longForm ? " long\n" : " short\n");
        return true;
    }
    bool endOk = true, beginOk = true;
    std::vector<Recorded> done;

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

Served Serve(const std::string &input, bool raw = false, bool endOk = true, bool beginOk = true)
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

    Served refused = Serve(kData, true, false);
    EXPECT_TRUE(refused.done.empty());
    EXPECT_EQ(refused.events.back(), "reset");
    /* A probe that brings nothing makes no job. */
    Served probe = Serve("", true);
    EXPECT_TRUE(probe.events.empty());
}

TEST(GatewayServer, QueueStateCommandsAnswerFromTheSinks)
{
    EXPECT_EQ(Serve("\x03lp\n").sent, "lp short\n");
    EXPECT_EQ(Serve("\x04lp alice\n").sent, "lp long\n");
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
    };
    for (const Case &c : cases) {
        GatewaySettings settings;
        std::string error;
        EXPECT_EQ(ApplyGatewaySetting(c.key, c.value, &settings, &error), c.ok)
            << c.key << " " << c.value << ": " << error;
    }
    GatewaySettings settings;
    std::string error;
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
}

namespace {

/* A connection to 127.0.0.1:`port` from `source`, every wait bounded;
 * -1 when it cannot connect. */
int ConnectFrom(const char *source, int port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{}, to{};
    from.sin_family = to.sin_family = AF_INET;
    inet_pton(AF_INET, source, &from.sin_addr);
    to.sin_port = htons((uint16_t)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval limit{30, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    if (bind(fd, (sockaddr *)&from, sizeof from) != 0 ||
        connect(fd, (sockaddr *)&to, sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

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
