#pragma once

// The API screen's settings: the local API switch with its key, the public URL, the gateway switch and the
// gateway's profile. Each command takes one member lock at a time, only to read or replace the value, and
// writes the settings file after releasing it.

#include <functional>
#include <optional>
#include <string>

#include "core/result.h"
#include "state/rest_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

class RestApiState;

// Switches the local API. Switching on stores a fresh key when none is stored (switching off keeps it), then
// the switch is stored and saved; only after a successful save is the server started (through
// `start_server`, which must not wait for it) or stopped. The record is built right after, so after switching
// on it usually still reads not running.
Result<RestApiInfo> set_api_enabled(WorkerState& state, RestApiState& api, bool enabled,
    std::function<void()> const& start_server);

Result<RestApiInfo> get_rest_api_info(WorkerState& state, RestApiState& api);

// Replaces the key with a fresh one; the old key is refused from the next request on.
Result<std::string> regenerate_api_key(WorkerState& state);

// Trims the text and removes every trailing "/"; nothing left (or null) clears it. Saved with the profile
// folder in effect.
Result<void> set_public_url(WorkerState& state, std::optional<std::string> const& url);
Result<std::optional<std::string>> get_public_url(WorkerState& state);

Result<void> set_ai_api_enabled(WorkerState& state, bool enabled);
Result<bool> get_ai_api_enabled(WorkerState& state);

// Stores the id unchanged (not trimmed, not looked up); null or white space only clears it.
Result<void> set_api_profile_id(WorkerState& state, std::optional<std::string> const& profile_id);
Result<std::optional<std::string>> get_api_profile_id(WorkerState& state);

// The public URL as it is stored: trimmed, trailing slashes removed, nothing when nothing is left.
std::optional<std::string> normalize_public_url(std::optional<std::string> const& url);

}
