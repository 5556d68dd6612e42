/*
 * Checks the records exchanged with the web UI and the worker: requests coming in, bodies sent to
 * the worker, its replies, and the results passed back. The UI side uses camelCase keys and the
 * worker side snake_case, so the conversions between them are checked by their full JSON text.
 * Readers skip unknown keys, but refuse missing required fields, wrong types and repeated keys
 * with exact messages. Writers put out empty optionals as null and keep a fixed key order.
 * Refusals are listed as pairs of input and message and run through a shared helper.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "unit/json/golden.h"
#include "worker/remote_browser_records.h"
#include "worker/run_records.h"

using namespace zolta;
using record_tests::expect_refusals;
using record_tests::golden;
using record_tests::Refusal;

namespace {

// The task id follows the index, so worker_item(1) has "t1" and the two results of a batch can be
// told apart.
WorkerWhiskBatchItemResponse worker_item(std::uint64_t index)
{
    return {
        .index = index,
        .task_id = fmt::format("t{}", index),
        .status = "success",
        .prompt = "a cat",
        .image_path = "/out/a.png",
        .preview_data_url = "data:image/png;base64,AAAA",
        .logs = { "opened", "saved" },
        .error = std::nullopt,
    };
}

}

TEST(RunRecords, SingleRunRequest)
{
    // This reads from an already parsed JSON value; the cases below start from text. An already
    // parsed object cannot show a repeated key, so the duplicate case needs the text form.
    auto minimal = json::read_record<WhiskRunRequest>(nlohmann::json::parse(R"({"prompt":"a cat","extra":{"x":1}})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_FALSE(minimal->workflow_id);
    EXPECT_EQ(minimal->prompt, "a cat");

    // 90 is read as a number, and an explicit null counts as no timeout, the same as leaving the
    // key out.
    EXPECT_EQ(json::parse_record<WhiskRunRequest>(R"({"prompt":"p","manualLoginTimeoutSec":90})")->manual_login_timeout_sec, 90u);
    EXPECT_FALSE(json::parse_record<WhiskRunRequest>(R"({"prompt":"p","manualLoginTimeoutSec":null})")->manual_login_timeout_sec);

    // A negative integer is an invalid value, while a fraction is an invalid type. 90.0 is refused
    // too, although it equals a whole number, because the reader goes by how the number is
    // written. Null is accepted for an optional field but not for the prompt.
    Refusal const cases[] = {
        { R"({"workflowId":"w"})", "missing field `prompt`" },
        { R"({"prompt":null})", "invalid type: null, expected a string" },
        { R"({"prompt":"p","manualLoginTimeoutSec":-5})", "invalid value: integer `-5`, expected u64" },
        { R"({"prompt":"p","manualLoginTimeoutSec":90.5})", "invalid type: floating point `90.5`, expected u64" },
        { R"({"prompt":"p","manualLoginTimeoutSec":90.0})", "invalid type: floating point `90.0`, expected u64" },
        { R"({"prompt":"p","manualLoginTimeoutSec":"90"})", "invalid type: string \"90\", expected u64" },
        { R"({"prompt":"p","prompt":"p"})", "duplicate field `prompt`" },
        { R"("p")", "invalid type: string \"p\", expected struct WhiskRunRequest" },
    };
    expect_refusals<WhiskRunRequest>(cases);
}

TEST(RunRecords, BatchRequests)
{
    // An empty list of prompts is accepted when reading; the record requires the key, not any
    // content.
    auto batch = json::parse_record<WhiskBatchRunRequest>(R"({"prompts":[],"profileId":"p1"})");
    ASSERT_TRUE(batch) << batch.error();
    EXPECT_TRUE(batch->prompts.empty());
    EXPECT_EQ(batch->profile_id, "p1");

    // The multi-profile request skips `profileId` like any key it does not name.
    auto multi = json::parse_record<MultiProfileBatchRunRequest>(R"({"prompts":["a"],"profileIds":[],"profileId":5})");
    ASSERT_TRUE(multi) << multi.error();
    EXPECT_TRUE(multi->profile_ids.empty());

    // Singular `prompt` is an unknown key here, so the first row fails for the absent `prompts`.
    // One null inside the list refuses the whole request.
    Refusal const batch_cases[] = {
        { R"({"prompt":"a"})", "missing field `prompts`" },
        { R"({"prompts":["a",null]})", "invalid type: null, expected a string" },
    };
    expect_refusals<WhiskBatchRunRequest>(batch_cases);

    // `profileIds` must be present, and a bare string is not taken as a list of one.
    Refusal const multi_cases[] = {
        { R"({"prompts":["a"]})", "missing field `profileIds`" },
        { R"({"prompts":["a"],"profileIds":["p1",null]})", "invalid type: null, expected a string" },
        { R"({"prompts":["a"],"profileIds":"p1"})", "invalid type: string \"p1\", expected a sequence" },
    };
    expect_refusals<MultiProfileBatchRunRequest>(multi_cases);
}

TEST(RunRecords, SingleRunBodyWritesEveryKeyAndNeverNullsTheTimeout)
{
    // The timeout is left untouched and must be written as 0, while the untouched optional fields
    // are written as null.
    ExecuteWorkflowPayload body;
    body.workflow_id = "whisk_generate_image";
    body.prompt = "a cat";
    body.profile_dir = "/p/p1";
    body.headless = true;
    EXPECT_EQ(json::to_json_text(body),
        R"({"workflow_id":"whisk_generate_image","prompt":"a cat","style_hint":null,"reference_image_path":null,)"
        R"("reference_title_image_path":null,"reference_scene_image_path":null,"reference_style_image_path":null,)"
        R"("manual_login_timeout_sec":0,"workflow_steps":null,"save_dir":null,"profile_dir":"/p/p1","proxy":null,)"
        R"("headless":true,"browser_type":null,"remote_api_url":null,"remote_profile_id":null})");

    // Unset steps are written as null and an empty list as [], so the receiver can tell the two
    // apart.
    body.workflow_steps = std::vector<WorkflowStep> {};
    EXPECT_NE(json::to_json_text(body).find(R"("workflow_steps":[])"), std::string::npos);
}

TEST(RunRecords, BatchBodyCarriesThePlainBrowserType)
{
    // `headless` is not set here and comes out as false. The body has the same keys as the single
    // run, except that `prompts` is a list in place of `prompt`.
    ExecuteWorkflowBatchPayload body;
    body.workflow_id = "w";
    body.prompts = { "a" };
    body.manual_login_timeout_sec = 60;
    body.profile_dir = "/p";
    body.browser_type = "cloak";
    EXPECT_EQ(json::to_json_text(body),
        R"({"workflow_id":"w","prompts":["a"],"style_hint":null,"reference_image_path":null,)"
        R"("reference_title_image_path":null,"reference_scene_image_path":null,"reference_style_image_path":null,)"
        R"("manual_login_timeout_sec":60,"workflow_steps":null,"save_dir":null,"profile_dir":"/p","proxy":null,)"
        R"("headless":false,"browser_type":"cloak","remote_api_url":null,"remote_profile_id":null})");
}

TEST(RunRecords, MultiProfileBodyMatchesGoldenFile)
{
    // The expected text is kept in a golden file because of its length. A change to a key, its
    // order or a default in this body means that file has to change with it.
    ExecuteWorkflowMultiProfilePayload body;
    body.workflow_id = "whisk_generate_image";
    body.prompts = { "a cat", "a dog" };
    body.reference_title_image_path = "/r/title.png";
    body.manual_login_timeout_sec = 180;
    // Filled by position: id, type, label, enabled, value and an empty output variable.
    body.workflow_steps = std::vector<WorkflowStep> { { "step-set-engine", "set_engine", "Engine", true, "whisk", std::nullopt } };
    body.save_dir = "/out";
    // The two profiles differ in which optionals are set: the first has a proxy and a locale, the
    // second a remote API URL and a remote profile id. Both the null and the filled form of these
    // fields are therefore written.
    body.profiles = {
        { "/p/p1", "socks5://u:p@1.2.3.4:1080", false, "cloak", std::nullopt, std::nullopt, "en-US" },
        { "/p/p2", std::nullopt, true, "adspower", "http://127.0.0.1:50325", "k9", std::nullopt },
    };
    EXPECT_EQ(json::to_json_text(body), golden("execute_workflow_multi_profile_payload.json"));
}

TEST(RunRecords, WorkerReplies)
{
    // The reply lacks the `error` key and has an unknown one. It is still read, and a "failed"
    // status does not put anything into `error`.
    auto reply = json::parse_record<WorkerWhiskRunResponse>(
        R"({"task_id":"t","status":"failed","prompt":"p","image_path":"","preview_data_url":"","logs":[],"extra":1})");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_FALSE(reply->error);

    // `logs` is required even when there is nothing to log, `error` must be a string when given,
    // and an array is not taken as a record.
    Refusal const run_cases[] = {
        { R"({"task_id":"t","status":"s","prompt":"p","image_path":"","preview_data_url":""})", "missing field `logs`" },
        { R"({"task_id":"t","status":"s","prompt":"p","image_path":"","preview_data_url":"","logs":[],"error":5})",
            "invalid type: integer `5`, expected a string" },
        { R"([1,2])", "invalid type: sequence, expected struct WorkerWhiskRunResponse" },
    };
    expect_refusals<WorkerWhiskRunResponse>(run_cases);

    // The index is spliced in as raw text, so each case controls exactly how the number is
    // written, such as 2.0 instead of 2.
    auto item_json = [](std::string_view index) {
        return fmt::format(
            R"({{"index":{},"task_id":"t","status":"s","prompt":"p","image_path":"","preview_data_url":"","logs":[]}})", index);
    };
    Refusal const item_cases[] = {
        { item_json("2.0"), "invalid type: floating point `2.0`, expected u64" },
        { item_json("-1"), "invalid value: integer `-1`, expected u64" },
    };
    expect_refusals<WorkerWhiskBatchItemResponse>(item_cases);
    // This is the largest unsigned 64-bit value. It must arrive exact, which rules out a detour
    // through a double, since a double cannot hold it.
    EXPECT_EQ(json::parse_record<WorkerWhiskBatchItemResponse>(item_json("18446744073709551615"))->index,
        18446744073709551615ULL);

    // An error inside a nested item comes out with its own message, without the name of the
    // surrounding list or the position in it.
    Refusal const batch_cases[] = {
        { R"({"batch_id":"b"})", "missing field `results`" },
        { fmt::format(R"({{"batch_id":"b","results":[{}]}})", item_json("2.5")),
            "invalid type: floating point `2.5`, expected u64" },
    };
    expect_refusals<WorkerWhiskBatchRunResponse>(batch_cases);
}

TEST(RunRecords, WebUiResultsCarryTheDefinitionId)
{
    WorkerWhiskBatchRunResponse reply { .batch_id = "b1", .results = { worker_item(0), worker_item(1) } };
    // The status stays "success" on purpose: the conversion copies the error text as it is and
    // does not derive one field from the other.
    reply.results[1].error = "quota";
    // The definition id is passed in, since the worker's reply has none. It is written on the
    // batch and repeated on each item.
    auto response = make_whisk_batch_run_response(reply, "whisk-default");
    EXPECT_EQ(json::to_json_text(response),
        R"({"batchId":"b1","workflowId":"whisk-default","results":[)"
        R"({"index":0,"taskId":"t0","status":"success","workflowId":"whisk-default","prompt":"a cat",)"
        R"("imagePath":"/out/a.png","previewDataUrl":"data:image/png;base64,AAAA","logs":["opened","saved"],"error":null},)"
        R"({"index":1,"taskId":"t1","status":"success","workflowId":"whisk-default","prompt":"a cat",)"
        R"("imagePath":"/out/a.png","previewDataUrl":"data:image/png;base64,AAAA","logs":["opened","saved"],"error":"quota"}]})");

    // Filled by position, and without an index: a single run has no place in a list, so its result
    // has no `index` key either.
    WorkerWhiskRunResponse single { "t", "success", "p", "/i.png", "data:", { "l" }, std::nullopt };
    EXPECT_EQ(json::to_json_text(make_whisk_run_response(single, "def")),
        R"({"taskId":"t","status":"success","workflowId":"def","prompt":"p","imagePath":"/i.png","previewDataUrl":"data:",)"
        R"("logs":["l"],"error":null})");
}

TEST(RemoteBrowserRecords, BodiesAndReplies)
{
    EXPECT_EQ(json::to_json_text(CheckRemoteBrowserPayload { "http://127.0.0.1:9222" }),
        R"({"ws_endpoint":"http://127.0.0.1:9222"})");
    EXPECT_EQ(json::to_json_text(CloseBrowserPayload { "p1" }), R"({"session_id":"p1"})");

    // The profile directory, remote profile id and proxy stay unset and are written as null.
    OpenRemoteBrowserPayload open;
    open.session_id = "p1";
    open.ws_endpoint = "http://127.0.0.1:50325";
    open.browser_type = "adspower";
    EXPECT_EQ(json::to_json_text(open),
        R"({"session_id":"p1","ws_endpoint":"http://127.0.0.1:50325","profile_dir":null,"browser_type":"adspower",)"
        R"("remote_profile_id":null,"proxy":null})");

    // The unknown `tabs` key is skipped on reading and does not return on writing, while the keys
    // absent from the input come back as null.
    auto check = json::parse_record<CheckRemoteBrowserResult>(R"({"ok":true,"title":"Home","tabs":3})");
    ASSERT_TRUE(check) << check.error();
    EXPECT_EQ(json::to_json_text(*check), R"({"ok":true,"url":null,"title":"Home","screenshot":null,"error":null})");

    EXPECT_TRUE(json::parse_record<CloseBrowserWorkerResponse>(R"({"ok":true,"closed":2})")->ok);
    // `ok` has no default, so an empty object is refused, and the string "true" is not converted
    // to a boolean.
    Refusal const close_cases[] = {
        { R"({})", "missing field `ok`" },
        { R"({"ok":"true"})", "invalid type: string \"true\", expected a boolean" },
        { R"("ok")", "invalid type: string \"ok\", expected struct CloseBrowserWorkerResponse" },
    };
    expect_refusals<CloseBrowserWorkerResponse>(close_cases);
    // A bare null is refused as a whole record, even though the result's optional fields may be
    // null or absent.
    EXPECT_EQ(json::parse_record<CheckRemoteBrowserResult>("null").error(),
        "invalid type: null, expected struct CheckRemoteBrowserResult");
}
