#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <cerrno>
#include <csignal>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "support/process_end.h"
#include "support/scoped_environment.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"
#include "worker/captured_process.h"

using namespace zolta;
using namespace std::chrono_literals;

namespace {

CapturedProcessRequest shell(std::string script, std::chrono::milliseconds limit = EVENT_PATIENCE)
{
    return CapturedProcessRequest { .argv = { "/bin/sh", "-c", std::move(script) }, .extra_environment = {},
        .time_limit = limit };
}

TEST(CapturedProcessTest, SeparatesTheStreamsAndKeepsTheExitStatus)
{
    auto output = run_captured_process(shell("printf 'out\\377'; printf 'err' >&2; exit 3"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "out\xff");
    EXPECT_EQ(output->standard_error, "err");
    EXPECT_EQ(output->exit_status, 3);

    auto signalled = run_captured_process(shell("kill -TERM $$"));
    ASSERT_TRUE(signalled);
    EXPECT_EQ(signalled->exit_status, 128 + SIGTERM);
}

TEST(CapturedProcessTest, LargeOutputOnBothStreamsDoesNotStall)
{
    // Far more than a pipe holds, on one stream and then the other: reading either stream to its end before
    // the other would deadlock.
    auto output = run_captured_process(
        shell("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; head -c 1000 /dev/zero >&2"));
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output.size(), 1000000u);
    EXPECT_EQ(output->standard_error.size(), 1001000u);
}

TEST(CapturedProcessTest, NoInputAndTheExtraEnvironment)
{
    ScopedEnvironment environment;
    environment.set("ZOLTA_CAPTURE_INHERITED", "kept");
    environment.set("PYTHONUTF8", "0");
    auto request = shell("cat; printf '%s %s' \"$ZOLTA_CAPTURE_INHERITED\" \"$PYTHONUTF8\"");
    request.extra_environment = { { "PYTHONUTF8", "1" } };
    auto output = run_captured_process(request);
    ASSERT_TRUE(output);
    EXPECT_EQ(output->standard_output, "kept 1");
}

TEST(CapturedProcessTest, MissingProgramIsNotStarted)
{
    TempDir temp;
    auto output = run_captured_process({ .argv = { (temp / "absent").string() }, .extra_environment = {},
        .time_limit = EVENT_PATIENCE });
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, CapturedProcessFailure::NotStarted);
    EXPECT_EQ(output.error().detail, "No such file or directory (os error 2)");
}

TEST(CapturedProcessTest, TimeLimitKillsTheProgramAndWhatItStarted)
{
    TempDir temp;
    std::string const pid_file = (temp / "pids").string();
    // The program leaves a background child holding its output open, then waits itself. The limit leaves the
    // shell time to record both before it is killed, however busy the machine.
    auto output = run_captured_process(
        shell("sleep 300 & echo \"$$ $!\" > '" + pid_file + "'; echo started; wait", scaled(2s)));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, CapturedProcessFailure::TimedOut);

    std::ifstream pids(pid_file);
    pid_t program = 0;
    pid_t child = 0;
    ASSERT_TRUE(pids >> program >> child);
    EXPECT_TRUE(ends_within(program, EVENT_PATIENCE));
    EXPECT_TRUE(ends_within(child, EVENT_PATIENCE));
}

TEST(CapturedProcessTest, EndedProgramWhoseChildKeepsTheOutputOpenStillTimesOut)
{
    // The tool is done only when its output is closed, so a helper that keeps it open runs into the limit and
    // is killed with the rest of the group.
    TempDir temp;
    std::string const pid_file = (temp / "pid").string();
    auto output = run_captured_process(shell("sleep 300 & echo $! > '" + pid_file + "'; exit 0", scaled(2s)));
    ASSERT_FALSE(output);
    EXPECT_EQ(output.error().kind, CapturedProcessFailure::TimedOut);
    std::ifstream pid_text(pid_file);
    pid_t child = 0;
    ASSERT_TRUE(pid_text >> child);
    EXPECT_TRUE(ends_within(child, EVENT_PATIENCE));
}

}
