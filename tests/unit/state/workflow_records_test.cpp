/*
 * Pins down the JSON form of the workflow, flow file and sensitive page records: key names, key
 * order, defaults and the exact refusal messages. Most tests parse a text, check the members and
 * write the record back, comparing the whole output so that a renamed or moved key shows up. The
 * refusal tables pair a text with its expected message and hand both to expect_refusals for one
 * record type. Workflow and flow records use camelCase keys, while the page guard's exceptions use
 * snake_case.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "state/flow_file_records.h"
#include "state/sensitive_page_records.h"
#include "state/workflow_records.h"
#include "unit/json/golden.h"

using namespace zolta;
using record_tests::expect_refusals;
using record_tests::golden;
using record_tests::Refusal;

namespace {

// The record behind workflow_transfer_file.json; a change here needs the same change in that file.
// It mixes filled and empty optional members, an enabled and a disabled step, and an empty label,
// so each of these forms is written at least once.
WorkflowTransferFile transfer_file()
{
    return {
        .version = WORKFLOW_TRANSFER_VERSION,
        .exported_at = 1700000000123,
        .workflow = {
            .id = "custom-poster",
            .name = "Poster",
            .workflow_id = "browser_automation",
            .provider = "Custom",
            .media_type = "browser",
            .status = "ready",
            .enabled = true,
            .editable = true,
            .prompt_prefix = std::nullopt,
            .prompt_suffix = "high detail",
            .default_style_hint = std::nullopt,
            .steps = {
                { "step-set-engine", "set_engine", "Engine", true, "whisk_generate_image", std::nullopt },
                { "step-wait-1", "wait", "", false, "30", "waited" },
            },
        },
    };
}

// Holds just the keys a workflow cannot do without. The empty status is deliberate input: an empty
// string counts as present, and only an absent key is refused.
constexpr std::string_view MINIMAL_WORKFLOW
    = R"({"id":"w","name":"W","workflowId":"browser_automation","provider":"P","mediaType":"image","status":""})";

// Adds one more member to a valid workflow. The argument is raw JSON in the form "key":value
// without a comma, and naming a key that is already there produces a duplicate. Doubled braces
// stand for literal ones in fmt.
std::string workflow_with(std::string_view member)
{
    return fmt::format(
        R"({{"id":"w","name":"W","workflowId":"e","provider":"P","mediaType":"image","status":"ready",{}}})", member);
}

}

// Writing and reading are each compared with the golden file on their own, so a mistake made the
// same way in both directions cannot cancel out. The text must match exactly, including the
// whitespace of the pretty style.
TEST(WorkflowRecords, TransferFileMatchesGoldenFileAndRoundTrips)
{
    auto file = transfer_file();
    EXPECT_EQ(json::to_json_text(file, json::JsonStyle::Pretty), golden("workflow_transfer_file.json"));
    auto read = json::parse_record<WorkflowTransferFile>(golden("workflow_transfer_file.json"));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, file);
}

TEST(WorkflowRecords, MinimalWorkflowTakesDefaultsAndWritesAllTwelveKeys)
{
    auto workflow = json::parse_record<WorkflowDefinition>(MINIMAL_WORKFLOW);
    ASSERT_TRUE(workflow) << workflow.error();
    // An absent enabled means true, but an absent editable means false.
    EXPECT_TRUE(workflow->enabled);
    EXPECT_FALSE(workflow->editable);
    EXPECT_TRUE(workflow->steps.empty());
    EXPECT_EQ(workflow->status, "");
    // Writing leaves nothing out: empty optional members appear as null and an empty step list as
    // [], so the six keys read come back as twelve.
    EXPECT_EQ(json::to_json_text(*workflow),
        R"({"id":"w","name":"W","workflowId":"browser_automation","provider":"P","mediaType":"image","status":"",)"
        R"("enabled":true,"editable":false,"promptPrefix":null,"promptSuffix":null,"defaultStyleHint":null,"steps":[]})");

    auto step = json::parse_record<WorkflowStep>(R"({"id":"s","stepType":"wait","label":"L"})");
    ASSERT_TRUE(step) << step.error();
    EXPECT_TRUE(step->enabled);
    EXPECT_EQ(json::to_json_text(*step), R"({"id":"s","stepType":"wait","label":"L","enabled":true,"value":null,"outputVar":null})");
}

TEST(WorkflowRecords, RefusesBrokenWorkflows)
{
    // Null is not the same as absent: steps and enabled may be left out, but null is refused for
    // both. A duplicate key is refused even when both values agree, and step_type is no substitute
    // for stepType, which is then reported as missing.
    Refusal const cases[] = {
        { R"({"id":"w","name":"W","workflowId":"e","provider":"P","mediaType":"image"})", "missing field `status`" },
        // The first absent required key in declared order is named.
        { R"({"status":"ready","mediaType":"image"})", "missing field `id`" },
        { R"({"id":"w","status":"ready"})", "missing field `name`" },
        { workflow_with(R"("steps":null)"), "invalid type: null, expected a sequence" },
        { workflow_with(R"("enabled":null)"), "invalid type: null, expected a boolean" },
        { workflow_with(R"("steps":[{"id":"s","stepType":"wait","label":"L","value":30}])"),
            "invalid type: integer `30`, expected a string" },
        { workflow_with(R"("steps":[{"id":"s","stepType":"wait"}])"), "missing field `label`" },
        { workflow_with(R"("steps":[{"stepType":"wait","label":"L"}])"), "missing field `id`" },
        { workflow_with(R"("steps":[{"id":"s","step_type":"wait","label":"L"}])"), "missing field `stepType`" },
        { workflow_with(R"("steps":[{"id":"s","stepType":"wait","label":"L","label":"L"}])"), "duplicate field `label`" },
        { workflow_with(R"("name":"W")"), "duplicate field `name`" },
        { workflow_with(R"("steps":["wait"])"), "invalid type: string \"wait\", expected struct WorkflowStep" },
        { R"("w")", "invalid type: string \"w\", expected struct WorkflowDefinition" },
    };
    expect_refusals<WorkflowDefinition>(cases);

    // Empty strings are accepted for id and label. The value "30" in quotes stays text, while the
    // bare number 30 in the table above is refused.
    auto with_text_value = json::parse_record<WorkflowDefinition>(
        workflow_with(R"("steps":[{"id":"","stepType":"wait","label":"","value":"30"}])"));
    ASSERT_TRUE(with_text_value) << with_text_value.error();
    EXPECT_EQ(with_text_value->steps.at(0).value, "30");
}

TEST(WorkflowRecords, RefusesBrokenTransferFiles)
{
    auto body = std::string(MINIMAL_WORKFLOW);
    // A wrong type and a number out of range give different messages. 1.0 is refused as a floating
    // point number although it is whole, and 4294967296 is 2 to the power 32, one more than a u32
    // can hold.
    Refusal const cases[] = {
        { fmt::format(R"({{"version":1,"workflow":{}}})", body), "missing field `exportedAt`" },
        { fmt::format(R"({{"version":1.0,"exportedAt":1,"workflow":{}}})", body),
            "invalid type: floating point `1.0`, expected u32" },
        { fmt::format(R"({{"version":-1,"exportedAt":1,"workflow":{}}})", body), "invalid value: integer `-1`, expected u32" },
        { fmt::format(R"({{"version":"1","exportedAt":1,"workflow":{}}})", body),
            "invalid type: string \"1\", expected u32" },
        { fmt::format(R"({{"version":4294967296,"exportedAt":1,"workflow":{}}})", body),
            "invalid value: integer `4294967296`, expected u32" },
        { R"({"version":1,"exportedAt":1,"workflow":{"id":"w"}})", "missing field `name`" },
        // A bare workflow is not a transfer file.
        { body, "missing field `version`" },
    };
    expect_refusals<WorkflowTransferFile>(cases);

    // The keys may come in another order than the one used for writing. The version is handed back
    // as read.
    auto seventh = json::parse_record<WorkflowTransferFile>(
        fmt::format(R"({{"workflow":{},"exportedAt":0,"version":7}})", body));
    ASSERT_TRUE(seventh) << seventh.error();
    EXPECT_EQ(seventh->version, 7u);
}

TEST(WorkflowRecords, SaveRequestReadsWithItsOwnDefaults)
{
    // Here null means the same as absent for id and steps, whereas WorkflowDefinition refuses null
    // steps. The keys status and editable do not belong to the request and are skipped without an
    // error.
    auto request = json::parse_record<SaveWorkflowRequest>(
        R"({"name":"N","workflowId":"browser_automation","status":"x","editable":true,"id":null,"steps":null})");
    ASSERT_TRUE(request) << request.error();
    EXPECT_FALSE(request->id);
    EXPECT_FALSE(request->steps);
    // enabled stays empty when it is not sent, so a caller can tell that apart from an explicit
    // false, which the next request carries.
    EXPECT_FALSE(request->enabled);
    EXPECT_FALSE(request->provider);

    // read_record takes JSON that is already parsed. By then repeated keys have been merged into
    // one, so a duplicate can be noticed only when reading from text.
    auto with_steps = json::read_record<SaveWorkflowRequest>(nlohmann::json::parse(
        R"({"id":"custom-n","name":"N","workflowId":"browser_automation","enabled":false,"steps":[{"stepType":"wait"}]})"));
    ASSERT_TRUE(with_steps) << with_steps.error();
    EXPECT_EQ(with_steps->id, "custom-n");
    EXPECT_EQ(with_steps->enabled, false);
    ASSERT_EQ(with_steps->steps->size(), 1u);
    // Comparing with a request in which only the type was set proves that the other members of the
    // step keep their initial values.
    SaveWorkflowStepRequest only_type;
    only_type.step_type = "wait";
    EXPECT_EQ(with_steps->steps->at(0), only_type);

    // The name must be a real string, since null is refused here although it is allowed for the
    // optional members. In a step, stepType is the one key that must be present.
    Refusal const cases[] = {
        { R"({"workflowId":"e"})", "missing field `name`" },
        { R"({"name":null,"workflowId":"e"})", "invalid type: null, expected a string" },
        { R"({"name":"N","name":"N","workflowId":"e"})", "duplicate field `name`" },
        { R"({"name":"N","workflowId":"e","steps":[{"label":"L"}]})", "missing field `stepType`" },
        { R"({"name":"N","workflowId":"e","steps":[{"stepType":null}]})", "invalid type: null, expected a string" },
    };
    expect_refusals<SaveWorkflowRequest>(cases);
}

TEST(FlowFileRecords, InputDefaultsAndTheTypeAlias)
{
    auto bare = json::parse_record<FlowInputDef>(R"({"name":"prompt"})");
    ASSERT_TRUE(bare) << bare.error();
    // An input without a type is a string, and one without a default holds JSON null and not an
    // empty text.
    EXPECT_EQ(bare->type_name, "string");
    EXPECT_FALSE(bare->required);
    EXPECT_TRUE(bare->default_value.is_null());
    EXPECT_TRUE(bare->options.empty());
    EXPECT_EQ(json::to_json_text(*bare),
        R"({"name":"prompt","typeName":"string","required":false,"default":null,"description":null,"label":null,"options":[]})");

    // "type" is accepted on reading, but the record is written with "typeName". The default and
    // the options may be any JSON values. Object keys come out sorted, so {"b":1,"a":2} is written
    // as {"a":2,"b":1}.
    auto aliased = json::read_record<FlowInputDef>(nlohmann::json::parse(
        R"({"name":"n","type":"number","required":true,"default":{"b":1,"a":2},"options":[1,"two",null]})"));
    ASSERT_TRUE(aliased) << aliased.error();
    EXPECT_EQ(aliased->type_name, "number");
    EXPECT_EQ(json::to_json_text(*aliased),
        R"({"name":"n","typeName":"number","required":true,"default":{"a":2,"b":1},"description":null,"label":null,)"
        R"("options":[1,"two",null]})");

    // Both spellings of the type fill the same member, so giving the two together is a duplicate,
    // reported under the name used for writing.
    Refusal const cases[] = {
        { R"({"type":"string"})", "missing field `name`" },
        { R"({"name":"n","type":"string","typeName":"string"})", "duplicate field `typeName`" },
        { R"({"name":"n","required":"yes"})", "invalid type: string \"yes\", expected a boolean" },
        { R"({"name":"n","options":{}})", "invalid type: map, expected a sequence" },
    };
    expect_refusals<FlowInputDef>(cases);
}

TEST(FlowFileRecords, SummaryWritesEveryKeyInOrder)
{
    FlowInputDef input;
    input.name = "prompt";
    // The cover version of -1 shows that the number is signed and written as it is. The missing
    // description and cover image must appear as null, and the nested input must carry all its
    // keys too.
    FlowFileSummary summary {
        .id = "chatgpt-ask",
        .title = "Ask",
        .description = std::nullopt,
        .tags = {},
        .cover_image = std::nullopt,
        .cover_auto = true,
        .cover_version = -1,
        .modified_at = 1700000000,
        .inputs = { input },
        .file_path = "/data/flows/chatgpt-ask.json",
    };
    EXPECT_EQ(json::to_json_text(summary),
        R"({"id":"chatgpt-ask","title":"Ask","description":null,"tags":[],"coverImage":null,"coverAuto":true,)"
        R"("coverVersion":-1,"modifiedAt":1700000000,"inputs":[{"name":"prompt","typeName":"string","required":false,)"
        R"("default":null,"description":null,"label":null,"options":[]}],"filePath":"/data/flows/chatgpt-ask.json"})");
}

TEST(SensitivePageRecords, GuardDefaultsAndRoundTrip)
{
    auto empty = json::parse_record<SensitivePageGuard>("{}");
    ASSERT_TRUE(empty) << empty.error();
    // An empty object must give the same guard as one built in code, so the defaults for reading
    // and for construction cannot drift apart. The guard is on unless it is turned off.
    EXPECT_EQ(*empty, SensitivePageGuard {});
    EXPECT_TRUE(empty->enabled);
    EXPECT_EQ(json::to_json_text(*empty), R"({"enabled":true,"exceptions":[]})");

    // The exception members are given by position: flow id, host, path prefix. The second entry
    // has only a host, the one member that is required.
    SensitivePageGuard guard {
        .enabled = false,
        .exceptions = { { "flow-a", "accounts.example.com", "/login" }, { std::nullopt, "bank.example.com", std::nullopt } },
    };
    // The round trip uses the pretty form and the exact comparison below the compact one, so both
    // styles are covered.
    auto text = json::to_json_text(guard, json::JsonStyle::Pretty);
    EXPECT_EQ(json::parse_record<SensitivePageGuard>(text).value(), guard);
    EXPECT_EQ(json::to_json_text(guard),
        R"({"enabled":false,"exceptions":[{"flow_id":"flow-a","host":"accounts.example.com","path_prefix":"/login"},)"
        R"({"flow_id":null,"host":"bank.example.com","path_prefix":null}]})");

    // In the last row pathPrefix is an unknown key and is skipped, and the error comes from the
    // number under path_prefix. This shows that only the snake_case name is read.
    Refusal const cases[] = {
        { R"({"exceptions":[{"flow_id":"f"}]})", "missing field `host`" },
        { R"({"exceptions":[{"host":"a.b","host":"a.b"}]})", "duplicate field `host`" },
        { R"({"enabled":1})", "invalid type: integer `1`, expected a boolean" },
        { R"({"exceptions":[{"host":"a.b","pathPrefix":"/x","path_prefix":5}]})",
            "invalid type: integer `5`, expected a string" },
    };
    expect_refusals<SensitivePageGuard>(cases);
}
