#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "net/read_control.h"

namespace zolta {

// The one HTTP client of the application (libcurl). Calls from many threads run side by side. The connections
// of finished calls stay open (a few per server at most) and the next call to the same server, from whichever
// thread, reuses one; no connection serves two calls at once, and nothing else is shared between calls.

enum class HttpMethod {
    Get,
    Post,
    Put,
    Patch,
    Delete,
    Head,
};

struct HttpHeader {
    std::string name;
    std::string value;
};

// NOTE: When following, libcurl sends the request's own headers to the redirect target too (all but
// Authorization and Cookie when the host changes). A request carrying a secret header for one address should
// refuse redirects.
enum class Redirects {
    Follow,      // up to 10, over http and https only
    FollowHttps, // up to 10, to https addresses only: a redirect to plain http fails the request
    Refuse,      // a 3xx reply is the answer
};

struct HttpRequest {
    HttpMethod method { HttpMethod::Get };
    std::string url;
    std::vector<HttpHeader> headers;
    std::optional<std::string> body;

    // Time limits are off unless a caller sets them: `timeout` bounds the whole exchange, body included;
    // `connect_timeout` bounds only the connection.
    std::optional<std::chrono::milliseconds> timeout;
    std::optional<std::chrono::milliseconds> connect_timeout;
    // Bounds only the time until the reply's head has come (a stream that then lasts for long is not cut): a peer
    // that takes the request and never answers holds its caller, and what the caller holds for the call, no longer.
    std::optional<std::chrono::milliseconds> answer_timeout;

    // The transfer is ended as soon as the reply body (or its announced length) passes this many bytes; the error
    // still carries the reply's status and headers.
    std::optional<std::size_t> max_body_bytes;
    // In a streamed call, the body of a reply that is not 2xx (which is read whole, not streamed) may take no more
    // than this, where it is less than max_body_bytes: a refusal is a message, however large a streamed body may be.
    std::optional<std::size_t> max_refusal_body_bytes;

    Redirects redirects { Redirects::Follow };

    // Ends the transfer at once when stop is requested, also while the server is silent.
    std::stop_token stop;

    // Sets a header, replacing any of the same name (names compare ignoring ASCII case).
    void set_header(std::string name, std::string value);

    // The compact JSON text of `value` as the body, with the JSON content type. Invalid UTF-8 in strings is
    // replaced, never thrown.
    void set_json_body(nlohmann::json const& value);
};

struct HttpResponse {
    int status { 0 };
    // Every header of the final reply, in the order received.
    std::vector<HttpHeader> headers;
    // The whole body; empty for a streamed 2xx reply, whose body went to the chunk handler.
    std::string body;

    bool is_success() const;
    // "404 Not Found"
    std::string status_text() const;
    // The first header of that name (ASCII case-insensitive).
    std::optional<std::string_view> header(std::string_view name) const;
};

enum class HttpErrorKind {
    InvalidRequest, // the request could not be built: a malformed URL or header
    Transport,      // connecting, sending or reading failed
    Timeout,        // a time limit passed
    Cancelled,      // the stop token was triggered, or the chunk handler asked to stop
    BodyTooLarge,   // the reply body passed `max_body_bytes`
};

struct HttpError {
    HttpErrorKind kind { HttpErrorKind::Transport };
    // A full sentence naming the URL (without user information, query or fragment) and the cause.
    std::string message;
    // The reply's status when its head had arrived before the failure; nothing when no answer came.
    std::optional<int> status;
    // That reply's headers, in the order received (empty when no head arrived).
    std::vector<HttpHeader> headers;
    // The body bytes of that reply that had arrived when it failed and were not handed to a chunk handler (a
    // refusal's text that broke off, say): what a message can still quote.
    std::string partial_body;
    // No connection to the server could be made, so no byte of the request reached it: sending the same
    // request again cannot repeat anything the server did.
    bool never_sent { false };

    bool has_answer() const { return status.has_value(); }
};

template<typename T>
using HttpResult = std::expected<T, HttpError>;

// Receives each piece of a streamed reply body as it arrives. Answering Stop ends the transfer at once; the
// call then fails with HttpErrorKind::Cancelled. An exception thrown by the handler also ends the transfer,
// and is rethrown to the caller once the transfer is taken down.
using HttpChunkHandler = std::function<ReadControl(std::string_view chunk)>;

// Receives the status and headers of the final reply as soon as its head is in, before any of its body, so a
// caller can decide how to read the body before it arrives. Answering Stop ends the transfer at once; the call
// then fails with HttpErrorKind::Cancelled. An exception thrown by the handler is rethrown to the caller.
using HttpHeadHandler = std::function<ReadControl(int status, std::vector<HttpHeader> const& headers)>;

// Sends the request and reads the whole reply, whatever its status.
HttpResult<HttpResponse> http_send(HttpRequest const& request);

// Sends the request; the body of a 2xx reply goes to `on_chunk` piece by piece as it arrives, and the body of
// any other reply is read whole into HttpResponse::body.
HttpResult<HttpResponse> http_send_streaming(HttpRequest const& request, HttpChunkHandler const& on_chunk);

// The same, with `on_head` called once the final reply's head has arrived.
HttpResult<HttpResponse> http_send_streaming(HttpRequest const& request, HttpHeadHandler const& on_head,
    HttpChunkHandler const& on_chunk);

// http_send_streaming for a POST whose body the call takes: it is let go once it has been sent and the reply's head
// has come, so that a large body (a run's flow) is not held while a long reply is read.
HttpResult<HttpResponse> http_post_streaming(HttpRequest request, HttpHeadHandler const& on_head,
    HttpChunkHandler const& on_chunk);

char const* http_method_name(HttpMethod method);

// What may go on the wire as a header: a name of visible ASCII without ":", a value without line breaks or NUL.
bool is_valid_header_name(std::string_view name);
bool is_valid_header_text(std::string_view text);

}
