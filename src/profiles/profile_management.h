#pragma once

// Creating, editing, deleting and listing browser profiles. The IPC commands and the REST API's profile routes
// share creation and listing. Each operation holds one lock of the central state at a time, touches the disk
// with no lock held and saves the settings after releasing every lock; when the save fails the change stays in
// memory and the save's message is the answer.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "state/profile_records.h"

namespace zolta {

class WorkerState;

// Optional texts are absent when the caller's key was missing or null.
struct CreateProfileRequest {
    std::string name {};
    std::optional<std::string> proxy {};
    std::optional<std::string> proxy_id {};
    std::optional<std::string> browser_type {};
    std::optional<std::string> remote_profile_id {};
    std::optional<std::string> remote_api_url {};
    std::optional<std::string> locale {};
};

struct UpdateProfileRequest {
    std::string id {};
    std::optional<std::string> name {};
    std::optional<std::string> proxy {};
    std::optional<std::string> proxy_id {};
    std::optional<std::string> browser_type {};
    std::optional<std::string> remote_profile_id {};
    std::optional<std::string> remote_api_url {};
    std::optional<std::string> usage_notes {};
};

inline constexpr std::size_t MAX_USAGE_NOTES_CHARACTERS = 1000;

// A copy of the profile list in stored order.
Result<std::vector<ProfileEntry>> list_profiles_internal(WorkerState& state);

// Appends a profile with the id "p{ms}", a generated fingerprint and a folder under the profiles base folder
// named after the profile (not created on disk). The creation millisecond is unique within the process, so two
// creations never share an id or a fallback folder.
Result<ProfileEntry> create_profile_internal(WorkerState& state, CreateProfileRequest const& request);

// Edits the first profile with the id (compared exactly) and moves its update time.
Result<ProfileEntry> update_profile(WorkerState& state, UpdateProfileRequest const& request);

// Removes every profile with the id, its extension folder and its browser folder, and clears the active
// profile id when it named it. False when no profile had the id.
Result<bool> delete_profile(WorkerState& state, std::string const& id);

namespace helpers {

// Why deleting a profile must keep its browser folder, or nothing when the folder may go. A folder is kept
// when its path is relative or climbs with "..", when it holds (or is) one of the application's own folders
// or the home folder, or when another profile still records it.
std::optional<std::string> profile_folder_removal_refusal(std::string const& profile_dir,
    std::vector<std::filesystem::path> const& protected_folders, bool shared_with_other_profile);

}

}
