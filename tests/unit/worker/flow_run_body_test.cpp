/*
 * Checks the JSON body that starts a flow run, built from the run's arguments and the settings
 * resolved for a profile, if there are any. Optional values without content are left out of the
 * body instead of being written as null. An explicit headless choice in the arguments beats the
 * one in the profile. The comparison is on the dumped text, so it also fixes the keys and their
 * sorted order.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "worker/flow_runs.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// The keys are deliberately unsorted. nlohmann::json keeps object keys sorted, so this dumps as
// alpha, id, nodes, zeta.
Json const FLOW = Json::parse(R"({"id":"f1","nodes":[{"id":"n1","type":"open_url"}],"zeta":1,"alpha":2})");

RunWorkflowJsonArgs args_with(std::optional<std::string> profile_id, std::optional<bool> headless_override)
{
    return { .flow_json = FLOW, .run_id = "run-1", .input_vars = std::nullopt, .profile_id = std::move(profile_id),
        .headless_override = headless_override, .keep_tab = std::nullopt };
}

// Holds a proxy, which must not appear in the body, and an empty remote API URL, whose key must be
// absent. `headless` is true so that an override of false is visible.
ProfileForWorkflow const RESOLVED { .profile_dir = "/profiles/p1", .proxy = "h:1:u:secret", .headless = true,
    .browser_type = "local", .remote_api_url = std::nullopt, .remote_profile_id = "remote-1", .locale = "vi-VN" };

TEST(FlowRunBody, KeysFollowTheArgumentsAndTheResolvedSettings)
{
    struct Case {
        char const* name;
        RunWorkflowJsonArgs args;
        std::optional<ProfileForWorkflow> settings;
        char const* expected;
    };
    auto with_extras = args_with(std::nullopt, std::nullopt);
    with_extras.input_vars = Json { { "topic", "mèo" } };
    with_extras.keep_tab = true;

    // An unset keep_tab is still written, as false, while an unset headless disappears when no
    // profile supplies it. "ghost" has no settings, yet its id is sent. In the fourth row the
    // settings apply although no profile id was passed, so profile_dir appears without profile_id,
    // and headless is false against the profile's true.
    Case const cases[] = {
        { "nothing resolved", args_with(std::nullopt, std::nullopt), std::nullopt,
            R"({"flow":FLOW,"keep_tab":false,"run_id":"run-1","source":"canvas"})" },
        { "unknown profile with an override", args_with("ghost", false), std::nullopt,
            R"({"flow":FLOW,"headless":false,"keep_tab":false,"profile_id":"ghost","run_id":"run-1","source":"canvas"})" },
        { "resolved settings, proxy left out", args_with("p1", std::nullopt), RESOLVED,
            R"({"browser_type":"local","flow":FLOW,"headless":true,"keep_tab":false,"locale":"vi-VN","profile_dir":"/profiles/p1","profile_id":"p1","remote_profile_id":"remote-1","run_id":"run-1","source":"canvas"})" },
        { "override wins over the profile", args_with(std::nullopt, false), RESOLVED,
            R"({"browser_type":"local","flow":FLOW,"headless":false,"keep_tab":false,"locale":"vi-VN","profile_dir":"/profiles/p1","remote_profile_id":"remote-1","run_id":"run-1","source":"canvas"})" },
        { "inputs and keep tab", with_extras, std::nullopt,
            R"({"flow":FLOW,"keep_tab":true,"run_id":"run-1","source":"canvas","vars":{"topic":"mèo"}})" },
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::string expected = test.expected;
        // Replaces the first upper-case FLOW with the dumped flow. The lower-case "flow" key does
        // not match, and at() is not needed because each row contains the marker.
        expected.replace(expected.find("FLOW"), 4, FLOW.dump());
        EXPECT_EQ(build_flow_run_body(test.args, test.settings).dump(), expected);
    }
}

}
