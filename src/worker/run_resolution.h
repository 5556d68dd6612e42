#pragma once

// What every run settles before it reaches the worker: which profiles it claims, the browser settings of the
// chosen profile with its proxy, and which workflow definition an image-generation run executes.

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "state/profile_records.h"
#include "state/workflow_records.h"

namespace zolta {

class WorkerState;

// The run's profile claim: the requested id trimmed, else the current active profile, else none (an empty
// list, which the registry treats as a claim on everything).
Result<std::vector<std::string>> resolve_requested_workflow_profile_ids(WorkerState& state,
    std::optional<std::string> const& requested_profile_id);

// The browser settings a run hands the worker. The id is used as given (not trimmed); without one the current
// active profile is used, and without that the run uses the effective profile folder, the global headless
// setting and the browser type "adspower". An id that names no profile fails with "Profile not found: {}".
Result<ProfileForWorkflow> resolve_workflow_profile(WorkerState& state, std::optional<std::string> const& profile_id);

// The proxy text the worker takes for a profile: "server:username:password" for a saved proxy with both
// credentials (an empty password still counts), else the saved proxy's server; when the profile names no
// saved proxy that exists, its own inline proxy text. Takes no lock: the caller holds the proxies.
std::optional<std::string> resolve_effective_proxy(ProfileEntry const& profile, std::vector<ProxyEntry> const& proxies);

// The workflow definition an image-generation run executes (a copy): the stored or built-in definition of a
// built-in workflow id ("whisk_generate_image" when none is given), or an enabled custom workflow whose base
// engine is a built-in one.
Result<WorkflowDefinition> resolve_selected_workflow(WorkerState& state, std::optional<std::string> const& workflow_id);

}
