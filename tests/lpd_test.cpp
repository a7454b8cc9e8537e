/*
 * LPD job submission against the scripted loopback printer, on the
 * virtual clock: the exact bytes of the counted, streamed and raw
 * exchanges, every failure of a submission with the state it leaves
 * (connection reset, PortNum kept, nothing left open), the control file
 * byte for byte, the PortNum bookkeeping, and a sweep of injected faults.
 *
 * Needs root (the private network and reserved source ports); without it
 * every test skips.
 */
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/scripted_peer.h"
#include "tests/lpd_fixture.h"

namespace {

/* A peer for the fixture's record: the next connection runs `script`. */
bool StartPeer(ScriptedPeer &peer, PortRecord &rec)
{
    std::string error;
    // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
    // that returns bool. The callers wrap this function in ASSERT_TRUE, so a peer that did not
    // start still ends the test.
    if (!peer.Start(&error)) {
        ADD_FAILURE() << error;
        return false;
    }
    // The port is read only once the peer has started. It goes into the record, so FillRecord has
    // to run before this function, or serverPort has to be set again afterwards.
    rec.serverPort = peer.Port();
    return true;
}

/* ---- the exchanges ---- */

TEST_F(LpdTest, CountedJobSendsExactBytesAndClosesInOrder) {
    struct Row {
        const char *why;
        std::string data;
        int dataReads;
    };
    std::string binary, large;
    // 7 is odd, so i * 7 runs through all 256 byte values in every 256 bytes, including zero, line
    // feed and the bytes that begin LPD commands.
    for (int i = 0; i < 20000; i++)
        binary += (char)(i * 7);
    // 1048576 + 20000 bytes. 13 * i alone repeats every 256 bytes, which would make all 4 KiB
    // blocks alike; adding i / 4096 makes neighbouring blocks differ, so a block sent twice or out
    // of order shows in the comparison.
    for (int i = 0; i < (1 << 20) + 20000; i++)
        large += (char)(i * 13 + i / 4096);
    const Row rows[] = {
        {"an empty data file: size 0, then the zero byte and the acknowledgements", "", 0},
        {"20000 binary bytes in one piece", binary, 1},
        {"1 MiB and more: a piece of 1 MiB and the rest", large, 2},
    };
    int row = 0;
    for (const Row &r : rows) {
        SCOPED_TRACE(r.why);
        // A submission writes into the record (it fills hostName and the file names), so each row
        // starts from a fresh one. PortNum is not reset here and carries over from row to row.
        FillRecord();
        ASSERT_TRUE(WriteFile(kDataPath, r.data));
        ScriptedPeer peer;
        peer.Next().Lpd();
        ASSERT_TRUE(StartPeer(peer, rec_));
        // Restarts the count of ReadFile calls, so that the number checked below belongs to this
        // submission alone.
        PlatFaultClear("ReadFile");
        EXPECT_EQ(0, SubmitCountedJob(&rec_));
        EXPECT_PAIR(0, 0);
        EXPECT_EQ(INVALID_SOCKET, rec_.socket);
        ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
        // The order on the wire is the receive-job command, the control file, then the data file.
        // For a data file holding "data\n", FileBytes gives the byte 3, "5 dfA007ws1", a line
        // feed, the five bytes and a closing zero byte.
        EXPECT_EQ("\x02lp\n" + FileBytes('\x02', "cfA007ws1", Control()) +
                      FileBytes('\x03', "dfA007ws1", r.data),
                  peer.Received(0));
        // One read for the control file plus those of the data file: 1 + 0 for the empty one, 1 +
        // 1 for 20000 bytes, 1 + 2 for the one above 1 MiB.
        EXPECT_EQ(1 + r.dataReads, PlatFaultCalls("ReadFile"))
            << "the control file in one piece, then the data file's pieces";
        EXPECT_EQ(ScriptedPeer::End::Eof, peer.EndOf(0, 300));
        EXPECT_STREQ("ws1", rec_.hostName) << "the short name fills an empty hostName";
        EXPECT_EQ(Control(), ReadFile(kControlPath)) << "the control file stays on disk";
        // Each connection uses up one port, so the three rows leave 1022, 1021 and 1020.
        EXPECT_EQ(1022 - row, PortNum());
        EXPECT_EQ(0, PlatWinsockOpenSockets());
        EXPECT_EQ(openFiles_, PlatOpenFileCount());
        row++;
    }
}

TEST_F(LpdTest, StreamedJobAnnouncesTheHugeCountAndEndsWithTheClose) {
    ScriptedPeer peer;
    peer.Next().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    rec_.protocol = PROTOCOL_LPR_STREAMED;
    ASSERT_EQ(0, OpenStreamedJob(&rec_));
    EXPECT_TRUE(Exists(kControlPath));
    DWORD written = 0;
    EXPECT_EQ(0, TcpWrite(&rec_, (const BYTE *)"abc", 3, &written));
    EXPECT_EQ(0, TcpWrite(&rec_, (const BYTE *)"def", 3, &written));
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    // The literal is split after \x03 because a hex escape takes every hex digit that follows;
    // joined, the digits of the count would become part of the escape.
    EXPECT_EQ("\x02lp\n" + FileBytes('\x02', "cfA007ws1", Control()) +
                  "\x03" "125899906843000 dfA007ws1\nabcdef",
              peer.Received(0))
        << "no zero byte follows the streamed data";
    ScriptedPeer::LpdJob job = peer.Job(0);
    ASSERT_NE(nullptr, job.Data());
    EXPECT_TRUE(job.Data()->streamed);
    EXPECT_EQ("abcdef", job.Data()->content);
    // This is where the two kinds of job differ: SubmitCountedJob leaves its control file on disk,
    // while CloseStreamedJob removes it.
    EXPECT_FALSE(Exists(kControlPath)) << "the close deletes the control file";
    EXPECT_EQ(1022, PortNum());
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ(openFiles_, PlatOpenFileCount());
}

TEST_F(LpdTest, RawJobSendsOnlyTheDataAndDrainsBeforeTheClose) {
    // A file under the control file's own name shows whether a raw job touches that path: it must
    // survive both the open, which writes none, and the close, which deletes none.
    ASSERT_TRUE(WriteFile(kControlPath, "left by another job"));
    ScriptedPeer peer;
    // The peer sends its answer only after it has seen the end of the data. The close therefore
    // has to shut down its sending side first and read afterwards; reading first would leave both
    // sides waiting for each other.
    peer.Next().Drain().Send("status").Close(); /* answers after the half-close */
    ASSERT_TRUE(StartPeer(peer, rec_));
    rec_.protocol = PROTOCOL_RAW;
    ASSERT_EQ(0, OpenStreamedJob(&rec_));
    EXPECT_EQ("left by another job", ReadFile(kControlPath)) << "no control file is written";
    DWORD written = 0;
    EXPECT_EQ(0, TcpWrite(&rec_, (const BYTE *)"%!PS\n", 5, &written));
    // Counts only the recv calls of the close. At least two are needed: one that takes "status"
    // and one that sees the end of the connection.
    PlatFaultClear("recv");
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_GE(PlatFaultCalls("recv"), 2) << "the printer's answer was drained";
    EXPECT_PAIR(0, 0);
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    EXPECT_EQ("%!PS\n", peer.Received(0));
    EXPECT_TRUE(Exists(kControlPath)) << "a raw close deletes nothing";
    EXPECT_EQ(1022, PortNum());
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

/* ---- failures ---- */

TEST_F(LpdTest, EveryFailureLeavesItsPairAResetAndPortNumMovedOn) {
    const std::string ctl = Control();
    // One failure: setup spoils one thing after the record and files have been made good, errClass
    // and errCode are the pair expected, and connects says whether the failure comes after the
    // connection is made. The bytes in sent show how far the job got.
    struct Row {
        const char *why;
        std::function<void(LpdTest &, ScriptedPeer::Script &)> setup;
        LONG errClass, errCode;
        bool connects;
        std::string sent; /* what the printer received; "*" not checked */
    };
    const std::string job = "\x02lp\n";
    const std::string control = FileBytes('\x02', "cfA007ws1", ctl);
    const std::string dataLine = "\x03" "5 dfA007ws1\n";
    const std::vector<Row> rows = {
        {"gethostname fails",
         [](LpdTest &, ScriptedPeer::Script &) {
             // The last two arguments are how many calls fail and how many pass before that: here
             // the first call fails, once.
             PlatFaultSet("gethostname", WSAENETDOWN, 1, 0);
         },
         1, 40, false, ""},
        {"this computer's name is empty",
         [](LpdTest &, ScriptedPeer::Script &) { PlatWinsockSetHostName(""); }, 1, 40, false,
         ""},
        {"this computer's whole name does not resolve",
         [](LpdTest &, ScriptedPeer::Script &) {
             PlatFaultSet("gethostbyname", WSAHOST_NOT_FOUND, 1, 0);
         },
         1, 41, false, ""},
        {"the control file cannot be created",
         [](LpdTest &t, ScriptedPeer::Script &s) {
             // The connection is made but nothing is sent: the control file is created after the
             // connect and before the receive-job command.
             strcpy(t.rec_.spoolDir, "C:\\MISSING\\");
             s.Lpd();
         },
         1, 20, true, ""},
        {"a control-file write fails: the lines before it stay on disk",
         [](LpdTest &, ScriptedPeer::Script &s) {
             // Each line of the control file is a write of its own. Two writes pass and the third
             // fails, so the H and P lines are on disk and the J line is not.
             PlatFaultSet("WriteFile", ERROR_DISK_FULL, 1, 2);
             s.Lpd();
         },
         1, 21, true, ""},
        {"the data file cannot be opened",
         [](LpdTest &, ScriptedPeer::Script &s) {
             // The control file has gone out complete by the time this shows, because the data
             // file is opened only after it.
             DeleteFileA(kDataPath);
             s.Lpd();
         },
         1, 20, true, job + control},
        {"a read of the data file fails",
         [](LpdTest &, ScriptedPeer::Script &s) {
             // The first ReadFile reads the control file, so one call is let through and the data
             // file's read fails. By then its size has been announced, which is why dataLine is
             // among the bytes received.
             PlatFaultSet("ReadFile", ERROR_READ_FAULT, 1, 1);
             s.Lpd();
         },
         1, 22, true, job + control + dataLine},
        {"the receive-job command is refused: no file is sent",
         [](LpdTest &, ScriptedPeer::Script &s) {
             ScriptedPeer::LpdOptions o;
             o.receiveJobAck = 1;
             s.Lpd(o);
         },
         2, 100, true, job},
        {"the receive-job command is never answered: 120 rounds",
         [](LpdTest &, ScriptedPeer::Script &s) {
             ScriptedPeer::LpdOptions o;
             // With -1 the peer keeps the connection open and sends no acknowledgement, so the
             // submission has to give up by its own count of rounds.
             o.receiveJobAck = -1;
             s.Lpd(o);
         },
         5, 140, true, job},
        {"a refused receive-file subcommand stops the job",
         [](LpdTest &, ScriptedPeer::Script &s) {
             ScriptedPeer::LpdOptions o;
             // The first subcommand is the control file's, so only its line up to the line feed is
             // sent and none of its contents.
             o.subcommandAck = 1;
             s.Lpd(o);
         },
         2, 101, true, job + control.substr(0, control.find('\n') + 1)},
        {"a refusal after a file's contents stops the job",
         [ctl](LpdTest &, ScriptedPeer::Script &s) {
             // Written out by hand because the refusal has to come late: the command and the
             // control file's subcommand are accepted, then the contents and their zero byte
             // (hence size + 1) are answered with 2.
             s.ExpectLine().SendByte(0).ExpectLine().SendByte(0).Expect(ctl.size() + 1).SendByte(2);
         },
         2, 101, true, job + control},
        {"a queue name with a line feed would add a command",
         [](LpdTest &t, ScriptedPeer::Script &s) {
             strcpy(t.rec_.queueName, "lp\n\x02other");
             s.Lpd();
         },
         1, 30, true, ""},
        {"a queue name too long for its command line",
         [](LpdTest &t, ScriptedPeer::Script &s) {
             // The command line would be 1 + 254 + 1 = 256 bytes. It is refused before a single
             // byte is sent.
             memset(t.rec_.queueName, 'q', 254);
             t.rec_.queueName[254] = '\0';
             s.Lpd();
         },
         1, 30, true, ""},
        {"a host name too long for the file names' subcommands",
         [](LpdTest &t, ScriptedPeer::Script &s) {
             // The file names would be 6 + 240 = 246 characters before the size and the other
             // parts of the subcommand are added. The check comes before the receive-job command,
             // so the printer never sees a job that cannot be finished.
             memset(t.rec_.hostName, 'h', 240);
             t.rec_.hostName[240] = '\0';
             s.Lpd();
         },
         1, 30, true, ""},
    };
    long port = 1023;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Undoes what the previous row set: its injected faults, and the computer name that one
        // row makes empty.
        PlatFaultClear(nullptr);
        PlatWinsockSetHostName(kLocalName);
        FillRecord();
        ASSERT_TRUE(WriteFile(kDataPath, "data\n"));
        // Without this, a control file left by an earlier row could be taken for the partial one
        // that the disk-full row checks.
        DeleteFileA(kControlPath);
        ScriptedPeer peer;
        // Setup comes after FillRecord and the data file, since it overwrites fields of the one or
        // deletes the other. StartPeer follows and changes only serverPort in the record.
        row.setup(*this, peer.Next());
        ASSERT_TRUE(StartPeer(peer, rec_));
        SetPortNum(port);
        PLAT_MS before = PlatClockNow();
        EXPECT_EQ(-1, SubmitCountedJob(&rec_));
        PLAT_MS took = PlatClockNow() - before;
        EXPECT_PAIR(row.errClass, row.errCode);
        EXPECT_EQ(INVALID_SOCKET, rec_.socket);
        EXPECT_EQ(port - 1, PortNum()) << "the next port is stored whatever the outcome";
        EXPECT_EQ(0, PlatWinsockOpenSockets());
        EXPECT_EQ(openFiles_, PlatOpenFileCount());
        if (row.connects) {
            ASSERT_TRUE(peer.WaitConnections(1, 2000));
            // A finished job ends in Eof and a failed one in Reset, so the printer can tell a job
            // that was broken off from a complete one.
            EXPECT_EQ(ScriptedPeer::End::Reset, peer.EndOf(0, 500)) << "a failure resets";
            ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
            EXPECT_EQ(row.sent, peer.Received(0));
        } else {
            EXPECT_EQ(0u, peer.Connections());
        }
        // 120 rounds of one second on the virtual clock make 120000 ms; the upper bound leaves one
        // more second and 50 ms for the rest of the submission.
        if (row.errClass == 5) {
            EXPECT_GE(took, 120000u);
            EXPECT_LE(took, 121000u + 50);
        }
        if (row.errCode == 21) {
            EXPECT_EQ("Hws1\nPalice\n", ReadFile(kControlPath));
        }
        port--;
    }
}

/* A data file of 2^31 bytes cannot be announced in a signed 32-bit size. */
TEST_F(LpdTest, DataFileOf2GiBIsRefusedBeforeItIsAnnounced) {
    char host[512];
    // truncate is a call of the host system and needs the host's path, not the Windows path the
    // code under test uses.
    ASSERT_TRUE(PlatHostPath(kDataPath, host, sizeof host));
    // 0x80000000 is 2147483648, one more than the largest signed 32-bit value, 2147483647, so this
    // is the smallest size that must be refused.
    ASSERT_EQ(0, truncate(host, 0x80000000LL)) << "a sparse file";
    ScriptedPeer peer;
    peer.Next().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    EXPECT_EQ(-1, SubmitCountedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_FAILED, ERR_CODE_FILE_TOO_LARGE);
    ASSERT_TRUE(peer.WaitScriptDone(0, 2000));
    // The size is looked at only after the control file has been accepted, so the printer holds
    // that file and has seen no data-file subcommand.
    EXPECT_EQ("\x02lp\n" + FileBytes('\x02', "cfA007ws1", Control()), peer.Received(0));
    EXPECT_EQ(ScriptedPeer::End::Reset, peer.EndOf(0, 500));
    EXPECT_EQ(0, PlatWinsockOpenSockets());
    EXPECT_EQ(openFiles_, PlatOpenFileCount());
}

TEST_F(LpdTest, StreamedAnnouncementRefusedIsTheServersRefusal) {
    ScriptedPeer peer;
    /* Takes the control file, then refuses the data file of unknown size. */
    peer.Next().ExpectLine().SendByte(0).ExpectLine().SendByte(0).Expect(Control().size() + 1)
        .SendByte(0).ExpectLine().SendByte(2);
    ASSERT_TRUE(StartPeer(peer, rec_));
    rec_.protocol = PROTOCOL_LPR_STREAMED;
    EXPECT_EQ(-1, OpenStreamedJob(&rec_));
    EXPECT_PAIR(ERR_CLASS_REFUSED, ERR_CODE_FILE_REFUSED);
    // Unlike SubmitCountedJob, a failed OpenStreamedJob leaves the socket open and the control
    // file on disk. CloseStreamedJob must be called after a failure too, or both are left behind.
    EXPECT_NE(INVALID_SOCKET, rec_.socket) << "the close is the caller's";
    // The 0 says that the connection was closed, not that the job was printed; the outcome of the
    // job is in the error pair.
    EXPECT_EQ(0, CloseStreamedJob(&rec_));
    EXPECT_EQ(ScriptedPeer::End::Reset, peer.EndOf(0, 500));
    EXPECT_FALSE(Exists(kControlPath));
    EXPECT_EQ(0, PlatWinsockOpenSockets());
}

/* ---- the control file ---- */

TEST_F(LpdTest, ControlFileByteForByte) {
    struct Row {
        const char *why;
        UINT codePage;
        std::string host, user, doc;
        std::string expected;
        size_t docAfter; /* docName's length in the record afterwards */
    };
    const std::string a150(150, 'a');
    // The two-byte character takes up indexes 98 and 99. A J line of 99 bytes would end in its
    // first half, so in code page 932 it stops at 98. The name is 98 + 2 + 20 = 120 bytes, below
    // the N line's 131, and stays whole there.
    std::string lead98 = std::string(98, 'a') + "\x82\xa0" + std::string(20, 'b');
    // Here the pair is at indexes 130 and 131, across the N line's limit of 131 bytes. Code page
    // 932 cuts before it at 130, while code page 1252 sees two single characters and keeps the
    // first.
    std::string lead130 = std::string(130, 'c') + "\x82\xa0" + std::string(18, 'd');
    const std::string tail = "ldfA007ws1\nUdfA007ws1\n";
    const std::vector<Row> rows = {
        {"the plain job", 1252, "ws1", "alice", "Report",
         "Hws1\nPalice\nJReport\n" + tail + "NReport\n", 6},
        {"host and user of 40 characters: the first 31", 1252, std::string(40, 'h'),
         std::string(40, 'u'), "R",
         "H" + std::string(31, 'h') + "\nP" + std::string(31, 'u') + "\nJR\n" + tail + "NR\n",
         1},
        {"an empty user: a P line alone", 1252, "ws1", "", "R",
         "Hws1\nP\nJR\n" + tail + "NR\n", 1},
        {"a document name of 150 bytes: J 99, N 131, the record cut to 131", 1252, "ws1",
         "alice", a150,
         "Hws1\nPalice\nJ" + a150.substr(0, 99) + "\n" + tail + "N" + a150.substr(0, 131) + "\n",
         131},
        {"control characters in the document name are written as x", 1252, "ws1", "alice",
         "a\tb\nc\rd", "Hws1\nPalice\nJaxbxcxd\n" + tail + "Naxbxcxd\n", 7},
        {"control characters in host and user cannot add a line", 1252, "w\ns1", "al\nPice",
         "R", "Hwxs1\nPalxPice\nJR\n" + tail + "NR\n", 1},
        {"a lead byte at index 98: the J line keeps 98 bytes", 932, "ws1", "alice", lead98,
         "Hws1\nPalice\nJ" + lead98.substr(0, 98) + "\n" + tail + "N" + lead98 + "\n", 120},
        {"a lead byte at index 130: the N line and the record keep 130", 932, "ws1", "alice",
         lead130,
         "Hws1\nPalice\nJ" + lead130.substr(0, 99) + "\n" + tail + "N" + lead130.substr(0, 130) +
             "\n",
         130},
        {"the same bytes in a single-byte code page are cut at 131", 1252, "ws1", "alice",
         lead130,
         "Hws1\nPalice\nJ" + lead130.substr(0, 99) + "\n" + tail + "N" + lead130.substr(0, 131) +
             "\n",
         131},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Where a name may be cut depends on the code page, so it is set before the control file
        // is written.
        PlatSetCodePage(row.codePage);
        FillRecord();
        strcpy(rec_.hostName, row.host.c_str());
        strcpy(rec_.userName, row.user.c_str());
        strcpy(rec_.docName, row.doc.c_str());
        // WriteControlFile is called on its own here, so the test supplies the name that the l and
        // U lines carry; in a submission it is already in the record.
        strcpy(rec_.dataFileName, "dfA007ws1");
        EXPECT_EQ(0, WriteControlFile(&rec_));
        std::string got = ReadFile(kControlPath);
        EXPECT_EQ(row.expected, got);
        // One line feed for each of H, P, J, l, U and N. A seventh would mean that a field had
        // brought in a line of its own.
        EXPECT_EQ(6, (int)std::count(got.begin(), got.end(), '\n'));
        // The record's docName is shortened to what the N line holds: a name of 150 bytes comes
        // back with 131, or 130 where a character would be split.
        EXPECT_EQ(row.docAfter, strlen(rec_.docName));
        EXPECT_EQ(openFiles_, PlatOpenFileCount());
    }
}

TEST_F(LpdTest, ControlCharactersInTheHostNeverReachTheFileNames) {
    // A line feed in a file name would end the receive-file subcommand early and turn the rest
    // into another one. In the host name it is replaced by x, whereas a queue name containing one
    // fails the job.
    strcpy(rec_.hostName, "ws\n1");
    ScriptedPeer peer;
    peer.Next().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    EXPECT_EQ(0, SubmitCountedJob(&rec_));
    EXPECT_STREQ("dfA007wsx1", rec_.dataFileName);
    EXPECT_STREQ("cfA007wsx1", rec_.controlFileName);
    ASSERT_TRUE(peer.WaitScriptDone(0, 5000));
    ScriptedPeer::LpdJob job = peer.Job(0);
    ASSERT_EQ(2u, job.files.size());
    EXPECT_EQ("cfA007wsx1", job.files[0].name);
    EXPECT_EQ("dfA007wsx1", job.files[1].name);
    EXPECT_EQ("data\n", job.files[1].content);
}

/* ---- PortNum ---- */

TEST_F(LpdTest, PortNumMovesDownOnePortPerConnection) {
    struct Row {
        const char *why;
        long stored; /* -1: missing */
        long connectedOn;
        long after;
    };
    const Row rows[] = {
        {"missing: the walk begins at 1023", -1, 1023, 1022},
        {"a connection on 601 leaves 600", 601, 601, 600},
        {"a connection on 600 leaves 1023", 600, 600, 1023},
    };
    ScriptedPeer peer;
    // The default script serves every connection, so one peer lasts for all rows and SourcePort(n)
    // gives the port of the n-th one.
    peer.Default().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    size_t connection = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        FillRecord();
        // FillRecord has overwritten the port that StartPeer stored, so it is set again.
        rec_.serverPort = peer.Port();
        SetPortNum(row.stored);
        EXPECT_EQ(0, SubmitCountedJob(&rec_));
        ASSERT_TRUE(peer.WaitConnections(connection + 1, 2000));
        EXPECT_EQ(row.connectedOn, (long)peer.SourcePort(connection));
        EXPECT_EQ(row.after, PortNum());
        connection++;
    }
    /* A failure before the walk still moves PortNum on. */
    SetPortNum(800);
    // The port is taken before the computer's name is looked up: 800 is used up and 799 stored
    // although no connection was tried.
    PlatFaultSet("gethostname", WSAENETDOWN, 1, 0);
    EXPECT_EQ(-1, SubmitCountedJob(&rec_));
    EXPECT_EQ(799, PortNum());
}

/* Connections of several processes take PortNum in turn before they bind
 * anything, so they start on successive ports; a walk that must pass a
 * port in use goes on below the ports taken meanwhile, unless PortNum is
 * too far from it to be a neighbour's (a start set by hand). */
TEST_F(LpdTest, PortNumIsTakenBeforeTheWalkAndSharedWithOtherWalks) {
    SetPortNum(900);
    PortRecord first, second;
    memset(&first, 0, sizeof first);
    memset(&second, 0, sizeof second);
    TakeSourcePort(&first);
    TakeSourcePort(&second);
    EXPECT_EQ(900, first.sourcePort);
    EXPECT_EQ(899, second.sourcePort) << "the second start is the next port, not the same";
    EXPECT_EQ(898, PortNum());

    /* The walk's start is in use; while the walk pauses there, PortNum
     * may have moved on. */
    struct Row {
        const char *why;
        long start;
        long portNum; /* PortNum when the walk moves on */
        long connectedOn, after;
    };
    // In the first row 899 and 898 went to others while the walk stood at 900, so it jumps to
    // PortNum, 897, and stores 896. In the third, PortNum is 160 ports away and is ignored: the
    // walk goes to 859 and stores 858 over the 700.
    const Row rows[] = {
        {"other connections took 899 and 898: on to 897", 900, 897, 897, 896},
        {"nobody else: the next port down", 880, 879, 879, 878},
        {"PortNum far below, set by hand: the next port down", 860, 700, 859, 858},
        {"PortNum missing: the next port down", 840, -1, 839, 838},
    };
    ScriptedPeer peer;
    peer.Default().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    size_t connection = 0;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.why);
        // Holds the start port on all local addresses, so the walk's own bind to it fails and it
        // has to move on.
        SOCKET holder = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in at;
        memset(&at, 0, sizeof at);
        at.sin_family = AF_INET;
        at.sin_port = htons((u_short)row.start);
        ASSERT_EQ(0, bind(holder, (struct sockaddr *)&at, sizeof at));
        SetPortNum(row.portNum);
        // Puts the record in the state TakeSourcePort leaves, with a start already taken, while
        // PortNum says what other connections did since. TcpConnect begins its walk from this
        // field.
        rec_.sourcePort = row.start;
        ASSERT_NE(INVALID_SOCKET, TcpConnect(&rec_));
        ASSERT_TRUE(peer.WaitConnections(connection + 1, 2000));
        EXPECT_EQ(row.connectedOn, (long)peer.SourcePort(connection));
        // The walk writes the port it ended on back to the record.
        EXPECT_EQ(row.connectedOn, rec_.sourcePort);
        EXPECT_EQ(row.after, PortNum());
        TcpClose(&rec_);
        closesocket(holder);
        connection++;
    }
}

/* ---- fault sweep ---- */

/* Fails the n-th call of each platform entry a submission makes, for every
 * n until a run injects nothing: each run ends in success with a clear
 * pair or in failure with a pair, and leaves no socket or file open. */
TEST_F(LpdTest, FaultSweepLeavesNothingOpen) {
    struct Fault {
        const char *call;
        DWORD error;
    };
    const Fault faults[] = {
        {"socket", WSAEMFILE},          {"ioctlsocket", WSAEINVAL},
        {"bind", WSAEADDRINUSE},        {"connect", WSAECONNREFUSED},
        {"select", WSAENETDOWN},        {"send", WSAECONNRESET},
        {"recv", WSAECONNRESET},        {"shutdown", WSAENOTCONN},
        {"setsockopt", WSAEINVAL},      {"CreateFileA", ERROR_ACCESS_DENIED},
        {"SetEndOfFile", ERROR_ACCESS_DENIED}, {"WriteFile", ERROR_DISK_FULL},
        {"GetFileSize", ERROR_INVALID_HANDLE}, {"ReadFile", ERROR_READ_FAULT},
        {"gethostname", WSAENETDOWN},   {"gethostbyname", WSANO_RECOVERY},
    };
    ScriptedPeer peer;
    peer.Default().Lpd();
    ASSERT_TRUE(StartPeer(peer, rec_));
    int runs = 0;
    for (const Fault &f : faults) {
        // The limit of 40 only bounds the loop; it normally ends at the first n that the
        // submission's calls no longer reach.
        for (int n = 0; n < 40; n++) {
            SCOPED_TRACE(std::string(f.call) + " #" + std::to_string(n + 1));
            PlatFaultClear(nullptr);
            FillRecord();
            rec_.serverPort = peer.Port();
            PlatFaultSet(f.call, f.error, 1, n);
            LONG result = SubmitCountedJob(&rec_);
            // Has to be read before the faults are cleared, as it decides whether the loop goes
            // on.
            bool injected = PlatFaultInjected(f.call) > 0;
            PlatFaultClear(nullptr);
            // A fault need not fail the job: a bind refused with WSAEADDRINUSE, for example, just
            // moves the walk to the next port. Either outcome is accepted as long as the result
            // and the pair agree.
            if (result == 0) {
                EXPECT_PAIR(0, 0);
            } else {
                EXPECT_EQ(-1, result);
                EXPECT_NE(0, rec_.errClass) << "a failure is never reported as success";
            }
            EXPECT_EQ(INVALID_SOCKET, rec_.socket);
            EXPECT_EQ(0, PlatWinsockOpenSockets());
            EXPECT_EQ(openFiles_, PlatOpenFileCount());
            runs++;
            if (!injected)
                break;
        }
    }
    // Guards against a sweep that injects nothing. With 16 entries, that would be 16 runs; if each
    // entry is hit at least once there are 32 or more.
    EXPECT_GT(runs, 30);
}

} // namespace
