/*
 * Checks how a workflow name becomes an id that no workflow in a given list has. The name is
 * reduced to a slug behind "custom-"; if that id is taken, the time is appended, and if the timed
 * id is taken too, its number goes up until one is free. Most tests pass the time themselves, so
 * the expected ids are exact.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "flows/workflow_normalization.h"

using namespace zolta;

namespace {

std::vector<WorkflowDefinition> workflows_with_ids(std::vector<std::string> const& ids)
{
    std::vector<WorkflowDefinition> workflows;
    for (auto const& id : ids) {
        WorkflowDefinition workflow;
        workflow.id = id;
        workflows.push_back(workflow);
    }
    return workflows;
}

}

TEST(CustomWorkflowId, SlugFromTheName)
{
    struct Case {
        char const* name;
        char const* expected;
    };
    // ASCII letters are lowercased and each run of other characters becomes one hyphen, dropped at
    // either end. In "Ảnh đẹp" the Ả is dropped at the start, "nh" stays, the space with "đẹ"
    // becomes one hyphen and "p" ends it: nh-p.
    Case const cases[] = {
        { "My Flow #2!", "custom-my-flow-2" },
        { "my_flow", "custom-my-flow" },
        { "  --Hello---World--  ", "custom-hello-world" },
        { "ABC123", "custom-abc123" },
        { "Ảnh đẹp", "custom-nh-p" },
        { "Ébauche", "custom-bauche" },
        { "a", "custom-a" },
    };
    for (auto const& c : cases) {
        auto const id = helpers::build_unique_custom_workflow_id({}, c.name, 1000);
        ASSERT_TRUE(id) << c.name;
        EXPECT_EQ(*id, c.expected) << c.name;
    }
}

TEST(CustomWorkflowId, NameWithoutLettersOrDigitsIsRefused)
{
    // The last name consists of letters, but none is ASCII, so its slug would be empty.
    for (char const* name : { "", "   ", "#!?-_", "ảđ" }) {
        auto const id = helpers::build_unique_custom_workflow_id({}, name, 1000);
        ASSERT_FALSE(id) << name;
        EXPECT_EQ(id.error(), "Workflow name must contain at least one alphanumeric character");
    }
}

TEST(CustomWorkflowId, TakenIdGetsTheTimeAppended)
{
    auto const existing = workflows_with_ids({ "custom-my-flow", "custom-other" });
    EXPECT_EQ(helpers::build_unique_custom_workflow_id(existing, "My Flow", 1735689600123),
        "custom-my-flow-1735689600123");
    // A negative time is raised to 0 before it is appended, which avoids a double hyphen.
    EXPECT_EQ(helpers::build_unique_custom_workflow_id(existing, "Other", -5), "custom-other-0");
    // Only an exact id counts as taken.
    EXPECT_EQ(helpers::build_unique_custom_workflow_id(workflows_with_ids({ "custom-my-flow-" }), "My Flow", 7),
        "custom-my-flow");
}

TEST(CustomWorkflowId, TimedFormIsAlsoMadeUnique)
{
    auto const existing = workflows_with_ids({ "custom-x", "custom-x-500", "custom-x-501" });
    // custom-x is taken, then 500 and 501 are too, so the count stops at 502.
    EXPECT_EQ(helpers::build_unique_custom_workflow_id(existing, "x", 500), "custom-x-502");
}

TEST(CustomWorkflowId, SameNameMadeRepeatedlyNeverSharesAnId)
{
    // Made back to back these fall within one millisecond, the case that used to hand out one id twice.
    auto existing = workflows_with_ids({});
    std::set<std::string> ids;
    for (int round = 0; round < 20; ++round) {
        // No time is passed here, so the real clock is used and rounds may share a millisecond.
        auto const id = helpers::build_unique_custom_workflow_id(existing, "Same Name");
        ASSERT_TRUE(id);
        EXPECT_TRUE(ids.insert(*id).second) << *id;
        // The helper knows only the ids in the list it is given, so each new one must be added
        // before the next round.
        existing.push_back(workflows_with_ids({ *id }).front());
    }
    EXPECT_TRUE(ids.contains("custom-same-name"));
}
