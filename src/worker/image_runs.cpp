/*
 * Turns one image request into a worker payload and the worker's reply into the result for the web
 * UI. Paths, worker, profile, workflow, engine, prompt, timeout and save folder are settled in
 * turn before the request is built, so a failure in one of them returns without a post. The two
 * prompt functions share one browser test, so both agree on which workflows skip the prompt steps.
 */
#include "worker/image_runs.h"

#include <array>

#include "core/text.h"
#include "flows/step_resolution.h"
#include "json/record_codec.h"
#include "net/http_status.h"
#include "state/media_library.h"
#include "state/path_traversal.h"
#include "state/worker_state.h"
#include "worker/run_resolution.h"
#include "worker/worker_process.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace helpers {

bool is_success_status_text(std::string_view status)
{
    static constexpr std::array<std::string_view, 5> SUCCESS_WORDS = { "ok", "done", "success", "completed",
        "succeeded" };
    // Normalising first lets " Completed " match "completed"; the comparison is then on the whole
    // word, so "complete" and an empty status are false.
    std::string const word = ascii_lowercase(trim(status));
    for (auto const candidate : SUCCESS_WORDS) {
        if (word == candidate)
            return true;
    }
    return false;
}

}

namespace {

bool is_browser_prompt_workflow(WorkflowDefinition const& workflow)
{
    return workflow.media_type == BROWSER_MEDIA_TYPE;
}

}

std::string prepare_workflow_prompt(WorkflowDefinition const& workflow, std::string_view prompt)
{
    if (is_browser_prompt_workflow(workflow)) {
        auto const trimmed = trim(prompt);
        // The chosen arm is a view, so the explicit std::string gives the caller its own
        // characters. "  a cat " becomes "a cat", and "   " becomes "browser-workflow".
        return std::string(trimmed.empty() ? BROWSER_WORKFLOW_PROMPT : trimmed);
    }
    return helpers::apply_prompt_steps(workflow, prompt);
}

Result<std::string> prepare_single_run_prompt(WorkflowDefinition const& workflow, std::string_view prompt)
{
    if (is_browser_prompt_workflow(workflow))
        return prepare_workflow_prompt(workflow, prompt);
    if (is_blank(prompt))
        return fail(std::string(EMPTY_PROMPT_MESSAGE));
    auto prepared = helpers::apply_prompt_steps(workflow, prompt);
    if (is_blank(prepared))
        return fail(std::string(PROMPT_EMPTIED_BY_STEPS_MESSAGE));
    return prepared;
}

Result<WhiskRunResponse> run_whisk_workflow(WorkerState& state, WhiskRunRequest const& request)
{
    // Runs before the worker is ensured, so a request with refused paths fails without involving
    // the worker.
    TRY(helpers::check_request_paths(request));
    TRY(ensure_worker_running(state));
    auto profile = TRY(resolve_workflow_profile(state, request.profile_id));
    auto workflow = TRY(resolve_selected_workflow(state, request.workflow_id));
    auto engine = TRY(helpers::resolve_engine_from_steps(workflow));
    auto prompt = TRY(prepare_single_run_prompt(workflow, request.prompt));
    auto style_hint = helpers::resolve_style_hint_from_steps(workflow, request.style_hint);
    auto timeout = TRY(helpers::resolve_timeout_from_steps(workflow, request.manual_login_timeout_sec));
    auto save_dir = path_text(TRY(resolve_requested_save_dir(state, request.save_dir)));

    // The worker's workflow_id is the engine found from the steps, not the definition's id. The
    // steps are copied rather than moved, and workflow.id stays intact for the response below.
    ExecuteWorkflowPayload const payload {
        .workflow_id = std::move(engine),
        .prompt = std::move(prompt),
        .style_hint = std::move(style_hint),
        .reference_image_path = request.reference_image_path,
        .reference_title_image_path = request.reference_title_image_path,
        .reference_scene_image_path = request.reference_scene_image_path,
        .reference_style_image_path = request.reference_style_image_path,
        .manual_login_timeout_sec = timeout,
        .workflow_steps = workflow.steps,
        .save_dir = std::move(save_dir),
        .profile_dir = std::move(profile.profile_dir),
        .proxy = std::move(profile.proxy),
        .headless = profile.headless,
        .browser_type = std::move(profile.browser_type),
        .remote_api_url = std::move(profile.remote_api_url),
        .remote_profile_id = std::move(profile.remote_profile_id),
    };

    // The body is written from the record so that its keys keep their declared order. The run has no time
    // limit: generating an image may take as long as the worker needs.
    auto const client = state.worker_client();
    HttpRequest post = client.request(HttpMethod::Post, WORKER_EXECUTE_WORKFLOW_PATH);
    post.body = json::to_json_text(payload);
    post.set_header("Content-Type", "application/json");
    auto reply = WorkerClient::send(post);
    if (!reply) {
        // An error without an answer carries no status, so this return must come before the status
        // is dereferenced.
        if (!reply.error().has_answer())
            return fail("Failed to call worker: {}", reply.error().message);
        // The head arrived but the body could not be read.
        if (!is_success_status(*reply.error().status))
            return fail("Bộ chạy flow báo lỗi: {}", "không rõ nguyên nhân");
        // A success status with an unreadable body ends here: the worker accepted the call, but
        // there is no result to parse.
        return fail("Failed to parse worker response: {}", reply.error().message);
    }
    // The body goes into the message as text, and lossy_utf8 lets bytes that are not valid UTF-8
    // through in some readable form.
    if (!reply->is_success())
        return fail("Bộ chạy flow báo lỗi: {}", lossy_utf8(reply->body));
    auto parsed = json::parse_record<WorkerWhiskRunResponse>(reply->body);
    if (!parsed)
        return fail("Failed to parse worker response: {}", parsed.error());
    // The reply is moved out, since nothing reads it afterwards.
    return make_whisk_run_response(std::move(*parsed), workflow.id);
}

Result<WhiskRunResponse> run_image_workflow(WorkerState& state, WhiskRunRequest const& request)
{
    return run_whisk_workflow(state, request);
}

}
