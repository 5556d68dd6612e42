#pragma once

// The profiles whose browser is open outside any run (opened by the user or through the REST API), kept in
// WorkerState as profile id -> session id. Together with the active-run registry it tells the task queue
// which profiles are busy. Nothing here is saved; the map empties when the application exits.

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zolta {

class WorkerState;

// Records an open browser, replacing the session id of a profile already present.
Result<void> register_browser_session(WorkerState& state, std::string profile_id, std::string session_id);

// Forgets an open browser named by its profile id or, failing that, by its session id, and answers the other
// side of the removed entry. An id found on neither side changes nothing and answers nothing.
Result<std::optional<std::string>> unregister_browser_session(WorkerState& state, std::string const& id);

// The profiles with an open browser, sorted by byte value.
Result<std::vector<std::string>> list_open_browser_profile_ids(WorkerState& state);

}
