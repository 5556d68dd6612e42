#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "account/crash_report.h"

using namespace zolta;
using namespace zolta::crash_report;

namespace {

// The gate and counter are process-wide; each test starts from a fresh run's values.
class CrashReportGate : public ::testing::Test {
protected:
    void SetUp() override
    {
        ENABLED = false;
        EVENT_COUNT = 0;
    }
    void TearDown() override
    {
        ENABLED = false;
        EVENT_COUNT = 0;
    }
};

TEST(CrashReportDsn, ReadsTheParts)
{
    auto dsn = parse_dsn("https://abc123@o1.ingest.example.com/42");
    ASSERT_TRUE(dsn);
    EXPECT_EQ(dsn->store_url(), "https://o1.ingest.example.com/api/42/store/");
    EXPECT_EQ(dsn->auth_header(), "Sentry sentry_version=7, sentry_client=quorvex-app@0.3.15, sentry_key=abc123");

    auto with_path = parse_dsn("http://key:secret@127.0.0.1:9000/sub/path/7/");
    ASSERT_TRUE(with_path);
    EXPECT_EQ(with_path->store_url(), "http://127.0.0.1:9000/sub/path/api/7/store/");
    EXPECT_EQ(with_path->secret_key, "secret");

    for (auto const* invalid : { "", "   ", "not a dsn", "ftp://key@host/1", "https://host/1", "https://@host/1",
             "https://key@/1", "https://key@host", "https://key@host/", "https://key@host/1?x=1",
             "https://key@host/ 1" })
        EXPECT_FALSE(parse_dsn(invalid)) << invalid;
    EXPECT_EQ(release_name(), "quorvex-app@0.3.15");
}

TEST_F(CrashReportGate, DropsEverythingWhileOffWithoutCounting)
{
    EXPECT_FALSE(scrub(nlohmann::json::object()));
    EXPECT_FALSE(admit());
    EXPECT_EQ(EVENT_COUNT.load(), 0u);
}

TEST_F(CrashReportGate, PassesTwentyReportsPerRun)
{
    ENABLED = true;
    for (int report = 1; report <= 20; ++report)
        EXPECT_TRUE(scrub(nlohmann::json::object())) << report;
    EXPECT_FALSE(scrub(nlohmann::json::object())) << "the 21st";
    EXPECT_FALSE(scrub(nlohmann::json::object())) << "and every later one";
    ENABLED = false;
    ENABLED = true;
    EXPECT_FALSE(admit()) << "the counter never resets during a run";
}

TEST_F(CrashReportGate, StripsRequestDataExtraAndBreadcrumbs)
{
    ENABLED = true;
    auto report = nlohmann::json::parse(R"({
        "message": "boom",
        "request": {"method": "POST", "url": "https://x/?token=1", "query_string": "token=1", "data": {"p": 1},
                    "cookies": "session=s", "headers": {"Cookie": "session=s"}, "env": {"REMOTE_ADDR": "1.2.3.4"}},
        "extra": {"secret": "x"},
        "breadcrumbs": [{"message": "typed a password"}],
        "user": {"id": "u_1", "email": "a@example.com"}
    })");
    auto scrubbed = scrub(report);
    ASSERT_TRUE(scrubbed);
    EXPECT_EQ((*scrubbed)["request"].dump(), R"({"env":{},"headers":{},"method":"POST"})");
    EXPECT_EQ((*scrubbed)["extra"].dump(), "{}");
    EXPECT_EQ((*scrubbed)["breadcrumbs"].dump(), "[]");
    EXPECT_EQ((*scrubbed)["message"], "boom");
    EXPECT_EQ((*scrubbed)["user"]["id"], "u_1");
}

TEST(CrashReportTestCrash, NeedsTheSwitchExactlyOne)
{
    for (auto const* value : { "true", " 1", "1 ", "0", "" }) {
        ::setenv("QUORVEX_SENTRY_TEST", value, 1);
        EXPECT_EQ(trigger_test_panic().error(), "QUORVEX_SENTRY_TEST=1 chưa bật") << value;
    }
    ::unsetenv("QUORVEX_SENTRY_TEST");
    EXPECT_EQ(trigger_test_panic().error(), "QUORVEX_SENTRY_TEST=1 chưa bật");
}

}
