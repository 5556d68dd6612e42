#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "net/http_client.h"
#include "net/ndjson_reader.h"

namespace zolta {

// How a streamed worker reply ended when no transport error cut it short.
struct WorkerStreamOutcome {
    int status { 0 };
    // A reply whose status is not 2xx is not read as a stream: its whole body, as lossy UTF-8 text.
    std::optional<std::string> refusal_text;
    // The line handler asked to stop before the body ended; the transfer was dropped there.
    bool stopped_by_reader { false };
    // The body ended with bytes after its last line feed, which were dropped unread.
    bool dropped_partial_line { false };
    // A line was refused before it was handed out (longer than WORKER_LINE_MAX_BYTES, or no memory was free for
    // it): reading ended there.
    NdjsonLineReader::Refusal refused_line { NdjsonLineReader::Refusal::None };

    bool is_refusal() const { return refusal_text.has_value(); }
};

// A client for the worker at one base address. Every request it builds carries the worker token header,
// except the status probe (GET /worker-status), which the worker answers without it. A token that is not a
// valid header value is left out.
class WorkerClient {
public:
    WorkerClient(std::string base_url, std::string token);

    std::string const& base_url() const { return m_base_url; }

    // A request for `path` on the worker ("/runner/run"); ids inside the path must already be encoded with
    // encode_path_segment.
    HttpRequest request(HttpMethod method, std::string_view path) const;

    // The request that posts a run (POST /runner/run), its body still to be set. It carries no time limit: a run
    // waits for its first answer as long as its caller does, and the caller's stop, or the exit's, ends the wait.
    // A worker busy with other work begins its answer late, and a timer would fail a run it was about to take.
    HttpRequest run_request() const;

    HttpResult<HttpResponse> get(std::string_view path, std::stop_token stop = {}) const;
    HttpResult<HttpResponse> post_json(std::string_view path, nlohmann::json const& body, std::stop_token stop = {}) const;

    // Posts `body` and reads the reply as newline-delimited JSON: each trimmed, non-empty line of a 2xx reply
    // goes to `on_line` as it arrives, up to the first that is longer than WORKER_LINE_MAX_BYTES. A transport
    // error fails the call; HttpError::has_answer tells a connection that never got an answer from a stream that
    // broke off.
    HttpResult<WorkerStreamOutcome> post_json_lines(std::string_view path, nlohmann::json const& body,
        NdjsonLineReader::LineHandler const& on_line, std::stop_token stop = {}) const;

    // Sends a request built by request(), reading the whole reply.
    static HttpResult<HttpResponse> send(HttpRequest const& request);

    // The same for a request built by request(), reading a 2xx reply as newline-delimited JSON. The reader waits
    // for room for a line as long as the request's stop allows.
    static HttpResult<WorkerStreamOutcome> send_lines(HttpRequest const& request,
        NdjsonLineReader::LineHandler const& on_line);
    // The same for a POST whose body the call takes (http_post_streaming): the body goes once the worker has it
    // and has begun to answer, and `on_answer` is called then.
    static HttpResult<WorkerStreamOutcome> post_lines(HttpRequest request, NdjsonLineReader::LineHandler const& on_line,
        std::function<void()> const& on_answer = {});

private:
    std::string m_base_url;
    std::string m_token;
};

}
