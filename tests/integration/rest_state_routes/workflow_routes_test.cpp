/*
 * Drives the workflow and workflow-run routes over REST and checks each reply's status, JSON and
 * error text, comparing it where useful with the state object underneath. No workflow is carried
 * out: a sync run is recorded as failed at once, while a queued run waits until something takes it
 * from the queue. One test starts the coordinator thread for that; the stop test takes runs by
 * hand through start_next_queued_run, so a coordinator there would compete for them. Tests that
 * look at run ids or at an empty run list count on a fixture with no earlier runs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "rest_state_fixture.h"
#include "worker/active_runs.h"

using namespace zolta;
using Json = nlohmann::json;

namespace {

// Both ways of running end in failure, and the text tells them apart: the first comes back in the
// run-sync reply itself, the second appears on the run only once the coordinator has taken it.
constexpr char const* SYNC_UNSUPPORTED = "REST sync workflow not yet supported in V2 mode.";
constexpr char const* QUEUED_UNSUPPORTED = "REST queued workflow not yet supported in V2 mode.";

class WorkflowRoutesTest : public RestStateFixture {
protected:
    // Reads the ids from the state directly, past REST, so that a reply can be checked against an
    // independent source. The stored order is kept, and callers depend on it. A failed listing
    // gives an empty list, which shows up as a mismatch in the caller.
    std::vector<std::string> stored_workflow_ids()
    {
        std::vector<std::string> ids;
        for (auto const& workflow : state->list_workflows().value_or(std::vector<WorkflowDefinition> {}))
            ids.push_back(workflow.id);
        return ids;
    }

    Json save_custom(Json body)
    {
        auto reply = send_json(HttpMethod::Post, "/api/v1/workflows", body);
        // The check does not end the helper, because gtest's ASSERT macros cannot be used in a
        // function that returns a value. After a refused save the caller goes on with the error
        // body, so it reads the id with a default.
        EXPECT_EQ(reply.status, 200) << reply.body;
        return body_of(reply);
    }

    // Runs the REST run coordinator until the test ends.
    void start_coordinator()
    {
        // The closure carries its own copy of the api handle instead of reaching back into the
        // fixture from another thread. The stop token is the coordinator's signal to return.
        runtime.spawn_blocking([api = api](std::stop_token stop) { rest_api::run_rest_workflow_queue(*api, std::move(stop)); });
    }

    // Reads the run over REST until it has ended (it is no longer queued, running or stopping), as a client
    // polling for the outcome does.
    Json run_once_ended(std::string const& run_id)
    {
        // A reply without a status, such as an error body, reads as "" and counts as ended. The
        // poll then stops at once and the caller's check of the status fails, with no wait for the
        // deadline.
        auto const under_way = [](Json const& run) {
            auto const status = run.value("status", "");
            return status == "queued" || status == "running" || status == "stopping";
        };
        // The loop reads the run at least once, and past the deadline it hands back the last
        // reading. A run that never ends therefore fails the caller's status check instead of
        // hanging the test.
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        Json run;
        do {
            run = body_of(get("/api/v1/workflow-runs/" + run_id));
        } while (under_way(run) && std::chrono::steady_clock::now() < deadline);
        return run;
    }
};

}

TEST_F(WorkflowRoutesTest, ListAndReadWorkflows)
{
    auto listed = get("/api/v1/workflows");
    ASSERT_EQ(listed.status, 200);
    auto body = body_of(listed);
    ASSERT_TRUE(body.is_array());
    std::vector<std::string> ids;
    for (auto const& workflow : body)
        ids.push_back(workflow.at("id"));
    // Comparing whole vectors also pins the order and the number of workflows, not just their
    // presence.
    EXPECT_EQ(ids, stored_workflow_ids());
    EXPECT_TRUE(std::ranges::find(ids, "browser_automation") != ids.end());

    // The record keeps its declared key order.
    auto one = get("/api/v1/workflows/browser_automation");
    ASSERT_EQ(one.status, 200);
    // The order is checked on the raw text because nlohmann::json sorts object keys when it
    // parses, so the parsed body could not show it.
    EXPECT_TRUE(one.body.starts_with(R"({"id":"browser_automation","name":)")) << one.body;
    auto workflow = body_of(one);
    for (char const* key : { "workflowId", "provider", "mediaType", "status", "enabled", "editable", "promptPrefix",
             "promptSuffix", "defaultStyleHint", "steps" })
        EXPECT_TRUE(workflow.contains(key)) << key;

    // Ids match exactly.
    for (std::string id : { "nope", "BROWSER_AUTOMATION" }) {
        auto missing = get("/api/v1/workflows/" + id);
        EXPECT_EQ(missing.status, 404) << id;
        EXPECT_EQ(error_of(missing), "Workflow not found: " + id);
    }
}

TEST_F(WorkflowRoutesTest, SaveCreatesAndEditsCustomWorkflows)
{
    auto created = save_custom({ { "name", "My Flow" }, { "workflowId", "browser_automation" } });
    std::string const id = created.value("id", "");
    // The id is made from the name: "My Flow" becomes "my-flow" in lower case with a hyphen for
    // the space, and "custom-" goes in front.
    EXPECT_EQ(id, "custom-my-flow");
    EXPECT_EQ(created.value("mediaType", ""), "browser");
    EXPECT_EQ(stored_workflow_ids().back(), id);
    // Reading the file right after the reply shows that the save had reached the disk by the time
    // the route answered.
    EXPECT_NE(read_text(settings_path()).find(id), std::string::npos) << "the settings file holds the new workflow";

    // An id in the body turns the same route into an edit. The id stays "custom-my-flow" although
    // the name becomes "Renamed", so references to a workflow survive a new name.
    auto edited = save_custom({ { "id", id }, { "name", "Renamed" }, { "workflowId", "browser_automation" },
        { "enabled", false } });
    EXPECT_EQ(edited.value("id", ""), id);
    EXPECT_EQ(edited.value("name", ""), "Renamed");
    // The default is the opposite of the expected value, so a record that lacks the key fails here
    // too.
    EXPECT_EQ(body_of(get("/api/v1/workflows/" + id)).value("enabled", true), false);
}

TEST_F(WorkflowRoutesTest, SaveRefusals)
{
    struct Case {
        char const* name;
        Json body;
        int status;
        std::string error;
    };
    // Each row breaks one rule and is valid otherwise, so the error text identifies the rule that
    // refused it. "--" is not blank and so passes the first name check, but it leaves nothing to
    // build an id from and meets the second.
    std::vector<Case> const cases = {
        { "blank name", { { "name", "  " }, { "workflowId", "browser_automation" } }, 400, "Workflow name cannot be empty" },
        { "no alphanumeric", { { "name", "--" }, { "workflowId", "browser_automation" } }, 400,
            "Workflow name must contain at least one alphanumeric character" },
        { "other engine", { { "name", "X" }, { "workflowId", "whisk_generate_image" } }, 500,
            "Custom workflows are browser automations only (workflow_id = browser_automation)." },
        { "built-in", { { "id", "browser_automation" }, { "name", "X" }, { "workflowId", "browser_automation" } }, 500,
            "Built-in workflow cannot be edited." },
        { "unknown id", { { "id", "custom-nope" }, { "name", "X" }, { "workflowId", "browser_automation" } }, 404,
            "Workflow not found: custom-nope" },
        { "unknown step",
            { { "name", "X" }, { "workflowId", "browser_automation" },
                { "steps", Json::array({ { { "stepType", "fly" }, { "value", "" } } }) } },
            400, "Unsupported step_type: fly" },
    };
    // Taken before the refusals and compared after both groups, so a save that reports an error
    // and still stores or reorders something is caught.
    auto const before = stored_workflow_ids();
    for (auto const& entry : cases) {
        auto reply = send_json(HttpMethod::Post, "/api/v1/workflows", entry.body);
        EXPECT_EQ(reply.status, entry.status) << entry.name << ": " << reply.body;
        EXPECT_EQ(error_of(reply), entry.error) << entry.name;
    }
    EXPECT_EQ(stored_workflow_ids(), before);

    // Bodies the framework refuses before the handler runs.
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/workflows", { { "workflowId", "browser_automation" } }).status, 422);
    EXPECT_EQ(send_json(HttpMethod::Post, "/api/v1/workflows", { { "name", "X" } }).status, 422);
    // This body would be accepted as JSON, so the content type alone causes the 415. The statuses
    // differ by stage: 415 for the type, 400 for text that does not parse, 422 for JSON that lacks
    // a required field.
    auto untyped = send_raw(HttpMethod::Post, "/api/v1/workflows", R"({"name":"X","workflowId":"browser_automation"})",
        "text/plain");
    EXPECT_EQ(untyped.status, 415);
    EXPECT_EQ(send_raw(HttpMethod::Post, "/api/v1/workflows", "{", "application/json").status, 400);
    EXPECT_EQ(stored_workflow_ids(), before);
}

TEST_F(WorkflowRoutesTest, RunSyncRecordsAFailedRun)
{
    auto disabled = save_custom({ { "name", "Off" }, { "workflowId", "browser_automation" }, { "enabled", false } });

    auto reply = send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/run-sync", Json::object());
    // The request succeeds although the run fails: the failure is part of the run's record, not of
    // the HTTP status.
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto run = body_of(reply);
    EXPECT_TRUE(reply.body.starts_with(R"({"id":"wr-)")) << reply.body;
    // The hyphen is part of the check: an id ending in "-11" or "-21" does not end with "-1".
    EXPECT_TRUE(run.value("id", "").ends_with("-1")) << "the first run after start-up has the sequence number 1";
    EXPECT_EQ(run["workflowId"], "browser_automation");
    EXPECT_EQ(run["mode"], "sync");
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error"], SYNC_UNSUPPORTED);
    EXPECT_EQ(run["promptCount"], 1);
    EXPECT_TRUE(run["startedAt"].is_number());
    EXPECT_TRUE(run["finishedAt"].is_number());
    EXPECT_TRUE(run["profileId"].is_null());
    EXPECT_TRUE(run["result"].is_null());
    // Ten fields are read by name above, and createdAt, which the listing test uses, makes eleven.
    // A field added to the record changes this count.
    EXPECT_EQ(run.size(), 11u);

    // The profile id is copied as given, five prompts still count as one, and a disabled workflow runs alike.
    auto second = body_of(send_json(HttpMethod::Post, fmt::format("/api/v1/workflows/{}/run-sync", disabled.value("id", "")),
        { { "profileId", " p 1 " }, { "prompts", { "a", "b", "c", "d", "e" } } }));
    EXPECT_TRUE(second.value("id", "").ends_with("-2"));
    EXPECT_EQ(second["profileId"], " p 1 ");
    EXPECT_EQ(second["promptCount"], 1);
    EXPECT_EQ(second["status"], "failed");
}

TEST_F(WorkflowRoutesTest, RunRoutesRefuseUnknownWorkflowsAndBadBodies)
{
    for (char const* route : { "run-sync", "queue" }) {
        // The body is acceptable here, so the unknown id is the sole reason for the refusal.
        auto missing = send_json(HttpMethod::Post, fmt::format("/api/v1/workflows/nope/{}", route), Json::object());
        EXPECT_EQ(missing.status, 404) << route;
        EXPECT_EQ(error_of(missing), "Workflow not found: nope") << route;

        std::string const path = fmt::format("/api/v1/workflows/browser_automation/{}", route);
        EXPECT_EQ(send_empty(HttpMethod::Post, path).status, 415) << route << " without a body";
        EXPECT_EQ(send_raw(HttpMethod::Post, path, "{}", "text/plain").status, 415) << route;
        // An empty body gets 400 when it is declared as JSON but 415 when no type comes with it,
        // so the type is judged before the text.
        EXPECT_EQ(send_raw(HttpMethod::Post, path, "", "application/json").status, 400) << route;
        EXPECT_EQ(send_json(HttpMethod::Post, path, { { "profileId", 5 } }).status, 422) << route;
        EXPECT_EQ(send_json(HttpMethod::Post, path, { { "manualLoginTimeoutSec", -1 } }).status, 422) << route;
        // Sent as raw text because a Json object cannot hold the same key twice. A repeated key is
        // refused as 422 instead of letting one of the values win.
        EXPECT_EQ(send_raw(HttpMethod::Post, path, R"({"prompt":"a","prompt":"b"})", "application/json").status, 422) << route;
    }
    EXPECT_EQ(get("/api/v1/workflow-runs").body, "[]") << "refused requests record no run";

    // Nor do they use up a sequence number.
    auto run = body_of(send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/run-sync", Json::object()));
    // Fourteen requests were refused above, seven on each route, and the first accepted run still
    // gets number 1.
    EXPECT_TRUE(run.value("id", "").ends_with("-1")) << run.dump();
}

TEST_F(WorkflowRoutesTest, QueuedRunIsFailedByTheCoordinator)
{
    start_coordinator();
    auto reply = send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/queue", { { "profileId", "p1" } });
    ASSERT_EQ(reply.status, 202) << reply.body;
    auto queued = body_of(reply);
    // These checks read the reply to the queue request, not the stored run, which the coordinator
    // may already have failed by now.
    EXPECT_EQ(queued["mode"], "queued");
    EXPECT_EQ(queued["status"], "queued");
    EXPECT_TRUE(queued["startedAt"].is_null());
    EXPECT_TRUE(queued["finishedAt"].is_null());
    EXPECT_TRUE(queued["error"].is_null());
    EXPECT_EQ(queued["profileId"], "p1");

    auto run = run_once_ended(queued["id"]);
    EXPECT_EQ(run["status"], "failed");
    EXPECT_EQ(run["error"], QUEUED_UNSUPPORTED);
    EXPECT_TRUE(run["startedAt"].is_number());
    EXPECT_TRUE(run["finishedAt"].is_number());
}

TEST_F(WorkflowRoutesTest, ListRunsNewestFirst)
{
    EXPECT_EQ(get("/api/v1/workflow-runs").body, "[]");
    std::vector<std::string> ids;
    // Three sync runs and one queued run go in, so the listing has to hold finished and waiting
    // runs together. With no coordinator started, the last one stays queued.
    for (int count = 0; count < 3; ++count)
        ids.push_back(body_of(send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/run-sync", Json::object()))["id"]);
    ids.push_back(body_of(send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/queue", Json::object()))["id"]);

    auto listed = body_of(get("/api/v1/workflow-runs"));
    ASSERT_TRUE(listed.is_array());
    ASSERT_EQ(listed.size(), ids.size());
    std::vector<std::string> listed_ids;
    for (std::size_t index = 0; index < listed.size(); ++index) {
        listed_ids.push_back(listed[index]["id"]);
        if (index > 0) {
            // Runs made in quick succession can share a creation time, so neighbours may be equal.
            // For the same reason the ids are compared as sorted sets below, without fixing the
            // order among equal times.
            EXPECT_GE(listed[index - 1]["createdAt"].get<std::uint64_t>(), listed[index]["createdAt"].get<std::uint64_t>());
        }
    }
    std::ranges::sort(ids);
    std::ranges::sort(listed_ids);
    EXPECT_EQ(listed_ids, ids);

    auto one = get("/api/v1/workflow-runs/" + ids.front());
    EXPECT_EQ(one.status, 200);
    EXPECT_EQ(body_of(one)["id"], ids.front());
}

TEST_F(WorkflowRoutesTest, StopRuns)
{
    // A queued run the coordinator has not taken leaves the queue for good.
    auto queued = body_of(send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/queue", Json::object()));
    std::string const queued_id = queued["id"];
    auto stopped = send_empty(HttpMethod::Post, "/api/v1/workflow-runs/" + queued_id + "/stop");
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    EXPECT_EQ(body_of(stopped)["status"], "stopped");
    EXPECT_EQ(body_of(stopped)["error"], "Workflow stopped before execution.");
    EXPECT_TRUE(body_of(stopped)["finishedAt"].is_number());
    // Does by hand what the coordinator does in its loop. The stopped run was the only one queued,
    // so nothing may be left waiting after this.
    ASSERT_TRUE(api->start_next_queued_run());
    EXPECT_FALSE(api->has_queued_runs());

    // A finished run comes back unchanged.
    auto failed = send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/run-sync", Json::object());
    auto again = send_empty(HttpMethod::Post, "/api/v1/workflow-runs/" + std::string(body_of(failed)["id"]) + "/stop");
    EXPECT_EQ(again.status, 200);
    // The raw bodies are compared, so the finish time and the error text must be untouched as well
    // as the status.
    EXPECT_EQ(again.body, failed.body);

    // A running run without an active run of its own ends as stopped; one with an active run is asked to stop.
    std::vector<std::string> running;
    for (int count = 0; count < 2; ++count) {
        running.push_back(body_of(send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/queue", Json::object()))["id"]);
        auto taken = api->start_next_queued_run();
        // Three layers are checked in turn: the call succeeded, it had a run to hand out, and that
        // run is the one just queued. Taking each run before queueing the next makes the match
        // certain and leaves both in the running state.
        ASSERT_TRUE(taken && *taken && **taken == running.back());
    }
    auto inactive = body_of(send_empty(HttpMethod::Post, "/api/v1/workflow-runs/" + running[0] + "/stop"));
    EXPECT_EQ(inactive["status"], "stopped");
    EXPECT_EQ(inactive["error"], "Workflow was not active anymore when stop was requested.");

    // Registers an active run whose owner is the second REST run, which is how the stop route
    // finds something to signal. The handle has to stay in scope until the stop has been asked for
    // and checked.
    auto active = begin_active_workflow_run(*state, { "p9" }, ActiveWorkflowOwner::rest_workflow_run(running[1]));
    ASSERT_TRUE(active) << active.error();
    auto stopping = body_of(send_empty(HttpMethod::Post, "/api/v1/workflow-runs/" + running[1] + "/stop"));
    EXPECT_EQ(stopping["status"], "stopping");
    // Stopping is only a request here, so the run has no finish time yet, unlike the inactive run
    // above, which ended on the spot.
    EXPECT_TRUE(stopping["finishedAt"].is_null());
    EXPECT_TRUE(active->stop_requested());

    // The second id is an existing one with its second letter in upper case, "wr-…" turned into
    // "wR-…", which shows that run ids are matched by exact case.
    for (std::string id : { std::string("wr-0-99"), queued_id.substr(0, 1) + "R" + queued_id.substr(2) }) {
        for (auto const& path : { "/api/v1/workflow-runs/" + id, "/api/v1/workflow-runs/" + id + "/stop" }) {
            auto missing = path.ends_with("/stop") ? send_empty(HttpMethod::Post, path) : get(path);
            EXPECT_EQ(missing.status, 404) << path;
            EXPECT_EQ(error_of(missing), "Workflow run not found: " + id) << path;
        }
    }
}

TEST_F(WorkflowRoutesTest, BrokenLocksAreServerErrors)
{
    // Every reply here is a 500, even for the unknown id "x", because the lock is needed before
    // the run can be looked up. The run-sync request gets past the workflow lookup, whose lock
    // still works, and fails at the runs.
    api->runs().break_for_testing();
    for (auto const& reply : { get("/api/v1/workflow-runs"), get("/api/v1/workflow-runs/x"),
             send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/run-sync", Json::object()) }) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(error_of(reply), "Failed to lock REST workflow runs");
    }
    // The runs stay broken from the step above, yet the queue route now reports the workflows. It
    // looks up the workflow before it touches the runs, and a change of that order would change
    // this error.
    state->workflows().break_for_testing();
    for (auto const& reply : { get("/api/v1/workflows"), get("/api/v1/workflows/browser_automation"),
             send_json(HttpMethod::Post, "/api/v1/workflows/browser_automation/queue", Json::object()) }) {
        EXPECT_EQ(reply.status, 500);
        EXPECT_EQ(error_of(reply), "Failed to lock workflows");
    }
}
