/*
 * Drives the monitor's function table through whole documents, and makes the data, block sizes and
 * clock samples the tests need for that. ConfigurePort writes registry values and remembers the
 * port's name; Ready then picks the table and adds a printer for each remembered name, so ports
 * must be configured first. Print passes a job through StartDoc, Write and EndDoc, which call the
 * table Ready chose. ClockProbe schedules its samples ahead and is read afterwards. TearDown runs
 * its leak checks only if Ready finished.
 */
#include "tests/job_paths.h"

#include <dirent.h>

#include <cstring>

#include "monitor/port.h"
#include "platform/fault.h"
#include "platform/files.h"
#include "platform/kernel.h"
#include "platform/spooler.h"
#include "platform/winsock.h"
#include "tests/support/machine.h"

std::string JobBytes(size_t size, unsigned seed)
{
    std::string data(size, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        // Unsigned arithmetic wraps, so a seed gives the same bytes on each run. Seed 0 starts at
        // 1, steps to 1103527590, and bits 16 to 23 of that give 0xC6 as the first byte.
        x = x * 1103515245u + 12345u;
        data[i] = (char)(x >> 16); /* every byte value, zero and line feeds included */
    }
    return data;
}

std::vector<size_t> UnevenBlocks(size_t total, size_t largest)
{
    const size_t cycle[] = {1, largest, 4093, 17, largest / 3 + 1, 65537 % (largest + 1), 511};
    std::vector<size_t> blocks;
    size_t done = 0;
    // For total 5000 and largest 4096 the blocks are 1, 4096 and 903, the last cut from 4093 to
    // what remains. A total of 0 gives no blocks.
    for (size_t i = 0; done < total; i++) {
        size_t n = cycle[i % (sizeof cycle / sizeof cycle[0])];
        // The remainder entry is 0 when `largest` is 65536, and an empty block would not advance
        // the job.
        if (n == 0)
            n = 1;
        if (n > total - done)
            n = total - done;
        blocks.push_back(n);
        done += n;
    }
    return blocks;
}

int OpenDescriptors()
{
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    while (dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1; /* the directory's own descriptor */
}

void JobPathTest::SetUp()
{
    MonitorTest::SetUp();
    // Taken after the base set-up, and compared before the base tear-down, so descriptors the base
    // holds open count on both sides.
    fdBaseline_ = OpenDescriptors();
}

void JobPathTest::TearDown()
{
    if (ready_) {
        EXPECT_EQ(std::vector<std::string>(), SpoolFiles()) << "temporary job files left behind";
        EXPECT_EQ(0, PlatOpenPrinterCount()) << "printer handles left open";
        EXPECT_EQ(0, PlatOpenFileCount()) << "file handles left open";
        EXPECT_EQ(0, PlatWinsockOpenSockets()) << "sockets left open";
        EXPECT_EQ(fdBaseline_, OpenDescriptors()) << "file descriptors left open";
    }
    MonitorTest::TearDown();
}

void JobPathTest::ConfigurePort(const std::string &name, const std::string &address,
                                unsigned protocol, const char *queue, unsigned serverPort)
{
    ASSERT_TRUE(SetPortsValue(name, address));
    if (protocol != 0) {
        ASSERT_TRUE(SetPortDwordValue(name, "Protocol", protocol));
    }
    if (queue != nullptr) {
        ASSERT_TRUE(SetPortStringValue(name, "PrtQName", queue));
    }
    if (serverPort != 0) {
        ASSERT_TRUE(SetPortDwordValue(name, "SvrPort", serverPort));
    }
    // A failed ASSERT above returns first, so only fully configured ports get a printer in Ready.
    ports_.push_back(name);
}

void JobPathTest::Ready(const MONITOR *table)
{
    if (table == nullptr) {
        ASSERT_TRUE(Initialize());
        monitor_ = &table_;
    } else {
        monitor_ = table;
    }
    for (const std::string &port : ports_)
        ASSERT_TRUE(PlatSpoolerAddPrinter(PrinterOf(port).c_str(), port.c_str()));
    // Set last: a failed ASSERT leaves it false, and TearDown then skips the leak checks.
    ready_ = true;
}

HANDLE JobPathTest::OpenPort(const std::string &name)
{
    HANDLE handle = nullptr;
    EXPECT_TRUE(Table().pfnOpenPort((LPSTR)name.c_str(), &handle)) << name;
    return handle;
}

DWORD JobPathTest::SubmitJob(const std::string &port, const std::string &document)
{
    DWORD id = PlatSpoolerSubmitJob(PrinterOf(port).c_str(), document.c_str(), "alice");
    EXPECT_NE(0u, id);
    PlatSpoolerMarkPrinting(id);
    return id;
}

BOOL JobPathTest::StartDoc(HANDLE port, const std::string &printer, DWORD jobId, DWORD level,
                           const char *document)
{
    // Zeroed, so the output file and data type are null. The structure lives only for the call,
    // and `level` is passed on unchanged.
    DOC_INFO_1A info{};
    info.pDocName = (LPSTR)document;
    return Table().pfnStartDocPort(port, (LPSTR)printer.c_str(), jobId, level, (LPBYTE)&info);
}

BOOL JobPathTest::Write(HANDLE port, const void *data, DWORD count, DWORD *written)
{
    // Starts nonzero so that a call which leaves the count untouched does not look like a write of
    // 0 bytes.
    DWORD moved = 0xdeadbeef;
    BOOL ok = Table().pfnWritePort(port, (LPBYTE)data, count, &moved);
    if (written != nullptr)
        *written = moved;
    return ok;
}

BOOL JobPathTest::EndDoc(HANDLE port) { return Table().pfnEndDocPort(port); }

bool JobPathTest::Print(HANDLE port, const std::string &printer, DWORD jobId, DWORD level,
                        const std::string &data, const std::vector<size_t> &blocks,
                        const char *document)
{
    if (!StartDoc(port, printer, jobId, level, document)) {
        ADD_FAILURE() << "StartDocPort failed: " << GetLastError();
        return false;
    }
    size_t at = 0;
    for (size_t n : blocks) {
        DWORD written = 0;
        // A short write counts as a failure even when the call itself reports success.
        if (!Write(port, data.data() + at, (DWORD)n, &written) || written != n) {
            ADD_FAILURE() << "WritePort of " << n << " bytes at " << at << " wrote " << written
                          << ", error " << GetLastError();
            // Closes the document so that the port is not left in the middle of it. The message
            // above reads the last error first, before this call can change it.
            EndDoc(port);
            return false;
        }
        at += n;
    }
    EXPECT_EQ(data.size(), at) << "the blocks cover the job";
    if (!EndDoc(port)) {
        ADD_FAILURE() << "EndDocPort failed: " << GetLastError();
        return false;
    }
    return true;
}

std::vector<std::string> JobPathTest::Texts(DWORD jobId)
{
    std::vector<std::string> texts;
    char text[256];
    // Stops at the first index with no text; the bound keeps a faulty spooler from looping
    // forever.
    for (int i = 0; i < 10000 && PlatSpoolerJobText(jobId, i, text, sizeof text); i++)
        texts.push_back(text);
    return texts;
}

int JobPathTest::Commands(DWORD jobId, DWORD command)
{
    return PlatSpoolerCommandCount(jobId, command);
}

DWORD JobPathTest::JobStatus(DWORD jobId)
{
    PLAT_SPOOL_JOB job;
    EXPECT_TRUE(PlatSpoolerGetJob(jobId, &job));
    return job.status;
}

bool JobPathTest::Queued(DWORD jobId)
{
    PLAT_SPOOL_JOB job;
    EXPECT_TRUE(PlatSpoolerGetJob(jobId, &job));
    return job.queued != FALSE;
}

std::vector<std::string> JobPathTest::SpoolFiles() const
{
    std::vector<std::string> names;
    for (const std::string &name : ListDir(SpoolDirHost()))
        if (strncasecmp(name.c_str(), "OVNBR", 5) == 0)
            names.push_back(name);
    return names;
}

ClockProbe::ClockProbe(std::function<long(void)> sample, int count, int stepMs)
    : sample_(std::move(sample)), slots_(count), values_(count, -1), stepMs_(stepMs)
{
    // Sampled before any timer is set, so changes that came before the probe are not reported as
    // rises.
    initial_ = sample_();
    PLAT_MS now = PlatClockNow();
    for (int i = 0; i < count; i++) {
        // `slots_` gets its full size in the constructor and never grows, so the address given to
        // the timer stays valid.
        slots_[i] = Slot{this, i};
        ids_.push_back(PlatClockSchedule(now + (PLAT_MS)(i + 1) * stepMs, Fire, &slots_[i]));
    }
}

ClockProbe::~ClockProbe()
{
    for (int id : ids_)
        if (id != 0)
            PlatClockCancel(id);
}

void ClockProbe::Fire(void *context)
{
    Slot *slot = (Slot *)context;
    slot->probe->values_[slot->index] = slot->probe->sample_();
}

std::vector<double> ClockProbe::Rises() const
{
    std::vector<double> moments;
    long previous = initial_;
    // With an initial 0, a step of 100 ms and samples 0, 1, 1, 3, the result is 0.2 and 0.4: a
    // jump of two is one moment.
    for (size_t i = 0; i < values_.size(); i++) {
        if (values_[i] < 0)
            break; /* the clock never got this far */
        if (values_[i] > previous)
            moments.push_back((double)(i + 1) * stepMs_ / 1000.0);
        previous = values_[i];
    }
    return moments;
}

double ClockProbe::FirstAbove(long value) const
{
    // Samples not yet taken hold -1, so they cannot exceed a `value` of 0 or more.
    for (size_t i = 0; i < values_.size(); i++)
        if (values_[i] > value)
            return (double)(i + 1) * stepMs_ / 1000.0;
    return -1;
}

std::vector<double> Gaps(const std::vector<double> &moments)
{
    std::vector<double> gaps;
    for (size_t i = 1; i < moments.size(); i++)
        gaps.push_back(moments[i] - moments[i - 1]);
    return gaps;
}

long TextsSet(DWORD jobId)
{
    PLAT_SPOOL_JOB info;
    return PlatSpoolerGetJob(jobId, &info) ? info.textsSet : -1;
}

std::string CurrentText(DWORD jobId)
{
    PLAT_SPOOL_JOB info;
    return PlatSpoolerGetJob(jobId, &info) ? info.statusText : "";
}

// As long as the 100 ms step of TextProbe and ConnectProbe, so one more of their pending samples
// falls due.
void SettleProbes() { PlatClockAdvance(100); }

ClockProbe TextProbe(DWORD jobId, int seconds)
{
    // The probe is built directly in the caller's variable, with no copy or move, so the pointers
    // its slots keep stay right. 3 seconds give 30 samples.
    return ClockProbe([jobId] { return TextsSet(jobId); }, seconds * 10, 100);
}

ClockProbe ConnectProbe(int seconds)
{
    return ClockProbe([] { return (long)PlatFaultCalls("connect"); }, seconds * 10, 100);
}
