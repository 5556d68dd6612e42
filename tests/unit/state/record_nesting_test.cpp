/*
 * Checks that a record made of other records behaves as a whole. StoredLists nests profiles,
 * proxies, workflows, queue tasks and the page guard, and its text goes through the same reading
 * and writing calls as a single record. An empty object must yield usable defaults, a fault at any
 * tested depth must refuse everything, and a pretty-printed text must read back as an equal value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

// A record declared outside the record files, the way the settings file declares its own: it nests the shared
// records and uses the kit's templates directly.
#include "json/record_codec.h"
#include "state/profile_records.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/workflow_records.h"

using namespace zolta;

namespace {

// All six keys may be missing. The outer keys are snake_case while the nested records keep their
// own spelling, such as profileDir.
struct StoredLists {
    std::vector<ProfileEntry> profiles;
    std::vector<ProxyEntry> proxies;
    std::vector<WorkflowDefinition> workflows;
    std::vector<QueueTaskRecord> queue_tasks;
    SensitivePageGuard sensitive_page_guard;
    std::optional<std::string> active_profile_id;

    static constexpr std::string_view json_name = "StoredLists";
    // The order of the fields here is the order of the keys in the written text.
    static constexpr auto json_fields()
    {
        using R = StoredLists;
        return json::fields(json::optional("profiles", &R::profiles),
            json::optional("proxies", &R::proxies),
            json::optional("workflows", &R::workflows),
            json::optional("queue_tasks", &R::queue_tasks),
            json::optional("sensitive_page_guard", &R::sensitive_page_guard),
            json::optional("active_profile_id", &R::active_profile_id));
    }
    bool operator==(StoredLists const&) const = default;
};

constexpr std::string_view PROFILE = R"({"id":"p1","name":"A","profileDir":"/p","createdAt":1})";

}

TEST(RecordNesting, EmptyFileGivesEmptyListsAndTheDefaultGuard)
{
    auto lists = json::parse_record<StoredLists>("{}");
    ASSERT_TRUE(lists) << lists.error();
    EXPECT_TRUE(lists->profiles.empty());
    // The guard is on when the stored text says nothing about it.
    EXPECT_TRUE(lists->sensitive_page_guard.enabled);
    EXPECT_EQ(json::to_json_text(*lists),
        R"({"profiles":[],"proxies":[],"workflows":[],"queue_tasks":[],)"
        R"("sensitive_page_guard":{"enabled":true,"exceptions":[]},"active_profile_id":null})");
}

TEST(RecordNesting, OneBrokenRecordRefusesTheWholeFile)
{
    struct Case {
        std::string text;
        std::string error;
    };
    // The first case puts a valid profile before the broken one: the good one isn't kept alone.
    // The error names the innermost key without a path to it. The queue task lacks several keys,
    // and the one reported is workflowId, the first missing one in the record's order.
    Case const cases[] = {
        { fmt::format(R"({{"profiles":[{},{{"id":"p2","name":"B","createdAt":1}}]}})", PROFILE),
            "missing field `profileDir`" },
        { R"({"queue_tasks":[{"id":"t"}]})", "missing field `workflowId`" },
        { R"({"sensitive_page_guard":{"exceptions":[{"host":"a.b","host":"a.b"}]}})", "duplicate field `host`" },
        { fmt::format(R"({{"profiles":[{}],"profiles":[]}})", PROFILE), "duplicate field `profiles`" },
        { R"({"workflows":[{"id":"w","name":"W","workflowId":"e","provider":"P","mediaType":"m","status":"s","steps":[{"id":"s"}]}]})",
            "missing field `stepType`" },
    };
    for (auto const& entry : cases) {
        auto lists = json::parse_record<StoredLists>(entry.text);
        ASSERT_FALSE(lists) << entry.text;
        EXPECT_EQ(lists.error(), entry.error) << entry.text;
    }
}

TEST(RecordNesting, PrettyFileRoundTrips)
{
    // The result gives b before a. The JSON library sorts object keys by default, so the written
    // text has a first, and equality of the records doesn't depend on that order.
    auto lists = json::parse_record<StoredLists>(fmt::format(
        R"({{"profiles":[{}],"active_profile_id":"p1","queue_tasks":[{{"id":"t","workflowId":"w","workflowName":"W",)"
        R"("inputText":"x","status":"queued","createdAt":1,"updatedAt":2,"result":{{"z":[1.5,{{"b":null,"a":true}}]}}}}]}})",
        PROFILE));
    ASSERT_TRUE(lists) << lists.error();
    auto pretty = json::to_json_text(*lists, json::JsonStyle::Pretty);
    auto back = json::parse_record<StoredLists>(pretty);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, *lists);
    // The free-form result continues the indentation around it, two spaces a level: its key z
    // stands at eight, inside the root, the list, the task and the result.
    EXPECT_NE(pretty.find("\"result\": {\n        \"z\": [\n          1.5,\n          {\n            \"a\": true,"),
        std::string::npos)
        << pretty;
}
