/*
 * Checks how consent to policy version v1.1 is recorded and reported. The tests create a state
 * through the fixture, record consent on it or read its status, and compare the result with the
 * fields in memory and the settings file. A refused version must leave both untouched. An
 * acceptance stores a device id, the version and the time, then saves them, so that a state
 * created afterwards reports the same status.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "state/policy_consent.h"
#include "support/state_fixture.h"

using namespace zolta;

namespace {

class PolicyConsentTest : public StateFixture { };

TEST_F(PolicyConsentTest, NewInstallationHasNotAccepted)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    auto status = get_policy_consent_status(*state);
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(json::to_json_text(*status),
        R"({"accepted":false,"version":null,"acceptedAt":null,"currentVersion":"v1.1","deviceId":null})");
}

TEST_F(PolicyConsentTest, OnlyTheExactCurrentVersionIsAccepted)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    // A leading space, another letter case, an older number, a trailing space and an empty text
    // all fail, so the match neither trims nor folds case. The error repeats the given text
    // unchanged.
    for (char const* version : { " v1.1", "V1.1", "v1.0", "v1.1 ", "" }) {
        auto refused = record_policy_consent(*state, version);
        ASSERT_FALSE(refused) << version;
        EXPECT_EQ(refused.error(), std::string("Policy version mismatch: expected v1.1, got ") + version);
    }
    // The loop shares one state, so these checks cover all five refusals at once.
    EXPECT_EQ(state->device_id().snapshot().value(), std::optional<std::string>());
    EXPECT_EQ(state->policy_consent_version().snapshot().value(), std::optional<std::string>());
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

TEST_F(PolicyConsentTest, AcceptingMakesADeviceIdOnceAndPersists)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    auto first = record_policy_consent(*state, "v1.1");
    ASSERT_TRUE(first) << first.error();
    EXPECT_TRUE(first->accepted);
    EXPECT_EQ(first->version, "v1.1");
    ASSERT_TRUE(first->device_id);
    EXPECT_EQ(first->device_id->size(), 43u);
    ASSERT_TRUE(first->accepted_at);
    EXPECT_GT(*first->accepted_at, 1600000000);

    // Pretend the first acceptance was long ago, so the second visibly moves the time on.
    ASSERT_TRUE(state->policy_consent_accepted_at().set(1000));
    auto second = record_policy_consent(*state, "v1.1");
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(second->device_id, first->device_id);
    // Equality is allowed because both calls can read the same clock value. Keeping the stored
    // 1000 would still fail, since the first time is above 1600000000.
    EXPECT_GE(*second->accepted_at, *first->accepted_at);

    auto saved = nlohmann::json::parse(read_text(settings_path()));
    EXPECT_EQ(saved.at("device_id"), *first->device_id);
    EXPECT_EQ(saved.at("policy_consent_version"), "v1.1");
    EXPECT_EQ(saved.at("policy_consent_accepted_at"), *second->accepted_at);

    auto restarted = create_state();
    ASSERT_TRUE(restarted);
    auto status = get_policy_consent_status(*restarted);
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, *second);
}

TEST_F(PolicyConsentTest, OlderAcceptedVersionIsNotAccepted)
{
    // Consent to an older version is still reported with its own version and time. A stored
    // version therefore doesn't mean acceptance; only the accepted flag does.
    write_text(settings_path(), R"({"policy_consent_version": "v1.0", "policy_consent_accepted_at": 5, "headless_mode": true})");
    auto state = create_state();
    ASSERT_TRUE(state);
    auto status = get_policy_consent_status(*state);
    ASSERT_TRUE(status);
    EXPECT_FALSE(status->accepted);
    EXPECT_EQ(status->version, "v1.0");
    EXPECT_EQ(status->accepted_at, 5);
}

TEST_F(PolicyConsentTest, BrokenLocksAreReportedByName)
{
    auto state = create_state();
    ASSERT_TRUE(state);
    // The time is set after the version and before the save, so breaking this one lock stops
    // recording midway.
    state->policy_consent_accepted_at().break_for_testing();
    EXPECT_EQ(get_policy_consent_status(*state).error(), "Failed to lock policy consent accepted at");
    auto recorded = record_policy_consent(*state, "v1.1");
    ASSERT_FALSE(recorded);
    EXPECT_EQ(recorded.error(), "Failed to lock policy consent accepted at");
    // The steps before the broken one stay in memory, unsaved.
    EXPECT_EQ(state->policy_consent_version().snapshot().value(), std::optional<std::string>("v1.1"));
    EXPECT_FALSE(std::filesystem::exists(settings_path()));
}

}
