/*
 * Lists the files and folders that asset reads must refuse: fixed places first, then the profile
 * folders held in the worker state at the time of the call.
 */
#include "shell/asset_refusals.h"

#include "account/secret_store.h"
#include "state/worker_state.h"

namespace zolta::shell {

namespace fs = std::filesystem;

std::vector<fs::path> places_kept_from_the_interface(WorkerState& state)
{
    auto const& data = state.app_data_dir();
    std::vector<fs::path> places {
        state.config_path(),
        data / std::string(auth::FileSecretStore::FILE_NAME),
        data / "logs",
        fs::path(state.default_profile_dir()),
        state.default_profiles_base_dir(),
    };
    auto base = state.profiles_base_dir().snapshot();
    auto selected = state.selected_profile_dir().snapshot();
    auto profiles = state.profiles().snapshot();
    // If any of the three cannot be read, the profile folders cannot all be named, so the data
    // folder joins the fixed places.
    if (!base || !selected || !profiles) {
        places.push_back(data);
        return places;
    }
    places.push_back(*base);
    // An unset or empty selection adds no entry.
    if (*selected && !(*selected)->empty())
        places.emplace_back(**selected);
    for (auto const& profile : *profiles) {
        if (!profile.profile_dir.empty())
            places.emplace_back(profile.profile_dir);
    }
    return places;
}

}
