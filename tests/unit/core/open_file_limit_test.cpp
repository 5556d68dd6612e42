/*
 * Lowers the test process's soft limit on open files, has it raised to the hard limit, then starts
 * a real program and reads back the limit that program was given. The original limits are put back
 * at the end, as they apply to the whole process.
 */
#include <csignal>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "core/open_file_limit.h"

extern char** environ;

// The process raises its own limit for its servers, and the programs it starts get the limit it was given.
TEST(OpenFileLimit, RaisesItsOwnLimitAndGivesStartedProgramsTheUsualOne)
{
    rlimit original {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    if (original.rlim_max < 64)
        GTEST_SKIP() << "the hard limit leaves no room to lower the soft one";
    rlimit lowered = original;
    // Half the hard limit, say 2048 of 4096, keeps the lowered and raised values distinct, so the
    // child's limit shows which one it got.
    lowered.rlim_cur = original.rlim_max / 2;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);

    zolta::raise_open_file_limit();
    rlimit raised {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
    EXPECT_EQ(raised.rlim_cur, raised.rlim_max);

    pid_t child = -1;
    char sleep_name[] = "sleep";
    char seconds[] = "30";
    char* arguments[] = { sleep_name, seconds, nullptr };
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, arguments, environ), 0);
    zolta::give_started_program_the_usual_file_limit(child);
    rlimit given {};
    // With no new limit passed, this only reads the child's, which sleeps long enough to be still
    // alive.
    EXPECT_EQ(::prlimit(child, RLIMIT_NOFILE, nullptr, &given), 0);
    EXPECT_EQ(given.rlim_cur, lowered.rlim_cur);
    EXPECT_EQ(given.rlim_max, original.rlim_max);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    ::setrlimit(RLIMIT_NOFILE, &original);
}
