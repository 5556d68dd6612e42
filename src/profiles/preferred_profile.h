#pragma once

// Which profile is current. The active profile id and the selected profile folder are stored apart and may
// disagree (a deleted profile, a folder chosen by hand); these two functions give a sensible answer for every
// combination, over copies of the state.

#include <optional>
#include <string>
#include <vector>

#include "state/profile_records.h"

namespace zolta::helpers {

// The active id when it names a profile, else the first profile whose folder is the selected one (ASCII letters
// compared without regard to case), else the first profile. Absent only when there are no profiles.
std::optional<std::string> resolve_preferred_profile_id_from_state(std::vector<ProfileEntry> const& profiles,
    std::optional<std::string> active_profile_id,
    std::optional<std::string> selected_profile_dir);

// The folder of the profile the preferred id names, else the selected folder trimmed, if any.
std::optional<std::string> resolve_preferred_profile_dir_from_state(std::vector<ProfileEntry> const& profiles,
    std::optional<std::string> const& preferred_profile_id,
    std::optional<std::string> selected_profile_dir);

}
