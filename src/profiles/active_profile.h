#pragma once

// Which profile is current, the folder settings around profiles, and whether browsers show a window: opening a
// profile (which makes it the active one and selects its folder), choosing a profile folder by hand, the
// profiles base folder under which new profile folders go, the global headless mode and each profile's
// headless override. Every setter takes one lock at a time and saves the settings after releasing it; when the
// save fails the change stays in memory and the save's message is the answer.

#include <optional>
#include <string>

#include "core/result.h"
#include "state/profile_records.h"
#include "state/profile_settings.h"

namespace zolta {

class WorkerState;

// Makes the profile active and selects its folder. Neither creates the folder nor opens a browser.
Result<ProfileSettings> open_profile(WorkerState& state, std::string const& id);

// The same operation under the name the profile screen uses.
Result<ProfileSettings> set_active_profile(WorkerState& state, std::string const& id);

// The profile that runs naming none use: absent only when there are no profiles.
Result<std::optional<std::string>> get_active_profile_id(WorkerState& state);

Result<ProfileSettings> get_profile_settings(WorkerState& state);

// Selects a profile folder by hand (created with its parents) or, for an absent or blank one, clears the
// selection. A relative folder is taken inside the application data folder. The active profile id stays as it
// is.
Result<ProfileSettings> set_profile_dir(WorkerState& state, std::optional<std::string> const& profile_dir);

Result<std::string> get_profiles_base_dir(WorkerState& state);

// Creates the folder and places profiles created from now on under it; answers the trimmed path (a relative
// one taken inside the application data folder).
Result<std::string> set_profiles_base_dir(WorkerState& state, std::string const& path);

Result<bool> get_headless_mode(WorkerState& state);
Result<void> set_headless_mode(WorkerState& state, bool headless);

// Sets (true or false) or clears (absent) one profile's headless override and moves its update time.
Result<ProfileEntry> set_profile_headless_override(WorkerState& state, std::string const& id,
    std::optional<bool> headless_override);

}
