#pragma once

// The edit history of store flows. A flow installed from the store can be changed locally, and a store update
// later overwrites its file; the history keeps a copy of each locally changed content (the 5 newest per flow) so
// the user can put one back. Only the flow store calls into it. The history takes no lock: every file is written
// whole, and an edit whose meta file is not yet written is simply not listed.
//
// Layout: `flows-edits/{slug}/{edit_hash}.json` (the content, byte for byte) and `{edit_hash}.meta.json` (its
// EditMeta, pretty JSON) beside the user flows folder.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace zolta {

class WorkerState;

// One captured edit, as its meta file holds it.
struct EditMeta {
    std::string slug;
    // The store version the local edit was made on, and the digest of the content the store installed.
    std::string base_version;
    std::string base_hash;
    // The digest of the captured content; the edit's files are named after it.
    std::string edit_hash;
    // Seconds since the Unix epoch.
    std::uint64_t captured_at = 0;
    // Always written "pending".
    std::string state;

    static constexpr std::string_view json_name = "EditMeta";
    static constexpr auto json_fields()
    {
        using R = EditMeta;
        return json::fields(json::required("slug", &R::slug),
            json::required("base_version", &R::base_version),
            json::required("base_hash", &R::base_hash),
            json::required("edit_hash", &R::edit_hash),
            json::required("captured_at", &R::captured_at),
            json::optional("state", &R::state));
    }
    bool operator==(EditMeta const&) const = default;
};

// One listed edit; `is_current` when the flow's file now holds exactly that content.
struct EditSummary {
    std::string slug;
    std::string edit_hash;
    std::string base_version;
    std::uint64_t captured_at = 0;
    bool is_current = false;

    static constexpr std::string_view json_name = "EditSummary";
    static constexpr auto json_fields()
    {
        using R = EditSummary;
        return json::fields(json::required("slug", &R::slug),
            json::required("edit_hash", &R::edit_hash),
            json::required("base_version", &R::base_version),
            json::required("captured_at", &R::captured_at),
            json::required("is_current", &R::is_current));
    }
    bool operator==(EditSummary const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::EditMeta)
ZOLTA_JSON_DECLARE_RECORD(zolta::EditSummary)

namespace zolta::flow_edits {

inline constexpr std::size_t KEPT_EDITS_PER_SLUG = 5;
inline constexpr std::size_t MAX_SLUG_BYTES = 64;
inline constexpr std::string_view PENDING_STATE = "pending";

inline constexpr std::string_view INVALID_SLUG_MESSAGE = "slug không hợp lệ.";
inline constexpr std::string_view INVALID_EDIT_HASH_MESSAGE = "Mã bản sửa không hợp lệ.";
inline constexpr std::string_view EDIT_NOT_FOUND_MESSAGE = "Không tìm thấy bản sửa này.";

// 64 lower-case hexadecimal digits.
bool is_edit_hash(std::string_view text);

// The history root: `flows-edits` beside the user flows folder, or `_edits` inside it when it has no parent.
std::filesystem::path history_root(std::filesystem::path const& user_flows_dir);

// Where the store keeps a copy of each flow it replaced: `flows-backup` beside the user flows folder, or `_backup`
// inside it when it has no parent.
std::filesystem::path backup_root(std::filesystem::path const& user_flows_dir);

// The slug's folder in the history root. A slug is 1 to 64 bytes, begins with an ASCII letter or digit and
// otherwise holds ASCII letters, digits, underscores and hyphens; any other gives "slug không hợp lệ.".
Result<std::filesystem::path> slug_dir(std::filesystem::path const& user_flows_dir, std::string_view slug);

// Keeps a copy of a locally changed content, unless that content was captured before, then prunes the slug's
// folder. A hash that is no edit hash is refused silently; every other failure also writes one line to standard
// error, since a caller that goes on without the copy leaves no other trace of it.
Result<void> capture(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view base_version, std::string_view base_hash, std::string_view content, std::string_view edit_hash);

// Deletes every edit beyond the 5 newest; failures are ignored.
void prune(std::filesystem::path const& folder);

// The readable metas of a slug's folder, newest first; equal times keep the order of the folder listing.
std::vector<EditMeta> all_metas(std::filesystem::path const& folder);

// The meta of one edit, or nothing when it cannot be read or parsed.
std::optional<EditMeta> read_meta(std::filesystem::path const& folder, std::string_view edit_hash);

// The edits of one slug, or of every slug of the history root, newest first. A flow file that cannot be read for
// the moment's reason (core/state_file.h) fails the listing rather than show none of its edits as current.
Result<std::vector<EditSummary>> list_edits(std::filesystem::path const& user_flows_dir,
    std::optional<std::string_view> slug);

// The refusal of a restore whose keeping of the content in place failed: "{KEEP_CURRENT_FAILED}: {reason}".
inline constexpr std::string_view KEEP_CURRENT_FAILED
    = "Không giữ được nội dung hiện tại của flow trước khi khôi phục";

// Puts an edit back into the flow's file and marks the flow untrusted with source "restore". Just before the file
// is overwritten, `keep_current_content` runs (the store's listing of installed flows): it captures the current
// content of every changed store flow, so the content about to be replaced stays in the history. When it fails,
// nothing is written or marked: an edit that could not be kept is never replaced.
Result<void> restore_edit(std::filesystem::path const& user_flows_dir, std::filesystem::path const& trust_path,
    std::string_view slug, std::string_view edit_hash, std::function<Result<void>()> const& keep_current_content);
Result<void> restore_edit(WorkerState& state, std::string_view slug, std::string_view edit_hash,
    std::function<Result<void>()> const& keep_current_content);

}
