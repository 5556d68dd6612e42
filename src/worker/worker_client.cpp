/*
 * Builds requests to the worker and sends them, reading replies either whole or line by line. The
 * factory `request` fills in the address, token and process-wide stop; the member calls then add a
 * body and replace the stop with one that also obeys the caller. The streaming calls meet in
 * `read_lines`, which feeds each chunk to a line reader and turns the end of the transfer into an
 * outcome or an error. The process-wide stop is the only shared state here, and its mutex is held
 * just long enough to copy or replace the token.
 */
#include "worker/worker_client.h"

#include <nlohmann/json.hpp>

#include <mutex>

#include "core/either_stop.h"
#include "core/text.h"
#include "worker/worker_calls_stop.h"
#include "worker/worker_lines.h"
#include "worker/worker_protocol.h"

namespace zolta {

namespace {

std::mutex g_calls_stop_mutex;
std::stop_token g_calls_stop;

}

void set_worker_calls_stop(std::stop_token stop)
{
    std::lock_guard lock(g_calls_stop_mutex);
    // Replacing the token affects only requests built afterwards: a request already built holds
    // its own copy of the earlier one.
    g_calls_stop = std::move(stop);
}

std::stop_token worker_calls_stop()
{
    std::lock_guard lock(g_calls_stop_mutex);
    return g_calls_stop;
}

WorkerClient::WorkerClient(std::string base_url, std::string token)
    : m_base_url(std::move(base_url))
    , m_token(std::move(token))
{
}

HttpRequest WorkerClient::request(HttpMethod method, std::string_view path) const
{
    HttpRequest request;
    request.method = method;
    // The two parts are joined as they are, so the base must not end in a slash and the path must
    // begin with one, as "/runner/run" does.
    request.url = m_base_url + std::string(path);
    // The worker is a local peer that never redirects; refusing redirects also keeps the token from being
    // carried to another address.
    request.redirects = Redirects::Refuse;
    // The match is exact: a POST to the same path, or a GET with a query string added to it, still
    // carries the token.
    bool const is_status_probe = method == HttpMethod::Get && path == WORKER_STATUS_PATH;
    if (!is_status_probe && is_valid_header_value(m_token))
        request.set_header(std::string(WORKER_TOKEN_HEADER), m_token);
    // Quitting ends every request to the worker; a caller that sets its own stop folds this one into it.
    request.stop = worker_calls_stop();
    return request;
}

HttpRequest WorkerClient::run_request() const
{
    return request(HttpMethod::Post, WORKER_RUN_PATH);
}

HttpResult<HttpResponse> WorkerClient::get(std::string_view path, std::stop_token stop) const
{
    HttpRequest built = request(HttpMethod::Get, path);
    // Assigning `built.stop` below overwrites the token that `request` put there, so the
    // process-wide stop has to be combined in again or quitting would no longer end this call.
    // `either` is a named local so that it lives until the send has returned.
    EitherStop either(worker_calls_stop(), std::move(stop));
    built.stop = either.token();
    return send(built);
}

HttpResult<HttpResponse> WorkerClient::post_json(std::string_view path, nlohmann::json const& body,
    std::stop_token stop) const
{
    HttpRequest built = request(HttpMethod::Post, path);
    built.set_json_body(body);
    EitherStop either(worker_calls_stop(), std::move(stop));
    built.stop = either.token();
    return send(built);
}

HttpResult<WorkerStreamOutcome> WorkerClient::post_json_lines(std::string_view path, nlohmann::json const& body,
    NdjsonLineReader::LineHandler const& on_line, std::stop_token stop) const
{
    HttpRequest built = request(HttpMethod::Post, path);
    built.set_json_body(body);
    EitherStop either(worker_calls_stop(), std::move(stop));
    built.stop = either.token();
    return send_lines(built, on_line);
}

HttpResult<HttpResponse> WorkerClient::send(HttpRequest const& request)
{
    return http_send(request);
}

namespace {

// Reads a 2xx reply of `send` (a call given the reply's chunk handler) as newline-delimited JSON.
template<typename Send>
HttpResult<WorkerStreamOutcome> read_lines(std::stop_token const& stop, NdjsonLineReader::LineHandler const& on_line,
    Send const& send)
{
    // The lines are read for the caller of this thread, if it holds documents already: it never waits for itself.
    NdjsonLineReader reader(WORKER_LINE_MAX_BYTES, RoomWait::AsLongAsTheCall, current_document_memory());
    // The reader gets the same stop as the transfer, so a call waiting for room to hold a line can
    // be ended just like one waiting on the network.
    reader.set_room_deadline(RoomDeadline { .stop = stop });
    // A stop asked for by the reader comes back from the transfer as a Cancelled error. This flag
    // tells it apart from a cancellation that came from elsewhere.
    bool reader_stopped = false;
    auto reply = send([&](std::string_view chunk) {
        auto const control = reader.feed(chunk, on_line);
        if (control == ReadControl::Stop)
            reader_stopped = true;
        return control;
    });

    if (!reply) {
        // Both conditions are needed: a different error after the reader's stop is still returned
        // as an error, and so is a cancellation the reader did not ask for. The status is 0 if the
        // error carries none.
        if (reader_stopped && reply.error().kind == HttpErrorKind::Cancelled) {
            WorkerStreamOutcome outcome;
            outcome.status = reply.error().status.value_or(0);
            outcome.stopped_by_reader = true;
            return outcome;
        }
        return std::unexpected(std::move(reply).error());
    }

    WorkerStreamOutcome outcome;
    outcome.status = reply->status;
    outcome.refused_line = reader.refusal();
    // A partial line is looked for only in a successful reply; for a refusal the body is kept as
    // text and `dropped_partial_line` stays false.
    if (!reply->is_success())
        outcome.refusal_text = lossy_utf8(reply->body);
    else
        outcome.dropped_partial_line = reader.has_partial_line();
    return outcome;
}

}

HttpResult<WorkerStreamOutcome> WorkerClient::send_lines(HttpRequest const& request,
    NdjsonLineReader::LineHandler const& on_line)
{
    return read_lines(request.stop, on_line,
        [&](HttpChunkHandler const& on_chunk) { return http_send_streaming(request, on_chunk); });
}

HttpResult<WorkerStreamOutcome> WorkerClient::post_lines(HttpRequest request, NdjsonLineReader::LineHandler const& on_line,
    std::function<void()> const& on_answer)
{
    // The stop is copied out first because the request is moved away inside the lambda, while
    // `read_lines` takes the stop by reference. That move also means the lambda can run only once,
    // which is how `read_lines` uses it.
    auto const stop = request.stop;
    return read_lines(stop, on_line, [&](HttpChunkHandler const& on_chunk) {
        return http_post_streaming(std::move(request),
            [&](int, std::vector<HttpHeader> const&) {
                // `on_answer` is empty by default, and calling an empty std::function throws. The
                // status is not looked at, so a refusal that reaches this handler triggers the
                // call as well.
                if (on_answer)
                    on_answer();
                return ReadControl::Continue;
            },
            on_chunk);
    });
}

}
