/*
 * JobPathTest: printing through the monitor's table as a spooler does,
 * with the stand-in spooler's printers and jobs, and the checks that a
 * document leaves nothing behind.
 *
 *   ConfigurePort / Ready      ports in the registry, then the monitor
 *                              initialised, printers added, ports opened
 *   StartDoc / Write / EndDoc  the table operations of one document
 *   Print                      a whole document in uneven blocks
 *   Texts, Commands            what the monitor told the spooler about a job
 *   ClockProbe                 samples taken on the virtual clock while the
 *                              monitor waits, to read back when things happened
 *
 * TearDown checks, after every test that reached Ready: no temporary job
 * file in the spool directory, no printer handle, file handle or socket of
 * the platform left open, and as many file descriptors as at SetUp (peers
 * are test-body objects, gone by then).
 */
#ifndef OVNBR_TESTS_JOB_PATHS_H
#define OVNBR_TESTS_JOB_PATHS_H

#include <functional>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/printmon.h"
#include "platform/types.h"
#include "tests/support/monitor.h"

/* A job of `size` bytes whose content tells where each byte belongs. */
std::string JobBytes(size_t size, unsigned seed);
/* Block sizes that cut `total` unevenly (a cycle of odd sizes up to about
 * `largest`), as a spooler's renderer hands them out. */
std::vector<size_t> UnevenBlocks(size_t total, size_t largest);

class JobPathTest : public MonitorTest {
protected:
    void SetUp() override;
    void TearDown() override;

    /* The port's registry values; before Ready.  `protocol` 0 leaves the
     * value out, `queue` nullptr leaves PrtQName out, `serverPort` 0 leaves
     * SvrPort out. */
    void ConfigurePort(const std::string &name, const std::string &address, unsigned protocol,
                       const char *queue = nullptr, unsigned serverPort = 0);
    /* InitializeMonitorEx (unless `table` is given: a table filled by the
     * loaded module), one printer per configured port ("<port> printer"),
     * and the leak baseline. */
    void Ready(const MONITOR *table = nullptr);
    HANDLE OpenPort(const std::string &name);
    std::string PrinterOf(const std::string &port) const { return port + " printer"; }
    DWORD SubmitJob(const std::string &port, const std::string &document = "report.txt");

    BOOL StartDoc(HANDLE port, const std::string &printer, DWORD jobId, DWORD level,
                  const char *document);
    BOOL Write(HANDLE port, const void *data, DWORD count, DWORD *written = nullptr);
    BOOL EndDoc(HANDLE port);
    /* StartDoc, the data in the given blocks (all of them written whole),
     * EndDoc; false at the first call that fails. */
    bool Print(HANDLE port, const std::string &printer, DWORD jobId, DWORD level,
               const std::string &data, const std::vector<size_t> &blocks,
               const char *document = "report.txt");

    /* The status texts the monitor set on the job, oldest first. */
    static std::vector<std::string> Texts(DWORD jobId);
    /* Times the spooler accepted `command` for the job. */
    static int Commands(DWORD jobId, DWORD command);
    static DWORD JobStatus(DWORD jobId);
    static bool Queued(DWORD jobId);

    /* Names of files in the spool directory starting with OVNBR. */
    std::vector<std::string> SpoolFiles() const;
    std::string SpoolDirHost() const { return HostPath("drives/c/WINDOWS/Spool/Printers"); }

    /* The record behind a port handle. */
    static struct PortRecord *Record(HANDLE port) { return (struct PortRecord *)port; }

    const MONITOR &Table() const { return *monitor_; }

    std::vector<std::string> ports_;
    const MONITOR *monitor_ = nullptr;
    bool ready_ = false;
    int fdBaseline_ = 0;
};

/* Open file descriptors of this process. */
int OpenDescriptors();

/* Samples taken at fixed steps of the virtual clock: timers scheduled
 * ahead fire while the monitor sleeps or waits, on its own thread. */
class ClockProbe {
public:
    /* `count` samples, `stepMs` apart, the first `stepMs` from now. */
    ClockProbe(std::function<long(void)> sample, int count, int stepMs);
    ~ClockProbe();
    ClockProbe(const ClockProbe &) = delete; /* its timers point into it */
    ClockProbe &operator=(const ClockProbe &) = delete;
    /* Seconds from the probe's start at which the sample grew, e.g. the
     * moments of new connects. */
    std::vector<double> Rises() const;
    std::vector<long> Values() const { return values_; }
    /* Seconds from the probe's start of the first sample above `value`,
     * -1 if none: with a count as the sample, when the count passed it. */
    double FirstAbove(long value) const;

private:
    static void Fire(void *context);
    struct Slot {
        ClockProbe *probe;
        int index;
    };
    std::function<long(void)> sample_;
    std::vector<Slot> slots_;
    std::vector<long> values_;
    std::vector<int> ids_;
    int stepMs_;
    long initial_;
};

/* Samples are taken only as the clock moves, and the monitor may end its
 * work with no wait after the last change: one more step of the clock lets
 * every probe see the state it ended in.  Call it before reading a probe. */
void SettleProbes();

/* The job's count of status texts set so far (-1: no such job), and its
 * current text. */
long TextsSet(DWORD jobId);
std::string CurrentText(DWORD jobId);
/* When each status text of the job was set, sampled every 100 ms. */
ClockProbe TextProbe(DWORD jobId, int seconds);
/* When the monitor connected, sampled every 100 ms. */
ClockProbe ConnectProbe(int seconds);

/* Differences between consecutive values. */
std::vector<double> Gaps(const std::vector<double> &moments);

#endif
