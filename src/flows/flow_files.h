#pragma once

// Flow files: one JSON document per flow, `{id}.json`, in the user flows folder (the only one the application
// writes) or in the built-in flows folder beside the worker. This holds the flow id rule that keeps every id
// inside the folder it is joined to, the way flow files are written, the listing of a folder, and the web UI's
// commands that list, load, save, edit the metadata of and delete flows.

#include <climits>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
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

// The refusal of a new id that an import or a copy would take, when that id is too long for a file name: it
// names the new id, not the one it was made from.
std::string new_flow_id_too_long(std::string_view new_id);

// `{id}.json`.
std::string flow_file_name(std::string_view id);

// Held around every change in the user flows folder that goes together with a change of the flow's trust entry:
// a file written with its untrusted mark (a save over REST, an import, a copy, a restore), and a deletion with
// the forgetting of its entry. Two such changes of one flow never interleave, so a deletion never forgets the
// mark of a file written after it, and a mark put back after a lost claim is never another writer's.
// NOTE: Taken before flow_trust::TRUST_LOCK, never while holding it.
std::mutex& flow_trust_changes_mutex();

// The flow document as flow files hold it: pretty JSON, two-space indent, no final newline, the members of every
// object in ascending byte order of their names, whatever order they came in (a flow read keeps its file's own
// order until the application writes it).
std::string flow_document_text(nlohmann::ordered_json const& document);

// The document's text by that convention, once it is known that the application can read that text back as a
// flow file: no larger than MAX_FLOW_FILE_BYTES, and within the documents' memory rule. Every writer of a flow
// takes its text from here, so that it refuses, before writing, a flow it would write unreadable: one that
// every later read refuses, that no listing shows and whose id stays taken. The refusal says which limit the
// flow passes.
Result<std::string> flow_file_text(nlohmann::ordered_json const& document);
Result<std::string> flow_file_text(nlohmann::json const& document);

// The same verdict for a flow's text written as it stands (a restored copy's).
Result<void> check_flow_text_reads_back(std::string_view text);

// Whether a refusal of those two (or an error that carries one) says the flow is too large for the application:
// too many bytes, or values that would take too much memory. A client that sent such a flow can send a smaller
// one; any other refusal is of what the document holds.
bool is_flow_too_large(std::string_view error);

// Writes a flow document by that convention, whole: a temporary file beside the target, flushed and renamed
// into place, so a reader or a failed write never leaves a partial flow under its name.
Result<void> write_flow_document(std::filesystem::path const& target, nlohmann::ordered_json const& document);

// Why write_untrusted_flow failed.
struct UntrustedWriteError {
    enum class Step {
        Mark,
        Write,
    };
    Step step;
    std::string message;
};

// Writes `text` as the file of the flow `id` in the user flows folder, replacing any, with the flow marked
// untrusted from `source` before the file is written (flow_trust::mark_untrusted_before_writing), under
// flow_trust_changes_mutex. A write that failed before its file reached its name puts the entry back as it was;
// one that failed after (the folder's flush, core/files.h) keeps the mark, and its error says so
// (saved_but_marked_for_review). The text must have come from flow_file_text or passed
// check_flow_text_reads_back.
std::expected<void, UntrustedWriteError> write_untrusted_flow(std::filesystem::path const& user_flows_dir,
    std::filesystem::path const& trust_path, std::string_view id, std::string_view source, std::string_view text);

// The error of a write of a new or replaced flow that put its file in place and then failed (IN_PLACE_UNFLUSHED,
// core/files.h): the write's own error, and that the flow is there, marked for review.
std::string saved_but_marked_for_review(std::string_view id, std::string_view error);

// `{id}.json` in the user flows folder when something exists there, else in the built-in folder when it exists
// there (starter flow or not), else none. The id must already have passed is_valid_flow_id.
std::optional<std::filesystem::path> find_flow_file(FlowFolders const& folders, std::string_view id);

// The summaries of a listing, and what it could not take into account.
struct FlowListing {
    std::vector<FlowFileSummary> flows;
    // Why the flow-trust file could not be read, when it cannot for a lasting reason (something else stands at its
    // path, no permission, an I/O error); the text names the file. The listing takes no flow out for it: the trust
    // file only decides which store covers a flow may borrow, and each flow is then shown as one that has an entry.
    std::optional<std::string> trust_unreadable;
};

// One summary per flow file of the folder that can be read and parsed, in the folder's own order. A missing or
// unreadable folder gives an empty list, and entries that are no readable flow (a document that does not parse,
// or is too large for the documents' memory rule, flow_file_reads.h) are left out. What cannot be read for the
// moment's reason (core/state_file.h: no memory free to read a flow now, no file handle, the exit) fails the
// listing instead, as does a store manifest that cannot be read, or a trust file that cannot be read for the
// moment's reason: a listing lists every flow or says it could not.
Result<FlowListing> read_flow_summaries_from_dir(std::filesystem::path const& folder,
    std::filesystem::path const& covers_dir, std::filesystem::path const& flow_trust_path,
    std::filesystem::path const& store_manifest_path);

// The starter flows of the built-in folder, overlaid by every flow of the user flows folder, sorted by id.
Result<FlowListing> list_flow_files(FlowFolders const& folders);
// The flow document as compact JSON text, members in the file's order, shared with the other readers of the same
// file at the same time (flow_file_reads.h).
Result<std::shared_ptr<std::string const>> load_flow_file(FlowFolders const& folders, std::string_view id);
// Writes the document under its own "id" and answers the written file's path.
Result<std::string> save_flow_file(FlowFolders const& folders, nlohmann::ordered_json const& document);
Result<void> save_flow_meta(FlowFolders const& folders, std::string_view id, FlowMetaUpdate const& update);
Result<DeleteFlowResult> delete_flow_file(FlowFolders const& folders, std::string_view id);

// Removes the user's file of the flow `id` and then forgets its trust entry, under flow_trust_changes_mutex.
// Answers whether there was a file to remove: a file that is not there (another deletion took it first) is no
// error, and its entry is left alone. The error is the system's text.
Result<bool> remove_user_flow_file(std::filesystem::path const& user_flows_dir, std::filesystem::path const& trust_path,
    std::string_view id);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::flows::DeleteFlowResult)
