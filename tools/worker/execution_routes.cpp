// The run history and its live stream, as the interface's Runs, Overview and Workflows screens read them. Every
// flow run the stand-in carries out is recorded (execution_history.h), whoever started it.
//
//   GET    /runner/executions?flow_id&status&source&limit&before
//                                         {"executions": [row], "total", "next_before"}: rows newest first,
//                                         each {run_id, flow_id, flow_name, source, status ("running", "done",
//                                         "error", "cancelled"), created_at, started_at, finished_at (Unix
//                                         seconds), duration_ms, error, profile_id}; limit 50 by default;
//                                         "next_before" is the cursor of the next page and absent on the last
//   GET    /runner/executions/{run_id}    the row with events, flow_snapshot, flow_changed, flow_exists,
//                                         vars_json, vars_complete, output_paths, output_json; 404 {"detail"}
//   DELETE /runner/executions/{run_id}    {"ok": true}; the record and its screenshots go, result files stay
//   GET    /runner/executions/{run_id}/shots/{name}
//                                         the screenshot of that name as image/png; 404 {"detail"}
//   POST   /runner/executions/{run_id}/promote-cover {flow_id, which}
//                                         the run's last screenshot (a drawn page when it took none) becomes
//                                         the flow's captured cover "flow-covers/{flow_id}.jpg" beside the
//                                         flows folder -> {"path"}
//   GET    /runner/executions/overview?days=N
//                                         {week, month, all: {saved_ms, total, completed, errors, running,
//                                         flows_used, images, videos, files}, daily: [{day, total, ok, err}],
//                                         top_flows: [{flow_id, flow_name, runs, saved_ms}]}; "week" and
//                                         "month" are the last 7 and 30 days; saved_ms counts 4 s for every
//                                         step of a finished run
//   GET    /runner/executions/flow-activity
//                                         {"flows": [{flow_id, last_run_at, runs (last 30 days), last_status}]}
//   GET    /runner/executions/stream      server-sent events, each "data: {json}" and a blank line: run_created
//                                         {run_id, flow_id, flow_name, source, status, created_at, profile_id},
//                                         run_finished {run_id, flow_id, flow_name, status, finished_at,
//                                         duration_ms, error}, flow_first_run_done {flow_id}, and whatever the
//                                         test hook below sends; a comment line every 15 s keeps it alive
//
// The list and the single run (GET /runner/executions and /runner/executions/{run_id}) are registered by the
// relay routes, which record what the application's REST relay sends; they answer from this history.
//
// Test hook:
//   POST /__standin/execution-events      {"event": {...}} sends the event to every stream subscriber, as the
//                                         worker forwards an outside agent's request -> {"ok": true}

#include <charconv>
#include <chrono>
#include <string>

#include "core/files.h"
#include "flow_documents.h"
#include "http_replies.h"
#include "page_picture.h"
#include "routes.h"

namespace standin {

namespace {

constexpr std::chrono::seconds STREAM_KEEP_ALIVE { 15 };
// How often a quiet stream looks whether its client is still there.
constexpr std::chrono::milliseconds STREAM_CHECK { 1000 };
constexpr int DEFAULT_OVERVIEW_DAYS = 30;
constexpr int MAX_OVERVIEW_DAYS = 366;

std::optional<long long> number_param(httplib::Request const& request, char const* name)
{
    if (!request.has_param(name))
        return std::nullopt;
    std::string const text = request.get_param_value(name);
    long long value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void reply_stream(StandinState& state, httplib::Response& response)
{
    response.status = 200;
    response.set_header("Cache-Control", "no-cache");
    auto subscriber = std::make_shared<std::shared_ptr<ExecutionSubscriber>>();
    response.set_chunked_content_provider(
        "text/event-stream",
        [&state, subscriber](std::size_t, httplib::DataSink& sink) {
            if (state.shutdown_control().stop_requested())
                return false;
            *subscriber = state.history().subscribe();
            auto write = [&sink](std::string const& text) { return sink.write(text.data(), text.size()); };
            if (!write(": open\n\n"))
                return false;
            auto quiet_since = std::chrono::steady_clock::now();
            while (true) {
                auto events = (*subscriber)->take(STREAM_CHECK);
                if ((*subscriber)->closed() || state.shutdown_control().stop_requested()) {
                    // The stand-in shuts down: the stream ends normally, and the interface reconnects later.
                    sink.done();
                    return true;
                }
                for (auto const& event : events) {
                    if (!write("data: " + json_text(event) + "\n\n"))
                        return false;
                }
                auto const now = std::chrono::steady_clock::now();
                if (!events.empty()) {
                    quiet_since = now;
                } else if (now - quiet_since >= STREAM_KEEP_ALIVE) {
                    if (!write(": keep-alive\n\n"))
                        return false;
                    quiet_since = now;
                } else if (!sink.is_writable()) {
                    return false;
                }
            }
        },
        [&state, subscriber](bool) {
            if (*subscriber)
                state.history().unsubscribe(*subscriber);
        });
}

void handle_promote_cover(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    std::string const run_id = request.matches[1];
    auto body = read_json_object(request, response);
    if (!body)
        return;
    auto flow_member = body->find("flow_id");
    std::string flow_id = flow_member != body->end() && flow_member->is_string() ? flow_member->get<std::string>()
                                                                                  : state.history().flow_of(run_id).value_or("");
    if (!is_flow_id(flow_id)) {
        reply_json(response, 422, { { "detail", "Field `flow_id` must be a flow id" } });
        return;
    }
    if (!state.history().detail(run_id)) {
        reply_json(response, 404, { { "detail", "Execution not found: " + run_id } });
        return;
    }
    // A run that took no screenshot still ended on a page: the stand-in draws that one.
    auto picture = state.history().last_shot(run_id).value_or(page_picture_png(flow_id));
    auto folder = covers_dir(state.config());
    if (!folder) {
        reply_json(response, 500, { { "detail", "No flows folder was given to the worker" } });
        return;
    }
    auto const target = *folder / (flow_id + ".jpg");
    auto written = zolta::make_directories(*folder);
    if (written)
        written = zolta::write_file_atomic(target, picture);
    if (!written) {
        reply_json(response, 500, { { "detail", "Cannot write the cover: " + written.error() } });
        return;
    }
    reply_json(response, 200, { { "path", target.string() } });
}

}

void register_execution_routes(httplib::Server& server, StandinState& state)
{
    server.Get("/runner/executions/stream",
        [&state](httplib::Request const&, httplib::Response& response) { reply_stream(state, response); });

    server.Get("/runner/executions/overview", [&state](httplib::Request const& request, httplib::Response& response) {
        auto days = number_param(request, "days").value_or(DEFAULT_OVERVIEW_DAYS);
        if (days < 1 || days > MAX_OVERVIEW_DAYS) {
            reply_json(response, 422, { { "detail", "days must be a number from 1 to 366" } });
            return;
        }
        reply_json(response, 200, state.history().overview(static_cast<int>(days)));
    });

    server.Get("/runner/executions/flow-activity", [&state](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, state.history().flow_activity());
    });

    server.Get(R"(/runner/executions/([^/]+)/shots/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        auto picture = state.history().shot(request.matches[1], request.matches[2]);
        if (!picture) {
            reply_json(response, 404, { { "detail", "Screenshot not found" } });
            return;
        }
        response.status = 200;
        response.set_content(*picture, "image/png");
    });

    server.Delete(R"(/runner/executions/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        std::string const run_id = request.matches[1];
        if (!state.history().remove(run_id)) {
            reply_json(response, 404, { { "detail", "Execution not found: " + run_id } });
            return;
        }
        reply_json(response, 200, { { "ok", true } });
    });

    server.Post(R"(/runner/executions/([^/]+)/promote-cover)", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_promote_cover(state, request, response);
    });

    server.Post("/__standin/execution-events", [&state](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto event = body->find("event");
        if (event == body->end() || !event->is_object()) {
            reply_json(response, 422, { { "detail", "Field `event` must be an object" } });
            return;
        }
        state.history().broadcast(*event);
        reply_json(response, 200, { { "ok", true } });
    });
}

nlohmann::json execution_list(StandinState& state, httplib::Request const& request)
{
    ExecutionQuery query;
    for (auto [name, member] : { std::pair { "flow_id", &ExecutionQuery::flow_id }, std::pair { "status", &ExecutionQuery::status },
             std::pair { "source", &ExecutionQuery::source } }) {
        if (request.has_param(name) && !request.get_param_value(name).empty())
            query.*member = request.get_param_value(name);
    }
    if (auto limit = number_param(request, "limit"); limit && *limit > 0)
        query.limit = static_cast<std::size_t>(*limit);
    if (auto before = number_param(request, "before"); before && *before > 0)
        query.before = static_cast<std::uint64_t>(*before);
    return state.history().list(query);
}

}
