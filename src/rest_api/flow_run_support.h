#pragma once

// What the three REST flow-run routes share: the flow id check, finding and reading the flow file, reading the
// request body, the run request posted to the worker, and the reader of the worker's event stream.

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <nlohmann/json.hpp>

#include "core/document_memory.h"
#include "core/result.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "net/read_control.h"
#include "net/spool_file.h"
#include "rest_api/worker_relay.h"

namespace zolta {
class WorkerState;
}

namespace zolta::rest_api {

// True when every character is an ASCII letter, an ASCII digit, "_" or "-" (so also for the empty id).
bool is_valid_flow_id(std::string_view id);

// 400 with flows::FLOW_ID_TOO_LONG for an id too long to name a flow file, or none. Every route that takes a flow
// id asks this first, before its character rule and before any file is touched.
std::optional<net::HttpResponse> long_flow_id_refusal(std::string_view id);

// "{id}.json" in the user's flows folder when an entry of that name exists there, else in the built-in flows
// folder; "Flow not found: {id}" otherwise.
Result<std::filesystem::path> find_rest_flow_file(WorkerState& state, std::string_view id);

// The flow file parsed as one JSON value of any kind, under the documents' memory rule (flows/flow_file_reads.h).
// The error is the system's or the parser's text alone.
Result<nlohmann::json> read_flow_document(std::filesystem::path const& path);

// The status that answers a stored flow document refused with `error`: 503 for one that waited for memory in
// vain (the server's, not the file's fault), else 500.
int stored_document_status(std::string_view error);

// A JSON request body as the server framework extracts it: it must carry the JSON content type (415), parse
// (400) and be an object whose members have the expected types (422). The refusal is a plain-text reply.
using BodyResult = std::expected<nlohmann::json, net::HttpResponse>;
BodyResult read_json_object_body(net::HttpRequest const& request);

// The body of the flow-run routes. Only these keys are read; null counts as absent.
struct FlowRunApiRequest {
    std::optional<nlohmann::json> inputs;
    // From `profile_id`, or from `profileId` when that is absent.
    std::optional<std::string> profile_id;
    // From the object `options`; never read for flow jobs.
    std::optional<bool> keep_tab;
};

enum class RunOptions {
    Read,
    Ignored,
};

// Reads the body, refusing it the way the framework does when a member has the wrong type.
std::expected<FlowRunApiRequest, net::HttpResponse> read_flow_run_request(net::HttpRequest const& request,
    RunOptions options);

// The request posted to the worker's /runner/run, members in ascending key order. The browser settings come
// from the named profile, or the current one; when they cannot be resolved the run goes ahead without them.
nlohmann::json build_rest_flow_run_body(WorkerState& state, nlohmann::json flow, std::string const& run_id,
    std::optional<nlohmann::json> inputs, std::optional<std::string> const& profile_id,
    std::optional<bool> keep_tab);

// What the worker's event stream said about the run.
struct FlowStreamOutcome {
    std::optional<nlohmann::json> output;
    bool success { false };
    std::optional<std::string> error;
    // A large output, kept as its JSON text in a file instead (`output` is empty then).
    std::shared_ptr<net::SpoolFile> spooled_output;
};

// An output whose event line is longer than this is kept in a file, as its JSON text, rather than in memory.
inline constexpr std::size_t OUTPUT_SPOOL_PAST_BYTES = 4 * 1024 * 1024;

// Where a run keeps its output until it is answered: its values charged to `account` (the run's, in the budget of
// documents from outside), or, for a large one, its text in a file of `spool_folder`.
struct RunOutputKeeping {
    DocumentMemory* account { nullptr };
    std::filesystem::path spool_folder;
};

// Applies one event line to an outcome: "flow_output", "flow_done", "error" and "node_error" count; lines
// that are not JSON objects with a string `type`, and other types, are skipped. Of an event only the members
// that count are built. A line past the room of the worker's JSON fails the run with unreadable_run_output and
// answers Done: no later line is read. With `keeping`, the output is kept as it says; without, it is held as it
// is.
ReadControl apply_flow_event_line(FlowStreamOutcome& outcome, std::string_view line,
    RunOutputKeeping const* keeping = nullptr);

// Ends an outcome as failed because a line of the stream could not be read for `reason`.
void fail_unreadable_run(FlowStreamOutcome& outcome, std::string_view reason);

// "Worker error: {}" with the text of the worker's refusal, as lossy UTF-8.
std::string worker_refusal_message(std::string_view body);

// The message for a run request to the worker that failed before the worker accepted the run: "Worker connection
// failed: {}" when no answer came, "Worker error: {}" when the worker answered with another status than 2xx.
// Nothing when the worker had accepted the run (a 2xx head came) and only its stream broke off.
std::optional<std::string> run_request_failure(HttpError const& error);

// Posts a run request and reads the whole event stream. Fails with "Worker connection failed: {}" when no
// answer came, or "Worker error: {}" with the reply's text when the worker refused the run; a stream that
// breaks off is an outcome with the error "Stream error: {}". `stop` ends the call, as quitting does.
// The body is held, as its text, only until the worker has it.
Result<FlowStreamOutcome> run_flow_on_worker(WorkerState& state, nlohmann::json body, std::stop_token stop = {});

// The same from an event loop: sends `call` (a run request to the worker's /runner/run, with its body and its
// stop) through the asynchronous client from `loop`, reads the event stream as it comes (what needs room or time
// on the loop's pool, waiting as long as the call lasts), keeps a large output in a file of `spool_folder`, and
// hands the outcome to `done` on the loop.
using FlowRunDone = std::function<void(Result<FlowStreamOutcome> outcome)>;
// `body_memory` holds the charge of the call's body, let go once the worker has answered (and the body is gone).
void run_flow_on_worker_async(RelayLoop const& loop, zolta::HttpRequest call, std::shared_ptr<DocumentMemory> body_memory,
    std::filesystem::path spool_folder, FlowRunDone done);

}
