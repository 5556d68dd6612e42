#include "profiles/active_profile.h"

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "state/worker_state.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

// The worker runs with the application data folder as its working folder, while the application's own working
// folder is wherever it was started from; a relative folder would name two different places. Relative folders
// are therefore taken inside the application data folder, where the worker finds them too.
std::string folder_in_data_folder(WorkerState const& state, std::string_view trimmed)
{
    fs::path const folder(trimmed);
    return folder.is_absolute() ? std::string(trimmed) : path_text(state.app_data_dir() / folder);
}

}

Result<ProfileSettings> open_profile(WorkerState& state, std::string const& id)
{
    auto profile_dir = TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) -> Result<std::string> {
        auto found = std::ranges::find(profiles, id, &ProfileEntry::id);
        if (found == profiles.end())
            return fail("Profile not found: {}", id);
        return found->profile_dir;
    }));
    auto folder = TRY(std::move(profile_dir));

    // The selected folder's lock answers under the name of the operation that takes it.
    {
        auto selected = state.selected_profile_dir().lock();
        if (!selected)
            return fail("Failed to lock profile dir");
        **selected = std::move(folder);
    }
    TRY(state.active_profile_id().set(id));
    TRY(state.persist_all());
    return state.profile_settings();
}

Result<ProfileSettings> set_active_profile(WorkerState& state, std::string const& id)
{
    return open_profile(state, id);
}

Result<std::optional<std::string>> get_active_profile_id(WorkerState& state)
{
    return state.current_active_profile_id();
}

Result<ProfileSettings> get_profile_settings(WorkerState& state)
{
    return state.profile_settings();
}

Result<ProfileSettings> set_profile_dir(WorkerState& state, std::optional<std::string> const& profile_dir)
{
    std::optional<std::string> folder;
    if (profile_dir && !is_blank(*profile_dir)) {
        folder = folder_in_data_folder(state, trim(*profile_dir));
        // A folder of the kernel's may even take the folder made in it, but no browser data is ever kept there.
        if (auto real = check_real_file_system(fs::path(*folder)); !real)
            return fail("Cannot keep the selected profile there: {}", real.error());
        if (auto made = make_directories(fs::path(*folder)); !made)
            return fail("Cannot create selected profile dir {}: {}", quoted_text(*folder), made.error());
    }
    return state.save_profile_dir(std::move(folder));
}

Result<std::string> get_profiles_base_dir(WorkerState& state)
{
    return path_text(TRY(state.profiles_base_dir().snapshot()));
}

Result<std::string> set_profiles_base_dir(WorkerState& state, std::string const& path)
{
    auto const trimmed = trim(path);
    if (trimmed.empty())
        return fail("Path cannot be empty");
    auto const folder = folder_in_data_folder(state, trimmed);
    if (auto real = check_real_file_system(fs::path(folder)); !real)
        return fail("Cannot keep profiles there: {}", real.error());
    if (auto made = make_directories(fs::path(folder)); !made)
        return fail("Cannot create directory {}: {}", quoted_text(folder), made.error());
    TRY(state.profiles_base_dir().set(fs::path(folder)));
    TRY(state.persist_all());
    return folder;
}

Result<bool> get_headless_mode(WorkerState& state)
{
    return state.headless_mode().snapshot();
}

Result<void> set_headless_mode(WorkerState& state, bool headless)
{
    TRY(state.headless_mode().set(headless));
    return state.persist_all();
}

Result<ProfileEntry> set_profile_headless_override(WorkerState& state, std::string const& id,
    std::optional<bool> headless_override)
{
    auto const updated_at = WorkerState::now_millis();
    auto updated = TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) -> Result<ProfileEntry> {
        auto found = std::ranges::find(profiles, id, &ProfileEntry::id);
        if (found == profiles.end())
            return fail("Profile not found: {}", id);
        found->headless_override = headless_override;
        found->updated_at = updated_at;
        return *found;
    }));
    auto profile = TRY(std::move(updated));
    TRY(state.persist_all());
    return profile;
}

}
