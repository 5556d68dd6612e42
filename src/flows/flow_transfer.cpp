#include "flows/flow_transfer.h"

#include <limits>
#include <utility>
#include <vector>

#include <fmt/ranges.h>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "core/text.h"
#include "flows/flow_file_reads.h"
#include "flows/flow_trust.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "state/worker_state.h"
#include "worker/worker_client.h"
#include "worker/worker_process.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::flows::ImportFlowResult)

namespace zolta::flows {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view VALIDATE_PATH = "/runner/validate";
constexpr std::string_view NODE_TYPES_PATH = "/runner/node-types";

// Where a question to the worker went wrong; each command words the three cases its own way.
enum class WorkerQuestionStage {
    Start,
    Request,
    Reply,
};

struct WorkerQuestionError {
    WorkerQuestionStage stage;
    std::string message;
};

using WorkerAnswer = std::expected<Json, WorkerQuestionError>;

// Whatever JSON the worker sent back, whatever the HTTP status: the worker's error objects are answers too.
template<typename Reply>
WorkerAnswer worker_answer_of(Reply const& reply)
{
    if (!reply)
        return std::unexpected(WorkerQuestionError { WorkerQuestionStage::Request, reply.error().message });
    auto parsed = json::parse_json(reply->body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::unexpected(WorkerQuestionError { WorkerQuestionStage::Reply, parsed.error() });
    return std::move(*parsed);
}

// Makes sure the worker runs, sends the request and reads whatever JSON comes back, whatever the HTTP status:
// the worker's error objects are answers too.
WorkerAnswer ask_worker_for_flows(WorkerState& state, HttpMethod method, std::string_view path,
    std::optional<Json> const& body)
{
    if (auto running = ensure_worker_running(state); !running)
        return std::unexpected(WorkerQuestionError { WorkerQuestionStage::Start, running.error() });
    auto request = state.worker_client().request(method, path);
    if (method == HttpMethod::Post)
        request.set_json_body(body.value_or(Json::object()));
    request.timeout = WORKER_CHECK_TIME_LIMIT;
    return worker_answer_of(WorkerClient::send(request));
}

WorkerAnswer ask_worker_to_validate(WorkerState& state, Json document)
{
    Json body = Json::object();
    body["flow"] = std::move(document);
    return ask_worker_for_flows(state, HttpMethod::Post, VALIDATE_PATH, body);
}

// Asks the worker to check a flow whose request body is `body` (flow_check_body), within the time a check may
// take. The text is let go as soon as the worker has it.
WorkerAnswer ask_worker_to_check_text(WorkerState& state, std::string body)
{
    if (auto running = ensure_worker_running(state); !running)
        return std::unexpected(WorkerQuestionError { WorkerQuestionStage::Start, running.error() });
    auto request = state.worker_client().request(HttpMethod::Post, VALIDATE_PATH);
    request.set_header("Content-Type", "application/json");
    request.timeout = WORKER_CHECK_TIME_LIMIT;
    request.body = std::move(body);
    auto reply = WorkerClient::send(request);
    // What went to the worker goes before its reply is read.
    request.body.reset();
    return worker_answer_of(reply);
}

// The answer, or its failure in the command's own words: a start failure as it stands, a failed request and an
// unreadable reply after their prefixes.
Result<Json> worded_answer(WorkerAnswer reply, std::string_view request_failed, std::string_view reply_unreadable)
{
    if (reply)
        return std::move(*reply);
    switch (reply.error().stage) {
    case WorkerQuestionStage::Start:
        return fail(reply.error().message);
    case WorkerQuestionStage::Request:
        return fail("{}: {}", request_failed, reply.error().message);
    case WorkerQuestionStage::Reply:
        break;
    }
    return fail("{}: {}", reply_unreadable, reply.error().message);
}

// Frees a document's text that was read on `account`, and gives back the room it was charged.
void let_go_of_text(std::string& text, DocumentMemory& account)
{
    auto const room = text.capacity();
    std::string().swap(text);
    account.give_back(room);
}

// The id search of both naming rules: `first`, then `{first}-{n}` from n = 2.
std::string numbered_flow_id(std::string_view first, std::uint64_t attempt)
{
    if (attempt == 0)
        return std::string(first);
    return fmt::format("{}-{}", first, attempt + 1);
}

bool flow_entry_present(fs::path const& path)
{
    std::error_code error;
    // Anything at the path counts, a dangling link included. A look-up that fails for another reason (no access
    // to the folder) counts as free, so that the search always ends; the write that follows reports the fault.
    auto const type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

std::uint32_t warning_count_of(Json const& reply)
{
    if (!reply.is_object())
        return 0;
    auto warnings = reply.find("warnings");
    if (warnings == reply.end() || !warnings->is_array())
        return 0;
    return static_cast<std::uint32_t>(std::min<std::size_t>(warnings->size(), std::numeric_limits<std::uint32_t>::max()));
}

// The refusal of a flow the worker did not pass: its string errors joined, or a bare sentence when it gave
// none.
std::string import_refusal_of(Json const& reply)
{
    std::vector<std::string> reasons;
    if (reply.is_object()) {
        if (auto errors = reply.find("errors"); errors != reply.end() && errors->is_array()) {
            for (auto const& error : *errors) {
                if (error.is_string())
                    reasons.push_back(error.get<std::string>());
            }
        }
    }
    if (reasons.empty())
        return "File flow không hợp lệ.";
    return fmt::format("File flow không hợp lệ: {}", fmt::join(reasons, "; "));
}

bool validation_passed(Json const& reply)
{
    if (!reply.is_object())
        return false;
    auto ok = reply.find("ok");
    return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

}

bool is_free_flow_id(FlowFolders const& folders, std::string_view id)
{
    auto const name = flow_file_name(id);
    if (flow_entry_present(folders.user_flows_dir / name))
        return false;
    return !(folders.bundled_flows_dir && flow_entry_present(*folders.bundled_flows_dir / name));
}

std::string import_flow_id_candidate(std::string_view id, std::uint64_t attempt)
{
    if (attempt == 0)
        return std::string(id);
    return numbered_flow_id(fmt::format("{}-import", id), attempt - 1);
}

std::string duplicate_flow_id_candidate(std::string_view id, std::uint64_t attempt)
{
    return numbered_flow_id(fmt::format("{}-copy", id), attempt);
}

Result<std::string> store_under_free_flow_id(FlowFolders const& folders, OrderedJson& document,
    std::function<std::string(std::uint64_t attempt)> const& candidate, std::string_view write_failure,
    std::optional<NewFlowMark> const& mark)
{
    // It ends, because the folders hold finitely many files and an id that grows too long ends it too.
    for (std::uint64_t attempt = 0;; ++attempt) {
        auto id = candidate(attempt);
        if (id.size() > MAX_FLOW_ID_BYTES)
            return fail(new_flow_id_too_long(id));
        // Ids that are plainly taken are passed over without writing anything; the built-in folder is never
        // written, so looking there is enough.
        if (!is_free_flow_id(folders, id))
            continue;
        document["id"] = id;
        auto text = flow_file_text(document);
        if (!text)
            return fail("{}: {}", write_failure, text.error());
        // The text written is held beside the document, on the caller's account, until it is written. It is made
        // already, so it is only counted: waiting would not give its memory back, and a caller that waits for room
        // holding memory nobody counts holds more than the budget says. (Nor does anything wait for room under the
        // lock below, which the holder waited for may need to finish.)
        DocumentCharge const written(text->capacity(), RoomWait::Counted);
        // One new id is claimed at a time, so that a mark put back after a lost claim is never the winner's.
        std::lock_guard lock(flow_trust_changes_mutex());
        if (!is_free_flow_id(folders, id))
            continue;
        std::optional<flow_trust::MarkBeforeWriting> marked;
        if (mark) {
            auto written = flow_trust::mark_untrusted_before_writing(folders.flow_trust_path, id, mark->source, *text);
            if (!written)
                return fail("{}: {}", mark->mark_failure, written.error());
            marked = std::move(*written);
        }
        auto created = create_file_exclusive(folders.user_flows_dir / flow_file_name(id), *text);
        if (created && *created == NewFile::Created) {
            remember_written_flow_summary(folders.user_flows_dir / flow_file_name(id), document, text->size());
            return id;
        }
        // A file that reached its name keeps its mark, or it would run unreviewed.
        if (!created && is_in_place_failure(created.error()))
            return fail("{}: {}", write_failure,
                marked ? saved_but_marked_for_review(id, created.error()) : created.error());
        if (marked)
            flow_trust::put_back(folders.flow_trust_path, *marked);
        if (!created)
            return fail("{}: {}", write_failure, created.error());
    }
}

std::string flow_check_body(OrderedJson const& document)
{
    // Written for the worker as the generic form would be, members in ascending order, without making that form
    // (a copy of the whole document) first.
    json::JsonTextWriter body(json::JsonStyle::Compact);
    body.begin_object();
    body.key("flow");
    body.sorted_value(document);
    body.end_object();
    return body.take();
}

namespace {

// A flow file as an import reads it: its document, what the document's values were charged to `account`, and the
// digest of the file's bytes. The text goes once the document is made.
struct ImportedText {
    OrderedJson document;
    std::size_t values_charge { 0 };
    std::string digest;
};

Result<ImportedText> read_for_import(fs::path const& path, DocumentMemory& account)
{
    auto text = read_flow_text(path);
    if (!text)
        return fail("Không đọc được file: {}", text.error());
    ImportedText read;
    read.digest = sha256_hex(*text);
    auto const before = account.held();
    auto parsed = parse_flow_document(*text);
    read.values_charge = account.held() - before;
    // Nothing later reads the text, and it is no longer held.
    let_go_of_text(*text, account);
    if (!parsed)
        return fail(flow_parse_failure("File không phải JSON hợp lệ", parsed.error()));
    read.document = std::move(*parsed);
    return read;
}

}

Result<ImportFlowResult> import_flow_document(FlowFolders const& folders, fs::path const& path,
    FlowValidator const& validate, std::stop_token const& caller_gone)
{
    // What the import holds of the file (its text, then the document, what is sent to the worker and what is
    // written) is charged to the budget of documents from outside while it holds it, waiting for room as long as
    // its caller is there.
    DocumentMemoryScope memory(RoomWait::AsLongAsTheCall, RoomDeadline { .stop = caller_gone });
    auto read = TRY(read_for_import(path, memory.memory()));
    if (!read.document.is_object())
        return fail("File JSON phải là một object");
    auto id_member = read.document.find("id");
    if (id_member == read.document.end() || !id_member->is_string())
        return fail("File flow thiếu trường 'id'");
    std::string const own_id = id_member->get<std::string>();
    TRY(check_flow_id_length(own_id));
    if (!is_valid_flow_id(own_id))
        return fail("ID flow không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang");

    // While the worker checks the flow, the import holds nothing of it but what goes to the worker: a holder that
    // waits on the worker holds up everyone behind it in the budget's line for as long. The file is read again
    // once the check passed, and must be what was checked.
    auto body = flow_check_body(read.document);
    auto checked = [&]() -> Result<Json> {
        // The body is made already, beside the document, which goes now: it is only counted, as the text written
        // is below.
        DocumentCharge const sent(body.capacity(), RoomWait::Counted);
        read.document = nullptr;
        memory.memory().give_back(read.values_charge);
        return validate(std::move(body));
    }();
    auto reply = TRY(std::move(checked));
    if (!validation_passed(reply))
        return fail(import_refusal_of(reply));

    auto again = TRY(read_for_import(path, memory.memory()));
    if (again.digest != read.digest)
        return fail("File đã thay đổi trong lúc worker kiểm tra; hãy nhập lại.");
    ImportFlowResult result;
    result.warnings = warning_count_of(reply);
    auto const import_id = [&own_id](std::uint64_t attempt) { return import_flow_id_candidate(own_id, attempt); };
    // An imported flow must never sit in the library without its mark, or it would run unreviewed.
    NewFlowMark const mark { .source = std::string(flow_trust::SOURCE_IMPORT),
        .mark_failure = "Không ghi được dấu chưa duyệt cho flow" };
    result.flow_id = TRY(store_under_free_flow_id(folders, again.document, import_id, "Không ghi được file flow", mark));
    result.renamed = result.flow_id != own_id;
    return result;
}

Result<ImportFlowResult> import_flow_file(WorkerState& state, fs::path const& path, std::stop_token const& caller_gone)
{
    return import_flow_document(flow_folders_of(state), path, [&state](std::string body) -> Result<Json> {
        return worded_answer(ask_worker_to_check_text(state, std::move(body)), "Không gọi được worker để kiểm tra flow",
            "Không đọc được kết quả kiểm tra");
    }, caller_gone);
}

Result<std::string> export_flow_file(FlowFolders const& folders, std::string_view id, std::string const& path)
{
    TRY(check_flow_id_length(id));
    if (!is_valid_flow_id(id))
        return fail("Flow ID không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang");
    auto source = find_flow_file(folders, id);
    if (!source)
        return fail("Không tìm thấy flow: {}", id);
    DocumentMemoryScope memory;
    auto text = read_flow_text(*source);
    if (!text)
        return fail("Không đọc được file flow: {}", text.error());
    // The file goes out as it stands, whatever it holds: an export is how a flow that no longer reads is taken
    // out to be repaired. Nothing here is of the application's making, so there is nothing to read back.
    if (auto written = write_file_in_place(path, *text); !written)
        return fail("Không ghi được file: {}", written.error());
    return path;
}

Result<std::string> duplicate_flow_inner(FlowFolders const& folders, std::string_view source_id)
{
    TRY(check_flow_id_length(source_id));
    if (!is_valid_flow_id(source_id))
        return fail("Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
    auto source = find_flow_file(folders, source_id);
    if (!source)
        return fail("Flow file not found: {}", flow_file_name(source_id));
    DocumentMemoryScope memory;
    auto text = read_flow_text(*source);
    if (!text)
        return fail("Failed to read flow file: {}", text.error());
    auto parsed = parse_flow_document(*text);
    let_go_of_text(*text, memory.memory());
    if (!parsed)
        return fail(flow_parse_failure("Failed to parse flow JSON", parsed.error()));
    OrderedJson document = std::move(*parsed);

    if (!document.is_object())
        return fail("Flow JSON root must be an object");
    std::string title(source_id);
    if (auto found = document.find("title"); found != document.end() && found->is_string())
        title = found->get<std::string>();
    document["title"] = fmt::format("{} (Copy)", title);

    auto const copy_id = [source_id](std::uint64_t attempt) { return duplicate_flow_id_candidate(source_id, attempt); };
    // A copy of a flow that needs review must never sit in the library without its mark, or it would run
    // unreviewed.
    std::optional<NewFlowMark> mark;
    auto source_mark = flow_trust::review_source_for_copy(folders.flow_trust_path, folders.user_flows_dir, source_id);
    if (!source_mark) {
        // Without the trust file only a built-in flow that no file of the user's shadows is known to need no
        // review, as the worker knows it when it runs one; a copy of any other flow is made once it is known.
        bool const built_in = *source != folders.user_flows_dir / flow_file_name(source_id);
        if (!built_in)
            return fail("Could not tell whether the flow needs review, so no copy was made: {}", source_mark.error());
    } else if (*source_mark) {
        mark = NewFlowMark { .source = std::move(**source_mark), .mark_failure = "Failed to mark the copy for review" };
    }
    return store_under_free_flow_id(folders, document, copy_id, "Failed to write flow file", mark);
}

Result<std::string> duplicate_flow_inner(WorkerState const& state, std::string_view source_id)
{
    return duplicate_flow_inner(flow_folders_of(state), source_id);
}

Result<Json> validate_workflow(WorkerState& state, Json document)
{
    return worded_answer(ask_worker_to_validate(state, std::move(document)), "Failed to validate workflow",
        "Failed to parse validation response");
}

Result<Json> list_node_types(WorkerState& state)
{
    return worded_answer(ask_worker_for_flows(state, HttpMethod::Get, NODE_TYPES_PATH, std::nullopt),
        "Failed to list node types", "Failed to parse node types");
}

}
