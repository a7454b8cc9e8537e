/*
 * LpdTest: the monitor initialised on a fresh machine, a printer with one
 * job, and a port record filled as the job paths fill it before an LPD
 * submission: job 7 of user alice, document "Report", queue "lp", spool
 * directory C:\SPOOL\, this computer "ws1.example.test" (known to the
 * resolver as 127.0.0.1), destination 127.0.0.1.
 *
 * Include after every standard or system header (it includes winsock.h).
 */
#ifndef OVNBR_TESTS_LPD_FIXTURE_H
#define OVNBR_TESTS_LPD_FIXTURE_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "config/config.h"
#include "lpd/lpd.h"
#include "monitor/monitor.h"
#include "monitor/port.h"
#include "platform/clock.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/text.h"
#include "tests/support/monitor.h"
#include "tests/support/netns.h"
#include "transport/tcp.h"
#include "platform/winsock.h"

/* Gives LPD tests a record filled by hand, so they can run a submission without StartDocPort. The
   names must agree: job number 7 appears as 007 in the temporary file paths and in the file names
   of the expected control file. */
class LpdTest : public MonitorTest {
public: /* the tables' set-up functions reach into the fixture */
    static constexpr const char *kPrinter = "Laser";
    static constexpr const char *kLocalName = "ws1.example.test";
    static constexpr const char *kDataPath = "C:\\SPOOL\\OVNBR007.dtf";
    /* SetUp writes the data file only; this path is where the control file belongs. */
    static constexpr const char *kControlPath = "C:\\SPOOL\\OVNBR007.ctf";

    void SetUp() override {
        MonitorTest::SetUp();
        if (!HasPrivateNetwork())
            GTEST_SKIP() << "needs root: a private network namespace and the reserved "
                            "source ports 600-1023";
        ASSERT_TRUE(Initialize());
        ASSERT_TRUE(CreateDirectoryA("C:\\SPOOL", nullptr));
        PlatWinsockSetHostName(kLocalName);
        PlatWinsockAddHost(kLocalName, "127.0.0.1");
        ASSERT_TRUE(PlatSpoolerAddPrinter(kPrinter, "NIMBREL1:"));
        /* Clears the record before OpenPrinterA and FillRecord put values in it; the other order
           would lose the printer handle. */
        memset(&rec_, 0, sizeof rec_);
        ASSERT_TRUE(OpenPrinterA((LPSTR)kPrinter, &rec_.printer, nullptr));
        rec_.printerName = (LPSTR)kPrinter;
        /* The spooler's own id for the job, separate from the `jobNumber` 7 that goes into the
           file names. */
        job_ = rec_.jobId = PlatSpoolerSubmitJob(kPrinter, "Report", "alice");
        ASSERT_NE(job_, 0u);
        FillRecord();
        /* Needs the directory created above. The content is 5 bytes long. */
        ASSERT_TRUE(WriteFile(kDataPath, "data\n"));
        /* Taken last, once the data file is closed again, so a test can compare a later count with
           it to find handles left open. */
        openFiles_ = PlatOpenFileCount();
    }
    void TearDown() override {
        if (rec_.socket != INVALID_SOCKET)
            TcpClose(&rec_);
        if (rec_.printer != nullptr)
            ClosePrinter(rec_.printer);
        /* Null arguments undo the host name and resolver entry from SetUp, so they do not reach
           the next test. */
        PlatWinsockSetHostName(nullptr);
        PlatWinsockAddHost(nullptr, nullptr);
        MonitorTest::TearDown();
    }

    /* The record as StartDocPort leaves it for protocol 1. */
    void FillRecord() {
        /* Zero is not the "no socket" value, so the memset is not enough: TearDown would take 0
           for an open socket and close it. */
        rec_.socket = INVALID_SOCKET;
        rec_.protocol = PROTOCOL_LPR_COUNTED;
        rec_.pollInterval = 1000;
        rec_.lastTick = GetTickCount();
        rec_.jobNumber = 7;
        rec_.serverPort = LPD_SERVER_PORT;
        strcpy(rec_.address, "127.0.0.1");
        strcpy(rec_.queueName, "lp");
        strcpy(rec_.userName, "alice");
        strcpy(rec_.docName, "Report");
        strcpy(rec_.spoolDir, "C:\\SPOOL\\");
        /* `spoolDir`, this stem and ".dtf" together must spell kDataPath. */
        strcpy(rec_.tempStem, "OVNBR007");
        strcpy(rec_.dataFileType, "l");
        rec_.hostName[0] = '\0';
    }

    /* The control file of the fixture's job. */
    static std::string Control() {
        /* P comes from the user name, J and N from the document name, and the l line's letter from
           `dataFileType`. The host "ws1" is kLocalName up to its first dot. */
        return "Hws1\nPalice\nJReport\nldfA007ws1\nUdfA007ws1\nNReport\n";
    }

    static bool WriteFile(const char *path, const std::string &bytes) {
        /* Replaces an existing file, so old content never remains behind shorter new content. */
        HANDLE f = CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return false;
        DWORD written = 0;
        /* The `::` is needed because this class has a WriteFile of its own, which hides the
           system's. */
        BOOL ok = ::WriteFile(f, bytes.data(), (DWORD)bytes.size(), &written, nullptr);
        CloseHandle(f);
        return ok && written == bytes.size();
    }
    static std::string ReadFile(const char *path) {
        HANDLE f = CreateFileA(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return "<missing>";
        std::string out;
        char buffer[4096];
        DWORD got = 0;
        /* Appends by length, so zero bytes in the file are kept; the loop ends at end of file or
           at a failed read. */
        while (::ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got > 0)
            out.append(buffer, got);
        CloseHandle(f);
        return out;
    }
    static bool Exists(const char *path) {
        /* True for a directory too, since only the attributes are asked for. */
        return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES;
    }

    /* PortNum, or -1 when missing. */
    static long PortNum() {
        DWORD value = 0;
        EnterCriticalSection(&MonitorLock);
        /* A result of 0 means the value was read. */
        int read = GetMonitorDword(CONFIG_SUBKEY, "PortNum", &value);
        LeaveCriticalSection(&MonitorLock);
        return read == 0 ? (long)value : -1;
    }
    static void SetPortNum(long value) {
        EnterCriticalSection(&MonitorLock);
        /* A negative number removes the value, matching the -1 PortNum returns, so
           SetPortNum(PortNum()) restores either state. */
        if (value < 0)
            DeleteMonitorValue(CONFIG_SUBKEY, "PortNum");
        else
            SetMonitorDword(CONFIG_SUBKEY, "PortNum", (DWORD)value);
        LeaveCriticalSection(&MonitorLock);
    }

    /* The bytes of a counted subcommand and its file. */
    static std::string FileBytes(char command, const std::string &name,
                                 const std::string &content) {
        /* For command 3, name "dfA007ws1" and content "data\n" this gives byte 3, "5 dfA007ws1\n",
           the 5 content bytes and a zero byte. The count leaves out that zero, which is built by
           length because a "\0" literal would append nothing. */
        return std::string(1, command) + std::to_string(content.size()) + " " + name + "\n" +
               content + std::string(1, '\0');
    }

    PortRecord rec_;
    DWORD job_ = 0;
    int openFiles_ = 0;
};

/* Reads `rec_`, so it works only inside this fixture's tests. The loop form makes both checks a
   single statement, usable after an `if` without braces. */
#define EXPECT_PAIR(cls, code)                                                          \
    do {                                                                                \
        EXPECT_EQ((LONG)(cls), rec_.errClass) << "errClass";                            \
        EXPECT_EQ((LONG)(code), rec_.errCode) << "errCode";                             \
    } while (0)

#endif
