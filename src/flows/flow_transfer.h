#pragma once

// Moving flows into, out of and within the user flows folder: importing a flow file from anywhere on disk
// (checked by the worker, stored under a new id when its own is taken, and marked untrusted), exporting a flow
// file byte for byte, and duplicating a flow under a new id. Also the two questions the flow editor asks the
// worker: whether a flow document is valid, and which node types it knows.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "flows/flow_files.h"
#include "json/record.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flows {

// The answer of import_flow_file.
struct ImportFlowResult {
    std::string flow_id;
    // The file's own id was taken and the flow was stored under a new one.
    bool renamed = false;
    // How many warnings the worker's validation gave (the count only).
    std::uint32_t warnings = 0;

    static constexpr std::string_view json_name = "ImportFlowResult";
    static constexpr auto json_fields()
    {
        using R = ImportFlowResult;
        return json::fields(json::required("flowId", &R::flow_id),
            json::required("renamed", &R::renamed),
            json::required("warnings", &R::warnings));
    }
    bool operator==(ImportFlowResult const&) const = default;
};

// True when neither the user flows folder nor the built-in one holds anything named `{id}.json`, whether it
// is a starter flow or not.
bool is_free_flow_id(FlowFolders const& folders, std::string_view id);

// The ids a new flow tries, in order, until one is free: an import its own id, then "{id}-import", then
// "{id}-import-{n}" from n = 2 on; a duplicate "{id}-copy", then "{id}-copy-{n}" from n = 2 on. `attempt`
// counts from 0.
std::string import_flow_id_candidate(std::string_view id, std::uint64_t attempt);
std::string duplicate_flow_id_candidate(std::string_view id, std::uint64_t attempt);

// The untrusted mark a new flow gets before its file appears, and the words for a mark that cannot be written.
struct NewFlowMark {
    std::string source;
    std::string_view mark_failure;
};

// Writes `document` as a new flow under the first free id of `candidate` (its "id" set to that id) and answers
// the id. The id is claimed as the file is written (create_file_exclusive), so two callers that look for a
// free id at the same moment never get the same one: the second moves on to the next. With a mark, the flow is
// marked untrusted under each id before its file is given that id, and the mark is put back when the id was
// taken meanwhile, so the file never stands there unmarked. Fails with new_flow_id_too_long when the next id to
// try is too long, with "{write_failure}: {why}" when the flow would be written unreadable (flow_file_text) or
// cannot be written, and with "{mark_failure}: {why}" when the mark cannot be written.
Result<std::string> store_under_free_flow_id(FlowFolders const& folders, nlohmann::ordered_json& document,
    std::function<std::string(std::uint64_t attempt)> const& candidate, std::string_view write_failure,
    std::optional<NewFlowMark> const& mark = std::nullopt);

// The longest the application waits for the worker's check of a flow (and its list of node types): a worker that
// hangs holds neither its caller nor what its caller holds of the documents' budget past it.
inline constexpr std::chrono::milliseconds WORKER_CHECK_TIME_LIMIT = std::chrono::minutes(5);

// The body of the worker's check of `document` ({"flow": document}), written as the worker receives every body:
// compact, each object's members in ascending order.
std::string flow_check_body(nlohmann::ordered_json const& document);

// Asks the worker to check a flow, given the body of its request (flow_check_body), and answers its reply, or the
// message to show. It owns the body, and lets it go once the worker has it.
using FlowValidator = std::function<Result<nlohmann::json>(std::string body)>;

// The import with the worker's check given: read, parse, check the id, validate, read again (the file must be
// what was checked), store, mark untrusted. While the worker checks, the import holds nothing of the file but the
// body of the check. Its waits for room end when `caller_gone` is requested (the page that asked has gone).
Result<ImportFlowResult> import_flow_document(FlowFolders const& folders, std::filesystem::path const& path,
    FlowValidator const& validate, std::stop_token const& caller_gone = {});

// The import as the web UI asks for it, validated by the running worker (started when it is not).
Result<ImportFlowResult> import_flow_file(WorkerState& state, std::filesystem::path const& path,
    std::stop_token const& caller_gone = {});

// Copies `{id}.json` (the user's, else the built-in one) byte for byte to `path` and answers `path`. The user
// picked `path` in a save dialog; it is written as given. The bytes are copied whatever they hold, a flow that
// does not parse included; only UTF-8 text within MAX_FLOW_FILE_BYTES is read.
Result<std::string> export_flow_file(FlowFolders const& folders, std::string_view id, std::string const& path);

// Writes a copy of a flow under a new id with " (Copy)" after its title, and answers the new id. The REST API's
// flow routes call it too.
Result<std::string> duplicate_flow_inner(FlowFolders const& folders, std::string_view source_id);
Result<std::string> duplicate_flow_inner(WorkerState const& state, std::string_view source_id);

// The worker's validation reply for a flow document, unchanged, whatever its HTTP status.
Result<nlohmann::json> validate_workflow(WorkerState& state, nlohmann::json document);

// The worker's node-type catalogue, unchanged, whatever its HTTP status.
Result<nlohmann::json> list_node_types(WorkerState& state);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::flows::ImportFlowResult)
