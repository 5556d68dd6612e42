#include "rest_api/flow_run_support.h"

#include <algorithm>
#include <span>

#include <fmt/format.h>

#include "core/either_stop.h"
#include "core/text.h"
#include "flows/flow_file_reads.h"
#include "flows/flow_files.h"
#include "flows/starter_flows.h"
#include "json/strict_json.h"
#include "net/async_http_client.h"
#include "net/http_status.h"
#include "net/ndjson_reader.h"
#include "net/reader_backlog.h"
#include "rest_api/loop_lines.h"
#include "rest_api/origin_rules.h"
#include "rest_api/rest_replies.h"
#include "state/worker_state.h"
#include "worker/run_resolution.h"
#include "worker/worker_client.h"
#include "worker/worker_lines.h"

namespace zolta::rest_api {

bool is_valid_flow_id(std::string_view id)
{
    return std::ranges::all_of(id, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    });
}

std::optional<net::HttpResponse> long_flow_id_refusal(std::string_view id)
{
    if (auto fits = flows::check_flow_id_length(id); !fits)
        return rest_error(400, fits.error());
    return std::nullopt;
}

Result<std::filesystem::path> find_rest_flow_file(WorkerState& state, std::string_view id)
{
    std::string const file_name = fmt::format("{}.json", id);
    std::error_code error;
    auto user_file = state.user_flows_dir() / file_name;
    if (std::filesystem::exists(std::filesystem::symlink_status(user_file, error)))
        return user_file;
    if (auto bundled = flows::resolve_bundled_flows_dir(state)) {
        auto bundled_file = *bundled / file_name;
        if (std::filesystem::exists(std::filesystem::symlink_status(bundled_file, error)))
            return bundled_file;
    }
    return fail("Flow not found: {}", id);
}

Result<nlohmann::json> read_flow_document(std::filesystem::path const& path)
{
    auto text = TRY(flows::read_flow_text(path));
    // The generic form at once: the worker takes the flow with its members in ascending key order, as every body
    // sent to it.
    return json::parse_request_json(text, json::DuplicateKeys::LastWins);
}

int stored_document_status(std::string_view error)
{
    return error == json::NO_MEMORY_FOR_DOCUMENT ? 503 : 500;
}

namespace {

bool is_json_content_type(std::string_view value)
{
    auto media_type = ascii_lowercase(trim(value.substr(0, value.find(';'))));
    if (media_type == "application/json")
        return true;
    return media_type.starts_with("application/") && media_type.ends_with("+json");
}

net::HttpResponse plain_rejection(int status, std::string text)
{
    return net::HttpResponse::text(status, std::move(text));
}

net::HttpResponse wrong_member_type(std::string_view key, std::string_view expected, nlohmann::json const& value)
{
    return plain_rejection(422,
        fmt::format("Failed to deserialize the JSON body into the target type: {}: {}", key,
            json::invalid_type(value, expected)));
}

}

BodyResult read_json_object_body(net::HttpRequest const& request)
{
    auto content_type = first_header(request.headers, "content-type");
    if (!content_type || !is_json_content_type(*content_type))
        return std::unexpected(plain_rejection(415, "Expected request with `Content-Type: application/json`"));
    auto parsed = json::parse_request_json(request.body, json::DuplicateKeys::Refuse);
    if (!parsed) {
        bool const repeated = parsed.error().starts_with("duplicate field");
        return std::unexpected(plain_rejection(repeated ? 422 : json::request_document_status(parsed.error(), 400),
            fmt::format("Failed to parse the request body as JSON: {}", parsed.error())));
    }
    if (!parsed->is_object())
        return std::unexpected(plain_rejection(422,
            fmt::format("Failed to deserialize the JSON body into the target type: {}", json::invalid_type(*parsed, "a map"))));
    return std::move(*parsed);
}

std::expected<FlowRunApiRequest, net::HttpResponse> read_flow_run_request(net::HttpRequest const& request,
    RunOptions options)
{
    auto body = read_json_object_body(request);
    if (!body)
        return std::unexpected(std::move(body).error());

    FlowRunApiRequest parsed;
    // Moved out: the inputs can be the largest part of the body, and the body goes when this returns.
    if (auto inputs = body->find("inputs"); inputs != body->end() && !inputs->is_null())
        parsed.inputs = std::move(*inputs);
    // The API document names the member `profileId`; `profile_id` wins when both come.
    for (char const* key : { "profile_id", "profileId" }) {
        auto profile = body->find(key);
        if (profile == body->end() || profile->is_null())
            continue;
        if (!profile->is_string())
            return std::unexpected(wrong_member_type(key, "a string", *profile));
        parsed.profile_id = profile->get<std::string>();
        break;
    }
    if (options == RunOptions::Ignored)
        return parsed;
    if (auto run_options = body->find("options"); run_options != body->end() && !run_options->is_null()) {
        if (!run_options->is_object())
            return std::unexpected(wrong_member_type("options", "struct FlowRunApiOptions", *run_options));
        if (auto keep_tab = run_options->find("keep_tab"); keep_tab != run_options->end() && !keep_tab->is_null()) {
            if (!keep_tab->is_boolean())
                return std::unexpected(wrong_member_type("options.keep_tab", "a boolean", *keep_tab));
            parsed.keep_tab = keep_tab->get<bool>();
        }
    }
    return parsed;
}

nlohmann::json build_rest_flow_run_body(WorkerState& state, nlohmann::json flow, std::string const& run_id,
    std::optional<nlohmann::json> inputs, std::optional<std::string> const& profile_id,
    std::optional<bool> keep_tab)
{
    nlohmann::json body = nlohmann::json::object();
    body["flow"] = std::move(flow);
    body["run_id"] = run_id;
    body["source"] = "rest";
    if (inputs)
        body["vars"] = std::move(*inputs);
    if (profile_id)
        body["profile_id"] = *profile_id;
    if (keep_tab)
        body["keep_tab"] = *keep_tab;
    // A profile that cannot be resolved leaves the browser settings out; the worker then uses its own.
    if (auto settings = resolve_workflow_profile(state, profile_id)) {
        body["profile_dir"] = settings->profile_dir;
        body["browser_type"] = settings->browser_type;
        if (settings->locale)
            body["locale"] = *settings->locale;
        if (settings->remote_api_url)
            body["remote_api_url"] = *settings->remote_api_url;
        if (settings->remote_profile_id)
            body["remote_profile_id"] = *settings->remote_profile_id;
    }
    return body;
}

void fail_unreadable_run(FlowStreamOutcome& outcome, std::string_view reason)
{
    outcome.output.reset();
    outcome.success = false;
    outcome.error = unreadable_run_output(reason);
}

namespace {

constexpr std::string_view TYPE_MEMBER[] = { "type" };
constexpr std::string_view COUNTED_MEMBERS[] = { "error", "output", "success", "type" };

// The member of an event of type `name` that the outcome takes, if any.
std::optional<std::string_view> counted_member(std::string_view name)
{
    if (name == "flow_output")
        return "output";
    if (name == "flow_done")
        return "success";
    if (name == "error" || name == "node_error")
        return "error";
    return std::nullopt;
}

// The line's members `wanted`, or nothing for a line that is no event; a line past the worker's room fails the run.
std::optional<nlohmann::json> event_members(FlowStreamOutcome& outcome, std::string_view line,
    std::span<std::string_view const> wanted, bool& unreadable)
{
    auto event = parse_worker_json_members(line, wanted);
    if (!event && is_past_worker_room(event.error())) {
        fail_unreadable_run(outcome, event.error());
        unreadable = true;
        return std::nullopt;
    }
    if (!event || !event->is_object())
        return std::nullopt;
    return std::move(*event);
}

// Keeps the output just read as `keeping` says: what its values took moves from the line's account (`line_account`,
// which had `line_held` before the line was read) to the run's, or its text goes to a file and its values go.
void keep_output(FlowStreamOutcome& outcome, std::size_t line_bytes, RunOutputKeeping const& keeping,
    DocumentMemory* line_account, std::size_t line_held)
{
    if (keeping.account)
        keeping.account->give_back(keeping.account->held());
    if (!outcome.output)
        return;
    if (line_bytes > OUTPUT_SPOOL_PAST_BYTES && !keeping.spool_folder.empty()) {
        auto text = json::dump_json(*outcome.output);
        bool const charged = granted(charge_document_memory(text.capacity()));
        // The file waits for the run's reader under the process's one bound over what waits for readers, and its
        // free-space floor, as the answers' spool does.
        auto spooled = charged ? net::process_reader_backlog()->keep_on_disk(keeping.spool_folder, text)
                               : Result<std::shared_ptr<net::SpoolFile>>(nullptr);
        if (spooled && *spooled) {
            outcome.spooled_output = std::move(*spooled);
            outcome.output.reset();
            return;
        }
        // A file that finds no room or cannot be written leaves the output where it is, in memory and charged.
    }
    // Between two accounts of the run: the budget holds it as before, by the same holder.
    if (keeping.account && line_account && line_account->held() > line_held)
        line_account->hand_over(line_account->held() - line_held, *keeping.account);
}

}

ReadControl apply_flow_event_line(FlowStreamOutcome& outcome, std::string_view line, RunOutputKeeping const* keeping)
{
    auto* line_account = current_document_memory();
    auto const line_held = line_account ? line_account->held() : 0;
    // A long line is read twice rather than built whole: once for its type, then for the one member that counts,
    // so that a large event that does not count (a step's output the run goes on from) is never built at all.
    bool const long_line = line.size() > NdjsonLineReader::LOOP_LINE_BYTES;
    bool unreadable = false;
    auto const first_wanted = long_line ? std::span<std::string_view const>(TYPE_MEMBER)
                                        : std::span<std::string_view const>(COUNTED_MEMBERS);
    auto event = event_members(outcome, line, first_wanted, unreadable);
    if (unreadable)
        return ReadControl::Done;
    if (!event)
        return ReadControl::Continue;
    auto type = event->find("type");
    if (type == event->end() || !type->is_string())
        return ReadControl::Continue;
    auto const name = type->get<std::string>();
    auto const member = counted_member(name);
    if (!member)
        return ReadControl::Continue;
    if (long_line) {
        std::string_view const wanted[] = { *member };
        event = event_members(outcome, line, wanted, unreadable);
        if (unreadable)
            return ReadControl::Done;
        if (!event)
            return ReadControl::Continue;
    }
    if (name == "flow_output") {
        auto output = event->find("output");
        outcome.spooled_output.reset();
        outcome.output = output == event->end() ? std::nullopt : std::optional<nlohmann::json>(std::move(*output));
        if (keeping)
            keep_output(outcome, line.size(), *keeping, line_account, line_held);
    } else if (name == "flow_done") {
        auto success = event->find("success");
        outcome.success = success != event->end() && success->is_boolean() && success->get<bool>();
    } else {
        auto error = event->find("error");
        if (!outcome.error && error != event->end() && error->is_string())
            outcome.error = error->get<std::string>();
    }
    return ReadControl::Continue;
}

std::string worker_refusal_message(std::string_view body)
{
    return fmt::format("Worker error: {}", lossy_utf8(body));
}

std::optional<std::string> run_request_failure(HttpError const& error)
{
    if (!error.has_answer())
        return fmt::format("Worker connection failed: {}", error.message);
    if (is_success_status(*error.status))
        return std::nullopt;
    // A refusal whose body broke off is quoted as far as it arrived.
    return worker_refusal_message(error.partial_body);
}

namespace {

// The outcome of a run as the worker's event stream tells it, from the call's end.
Result<FlowStreamOutcome> run_outcome(FlowStreamOutcome outcome, HttpResult<zolta::HttpResponse> const& reply,
    NdjsonLineReader::Refusal refused_line)
{
    if (auto refused = refused_worker_line_reason(refused_line)) {
        fail_unreadable_run(outcome, *refused);
        return outcome;
    }
    if (!reply) {
        if (auto failure = run_request_failure(reply.error()))
            return fail(std::move(*failure));
        outcome.error = fmt::format("Stream error: {}", reply.error().message);
        return outcome;
    }
    if (!reply->is_success())
        return fail(worker_refusal_message(reply->body));
    return outcome;
}

}

void run_flow_on_worker_async(RelayLoop const& loop, zolta::HttpRequest call, std::shared_ptr<DocumentMemory> body_memory,
    std::filesystem::path spool_folder, FlowRunDone done)
{
    struct RunReading {
        // What the run keeps of its output until it is answered.
        DocumentMemory output_memory;
        RunOutputKeeping keeping;
        FlowStreamOutcome outcome;
        std::shared_ptr<LoopLines> lines;
    };
    auto reading = std::make_shared<RunReading>();
    reading->keeping = RunOutputKeeping { .account = &reading->output_memory, .spool_folder = std::move(spool_folder) };
    // The lines are handled only while the reading lives: its end waits for a line handled on the pool.
    reading->output_memory.set_deadline(RoomDeadline { .stop = call.stop });
    reading->lines = std::make_shared<LoopLines>(loop,
        [raw = reading.get()](std::string_view line, RoomWait) {
            // What a line keeps moves between the run's accounts, and what a large output takes is charged on the
            // pool only, where long lines are read: nothing here needs room of its own on the loop.
            return apply_flow_event_line(raw->outcome, line, &raw->keeping);
        },
        RoomDeadline { .stop = call.stop }, &reading->output_memory);
    auto executor = loop.executor;
    reading->lines->attach(http_stream_async(executor, std::move(call),
        HttpStreamHandlers {
            // The client lets the body go once the answer begins.
            .on_head = [body_memory = std::move(body_memory)](int, std::vector<HttpHeader> const&) mutable {
                body_memory.reset();
                return ReadControl::Continue;
            },
            .on_chunk = [reading](std::string_view chunk) { return reading->lines->on_chunk(chunk); },
            .done = [reading, done = std::move(done)](HttpResult<zolta::HttpResponse> reply) {
                reading->lines->on_done([reading, done, reply = std::move(reply)] {
                    done(run_outcome(std::move(reading->outcome), reply, reading->lines->refusal()));
                });
            },
        }));
}

Result<FlowStreamOutcome> run_flow_on_worker(WorkerState& state, nlohmann::json body, std::stop_token stop)
{
    // The body's text alone goes on, charged to the budget of documents until the worker has it; the document goes
    // at once.
    auto call = state.worker_client().run_request();
    EitherStop either(call.stop, std::move(stop));
    std::shared_ptr<DocumentMemory> body_memory;
    {
        DocumentMemoryScope memory(RoomWait::AsLongAsTheCall, RoomDeadline { .stop = either.token() });
        call.set_json_body(body);
        body = nullptr;
        // The body is made already: it is only counted, never refused (DocumentCharge says why).
        body_memory = charge_kept_apart(call.body->capacity(), RoomWait::Counted);
    }
    call.stop = either.token();
    FlowStreamOutcome outcome;
    auto reply = WorkerClient::post_lines(
        std::move(call), [&](std::string_view line) { return apply_flow_event_line(outcome, line); },
        [&] { body_memory.reset(); });
    if (!reply) {
        if (auto failure = run_request_failure(reply.error()))
            return fail(std::move(*failure));
        outcome.error = fmt::format("Stream error: {}", reply.error().message);
        return outcome;
    }
    if (reply->is_refusal())
        return fail(worker_refusal_message(*reply->refusal_text));
    if (auto refused = refused_worker_line_reason(reply->refused_line))
        fail_unreadable_run(outcome, *refused);
    return outcome;
}

}
