#include "profiles/preferred_profile.h"

#include <algorithm>
#include <utility>

#include "core/text.h"
#include "state/sanitize.h"

namespace zolta::helpers {

std::optional<std::string> resolve_preferred_profile_id_from_state(std::vector<ProfileEntry> const& profiles,
    std::optional<std::string> active_profile_id,
    std::optional<std::string> selected_profile_dir)
{
    if (profiles.empty())
        return std::nullopt;

    if (auto active = sanitize_optional_text(std::move(active_profile_id))) {
        bool const known = std::ranges::any_of(profiles, [&](ProfileEntry const& profile) {
            return profile.id == *active;
        });
        if (known)
            return active;
    }

    // Folder names typed by hand may differ in letter case from the stored ones; only ASCII letters are folded so
    // the comparison never depends on the locale.
    if (auto const folder = sanitize_optional_text(std::move(selected_profile_dir))) {
        auto const match = std::ranges::find_if(profiles, [&](ProfileEntry const& profile) {
            return equals_ignoring_ascii_case(profile.profile_dir, *folder);
        });
        if (match != profiles.end())
            return match->id;
    }

    return profiles.front().id;
}

std::optional<std::string> resolve_preferred_profile_dir_from_state(std::vector<ProfileEntry> const& profiles,
    std::optional<std::string> const& preferred_profile_id,
    std::optional<std::string> selected_profile_dir)
{
    if (preferred_profile_id) {
        auto const match = std::ranges::find(profiles, *preferred_profile_id, &ProfileEntry::id);
        if (match != profiles.end())
            return match->profile_dir;
    }
    return sanitize_optional_text(std::move(selected_profile_dir));
}

}
