#pragma once

// Browsers of profiles held by an outside browser manager (AdsPower, GoLogin, Multilogin). The worker talks to
// the manager; the application checks that connection and opens such a profile's browser by handing the
// worker the profile's settings, then records the browser session as for a local browser. Closing goes
// through close_profile_browser, whose remote close serves these sessions.

#include <string>
#include <string_view>

#include "core/result.h"
#include "profiles/profile_browsers.h"
#include "worker/remote_browser_records.h"

namespace zolta {

class WorkerState;

inline constexpr std::string_view WORKER_CHECK_REMOTE_BROWSER_PATH = "/check-remote-browser";
inline constexpr std::string_view WORKER_OPEN_REMOTE_BROWSER_PATH = "/open-remote-browser";

// "adspower", "gologin" or "multilogin", exactly.
bool is_outside_manager_browser_type(std::string_view browser_type);

// Asks the worker whether it reaches the profile's remote browser address. A reply whose "ok" is false is an
// answer, not a failure. Registers nothing.
Result<CheckRemoteBrowserResult> check_remote_profile_browser(WorkerState& state, std::string const& profile_id);

// Opens the profile's browser: through the worker's remote open for an outside manager's profile, the local way
// on "about:blank" for any other. Registers the session, announces the change and answers the session id
// (the profile id).
Result<std::string> open_remote_profile_browser(WorkerState& state, std::string const& profile_id,
    QueueSnapshotSender const& send_snapshot);

}
