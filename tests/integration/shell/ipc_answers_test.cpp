/*
 * Checks the exact text in which command replies and events reach the page, above all the order of
 * keys in each object. Replies are compared as raw strings with what the same state, read
 * directly, serialises to; events are emitted on the application and read back from its stream.
 * Parsing here goes through ordered_json, because plain nlohmann::json sorts keys and would hide a
 * wrong order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_over_browser_fixture.h"
#include "json/record.h"
#include "json/strict_json.h"
#include "state/profile_settings.h"
#include "state/workflow_records.h"
#include "worker/batch_progress_event.h"
#include "worker/worker_commands.h"

using namespace zolta;
using nlohmann::ordered_json;

namespace {

class IpcAnswersTest : public AppOverBrowserFixture {
protected:
    // The text of the reply's "value", exactly as it was written.
    static std::string value_text(std::string const& reply)
    {
        // Matched byte for byte, so an error reply or added whitespace fails. For
        // {"ok":true,"value":[1]} the prefix takes 19 of 23 characters and the closing brace one,
        // which leaves the three of [1].
        std::string_view const prefix = R"({"ok":true,"value":)";
        if (!reply.starts_with(prefix) || !reply.ends_with("}")) {
            // The ASSERT macros need a void function, so this records the failure and the caller
            // goes on with empty text.
            ADD_FAILURE() << "not a successful reply: " << reply;
            return {};
        }
        return reply.substr(prefix.size(), reply.size() - prefix.size() - 1);
    }

    static bool is_sorted_keys(std::vector<std::string> const& keys) { return std::ranges::is_sorted(keys); }
};

TEST_F(IpcAnswersTest, RecordAnswersReachThePageWithTheirKeysInDeclaredOrder)
{
    // The page receives exactly what the record's writer writes, not a re-sorted copy.
    auto settings = value_text(invoke_text("get_profile_settings"));
    auto expected_settings = state->profile_settings();
    ASSERT_TRUE(expected_settings) << expected_settings.error();
    EXPECT_EQ(settings, json::dump_json(json::to_json_value(*expected_settings)));
    auto settings_keys = keys_of(ordered_json::parse(settings));
    EXPECT_EQ(settings_keys, (std::vector<std::string> { "selectedProfileDir", "effectiveProfileDir", "selectedOutputDir",
                                 "effectiveOutputDir", "defaultOutputDir", "configPath" }));

    // The outer "ok" belongs to the envelope and the inner one to the record. Doubled braces are
    // fmt's escape for single ones.
    EXPECT_EQ(invoke_text("worker_status"),
        fmt::format(R"({{"ok":true,"value":{{"ok":true,"message":"{}"}}}})", WORKER_RUNNING_MESSAGE));

    // A list of records keeps each record's order too.
    auto workflows = value_text(invoke_text("list_workflows"));
    auto expected_workflows = state->list_workflows();
    ASSERT_TRUE(expected_workflows) << expected_workflows.error();
    // An empty list would leave no first record for at(0) below.
    ASSERT_FALSE(expected_workflows->empty());
    EXPECT_EQ(workflows, json::dump_json(json::to_json_value(*expected_workflows)));
    EXPECT_FALSE(is_sorted_keys(keys_of(ordered_json::parse(workflows).at(0))));

    // Errors travel in the same envelope, "ok" first.
    EXPECT_EQ(invoke_text("approve_flow"),
        R"({"ok":false,"error":"invalid args `flowId` for command `approve_flow`: command approve_flow missing required key flowId"})");
}

TEST_F(IpcAnswersTest, EventPayloadsReachThePageInTheOrderTheyWereBuilt)
{
    auto& stream = open_event_stream();

    BatchProgressEvent progress;
    progress.event = "complete";
    progress.batch_id = "batch-1";
    progress.workflow_id = "whisk_generate_image";
    auto const record_payload = json::to_json_value(progress);
    app.emit(std::string(IMAGE_BATCH_PROGRESS_EVENT), record_payload);
    // An object built member by member as a generic value keeps ascending key order.
    app.emit("queue-state-changed", nlohmann::json { { "zeta", 1 }, { "alpha", { { "y", true }, { "x", false } } } });

    // Must hold before lines[0] and lines[1] are indexed.
    ASSERT_TRUE(stream.wait_until([](auto const& lines) { return lines.size() >= 2; }));
    auto const lines = stream.data_lines();
    auto const first = ordered_json::parse(lines[0]);
    EXPECT_EQ(keys_of(first), (std::vector<std::string> { "event", "id", "payload" }));
    EXPECT_EQ(first["event"], IMAGE_BATCH_PROGRESS_EVENT);
    EXPECT_NE(lines[0].find(R"("payload":)" + json::dump_json(record_payload) + "}"), std::string::npos) << lines[0];
    // The test never sets item, progress or detail, yet their keys must still be written, in their
    // places.
    EXPECT_EQ(keys_of(first["payload"]),
        (std::vector<std::string> { "event", "item", "progress", "batchId", "workflowId", "detail" }));

    // Zeta was given before alpha and y before x, so this shows sorting at both levels.
    EXPECT_NE(lines[1].find(R"("payload":{"alpha":{"x":false,"y":true},"zeta":1})"), std::string::npos) << lines[1];
}

}
