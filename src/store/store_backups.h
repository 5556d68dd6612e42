#pragma once

// Backups made before an install or update overwrites a flow file that holds the user's work, and their restore.
// A backup is an exact copy named "{slug}--{version label}--{seconds}.json" in `flows-backup` beside the user
// flows folder; backups accumulate and are never pruned.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace zolta {

class WorkerState;
struct EditSummary;

struct BackupEntry {
    std::string slug;
    // The installed version of an edited store flow, or "local" for a file that was not a store flow.
    std::string version;
    std::uint64_t backed_up_at = 0;
    std::string path;

    static constexpr std::string_view json_name = "BackupEntry";
    static constexpr auto json_fields()
    {
        using R = BackupEntry;
        return json::fields(json::required("slug", &R::slug),
            json::required("version", &R::version),
            json::required("backed_up_at", &R::backed_up_at),
            json::required("path", &R::path));
    }
    bool operator==(BackupEntry const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::BackupEntry)

namespace zolta::store {

inline constexpr std::string_view LOCAL_BACKUP_LABEL = "local";
inline constexpr std::string_view INVALID_BACKUP_PATH_MESSAGE = "Đường dẫn sao lưu không hợp lệ.";

// `flows-backup` beside the user flows folder, or `_backup` inside it when it has no parent.
std::filesystem::path backup_dir(std::filesystem::path const& user_flows_dir);

// Copies the slug's flow file into the backup folder under the label and the current time.
Result<void> backup_before_overwrite(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view version_label);

// The slug's backups, newest first; never fails.
std::vector<BackupEntry> list_backups(std::filesystem::path const& user_flows_dir, std::string_view slug);

// Writes a backup over the slug's flow file. The backup must lie inside the backup folder once links are
// resolved, and the slug must be a valid store slug, so nothing outside those folders is read or written.
Result<void> restore_backup(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view backup_path);

// store_restore_backup: restores the backup, then marks the flow untrusted with the source "restore", since
// its content no longer comes from the store.
Result<void> restore_backup_and_distrust(WorkerState& state, std::string_view slug, std::string_view backup_path);

// store_list_edits: records the current local edits of every installed store flow first, then lists the edit
// history of the slug, or of every store flow. Fails when the installed flows cannot be looked at now.
Result<std::vector<EditSummary>> list_store_edits(WorkerState& state, std::optional<std::string_view> slug);

// store_restore_edit: puts a captured edit back through the edit history, once every installed store flow's local
// edit is recorded; when one cannot be, nothing is restored.
Result<void> restore_store_edit(WorkerState& state, std::string_view slug, std::string_view edit_hash);

}
