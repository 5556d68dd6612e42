/*
 * Builds every extension path from extensions_root and deletes the staging area or one profile's
 * folder; remove_all_for_profile gets its path through profile_dir, so an id is checked before
 * anything is deleted.
 */
#include "profiles/extension_folders.h"

#include <algorithm>
#include <string>
#include <system_error>

#include "state/worker_state.h"

namespace zolta::profile_extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EXTENSION_FOLDER_BAD_PROFILE_ID = "Mã hồ sơ không hợp lệ.";

bool is_extension_folder_name_byte(char byte)
{
    // Bytes above 0x7F fail whether char is signed or not. With "." refused, no profile id can
    // equal ".staging".
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9')
        || byte == '-' || byte == '_';
}

}

bool is_safe_segment(std::string_view text)
{
    // all_of accepts an empty range, and joining an empty id would yield the root holding all
    // profiles' extensions.
    return !text.empty() && text.size() <= MAX_SEGMENT_BYTES
        && std::ranges::all_of(text, is_extension_folder_name_byte);
}

fs::path extensions_root(WorkerState const& state)
{
    return state.app_data_dir() / EXTENSIONS_FOLDER_NAME;
}

fs::path staging_root(WorkerState const& state)
{
    return extensions_root(state) / STAGING_FOLDER_NAME;
}

fs::path staging_dir(WorkerState const& state, std::string_view token)
{
    return staging_root(state) / token;
}

void clear_old_staging(WorkerState const& state)
{
    std::error_code ignored;
    fs::remove_all(staging_root(state), ignored);
}

Result<fs::path> profile_dir(WorkerState const& state, std::string_view profile_id)
{
    if (!is_safe_segment(profile_id))
        return fail(std::string(EXTENSION_FOLDER_BAD_PROFILE_ID));
    // Joining an absolute path would replace the root; the check above rules out "/".
    return extensions_root(state) / profile_id;
}

void remove_all_for_profile(WorkerState const& state, std::string_view profile_id)
{
    auto folder = profile_dir(state, profile_id);
    if (!folder)
        return;
    std::error_code ignored;
    fs::remove_all(*folder, ignored);
}

}
