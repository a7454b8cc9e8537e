/*
 * The test peers themselves: the scripted printer, the refused and the
 * pending connect, LPRng's lpd and p910nd, each met by a hand-written
 * client on plain POSIX sockets.
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/support/lprng.h"
#include "tests/support/netns.h"
#include "tests/support/p910nd.h"
#include "tests/support/scripted_peer.h"

namespace {

/* A blocking loopback client; `sourcePort` 0 lets the system choose. */
int Dial(uint16_t port, uint16_t sourcePort = 0)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (sourcePort != 0) {
        int one = 1;
        // A fixed source port may still be in TIME_WAIT from an earlier connection, and without
        // this option bind would then fail.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in local = sa;
        local.sin_addr.s_addr = htonl(INADDR_ANY);
        local.sin_port = htons(sourcePort);
        // Ports below 1024 need root, so callers without it pass 0 and skip this block.
        if (bind(fd, (sockaddr *)&local, sizeof local) < 0) {
            close(fd);
            return -1;
        }
    }
    sa.sin_port = htons(port);
    if (connect(fd, (sockaddr *)&sa, sizeof sa) < 0) {
        // Callers read errno after the -1, and the refusing-port test expects ECONNREFUSED, so
        // nothing that overwrites it belongs here.
        close(fd);
        return -1;
    }
    return fd;
}

bool SendAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL turns a send to a closed peer into an EPIPE error. Without it SIGPIPE would
        // end the whole test process.
        ssize_t n = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        // send may take only part of the bytes, so the loop goes on from where it stopped. An
        // empty string sends nothing and succeeds.
        done += (size_t)n;
    }
    return true;
}

/* One byte, or -1 on close, error or `realMs` without an answer. */
int RecvByte(int fd, int realMs = 2000)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, realMs) <= 0)
        return -1;
    // Unsigned, so that a received 0xff is returned as 255 and cannot be mistaken for the -1 of no
    // answer.
    unsigned char b;
    return recv(fd, &b, 1, 0) == 1 ? b : -1;
}

/* Everything until the peer closes, bounded by `realMs` per wait. */
std::string RecvToEnd(int fd, int realMs = 2000)
{
    std::string all;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        // The limit starts anew with each chunk, so a peer that keeps sending is not cut off. A
        // close, an error and a wait that runs out all return what has come so far.
        if (poll(&p, 1, realMs) <= 0)
            return all;
        char buf[4096];
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return all;
        all.append(buf, (size_t)n);
    }
}

std::string Subcommand(char code, size_t size, const std::string &name)
{
    // For the control file below, code 2 and size 40 give the byte 2 followed by "40 cfA001vm" and
    // a line feed. The size leaves out the zero byte sent after the content.
    return std::string(1, code) + std::to_string(size) + " " + name + "\n";
}

/* A job file with every byte value, line feeds and zero bytes among them. */
std::string BinaryData(size_t size)
{
    std::string data(size, '\0');
    // 7 is odd, so i * 7 runs through all 256 values in each block of 256, and i / 256 shifts
    // every block by one. Index 0 gives 0, index 1 gives 7 and index 256 gives 1, so a lost or
    // repeated block changes the data. Sizes below 256 do not hold every value.
    for (size_t i = 0; i < size; i++)
        data[i] = (char)((i * 7 + i / 256) & 0xff);
    return data;
}

// The l line has the data file printed with its control characters passed through, which the
// byte-for-byte comparison with LPRng's output depends on.
const std::string kControl = "Hvm\nPuser\nJdoc\nldfA001vm\nUdfA001vm\nNdoc\n";

} // namespace

/* ---- ScriptedPeer ---- */

TEST(ScriptedPeer, RecordsBytesSourcePortAndEventOrder)
{
    ScriptedPeer peer;
    // The script mirrors the client's steps below: a command line, a zero byte in answer, the five
    // bytes of "hello", then the close.
    peer.Next().ExpectLine().SendByte(0).Expect(5).Close();
    ASSERT_TRUE(peer.Start());
    // Only root may bind a reserved port. Otherwise the system chooses one, and getsockname tells
    // which to expect.
    uint16_t source = IsRoot() ? 1023 : 0;
    int fd = Dial(peer.Port(), source);
    ASSERT_GE(fd, 0) << strerror(errno);
    sockaddr_in local;
    socklen_t len = sizeof local;
    getsockname(fd, (sockaddr *)&local, &len);

    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, "hello"));
    EXPECT_EQ(RecvToEnd(fd), "") << "the peer closes after its script";
    close(fd);

    // The client can see the close before the peer has finished its own records, so they are read
    // only after this wait.
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    EXPECT_EQ(peer.Received(0), "\x02lp\nhello");
    EXPECT_EQ(peer.SourcePort(0), ntohs(local.sin_port));
    if (source != 0) {
        EXPECT_EQ(peer.SourcePort(0), 1023);
    }
    std::vector<std::string> events = peer.Events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.front(), "accept 0 from " + std::to_string(ntohs(local.sin_port)));
    EXPECT_EQ(events.back(), "close 0");
    // Only the first and last events are fixed by place. The send need only be somewhere in the
    // list.
    auto sent = std::find(events.begin(), events.end(), "send 0 1");
    EXPECT_NE(sent, events.end());
}

TEST(ScriptedPeer, LpdReceiverCollectsCountedJob)
{
    ScriptedPeer peer;
    peer.Default().Lpd();
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    std::string data = BinaryData(3000);

    // LPD goes in lockstep: the job command, the control file's announcement and content, then the
    // data file's announcement and content. Each of the five waits for its zero byte before the
    // next is sent.
    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, Subcommand('\x02', kControl.size(), "cfA001vm")));
    EXPECT_EQ(RecvByte(fd), 0);
    // The zero byte ends the file and is not part of the announced size: 40 bytes are announced
    // and 41 sent.
    ASSERT_TRUE(SendAll(fd, kControl + std::string(1, '\0')));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, Subcommand('\x03', data.size(), "dfA001vm")));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, data + std::string(1, '\0')));
    EXPECT_EQ(RecvByte(fd), 0);
    close(fd);

    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    ScriptedPeer::LpdJob job = peer.Job(0);
    EXPECT_EQ(job.queue, "lp");
    EXPECT_EQ(job.answer, 0);
    ASSERT_NE(job.Control(), nullptr);
    ASSERT_NE(job.Data(), nullptr);
    EXPECT_EQ(job.files[0].kind, 'c') << "control file first";
    EXPECT_EQ(job.Control()->name, "cfA001vm");
    EXPECT_EQ(job.Control()->content, kControl);
    EXPECT_TRUE(job.Control()->terminated);
    EXPECT_EQ(job.Data()->announced, 3000);
    EXPECT_TRUE(job.Data()->content == data) << "data differ";
    EXPECT_TRUE(job.Data()->terminated);
    EXPECT_FALSE(job.Data()->streamed);
}

TEST(ScriptedPeer, LpdReceiverAcceptsStreamedJobUntilTheClose)
{
    ScriptedPeer peer;
    peer.Default().Lpd();
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    std::string data = BinaryData(20000);

    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, Subcommand('\x02', kControl.size(), "cfA002vm")));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, kControl + std::string(1, '\0')));
    EXPECT_EQ(RecvByte(fd), 0);
    // The literal is split because a hex escape takes in every hex digit after it, so the digits
    // of the size would become part of \x03.
    ASSERT_TRUE(SendAll(fd, "\x03" "125899906843000 dfA002vm\n"));
    EXPECT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, data)); /* no zero byte: the close ends the file */
    close(fd);

    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    ScriptedPeer::LpdJob job = peer.Job(0);
    ASSERT_NE(job.Data(), nullptr);
    EXPECT_TRUE(job.Data()->streamed);
    EXPECT_EQ(job.Data()->announced, 125899906843000LL);
    EXPECT_TRUE(job.Data()->content == data) << "streamed data differ";
    // The client had read every answer before it closed, so its close is orderly. Closing with
    // unread bytes would send a reset instead.
    EXPECT_EQ(peer.EndOf(0, 0), ScriptedPeer::End::Eof);
}

TEST(ScriptedPeer, LpdReceiverRefusesReceiveJobWithOne)
{
    ScriptedPeer peer;
    ScriptedPeer::LpdOptions refuse;
    // Only the answer to the job command changes. The client gives up on it, so the job is left
    // with an answer of 1 and no files.
    refuse.receiveJobAck = 1;
    peer.Default().Lpd(refuse);
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    EXPECT_EQ(RecvByte(fd), 1);
    close(fd);
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    EXPECT_TRUE(peer.Job(0).files.empty());
    EXPECT_EQ(peer.Job(0).answer, 1);
}

TEST(ScriptedPeer, StallNeverAnswersButKeepsReading)
{
    ScriptedPeer peer;
    peer.Next().ExpectLine().Stall();
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    // "more" lies beyond the line the script expects, so finding it in the record below shows that
    // a stalled peer still reads.
    ASSERT_TRUE(SendAll(fd, "\x02lp\nmore"));
    EXPECT_EQ(RecvByte(fd, 100), -1) << "no answer within 100 ms";
    close(fd);
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    EXPECT_EQ(peer.Received(0), "\x02lp\nmore");
}

TEST(ScriptedPeer, RawDrainSends300BytesAfterTheHalfCloseThenCloses)
{
    ScriptedPeer peer;
    peer.Next().Drain().Send(std::string(300, 'r')).Close();
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(SendAll(fd, "job bytes"));
    // The half close ends the peer's Drain while this side can still receive. Without it the peer
    // would go on reading and never send its 300 bytes.
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(RecvToEnd(fd), std::string(300, 'r'));
    close(fd);
    // The reply is sent only once Drain has ended, so the job's bytes are already complete here.
    EXPECT_EQ(peer.Received(0), "job bytes");
}

TEST(ScriptedPeer, CloseMidTransferMakesTheSenderFail)
{
    ScriptedPeer peer;
    peer.Next().Expect(10).Close();
    ASSERT_TRUE(peer.Start());
    int fd = Dial(peer.Port());
    ASSERT_GE(fd, 0);
    // The first blocks may still go into the kernel's buffers after the peer has closed. Sending
    // has to continue until the reset comes back and makes a send fail.
    std::string block(65536, 'x');
    bool failed = false;
    for (int i = 0; i < 200 && !failed; i++) /* at most about 13 MB */
        failed = !SendAll(fd, block);
    EXPECT_TRUE(failed);
    // Which error appears is a matter of timing: ECONNRESET reports the reset itself, EPIPE a send
    // on a connection already known to be down.
    EXPECT_TRUE(errno == EPIPE || errno == ECONNRESET) << strerror(errno);
    close(fd);
}

TEST(ScriptedPeer, TellsAResetFromAnOrderlyClose)
{
    struct Case {
        const char *name;
        bool lingerZero;
        ScriptedPeer::End expected;
    } cases[] = {
        {"shutdown then close: orderly", false, ScriptedPeer::End::Eof},
        {"shutdown then linger-0 close: reset after the FIN", true, ScriptedPeer::End::Reset},
    };
    ScriptedPeer peer;
    ASSERT_TRUE(peer.Start());
    // One peer serves both cases, so i follows the number of the connection in the order accepted.
    size_t i = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Dial(peer.Port());
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(SendAll(fd, "data"));
        shutdown(fd, SHUT_WR);
        // The peer must have seen the FIN before the socket is closed, so that in the second case
        // the reset comes after an orderly end.
        ASSERT_TRUE(peer.WaitScriptDone(i, 2000));
        if (c.lingerZero) {
            // Linger switched on with zero seconds makes close send a reset.
            linger lg{1, 0};
            setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
        }
        close(fd);
        // The reset arrives after the end was already seen, so the second case allows up to 2000
        // ms for it. The first waits 100 ms to see that none follows.
        EXPECT_EQ(peer.EndOf(i, c.lingerZero ? 2000 : 100), c.expected);
        i++;
    }
}

TEST(ScriptedPeer, RefusingPortRefusesAndSilentListenerNeverCompletes)
{
    uint16_t refusing = ScriptedPeer::RefusingPort();
    ASSERT_NE(refusing, 0);
    errno = 0;
    EXPECT_EQ(Dial(refusing), -1);
    EXPECT_EQ(errno, ECONNREFUSED);

    SilentListener silent;
    std::string error;
    ASSERT_TRUE(silent.Start(&error)) << error;
    // The second attempt shows that the first, now closed, did not leave the listener able to
    // complete a connect.
    for (int attempt = 0; attempt < 2; attempt++) {
        // Dial would block in connect here, so the socket is made non-blocking and connect returns
        // at once with EINPROGRESS.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_in sa;
        memset(&sa, 0, sizeof sa);
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sa.sin_port = htons(silent.Port());
        EXPECT_EQ(connect(fd, (sockaddr *)&sa, sizeof sa), -1);
        EXPECT_EQ(errno, EINPROGRESS);
        // A pending connect becomes writable when it succeeds and is also reported when it fails,
        // so a poll result of 0 rules out both.
        pollfd p{fd, POLLOUT, 0};
        EXPECT_EQ(poll(&p, 1, 100), 0) << "the connect must stay pending";
        close(fd);
    }
}

/* ---- LPRng ---- */

class LprngTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why = Lprng::Unavailable();
        // A skip returns from SetUp at once, so no daemon is started and the test body does not
        // run. A failed start keeps the body from running too.
        if (!why.empty())
            GTEST_SKIP() << why;
        std::string error;
        ASSERT_TRUE(lpd_.Start(&error)) << error;
    }
    Lprng lpd_;
};

TEST_F(LprngTest, CountedJobPrintsByteIdentical)
{
    std::string data = BinaryData(10000);
    // The three tests use reserved source ports 1023, 1022 and 1021, so none depends on a port
    // another has just used.
    int fd = Dial(Lprng::kPort, 1023);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, Subcommand('\x02', kControl.size(), "cfA001vm")));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, kControl + std::string(1, '\0')));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, Subcommand('\x03', data.size(), "dfA001vm")));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, data + std::string(1, '\0')));
    ASSERT_EQ(RecvByte(fd), 0);
    close(fd);

    // The last zero byte acknowledges receipt, not printing, so the output has to be waited for.
    ASSERT_TRUE(lpd_.WaitOutput(data.size(), 10000)) << lpd_.Log();
    EXPECT_TRUE(lpd_.Output() == data) << "printed " << lpd_.Output().size() << " bytes";
}

TEST_F(LprngTest, RefusesTheStreamedAnnouncement)
{
    int fd = Dial(Lprng::kPort, 1022);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(SendAll(fd, "\x02lp\n"));
    ASSERT_EQ(RecvByte(fd), 0);
    // The control file is sent and accepted first, so the refusal below can only concern the data
    // file's announcement.
    ASSERT_TRUE(SendAll(fd, Subcommand('\x02', kControl.size(), "cfA002vm")));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, kControl + std::string(1, '\0')));
    ASSERT_EQ(RecvByte(fd), 0);
    ASSERT_TRUE(SendAll(fd, "\x03" "125899906843000 dfA002vm\n"));
    int answer = RecvByte(fd);
    EXPECT_NE(answer, 0) << "LPRng takes no data file of that size";
    // RecvByte gives -1 for a close or silence, so this check tells a real refusal byte from no
    // answer at all.
    EXPECT_NE(answer, -1) << "LPRng answers the announcement";
    close(fd);
}

TEST_F(LprngTest, UnknownQueueRefusesTheReceiveJobCommand)
{
    int fd = Dial(Lprng::kPort, 1021);
    ASSERT_GE(fd, 0) << strerror(errno);
    ASSERT_TRUE(SendAll(fd, "\x02nosuchqueue\n"));
    int answer = RecvByte(fd);
    EXPECT_NE(answer, 0);
    // As above, the refusal must be a byte that was sent, not a dropped connection.
    EXPECT_NE(answer, -1);
    close(fd);
}

/* ---- p910nd ---- */

TEST(P910nd, BytesArriveByteIdenticalAndTruncateClearsTheOutput)
{
    std::string why = P910nd::Unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    P910nd printer;
    std::string error;
    ASSERT_TRUE(printer.Start(&error)) << error;

    // The long job goes first: if Truncate left its 50000 bytes in place, the output could not
    // equal "short".
    struct Job {
        const char *name;
        std::string bytes;
    } jobs[] = {
        {"a long binary job", BinaryData(50000)},
        {"a short job after truncating", "short"},
    };
    for (const Job &job : jobs) {
        SCOPED_TRACE(job.name);
        printer.Truncate();
        int fd = Dial(P910nd::kPort);
        ASSERT_GE(fd, 0) << strerror(errno);
        ASSERT_TRUE(SendAll(fd, job.bytes));
        // A raw connection carries no length, so the half close is what marks the end of the job.
        shutdown(fd, SHUT_WR);
        EXPECT_EQ(RecvToEnd(fd), "") << "p910nd sends nothing back and closes";
        close(fd);
        // This wait goes by the number of bytes only. The content is compared in the next step.
        ASSERT_TRUE(printer.WaitOutput(job.bytes.size(), 5000)) << printer.Log();
        EXPECT_TRUE(printer.Output() == job.bytes)
            << "printed " << printer.Output().size() << " bytes";
    }
}
