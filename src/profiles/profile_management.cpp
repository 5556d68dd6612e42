#include "profiles/profile_management.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>

#include "core/outside_file.h"
#include "core/text.h"
#include "profiles/extension_folders.h"
#include "state/folder_grants.h"
#include "state/worker_state.h"

namespace zolta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view USAGE_NOTES_TOO_LONG = "Ghi chú tình huống sử dụng tối đa 1000 ký tự.";

// The creation millisecond of a new profile: the clock, moved past every value handed out before in this
// process. Profile ids and fallback folder names carry it, and creations through the IPC bridge and the REST
// API may land in the same millisecond; equal ids would make one edit change the wrong profile and one
// deletion remove both.
std::uint64_t next_profile_creation_millis()
{
    static std::atomic<std::uint64_t> last_issued { 0 };
    auto const now = WorkerState::now_millis();
    auto previous = last_issued.load();
    for (;;) {
        auto const issued = previous < now ? now : previous + 1;
        if (last_issued.compare_exchange_weak(previous, issued))
            return issued;
    }
}

// A sanitised name can still be empty, or in principle a relative step; only a plain single name may be
// joined to the base folder, so that the profile folder always lies inside it and is never the base itself.
bool is_plain_folder_name(std::string_view folder_name)
{
    return !folder_name.empty() && folder_name != "." && folder_name != ".."
        && folder_name.find('/') == std::string_view::npos;
}

// Anything at the path, a dangling link or an unreadable entry included, makes the name taken.
bool profile_path_is_taken(fs::path const& path)
{
    std::error_code error;
    auto status = fs::symlink_status(path, error);
    if (error)
        return error != std::errc::no_such_file_or_directory;
    return status.type() != fs::file_type::not_found;
}

std::size_t usage_notes_character_count(std::string_view text)
{
    return static_cast<std::size_t>(std::ranges::count_if(text, [](char byte) {
        return (static_cast<unsigned char>(byte) & 0xC0) != 0x80;
    }));
}

// Components of a normalised absolute path, without the empty name a trailing separator leaves.
std::vector<fs::path> profile_folder_components(fs::path const& path)
{
    std::vector<fs::path> parts;
    for (auto const& part : path.lexically_normal()) {
        if (!part.empty())
            parts.push_back(part);
    }
    return parts;
}

bool profile_folder_holds(fs::path const& ancestor, fs::path const& descendant)
{
    auto const outer = profile_folder_components(ancestor);
    auto const inner = profile_folder_components(descendant);
    return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

fs::path profile_folder_resolved(fs::path const& path)
{
    std::error_code error;
    auto resolved = fs::weakly_canonical(path, error);
    return error ? path.lexically_normal() : resolved;
}

// Folders that no profile folder may contain or be: deleting a profile must never take them along.
std::vector<fs::path> folders_kept_on_profile_deletion(WorkerState& state)
{
    std::vector<fs::path> folders { state.app_data_dir(), fs::path(state.default_profile_dir()),
        state.default_profiles_base_dir(), state.user_flows_dir(), state.library_root_dir(),
        profile_extensions::extensions_root(state) };
    if (auto base = state.profiles_base_dir().snapshot())
        folders.push_back(*base);
    if (auto home = canonical_home_folder())
        folders.push_back(*home);
    return folders;
}

void remove_profile_folder(WorkerState& state, std::string const& profile_id, std::string const& profile_dir,
    bool shared_with_other_profile)
{
    auto const protected_folders = folders_kept_on_profile_deletion(state);
    if (auto refusal
        = helpers::profile_folder_removal_refusal(profile_dir, protected_folders, shared_with_other_profile)) {
        fmt::print(stderr, "[profiles] kept the folder {} of deleted profile {}: {}\n", quoted_text(profile_dir),
            quoted_text(profile_id), *refusal);
        return;
    }
    // Only a real folder goes: a plain file or a link at the path stays, and no link is followed.
    std::error_code error;
    if (!fs::is_directory(fs::symlink_status(fs::path(profile_dir), error)))
        return;
    fs::remove_all(fs::path(profile_dir), error);
}

}

namespace helpers {

std::optional<std::string> profile_folder_removal_refusal(std::string const& profile_dir,
    std::vector<fs::path> const& protected_folders, bool shared_with_other_profile)
{
    fs::path const folder(profile_dir);
    if (profile_dir.empty() || !folder.is_absolute())
        return std::string("the path is not absolute");
    for (auto const& part : folder) {
        if (part == "..")
            return std::string("the path climbs with \"..\"");
    }
    if (shared_with_other_profile)
        return std::string("another profile uses it");
    auto const resolved = profile_folder_resolved(folder);
    for (auto const& kept : protected_folders) {
        if (profile_folder_holds(folder, kept) || profile_folder_holds(resolved, profile_folder_resolved(kept)))
            return fmt::format("it holds {}", quoted_path(kept));
    }
    return std::nullopt;
}

}

Result<std::vector<ProfileEntry>> list_profiles_internal(WorkerState& state)
{
    return state.profiles().snapshot();
}

Result<ProfileEntry> create_profile_internal(WorkerState& state, CreateProfileRequest const& request)
{
    auto const name = trim(request.name);
    if (name.empty())
        return fail("Profile name cannot be empty");

    auto const created_at = next_profile_creation_millis();

    std::string browser_type(DEFAULT_BROWSER_TYPE);
    if (request.browser_type && !is_blank(*request.browser_type))
        browser_type = std::string(trim(*request.browser_type));

    auto const base = TRY(state.profiles_base_dir().snapshot());
    // The profile's folder is made when its browser first opens; one in a folder of the kernel's never could be,
    // whatever settings file put the base folder there.
    if (auto real = check_real_file_system(base); !real)
        return fail("Cannot create the profile in the profiles folder: {}", real.error());

    // The folder is named after the profile; when that name is taken on disk, or is empty, the creation
    // millisecond makes it unique.
    auto const folder_name = WorkerState::sanitize_folder_name(name);
    fs::path const fallback_folder = base / fmt::format("{}_{}", folder_name, created_at);
    std::optional<fs::path> named_folder;
    if (is_plain_folder_name(folder_name) && !profile_path_is_taken(base / folder_name))
        named_folder = base / folder_name;

    ProfileEntry entry;
    entry.id = fmt::format("p{}", created_at);
    entry.name = std::string(name);
    entry.proxy = request.proxy;
    entry.created_at = created_at;
    entry.updated_at = created_at;
    entry.fingerprint = WorkerState::generate_fingerprint(created_at);
    if (request.locale && !is_blank(*request.locale))
        entry.fingerprint->locale = std::string(trim(*request.locale));
    entry.browser_type = std::move(browser_type);
    entry.proxy_id = request.proxy_id;
    entry.remote_profile_id = request.remote_profile_id;
    entry.remote_api_url = request.remote_api_url;

    TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) {
        // No folder is created yet, so a profile made a moment ago under the same name is only visible here.
        // Sharing it would let deleting one profile wipe the other's browser data.
        if (named_folder) {
            auto const text = path_text(*named_folder);
            bool const recorded = std::ranges::any_of(profiles, [&](ProfileEntry const& profile) {
                return profile.profile_dir == text;
            });
            entry.profile_dir = recorded ? path_text(fallback_folder) : text;
        } else {
            entry.profile_dir = path_text(fallback_folder);
        }
        profiles.push_back(entry);
    }));
    TRY(state.persist_all());
    return entry;
}

Result<ProfileEntry> update_profile(WorkerState& state, UpdateProfileRequest const& request)
{
    if (request.usage_notes && usage_notes_character_count(trim(*request.usage_notes)) > MAX_USAGE_NOTES_CHARACTERS)
        return fail(std::string(USAGE_NOTES_TOO_LONG));

    auto const updated_at = WorkerState::now_millis();
    auto updated = TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) -> Result<ProfileEntry> {
        auto found = std::ranges::find(profiles, request.id, &ProfileEntry::id);
        if (found == profiles.end())
            return fail("Profile not found: {}", request.id);
        auto& profile = *found;

        if (request.name && !is_blank(*request.name))
            profile.name = std::string(trim(*request.name));
        if (request.proxy) {
            if (is_blank(*request.proxy))
                profile.proxy.reset();
            else
                profile.proxy = *request.proxy;
        }
        // Choosing a saved proxy, or choosing none with an empty id, always drops the inline proxy.
        if (request.proxy_id) {
            if (request.proxy_id->empty())
                profile.proxy_id.reset();
            else
                profile.proxy_id = *request.proxy_id;
            profile.proxy.reset();
        }
        if (request.browser_type && !is_blank(*request.browser_type))
            profile.browser_type = std::string(trim(*request.browser_type));
        if (request.remote_profile_id) {
            if (request.remote_profile_id->empty())
                profile.remote_profile_id.reset();
            else
                profile.remote_profile_id = *request.remote_profile_id;
        }
        if (request.remote_api_url) {
            if (request.remote_api_url->empty())
                profile.remote_api_url.reset();
            else
                profile.remote_api_url = *request.remote_api_url;
        }
        if (request.usage_notes) {
            if (is_blank(*request.usage_notes))
                profile.usage_notes.reset();
            else
                profile.usage_notes = std::string(trim(*request.usage_notes));
        }
        profile.updated_at = updated_at;
        return profile;
    }));
    auto profile = TRY(std::move(updated));
    TRY(state.persist_all());
    return profile;
}

Result<bool> delete_profile(WorkerState& state, std::string const& id)
{
    struct Removal {
        std::size_t count = 0;
        std::string profile_dir;
        bool folder_shared = false;
    };
    auto const removal = TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) {
        Removal result;
        auto found = std::ranges::find(profiles, id, &ProfileEntry::id);
        if (found == profiles.end())
            return result;
        result.profile_dir = found->profile_dir;
        result.count = std::erase_if(profiles, [&](ProfileEntry const& profile) { return profile.id == id; });
        result.folder_shared = std::ranges::any_of(profiles, [&](ProfileEntry const& profile) {
            return profile.profile_dir == result.profile_dir;
        });
        return result;
    }));
    if (removal.count == 0)
        return false;

    profile_extensions::remove_all_for_profile(state, id);
    remove_profile_folder(state, id, removal.profile_dir, removal.folder_shared);

    TRY(state.active_profile_id().with([&](std::optional<std::string>& active) {
        if (active == id)
            active.reset();
    }));
    TRY(state.persist_all());
    return true;
}

}
