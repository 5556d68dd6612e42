/*
 * Brings workflow steps into a regular form by two paths: a strict one for saves and imports,
 * which refuses the whole list at the first bad step, and a lenient one for stored workflows,
 * which repairs or drops what it cannot use. On both, an empty list is replaced by default or
 * legacy steps, and a list without an enabled engine step gets one in front. Merging puts the
 * built-in workflows before the repaired stored ones. New custom ids are tested only against the
 * list passed in, so a caller must keep that list locked until the new workflow is added, as
 * append_custom_workflow does.
 */
#include "flows/workflow_normalization.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "core/text.h"
#include "core/time.h"
#include "flows/workflow_builtins.h"
#include "state/sanitize.h"

namespace zolta::helpers {

namespace {


// Workflows without steps keep their behaviour in the three legacy prompt texts; this turns those texts into the
// steps that mean the same. The built-in browser automation has fixed steps instead, so its texts are ignored.
std::vector<WorkflowStep> fold_legacy_steps(std::string workflow_id,
    std::optional<std::string> prompt_prefix,
    std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint)
{
    // Saves and imports pass this id for every custom workflow, so one sent without steps gets the
    // six default steps, and its prompt texts stay in the record without becoming steps.
    if (workflow_id == BROWSER_AUTOMATION_WORKFLOW_ID)
        return default_workflow_steps(workflow_id);
    std::vector<WorkflowStep> steps;
    if (auto prefix = sanitize_optional_text(std::move(prompt_prefix)))
        steps.push_back(make_step("step-legacy-prefix", STEP_PROMPT_PREFIX, std::move(*prefix)));
    // The id is moved away here, so the comparison above has to come first.
    steps.push_back(engine_step(std::move(workflow_id)));
    if (auto suffix = sanitize_optional_text(std::move(prompt_suffix)))
        steps.push_back(make_step("step-legacy-suffix", STEP_PROMPT_SUFFIX, std::move(*suffix)));
    if (auto hint = sanitize_optional_text(std::move(default_style_hint)))
        steps.push_back(make_step("step-legacy-style", STEP_SET_STYLE_HINT, std::move(*hint)));
    return steps;
}

// A disabled engine step does not count: a run must always know its engine.
void ensure_enabled_engine_step(std::vector<WorkflowStep>& steps, std::string const& workflow_id)
{
    bool const has_engine = std::ranges::any_of(steps, [](WorkflowStep const& step) {
        return step.enabled && step.step_type == STEP_SET_ENGINE;
    });
    if (!has_engine)
        steps.insert(steps.begin(), engine_step(workflow_id));
}

// Strict check of one step from a client or an imported file. `number` is the step's place in the
// list, counted from 1, and goes into the id only when none was sent: a "goto" in second place
// becomes "step-goto-2".
Result<WorkflowStep> normalize_step(SaveWorkflowStepRequest request, std::size_t number, std::string const& workflow_id)
{
    std::string step_type(trim(request.step_type));
    if (!is_supported_step_type(step_type))
        return fail("Unsupported step_type: {}", step_type);

    std::optional<std::string> value = sanitize_optional_text(std::move(request.value));
    if (step_type == STEP_SET_ENGINE) {
        // Without a value the step takes the workflow's own engine, which must pass the same test.
        std::string engine = value ? std::move(*value) : workflow_id;
        if (!is_supported_worker_workflow_id(engine))
            return fail("Step set_engine uses unsupported engine: {}", engine);
        value = std::move(engine);
    } else if (step_type == STEP_SET_TIMEOUT_SEC) {
        if (!value)
            return fail("Step set_timeout_sec requires a numeric value");
        auto const seconds = parse_step_seconds(*value);
        if (!seconds)
            return fail("Invalid timeout value: {}", *value);
        // The number is unsigned, so only the upper bound needs a test: 0 and 300 pass, 301 is
        // refused.
        if (*seconds > MAX_STEP_TIMEOUT_SECONDS)
            return fail("Timeout step must be between 0 and 300 seconds");
        // Written back from the number, so "+045" is kept as "45".
        value = std::to_string(*seconds);
    }

    WorkflowStep step;
    // A client's own id is kept exactly as sent, so the web UI can find its step again.
    step.id = request.id ? std::move(*request.id) : fmt::format("step-{}-{}", step_type, number);
    if (request.label && !is_blank(*request.label))
        step.label = std::string(trim(*request.label));
    else
        step.label = default_step_label(step_type);
    // Moved only now, because the id and the default label above still read it.
    step.step_type = std::move(step_type);
    step.enabled = request.enabled.value_or(true);
    step.value = std::move(value);
    step.output_var = sanitize_optional_text(std::move(request.output_var));
    return step;
}

// Lenient repair of one stored step: nothing is refused, a value that cannot be used is replaced or dropped.
// Answers nothing for a step whose type is unknown.
std::optional<WorkflowStep> repair_stored_step(WorkflowStep step, std::string const& workflow_id)
{
    // The stored type is compared as it stands, whereas normalize_step trims it first; a type with
    // a space in front is dropped here.
    if (!is_supported_step_type(step.step_type))
        return std::nullopt;
    if (is_blank(step.label))
        step.label = default_step_label(step.step_type);
    if (step.step_type == STEP_SET_TIMEOUT_SEC) {
        // An unusable timeout loses its value but the step stays: "301" and "ten" leave it without
        // one, while " 60 " becomes "60".
        if (step.value) {
            auto const seconds = parse_step_seconds(trim(*step.value));
            if (seconds && *seconds <= MAX_STEP_TIMEOUT_SECONDS)
                step.value = std::to_string(*seconds);
            else
                step.value = std::nullopt;
        }
    } else if (step.step_type == STEP_SET_ENGINE) {
        std::string_view const engine = step.value ? trim(*step.value) : std::string_view();
        // The view points into step.value itself, so a new string is built from it before the
        // assignment replaces that text.
        if (step.value && is_supported_worker_workflow_id(engine))
            step.value = std::string(engine);
        else
            step.value = workflow_id;
    }
    return step;
}

// Decides which stored workflows are kept. One with a built-in id is left out because the merged
// list already holds that workflow, made from the tables; the others need an engine the worker can
// run and the media type "image" or "browser" in any letter case.
bool is_mergeable(WorkflowDefinition const& stored)
{
    bool const builtin_id = std::ranges::find(BUILTIN_WORKFLOWS, std::string_view(stored.id), &BuiltinWorkflow::id)
        != BUILTIN_WORKFLOWS.end();
    if (builtin_id || !is_supported_worker_workflow_id(stored.workflow_id))
        return false;
    std::string_view const media_type = trim(stored.media_type);
    return equals_ignoring_ascii_case(media_type, "image") || equals_ignoring_ascii_case(media_type, "browser");
}

// Expects a workflow that is_mergeable accepted: its workflow id then names a known engine and can
// replace a bad engine value in a step. The stored editable flag is overruled, since whatever is
// not built in may be changed and deleted.
WorkflowDefinition repair_stored_workflow(WorkflowDefinition workflow)
{
    workflow.editable = true;
    if (is_blank(workflow.status))
        workflow.status = "ready";
    if (is_blank(workflow.provider))
        workflow.provider = default_provider_for_workflow(workflow.workflow_id);
    if (is_blank(workflow.name))
        workflow.name = workflow.id;

    // Only a list that was stored empty is built from the legacy texts, which are copied and stay
    // in the record. A list whose steps all have unknown types ends as a single engine step
    // instead.
    if (workflow.steps.empty()) {
        workflow.steps = fold_legacy_steps(
            workflow.workflow_id, workflow.prompt_prefix, workflow.prompt_suffix, workflow.default_style_hint);
        return workflow;
    }
    std::vector<WorkflowStep> repaired;
    repaired.reserve(workflow.steps.size() + 1);
    for (auto& step : workflow.steps) {
        if (auto kept = repair_stored_step(std::move(step), workflow.workflow_id))
            repaired.push_back(std::move(*kept));
    }
    ensure_enabled_engine_step(repaired, workflow.workflow_id);
    workflow.steps = std::move(repaired);
    return workflow;
}

// Letters in lower case and digits stay; every run of anything else, non-ASCII letters included, becomes one
// hyphen, and hyphens at either end go.
std::string workflow_slug(std::string_view name)
{
    // "My  Flow #2!" becomes "my-flow-2": both spaces give one hyphen, as do the space and "#",
    // and the hyphen left by "!" is removed at the end. A run at the start writes nothing because
    // the slug is still empty.
    std::string slug;
    slug.reserve(name.size());
    for (char const c : name) {
        bool const upper = c >= 'A' && c <= 'Z';
        bool const lower_or_digit = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (upper)
            slug.push_back(static_cast<char>(c - 'A' + 'a'));
        else if (lower_or_digit)
            slug.push_back(c);
        else if (!slug.empty() && slug.back() != '-')
            slug.push_back('-');
    }
    while (!slug.empty() && slug.back() == '-')
        slug.pop_back();
    return slug;
}

bool is_taken(std::vector<WorkflowDefinition> const& existing, std::string_view id)
{
    return std::ranges::any_of(existing, [&](WorkflowDefinition const& workflow) { return workflow.id == id; });
}

}

Result<std::vector<WorkflowStep>> normalize_workflow_steps(std::optional<std::vector<SaveWorkflowStepRequest>> steps,
    std::string workflow_id,
    std::optional<std::string> prompt_prefix,
    std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint)
{
    // A missing list and an empty one mean the same; normalize_existing_workflow_steps hands over
    // an empty list as a present one.
    if (!steps || steps->empty()) {
        return fold_legacy_steps(std::move(workflow_id),
            std::move(prompt_prefix),
            std::move(prompt_suffix),
            std::move(default_style_hint));
    }
    std::vector<WorkflowStep> normalized;
    // One slot more than the requests, for the engine step that may be put in front.
    normalized.reserve(steps->size() + 1);
    std::size_t number = 0;
    for (auto& request : *steps)
        normalized.push_back(TRY(normalize_step(std::move(request), ++number, workflow_id)));
    ensure_enabled_engine_step(normalized, workflow_id);
    return normalized;
}

// Repacks finished steps as save requests, so an imported file meets the same checks as a save.
// Every request carries an id, so normalize_step makes none here, and a blank label still gets the
// type's default.
Result<std::vector<WorkflowStep>> normalize_existing_workflow_steps(std::vector<WorkflowStep> steps,
    std::string workflow_id,
    std::optional<std::string> prompt_prefix,
    std::optional<std::string> prompt_suffix,
    std::optional<std::string> default_style_hint)
{
    std::vector<SaveWorkflowStepRequest> requests;
    requests.reserve(steps.size());
    for (auto& step : steps) {
        SaveWorkflowStepRequest request;
        request.id = std::move(step.id);
        request.step_type = std::move(step.step_type);
        request.label = std::move(step.label);
        request.enabled = step.enabled;
        request.value = std::move(step.value);
        request.output_var = std::move(step.output_var);
        requests.push_back(std::move(request));
    }
    return normalize_workflow_steps(std::move(requests),
        std::move(workflow_id),
        std::move(prompt_prefix),
        std::move(prompt_suffix),
        std::move(default_style_hint));
}

std::vector<WorkflowDefinition> merge_workflow_definitions(std::vector<WorkflowDefinition> stored)
{
    // Built from the tables on each merge, so a stored copy of a built-in workflow cannot change
    // it.
    std::vector<WorkflowDefinition> merged = default_workflow_definitions();
    merged.reserve(merged.size() + stored.size());
    for (auto& workflow : stored) {
        if (is_mergeable(workflow))
            merged.push_back(repair_stored_workflow(std::move(workflow)));
    }
    return merged;
}

Result<std::string> build_unique_custom_workflow_id(std::vector<WorkflowDefinition> const& existing,
    std::string_view name)
{
    // The time matters only when the plain id is already taken.
    return build_unique_custom_workflow_id(existing, name, now_millis());
}

Result<std::string> build_unique_custom_workflow_id(std::vector<WorkflowDefinition> const& existing,
    std::string_view name,
    std::int64_t now_ms)
{
    // A name without ASCII letters or digits, such as one written wholly in Cyrillic, leaves an
    // empty slug and is refused.
    std::string const slug = workflow_slug(name);
    if (slug.empty())
        return fail("Workflow name must contain at least one alphanumeric character");
    // No built-in id starts with "custom-", so an id made here cannot equal one of them.
    std::string id = fmt::format("custom-{}", slug);
    if (!is_taken(existing, id))
        return id;
    // NOTE: Two workflows of the same name made within one millisecond would otherwise share an id, and saving
    // the second would overwrite the first; the number moves on until the id is free.
    auto stamp = static_cast<std::uint64_t>(std::max<std::int64_t>(now_ms, 0));
    // The stamp is used first and advanced afterwards: at time 1000, with "custom-a" and
    // "custom-a-1000" taken, the answer is "custom-a-1001". A time before the epoch counts as 0,
    // as the cast would otherwise turn it into a huge number.
    do
        id = fmt::format("custom-{}-{}", slug, stamp++);
    while (is_taken(existing, id));
    return id;
}

}
