#pragma once

// Flow files: one JSON document per flow, `{id}.json`, in the user flows folder (the only one the application
// writes) or in the built-in flows folder beside the worker. This holds the flow id rule that keeps every id
// inside the folder it is joined to, the way flow files are written, the listing of a folder, and the web UI's
// commands that list, load, save, edit the metadata of and delete flows.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "json/record.h"
#include "state/flow_file_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flows {

// The answer of delete_flow_file.
struct DeleteFlowResult {
    bool deleted = false;
    // The built-in flows folder holds a file of the same id, which loading the id finds from now on.
    bool reverted_to_bundled = false;

    static constexpr std::string_view json_name = "DeleteFlowResult";
    static constexpr auto json_fields()
    {
        using R = DeleteFlowResult;
        return json::fields(json::required("deleted", &R::deleted), json::required("revertedToBundled", &R::reverted_to_bundled));
    }
    bool operator==(DeleteFlowResult const&) const = default;
};

// What a metadata edit sets. Absent title, description or cover image remove the key from the flow file.
struct FlowMetaUpdate {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::optional<std::string> cover_image;
};

// The folders and files the flow commands work on, taken from the central state when a command starts.
struct FlowFolders {
    std::filesystem::path user_flows_dir;
    // Resolved anew for every command; none when the worker entry has no "flows" folder beside it.
    std::optional<std::filesystem::path> bundled_flows_dir;
    std::filesystem::path covers_dir;
    std::filesystem::path flow_trust_path;
    std::filesystem::path store_manifest_path;
};

FlowFolders flow_folders_of(WorkerState const& state);

// The cover marker that asks for the cover the worker captured, `{id}.jpg` in the covers folder.
inline constexpr std::string_view CAPTURED_COVER_MARKER = "zolta:cover";

// True when every character is an ASCII letter, an ASCII digit, "_" or "-". The empty id passes. Every command
// applies this before it touches a file, so an id never leaves the folder it is joined to.
bool is_valid_flow_id(std::string_view id);

// The longest flow id whose file, `{id}.json`, has a name the file system takes (NAME_MAX bytes).
inline constexpr std::size_t MAX_FLOW_ID_BYTES = NAME_MAX - 5;
// "Invalid" makes the REST routes that take their status from a message's wording answer 400.
inline constexpr std::string_view FLOW_ID_TOO_LONG = "Invalid flow ID: longer than 250 bytes, too long for a file name";
static_assert(MAX_FLOW_ID_BYTES == 250, "FLOW_ID_TOO_LONG names the limit");

// Refuses, with FLOW_ID_TOO_LONG, an id longer than MAX_FLOW_ID_BYTES. Every route and command that takes a flow
// id applies this first, before the character rule and before any file is touched, so that such an id gets a
// clear answer rather than the file system's error.
Result<void> check_flow_id_length(std::string_view id);

// `{id}.json`.
std::string flow_file_name(std::string_view id);

// The flow document as flow files hold it: pretty JSON, two-space indent, no final newline, the members of every
// object in ascending byte order of their names, whatever order they came in (a flow read keeps its file's own
// order until the application writes it).
std::string flow_document_text(nlohmann::ordered_json const& document);

// Writes a flow document by that convention, whole: a temporary file beside the target, flushed and renamed
// into place, so a reader or a failed write never leaves a partial flow under its name.
Result<void> write_flow_document(std::filesystem::path const& target, nlohmann::ordered_json const& document);

// `{id}.json` in the user flows folder when something exists there, else in the built-in folder when it exists
// there (starter flow or not), else none. The id must already have passed is_valid_flow_id.
std::optional<std::filesystem::path> find_flow_file(FlowFolders const& folders, std::string_view id);

// One summary per flow file of the folder that can be read and parsed, in the folder's own order. Never fails:
// an unreadable folder gives an empty list, and unreadable entries are left out, a document refused by the
// documents' memory rule among them (flow_file_reads.h).
std::vector<FlowFileSummary> read_flow_summaries_from_dir(std::filesystem::path const& folder,
    std::filesystem::path const& covers_dir, std::filesystem::path const& flow_trust_path,
    std::filesystem::path const& store_manifest_path);

// The starter flows of the built-in folder, overlaid by every flow of the user flows folder, sorted by id.
std::vector<FlowFileSummary> list_flow_files(FlowFolders const& folders);
// The flow document as compact JSON text, members in the file's order, shared with the other readers of the same
// file at the same time (flow_file_reads.h).
Result<std::shared_ptr<std::string const>> load_flow_file(FlowFolders const& folders, std::string_view id);
// Writes the document under its own "id" and answers the written file's path.
Result<std::string> save_flow_file(FlowFolders const& folders, nlohmann::ordered_json const& document);
Result<void> save_flow_meta(FlowFolders const& folders, std::string_view id, FlowMetaUpdate const& update);
Result<DeleteFlowResult> delete_flow_file(FlowFolders const& folders, std::string_view id);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::flows::DeleteFlowResult)
