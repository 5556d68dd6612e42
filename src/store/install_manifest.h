#pragma once

// The install manifest `store-installed.json`: which flows came from the store, under their slug, with the
// version installed, when, and the SHA-256 of the flow file right after the install. This file owns its format,
// its reader and atomic writer, the lock that serialises its writers, and the two views the interface reads:
// the installed list and the sync state. Computing the installed list also records local edits of store flows
// in the edit history, so an edit is never lost when a later update overwrites the file.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/guarded.h"
#include "core/result.h"
#include "json/record.h"
#include "store/flow_update_records.h"

namespace zolta {

class WorkerState;

struct ManifestEntry {
    // The flow file's id; the store install writes the slug here.
    std::string flow_id;
    std::string version;
    // Whole seconds since the Unix epoch.
    std::uint64_t installed_at = 0;
    std::string source_hash;

    static constexpr std::string_view json_name = "ManifestEntry";
    static constexpr auto json_fields()
    {
        using R = ManifestEntry;
        return json::fields(json::required("flow_id", &R::flow_id),
            json::required("version", &R::version),
            json::required("installed_at", &R::installed_at),
            json::required("source_hash", &R::source_hash));
    }
    bool operator==(ManifestEntry const&) const = default;
};

// One installed store flow as the interface sees it.
struct InstalledEntry {
    std::string slug;
    std::string flow_id;
    std::string version;
    std::uint64_t installed_at = 0;
    bool locally_modified = false;
    std::vector<FlowWarning> warnings;

    static constexpr std::string_view json_name = "InstalledEntry";
    static constexpr auto json_fields()
    {
        using R = InstalledEntry;
        return json::fields(json::required("slug", &R::slug),
            json::required("flow_id", &R::flow_id),
            json::required("version", &R::version),
            json::required("installed_at", &R::installed_at),
            json::required("locally_modified", &R::locally_modified),
            json::required("warnings", &R::warnings));
    }
    bool operator==(InstalledEntry const&) const = default;
};

struct SyncState {
    // Slugs of the manifest whose flow file is gone.
    std::vector<std::string> removed;
    // Every flow id of the flows folder, store flows included.
    std::vector<std::string> local;

    static constexpr std::string_view json_name = "SyncState";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("removed", &SyncState::removed), json::required("local", &SyncState::local));
    }
    bool operator==(SyncState const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::ManifestEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::InstalledEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::SyncState)

namespace zolta::store {

using Manifest = std::map<std::string, ManifestEntry>;

inline constexpr std::string_view MANIFEST_LOCK_BROKEN_MESSAGE = "Không khoá được manifest";

// Held by every read-modify-write of the manifest from the read to the completed rename. It guards no data of
// its own; a holder that leaves by an exception breaks it for the rest of the process.
inline Guarded<std::monostate> MANIFEST_LOCK { "store manifest" };

// The flow file of a slug in the user flows folder.
std::filesystem::path flow_file_path(std::filesystem::path const& user_flows_dir, std::string_view slug);

// The manifest's JSON text: pretty, keys in ascending byte order of the slug, no final line feed.
std::string manifest_text(Manifest const& manifest);
Result<Manifest> parse_manifest(std::string_view text);

// The manifest by the rule for the application's own files (core/state_file.h): a missing file is an empty
// manifest; a corrupt one too, after one line on standard error, and it is kept aside before it is first written
// over; any other failure (the exit, no file handle, no memory, an I/O error) is "Không đọc được manifest: {}".
Result<Manifest> read_manifest(std::filesystem::path const& manifest_path);

// Inserts or replaces one entry under MANIFEST_LOCK; a manifest that cannot be read is left as it was.
Result<void> write_manifest_entry(std::filesystem::path const& manifest_path, std::string_view slug,
    ManifestEntry const& entry);

// Replaces the whole file through "store-installed.json.tmp" beside it and a rename (retried once after 50 ms).
Result<void> write_manifest_atomic(std::filesystem::path const& manifest_path, Manifest const& manifest);

// Whole seconds since the Unix epoch; 0 before the epoch.
std::uint64_t epoch_secs();

// How a look at the installed flows treats the edits it records in the edit history.
enum class EditRecording {
    // An edit that cannot be recorded is reported on standard error, and the look goes on: the interface's
    // listing.
    BestEffort,
    // An edit that cannot be recorded fails the look: before a file is replaced, what it holds must be kept.
    EveryEdit,
};

// Whether the installed flow's file differs from what the store installed, recording its content in the edit
// history when it does; nothing when there is no flow file to compare (none there, or something that is no flow
// file). A file that cannot be read for the moment's reason (core/state_file.h) is an error: what it holds is
// unknown, and may be an edit.
Result<std::optional<bool>> record_local_edit(std::filesystem::path const& user_flows_dir, std::string_view slug,
    ManifestEntry const& entry, EditRecording recording);

// The installed store flows, by slug, each file that differs from the installed one recorded in the edit history.
// A flow whose file is gone or is no flow file is left out; one that cannot be read for the moment's reason fails
// the listing, which never answers with a flow left out for a moment.
Result<std::vector<InstalledEntry>> installed(std::filesystem::path const& user_flows_dir,
    std::filesystem::path const& manifest_path, EditRecording recording = EditRecording::BestEffort);
Result<std::vector<InstalledEntry>> installed(WorkerState& state,
    EditRecording recording = EditRecording::BestEffort);

Result<SyncState> sync_state(std::filesystem::path const& user_flows_dir, std::filesystem::path const& manifest_path);
Result<SyncState> sync_state(WorkerState& state);

}
