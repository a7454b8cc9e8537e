/*
 * WaitUntil, which every test that waits on another process relies on:
 * the last answer it goes by is one asked for after the end, so that a
 * change made during the last pause, or while a slow question (lpstat)
 * was running, still counts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "tests/support/process.h"

namespace {

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

TEST(WaitUntil, TheLastAnswerIsOneAskedForAfterTheEnd)
{
    struct Case {
        const char *why;
        double seconds, every, slow; /* slow: how long one question takes */
        double trueFrom;             /* seconds after the start; < 0 never */
        bool result;
        int maxAsked;
    } cases[] = {
        {"met at once", 0.1, 0.02, 0, 0, true, 1},
        {"met during the last pause", 0.05, 0.2, 0, 0.1, true, 2},
        {"met while a slow question straddled the end", 0.05, 0.02, 0.2, 0.1, true, 2},
        {"never met: false once asked after the end", 0.1, 0.02, 0, -1, false, 10},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.why);
        Clock::time_point start = Clock::now();
        int asked = 0;
        bool result = WaitUntil(
            [&] {
                asked++;
                /* A slow question sees the state when it was asked. */
                bool met = c.trueFrom >= 0 && Since(start) >= c.trueFrom;
                std::this_thread::sleep_for(std::chrono::duration<double>(c.slow));
                return met;
            },
            c.seconds, c.every);
        EXPECT_EQ(result, c.result);
        EXPECT_LE(asked, c.maxAsked);
        if (!c.result) {
            EXPECT_GE(Since(start), c.seconds);
        }
    }
}
