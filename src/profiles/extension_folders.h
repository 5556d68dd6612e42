#pragma once

// Where browser extensions live on disk. Every profile's extensions sit in a folder named by the profile id
// inside `profile-extensions` in the application data folder, one folder per extension key; previews are
// unpacked into one folder per preview token inside the staging area `.staging` beside them. Profile ids,
// preview tokens and extension keys reach these folders from the web interface, so each must pass
// is_safe_segment before it becomes a folder name: a safe name can never climb out of the folder it is
// joined to.

#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace zolta {
class WorkerState;
}

namespace zolta::profile_extensions {

inline constexpr std::string_view EXTENSIONS_FOLDER_NAME = "profile-extensions";
inline constexpr std::string_view STAGING_FOLDER_NAME = ".staging";
inline constexpr std::size_t MAX_SEGMENT_BYTES = 80;

// 1 to 80 bytes of ASCII letters, digits, "-" and "_". Refuses ".", "..", separators, spaces and non-ASCII.
bool is_safe_segment(std::string_view text);

// `profile-extensions` in the application data folder. Not created here.
std::filesystem::path extensions_root(WorkerState const& state);

// The staging area `.staging` inside `profile-extensions`. Not created here.
std::filesystem::path staging_root(WorkerState const& state);

// The staging folder of one preview token. NOTE: The token is not checked here; installing checks it with
// is_safe_segment before it looks inside.
std::filesystem::path staging_dir(WorkerState const& state, std::string_view token);

// Deletes the whole staging area; every error, its absence included, is ignored.
void clear_old_staging(WorkerState const& state);

// The extension folder of one profile, or "Mã hồ sơ không hợp lệ." when the id is not a safe folder name.
// Neither creates the folder nor looks the profile up.
Result<std::filesystem::path> profile_dir(WorkerState const& state, std::string_view profile_id);

// Deletes a deleted profile's extension folder with everything inside. An unsafe id deletes nothing and
// every error is ignored: the profile is gone either way.
void remove_all_for_profile(WorkerState const& state, std::string_view profile_id);

}
