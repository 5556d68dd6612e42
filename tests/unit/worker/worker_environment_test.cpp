/*
 * Pins the environment variables handed to a worker process: which names are present, in which
 * order, and where their values come from. The tests put settings into a fresh state or into the
 * process environment, call worker_environment, and look at the resulting list by name or by
 * value. The log line format of the worker is checked at the end.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <unistd.h>

#include "support/state_fixture.h"
#include "worker/worker_process.h"

using namespace zolta;

namespace {

class WorkerEnvironment : public StateFixture {
protected:
    // Keeps order and duplicates, so comparing with the expected list also catches an extra,
    // repeated or moved variable.
    std::vector<std::string> names(std::vector<EnvironmentVariable> const& variables)
    {
        std::vector<std::string> result;
        for (auto const& variable : variables)
            result.push_back(variable.name);
        return result;
    }

    // A missing variable is recorded as a failure before the empty text is returned, so it cannot
    // pass for one that is set to "". ADD_FAILURE is used because the fatal assertions need a
    // function that returns void.
    std::string value_of(std::vector<EnvironmentVariable> const& variables, std::string_view name)
    {
        for (auto const& variable : variables) {
            if (variable.name == name)
                return variable.value;
        }
        ADD_FAILURE() << name << " is not set";
        return {};
    }
};

// These names are present even when nothing is configured, some with an empty value. The order
// matters, as the tests compare whole lists.
std::vector<std::string> const ALWAYS_SET = {
    "QUORVEX_WORKER_HOST",
    "QUORVEX_WORKER_PORT",
    "QUORVEX_MEDIA_DIR",
    "QUORVEX_FLOWS_DIR",
    "QUORVEX_BACKEND_URL",
    "QUORVEX_STORE_MANIFEST",
    "QUORVEX_FLOW_TRUST",
    "QUORVEX_REST_API_PORT",
    "QUORVEX_PUBLIC_URL",
    "QUORVEX_SETTINGS_PATH",
    "QUORVEX_WORKER_TOKEN",
    "QUORVEX_WORKER_INSTANCE",
    "QUORVEX_IDLE_TIMEOUT",
    "QUORVEX_PARENT_PID",
    "ZIZEZURARODO_CACHE_DIR",
    "QUORVEX_SENTRY_DSN",
    "QUORVEX_SENTRY_RELEASE",
};

}

TEST_F(WorkerEnvironment, DefaultsWhenNothingIsConfigured)
{
    // The REST port expected below is 3890 all the same, so this variable does not change it.
    environment.set("QUORVEX_API_PORT", "4999");
    auto state = create_state();
    ASSERT_TRUE(state);
    auto const variables = worker_environment(*state, "instance-1");

    EXPECT_EQ(names(variables), ALWAYS_SET);
    EXPECT_EQ(value_of(variables, "QUORVEX_PUBLIC_URL"), "");
    EXPECT_EQ(value_of(variables, "QUORVEX_SENTRY_DSN"), "");
    EXPECT_EQ(value_of(variables, "QUORVEX_REST_API_PORT"), "3890");
    EXPECT_EQ(value_of(variables, "QUORVEX_BACKEND_URL"), "https://api.zolta.app");
    EXPECT_EQ(value_of(variables, "QUORVEX_WORKER_PORT"), "38380");
    EXPECT_EQ(value_of(variables, "QUORVEX_WORKER_INSTANCE"), "instance-1");
    // The tests run in the process that would start the worker, so their own id is the parent's.
    EXPECT_EQ(value_of(variables, "QUORVEX_PARENT_PID"), std::to_string(::getpid()));
    EXPECT_EQ(value_of(variables, "ZIZEZURARODO_CACHE_DIR"), (app_data_dir() / "cloak-cache").string());
}

// The configured folder is trimmed before use: "  /opt/cloak \n" becomes "/opt/cloak". Text that
// trims to nothing counts as unset and gives the cloak-cache folder in the application data.
TEST_F(WorkerEnvironment, TheCacheFolderVariableCountsOnlyWhenNotBlank)
{
    struct Case {
        char const* configured;
        std::string expected;
    };
    Case const cases[] = {
        { "  /opt/cloak \n", "/opt/cloak" },
        { " \t ", (app_data_dir() / "cloak-cache").string() },
        { "", (app_data_dir() / "cloak-cache").string() },
    };
    // One state serves all cases, which works because the variable is read at the call and not
    // when the state is created.
    auto state = create_state();
    ASSERT_TRUE(state);
    for (auto const& cache_case : cases) {
        SCOPED_TRACE(cache_case.configured);
        environment.set("QUORVEX_CLOAK_CACHE_DIR", cache_case.configured);
        EXPECT_EQ(value_of(worker_environment(*state, "i"), "ZIZEZURARODO_CACHE_DIR"), cache_case.expected);
    }
}

// Both conditions are needed, so the test first leaves out one and then the other, expecting the
// plain list both times, before it sets both.
TEST_F(WorkerEnvironment, TheCustomerIsNamedOnlyWithCrashReportsOnAndASignedInUser)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    AccountProfile const profile { .id = "u-1", .email = "u@example.com", .name = "U" };

    ASSERT_TRUE(state->account_profile().set(profile));
    ASSERT_TRUE(state->sentry_enabled().set(false));
    EXPECT_EQ(names(worker_environment(*state, "i")), ALWAYS_SET);

    ASSERT_TRUE(state->sentry_enabled().set(true));
    ASSERT_TRUE(state->account_profile().set(std::nullopt));
    EXPECT_EQ(names(worker_environment(*state, "i")), ALWAYS_SET);

    ASSERT_TRUE(state->account_profile().set(profile));
    auto const variables = worker_environment(*state, "i");
    // The two customer variables come after the fixed ones, id before email. The exact list also
    // shows that the user's name is not passed on.
    auto expected = ALWAYS_SET;
    expected.push_back("QUORVEX_CUSTOMER_ID");
    expected.push_back("QUORVEX_CUSTOMER_EMAIL");
    EXPECT_EQ(names(variables), expected);
    EXPECT_EQ(value_of(variables, "QUORVEX_CUSTOMER_ID"), "u-1");
    EXPECT_EQ(value_of(variables, "QUORVEX_CUSTOMER_EMAIL"), "u@example.com");
}

TEST_F(WorkerEnvironment, BrokenSettingsLocksReadAsUnset)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    // Real values are stored before the locks are broken, so the empty results below come from the
    // failed reads and not from missing settings.
    ASSERT_TRUE(state->public_url().set(std::string("https://x.example")));
    ASSERT_TRUE(state->cached_sentry_dsn().set(std::string("https://k@s.example/1")));
    ASSERT_TRUE(state->account_profile().set(AccountProfile { .id = "u", .email = "e", .name = {} }));
    ASSERT_TRUE(state->sentry_enabled().set(true));
    state->public_url().break_for_testing();
    state->cached_sentry_dsn().break_for_testing();
    // Reports are on and a user is signed in, but an unreadable switch counts as off, so the
    // customer variables are left out.
    state->sentry_enabled().break_for_testing();

    auto const variables = worker_environment(*state, "i");
    EXPECT_EQ(names(variables), ALWAYS_SET);
    EXPECT_EQ(value_of(variables, "QUORVEX_PUBLIC_URL"), "");
    EXPECT_EQ(value_of(variables, "QUORVEX_SENTRY_DSN"), "");
}

TEST(WorkerLogLine, IsStampedWithWholeSecondsAndNeverNegative)
{
    EXPECT_EQ(worker_log_line(1700000000, "spawned worker pid=1 port=2"),
        "[1700000000] [zolta] spawned worker pid=1 port=2\n");
    // A time before the epoch is clamped to 0 rather than printed with a minus sign.
    EXPECT_EQ(worker_log_line(-5, "x"), "[0] [zolta] x\n");
}
