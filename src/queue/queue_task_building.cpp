/*
 * Turns a client's request into a queue task, and a stored task into a retry request or run
 * parameters. Building runs its checks first, in order, and fills the record only when all have
 * passed, so a refusal leaves no half-built task. Ids and names of profiles are kept as parallel
 * lists, which the summary relies on. The log helper changes the task it is given, so a caller
 * working on a stored task must hold the queue lock.
 */
#include "queue/queue_task_building.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/text.h"
#include "state/path_traversal.h"
#include "state/sanitize.h"
#include "state/worker_state.h"
#include "worker/run_resolution.h"

namespace zolta {

namespace {

// Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR, even at the very
// end, is kept.
std::string crlf_to_lf(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        if (text[index] == '\r' && index + 1 < text.size() && text[index + 1] == '\n')
            continue;
        out.push_back(text[index]);
    }
    return out;
}

bool is_browser_media_type(std::string_view media_type)
{
    return equals_ignoring_ascii_case(trim(media_type), "browser");
}

std::optional<std::string> first_of(std::vector<std::string> const& list)
{
    if (list.empty())
        return std::nullopt;
    return list.front();
}

}

Result<std::vector<std::string>> parse_queue_input_text(std::string_view input, WorkflowDefinition const& workflow)
{
    std::string const text = crlf_to_lf(input);
    std::vector<std::string> items;
    std::size_t start = 0;
    // The bound includes the end of the text, so a last line without LF is read too. For "a\n" the
    // passes start at 0 and 2; the second finds an empty piece, skips it and moves start to 3,
    // which ends the loop. An empty text takes one pass and yields nothing.
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        auto piece = trim(std::string_view(text).substr(start, end - start));
        if (!piece.empty())
            items.emplace_back(piece);
        start = end + 1;
    }
    if (!items.empty())
        return items;
    // One empty item, not an empty list, so that a browser workflow still has an input to run
    // with.
    if (is_browser_media_type(workflow.media_type))
        return std::vector<std::string> { std::string() };
    return fail("Input cannot be empty for this workflow.");
}

Result<std::vector<std::string>> resolve_queue_task_profile_names(WorkerState& state,
    std::vector<std::string> const& profile_ids)
{
    if (profile_ids.empty())
        return std::vector<std::string> {};
    // The names are gathered under the profiles lock, so they all come from one state of the list.
    // One unknown id fails the whole call, and a repeated id gets its name repeated, which keeps
    // names and ids the same length.
    return TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) -> Result<std::vector<std::string>> {
        std::vector<std::string> names;
        names.reserve(profile_ids.size());
        for (auto const& id : profile_ids) {
            auto found = std::ranges::find(profiles, id, &ProfileEntry::id);
            if (found == profiles.end())
                return fail("Profile not found: {}", id);
            names.push_back(found->name);
        }
        return names;
    }));
}

Result<QueueTaskRecord> build_queue_task_record(WorkerState& state, std::string const& task_id,
    std::uint64_t created_at, SaveQueueTaskRequest const& request)
{
    std::string const workflow_id(trim(request.workflow_id));
    if (workflow_id.empty())
        return fail("Workflow is required.");
    TRY(helpers::check_request_paths(request));
    auto workflow = TRY(resolve_selected_workflow(state, workflow_id));
    // Only acceptance matters here: the task keeps the whole text and the flow receives it as one input.
    TRY(parse_queue_input_text(request.input_text, workflow));

    std::uint64_t const now = WorkerState::now_millis();

    auto profile_ids = normalize_queue_profile_ids(request.profile_ids, request.profile_id);
    // The active profile is fixed into the task now, so switching it later does not move a queued
    // task. With none active the lists stay empty, and the choice is made when the task is
    // scheduled and run.
    if (profile_ids.empty()) {
        if (auto active = TRY(state.current_active_profile_id()))
            profile_ids.push_back(std::move(*active));
    }
    auto profile_names = TRY(resolve_queue_task_profile_names(state, profile_ids));

    // The path is checked in its sanitized form, the same value the task stores.
    auto save_dir = helpers::sanitize_optional_text(request.save_dir);
    if (save_dir)
        TRY(helpers::validate_path_no_traversal(*save_dir));

    QueueTaskRecord task;
    task.id = task_id;
    task.workflow_id = workflow.id;
    task.workflow_name = workflow.name;
    task.input_text = crlf_to_lf(request.input_text);
    task.status = std::string(QUEUE_STATUS_QUEUED);
    task.created_at = created_at;
    task.updated_at = now;
    // The single-profile fields copy the first entry, so they must be set before the lists are
    // moved from below.
    task.profile_id = first_of(profile_ids);
    task.profile_name = first_of(profile_names);
    task.profile_ids = std::move(profile_ids);
    task.profile_names = std::move(profile_names);
    task.style_hint = helpers::sanitize_optional_text(request.style_hint);
    task.manual_login_timeout_sec = request.manual_login_timeout_sec;
    task.save_dir = std::move(save_dir);
    task.reference_image_path = helpers::sanitize_optional_text(request.reference_image_path);
    task.reference_title_image_path = helpers::sanitize_optional_text(request.reference_title_image_path);
    task.reference_scene_image_path = helpers::sanitize_optional_text(request.reference_scene_image_path);
    task.reference_style_image_path = helpers::sanitize_optional_text(request.reference_style_image_path);
    task.detail = std::string(QUEUE_TASK_QUEUED_DETAIL);
    task.logs.push_back(QueueTaskLogEntry { .timestamp = now, .level = "info", .stage = "queued",
        .detail = "Task added to queue." });
    return task;
}

std::string queue_task_profile_summary(QueueTaskRecord const& task)
{
    // No ids means the profile is settled only at run time, so no name can be given yet.
    if (task.profile_ids.empty())
        return "active profile";
    // Names are shown only when there is one for each id; otherwise the ids stand in for all of
    // them. Three names A, B and C give "3 profiles (A, B, ...)".
    auto const& shown = task.profile_names.size() == task.profile_ids.size() ? task.profile_names : task.profile_ids;
    if (shown.size() <= 2)
        return fmt::format("{}", fmt::join(shown, ", "));
    return fmt::format("{} profiles ({}, {}, ...)", shown.size(), shown[0], shown[1]);
}

QueueTaskRecord summarize_queue_task(QueueTaskRecord task)
{
    task.logs.clear();
    return task;
}

void append_queue_task_log(QueueTaskRecord& task, std::string level, std::string stage, std::string detail)
{
    std::uint64_t const now = WorkerState::now_millis();
    task.updated_at = now;
    // Copied here because the log entry below moves the text away; swapping the two would leave
    // the detail without its text.
    task.detail = detail;
    task.logs.push_back(QueueTaskLogEntry { .timestamp = now, .level = std::move(level), .stage = std::move(stage),
        .detail = std::move(detail) });
    // Erases from the front just the excess over the limit, so the oldest entries go and the order
    // of the rest stays.
    if (task.logs.size() > QUEUE_TASK_LOG_LIMIT)
        task.logs.erase(task.logs.begin(), task.logs.end() - static_cast<std::ptrdiff_t>(QUEUE_TASK_LOG_LIMIT));
}

// Profile names are not carried over: building the new task looks them up again from the ids, so a
// renamed profile shows its present name and a deleted one refuses the retry.
SaveQueueTaskRequest build_retry_queue_request_from_task(QueueTaskRecord const& task)
{
    return SaveQueueTaskRequest {
        .workflow_id = task.workflow_id,
        .input_text = task.input_text,
        .profile_id = task.profile_id,
        .profile_ids = task.profile_ids,
        .style_hint = task.style_hint,
        .manual_login_timeout_sec = task.manual_login_timeout_sec,
        .save_dir = task.save_dir,
        .reference_image_path = task.reference_image_path,
        .reference_title_image_path = task.reference_title_image_path,
        .reference_scene_image_path = task.reference_scene_image_path,
        .reference_style_image_path = task.reference_style_image_path,
    };
}

Result<V2QueueRunParams> build_v2_run_params_from_queue_task(WorkerState& state, QueueTaskRecord const& task)
{
    V2QueueRunParams params;
    // A task stored without profiles gets them resolved now, at the start of the run, and a
    // failure there is returned instead of parameters.
    if (!task.profile_ids.empty())
        params.profile_ids = task.profile_ids;
    else
        params.profile_ids = TRY(resolve_requested_workflow_profile_ids(state, std::nullopt));
    params.vars = nlohmann::json::object();
    // Trimmed only for the run; the task keeps its text with the outer blanks, so an edit or retry
    // starts from what was entered.
    params.vars["prompt"] = std::string(trim(task.input_text));
    params.flow_id = task.workflow_id;
    // The first of the resolved profiles wins, so the single id agrees with the list; the task's
    // own field counts only when the list is empty.
    params.profile_id = params.profile_ids.empty() ? task.profile_id : first_of(params.profile_ids);
    return params;
}

}
