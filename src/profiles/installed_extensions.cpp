#include "profiles/installed_extensions.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "core/files.h"
#include "profiles/extension_folders.h"
#include "profiles/extension_package.h"
#include "profiles/extension_staging.h"
#include "state/worker_state.h"

namespace zolta::profile_extensions {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view PROFILE_NOT_FOUND_FOR_EXTENSIONS = "Không thấy hồ sơ.";

ProfileEntry* find_extension_profile(std::vector<ProfileEntry>& profiles, std::string const& profile_id)
{
    auto found = std::find_if(profiles.begin(), profiles.end(),
        [&](ProfileEntry const& profile) { return profile.id == profile_id; });
    return found == profiles.end() ? nullptr : &*found;
}

// Changes one profile under the profiles lock, stamps its update time and answers a copy; "Không thấy hồ sơ."
// when no profile has the id. `change` may refuse with its own message, and then nothing is stamped.
template<typename Change>
Result<ProfileEntry> change_extension_profile(WorkerState& state, std::string const& profile_id, Change&& change)
{
    auto profiles = TRY(state.profiles().lock());
    ProfileEntry* profile = find_extension_profile(*profiles, profile_id);
    if (!profile)
        return fail(std::string(PROFILE_NOT_FOUND_FOR_EXTENSIONS));
    TRY(change(*profile));
    profile->updated_at = WorkerState::now_millis();
    return *profile;
}

// Moves the staged manifest folder into the profile's extension folder under the key, replacing what was
// there.
Result<void> move_staged_extension(WorkerState const& state, std::string const& profile_id, std::string const& key,
    fs::path const& manifest_root)
{
    fs::path const extensions = TRY(profile_dir(state, profile_id));
    std::error_code error;
    fs::create_directories(extensions, error);
    if (error)
        return fail(os_error_text(error.value()));

    fs::path const target = extensions / key;
    // Whatever stands under the key goes, a link included (the link itself, never what it points to).
    if (fs::exists(fs::symlink_status(target, error))) {
        fs::remove_all(target, error);
        if (error)
            return fail("Không gỡ được bản cũ: {}", os_error_text(error.value()));
    }
    error.clear();
    fs::rename(manifest_root, target, error);
    if (error)
        return fail("Không lưu được extension: {}", os_error_text(error.value()));
    return {};
}

}

Result<ProfileEntry> extension_install(WorkerState& state, std::string const& profile_id, ExtensionPreview const& preview)
{
    if (!is_safe_segment(preview.token) || !is_safe_segment(preview.key))
        return fail("Bản xem trước không hợp lệ.");

    ExtensionManifestSummary manifest;
    {
        auto staging_lock = lock_staging_area();
        fs::path const staged = staging_dir(state, preview.token);
        auto manifest_root = find_manifest_root(staged);
        if (!manifest_root)
            return fail("Bản xem trước đã hết hạn, thêm lại extension nhé.");
        manifest = TRY(read_manifest(*manifest_root));

        auto takes_extensions = TRY(state.profiles().with([&](auto& profiles) -> Result<void> {
            ProfileEntry const* profile = find_extension_profile(profiles, profile_id);
            if (!profile)
                return fail(std::string(PROFILE_NOT_FOUND_FOR_EXTENSIONS));
            if (profile->browser_type != EXTENSION_BROWSER_TYPE)
                return fail("Chrome Extension chỉ dùng được với hồ sơ ZizezUrarodo.");
            return {};
        }));
        TRY(takes_extensions);

        TRY(move_staged_extension(state, profile_id, preview.key, *manifest_root));
        std::error_code ignored;
        fs::remove_all(staged, ignored);
    }

    bool const from_store = preview.source == SOURCE_STORE;
    ProfileExtension record {
        .key = preview.key,
        .name = std::move(manifest.name),
        .version = std::move(manifest.version),
        .source = std::string(from_store ? SOURCE_STORE : SOURCE_FILE),
        .store_id = from_store ? std::optional<std::string>(preview.key) : std::nullopt,
        .enabled = true,
        .all_sites = manifest.all_sites,
        .permissions = std::move(manifest.permissions),
        .added_at = WorkerState::now_millis(),
    };
    // The profile may be gone by now; the moved folder then stays where it is.
    auto changed = TRY(change_extension_profile(state, profile_id, [&](ProfileEntry& profile) -> Result<void> {
        std::erase_if(profile.extensions, [&](ProfileExtension const& extension) { return extension.key == record.key; });
        profile.extensions.push_back(std::move(record));
        return {};
    }));
    TRY(state.persist_all());
    return changed;
}

Result<ProfileEntry> extension_set_enabled(WorkerState& state, std::string const& profile_id, std::string const& key,
    bool enabled)
{
    auto changed = TRY(change_extension_profile(state, profile_id, [&](ProfileEntry& profile) -> Result<void> {
        auto found = std::find_if(profile.extensions.begin(), profile.extensions.end(),
            [&](ProfileExtension const& extension) { return extension.key == key; });
        if (found == profile.extensions.end())
            return fail("Không thấy extension.");
        found->enabled = enabled;
        return {};
    }));
    TRY(state.persist_all());
    return changed;
}

Result<ProfileEntry> extension_remove(WorkerState& state, std::string const& profile_id, std::string const& key)
{
    if (!is_safe_segment(key))
        return fail("Extension không hợp lệ.");
    auto changed = TRY(change_extension_profile(state, profile_id, [&](ProfileEntry& profile) -> Result<void> {
        std::erase_if(profile.extensions, [&](ProfileExtension const& extension) { return extension.key == key; });
        return {};
    }));
    TRY(state.persist_all());

    // The record is saved without the extension before its folder goes, so a failed save never leaves a
    // record whose folder is missing.
    fs::path const extensions = TRY(profile_dir(state, profile_id));
    std::error_code ignored;
    fs::remove_all(extensions / key, ignored);
    return changed;
}

}
