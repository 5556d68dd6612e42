/*
 * Turns the optional ids that come with a run into complete values: a profile claim, browser
 * settings with a proxy, and a workflow definition. Profiles, proxies and workflows are searched
 * inside `with`, which hands the lambda the list, and what is found leaves as a copy, so the
 * results stay valid whatever later happens to the shared lists. The workflow choice is
 * independent of the two profile functions. Errors from the state pass straight through `TRY`.
 */
#include "worker/run_resolution.h"

#include <fmt/format.h>

#include "flows/workflow_builtins.h"
#include "state/sanitize.h"
#include "state/worker_state.h"

namespace zolta {

namespace {

constexpr std::string_view DEFAULT_SELECTED_WORKFLOW_ID = "whisk_generate_image";

}

Result<std::vector<std::string>> resolve_requested_workflow_profile_ids(WorkerState& state,
    std::optional<std::string> const& requested_profile_id)
{
    // When sanitizing leaves no id, control falls through to the active profile, so such a request
    // claims the same profile as one that names none.
    if (auto requested = helpers::sanitize_optional_text(requested_profile_id))
        return std::vector<std::string> { std::move(*requested) };
    auto active = TRY(state.current_active_profile_id());
    if (!active)
        return std::vector<std::string> {};
    return std::vector<std::string> { std::move(*active) };
}

Result<ProfileForWorkflow> resolve_workflow_profile(WorkerState& state, std::optional<std::string> const& profile_id)
{
    std::optional<std::string> id = profile_id;
    // Only an absent id falls back to the active profile. An empty string still counts as an id
    // and is looked up as it stands.
    if (!id)
        id = TRY(state.current_active_profile_id());

    // With neither a requested nor an active profile, the proxy, locale and remote fields keep
    // their default values.
    if (!id) {
        ProfileForWorkflow settings;
        settings.profile_dir = TRY(state.effective_profile_dir());
        settings.headless = TRY(state.get_global_headless());
        settings.browser_type = std::string(DEFAULT_BROWSER_TYPE);
        return settings;
    }

    // The profiles and the proxies are locked one after the other, never together.
    auto profile = TRY(state.profiles().with([&](auto& profiles) -> std::optional<ProfileEntry> {
        for (auto const& candidate : profiles) {
            if (candidate.id == *id)
                return candidate;
        }
        return std::nullopt;
    }));
    if (!profile)
        return fail("Profile not found: {}", *id);
    auto proxy = TRY(state.proxies().with([&](auto& proxies) { return resolve_effective_proxy(*profile, proxies); }));

    ProfileForWorkflow settings;
    settings.profile_dir = profile->profile_dir;
    settings.proxy = std::move(proxy);
    // The test is whether an override exists, not what it says, so an override of false wins over
    // a global true. The global setting is read only without an override, and a failure to read it
    // then fails the call.
    settings.headless = profile->headless_override ? *profile->headless_override : TRY(state.get_global_headless());
    settings.browser_type = profile->browser_type;
    settings.remote_api_url = profile->remote_api_url;
    settings.remote_profile_id = profile->remote_profile_id;
    if (profile->fingerprint)
        settings.locale = profile->fingerprint->locale;
    return settings;
}

std::optional<std::string> resolve_effective_proxy(ProfileEntry const& profile, std::vector<ProxyEntry> const& proxies)
{
    if (profile.proxy_id) {
        for (auto const& proxy : proxies) {
            if (proxy.id != *profile.proxy_id)
                continue;
            // For server "s", username "u" and an empty password the result is "s:u:", while a
            // missing password or an empty username gives just "s".
            if (proxy.username && !proxy.username->empty() && proxy.password)
                return fmt::format("{}:{}:{}", proxy.server, *proxy.username, *proxy.password);
            return proxy.server;
        }
    }
    // A profile whose saved proxy was deleted falls back to its own proxy text.
    return profile.proxy;
}

Result<WorkflowDefinition> resolve_selected_workflow(WorkerState& state, std::optional<std::string> const& workflow_id)
{
    std::string const id = workflow_id.value_or(std::string(DEFAULT_SELECTED_WORKFLOW_ID));
    auto stored = TRY(state.workflows().with([&](auto& workflows) -> std::optional<WorkflowDefinition> {
        for (auto const& definition : workflows) {
            if (definition.id == id)
                return definition;
        }
        return std::nullopt;
    }));

    // For a built-in id the stored definition is preferred to the built-in one, so its settings
    // and its disabled flag take effect.
    if (helpers::is_supported_worker_workflow_id(id)) {
        if (stored) {
            if (!stored->enabled)
                return fail("Workflow is disabled: {}", stored->name);
            return std::move(*stored);
        }
        // A built-in workflow the settings never stored runs as built in, whatever its own enabled flag says.
        for (auto& builtin : helpers::default_workflow_definitions()) {
            if (builtin.id == id)
                return std::move(builtin);
        }
        return fail("Unsupported workflow_id: {}", id);
    }

    if (!stored)
        return fail("Workflow not found: {}", id);
    if (!stored->enabled)
        return fail("Workflow is disabled: {}", stored->name);
    // A custom workflow is accepted by its base engine, not by its own id: id "mine" with
    // workflow_id "whisk_generate_image" passes. The enabled flag is tested first, so a disabled
    // workflow reports that even if its engine is unsupported too.
    if (!helpers::is_supported_worker_workflow_id(stored->workflow_id))
        return fail("Workflow base engine is not supported: {}", stored->workflow_id);
    return std::move(*stored);
}

}
