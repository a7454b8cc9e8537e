/*
 * Several ports printing at once, each on a spooler thread of its own,
 * sharing the monitor's lock, its job numbers and the source-port walk
 * (PortNum): every job arrives whole, at the right queue, from a reserved
 * port.  Named Concurrency* so that the suite can run under
 * ThreadSanitizer.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "platform/fault.h"
#include "platform/spooler.h"
#include "tests/job_paths.h"
#include "tests/support/scripted_peer.h"
#include "platform/winsock.h" /* last: it overrides POSIX names */

namespace {

class ConcurrencyPrint : public JobPathTest {};

TEST_F(ConcurrencyPrint, SeveralPortsPrintAtOnceAndEveryJobArrivesWhole) {
    ScriptedPeer lpd(515);
    lpd.Default().Lpd();
    ScriptedPeer raw(0);
    raw.Default().Drain().Close();
    std::string error;
    ASSERT_TRUE(lpd.Start(&error)) << error;
    ASSERT_TRUE(raw.Start(&error)) << error;
    PlatWinsockSetSelectGrace(200);

    struct PortSetting {
        const char *name;
        unsigned protocol;
        const char *queue;
    } settings[] = {
        {"LPD1:", 1, "q1"}, {"LPD2:", 1, "q2"}, {"STREAM1:", 2, "q3"},
        {"RAW1:", 3, nullptr}, {"RAW2:", 3, nullptr},
    };
    for (const PortSetting &setting : settings)
        ConfigurePort(setting.name, "127.0.0.1", setting.protocol, setting.queue,
                      setting.protocol == 3 ? raw.Port() : 0);
    Ready();

    const int kJobsPerPort = 3;
    struct Work {
        HANDLE port;
        std::string printer;
        std::vector<DWORD> jobs;
        std::vector<std::string> data;
    };
    std::vector<Work> work;
    unsigned seed = 1;
    for (const PortSetting &setting : settings) {
        Work w{OpenPort(setting.name), PrinterOf(setting.name), {}, {}};
        for (int j = 0; j < kJobsPerPort; j++) {
            w.jobs.push_back(SubmitJob(setting.name));
            w.data.push_back(JobBytes(50000 + 7919 * seed, seed));
            seed++;
        }
        work.push_back(w);
    }

    std::vector<std::thread> threads;
    for (Work &w : work)
        threads.emplace_back([this, &w] {
            for (size_t j = 0; j < w.jobs.size(); j++)
                Print(w.port, w.printer, w.jobs[j], 2, w.data[j],
                      UnevenBlocks(w.data[j].size(), 9000));
        });
    for (std::thread &t : threads)
        t.join();

    /* What arrived, by content; an attempt cut short leaves a partial job
     * that must not be counted. */
    std::map<std::string, std::string> arrived; /* content -> queue or "raw" */
    ASSERT_GT(lpd.Connections(), 0u);
    ASSERT_TRUE(lpd.WaitScriptDone(lpd.Connections() - 1, 5000));
    for (size_t i = 0; i < lpd.Connections(); i++) {
        ScriptedPeer::LpdJob job = lpd.Job(i);
        if (job.Data() != nullptr)
            arrived[job.Data()->content] = job.queue;
        EXPECT_GE(lpd.SourcePort(i), 600);
        EXPECT_LE(lpd.SourcePort(i), 1023);
    }
    ASSERT_GT(raw.Connections(), 0u);
    ASSERT_TRUE(raw.WaitScriptDone(raw.Connections() - 1, 5000));
    for (size_t i = 0; i < raw.Connections(); i++) {
        arrived[raw.Received(i)] = "raw";
        EXPECT_GE(raw.SourcePort(i), 600);
        EXPECT_LE(raw.SourcePort(i), 1023);
    }
    for (size_t p = 0; p < work.size(); p++)
        for (size_t j = 0; j < work[p].data.size(); j++) {
            auto found = arrived.find(work[p].data[j]);
            ASSERT_NE(arrived.end(), found) << settings[p].name << " job " << j << " never arrived";
            EXPECT_EQ(settings[p].queue ? settings[p].queue : "raw", found->second) << settings[p].name;
            EXPECT_EQ(1, Commands(work[p].jobs[j], JOB_CONTROL_SENT_TO_PRINTER));
        }
    EXPECT_GE(lpd.Connections() + raw.Connections(), work.size() * kJobsPerPort);
    DWORD portNum = 0;
    ASSERT_EQ(0, GetMonitorDword(CONFIG_SUBKEY, "PortNum", &portNum));
    EXPECT_GE(portNum, 600u);
    EXPECT_LE(portNum, 1023u);
    lpd.Stop();
    raw.Stop();
}

} // namespace
