#pragma once

// A chat completion asked for with "stream": true, relayed to the worker's /v1/chat/completions and answered
// as server-sent events in the OpenAI form (chat_chunks.h).
//
// The worker's reply decides the answer as soon as its head is in. A 2xx event stream is passed on chunk by
// chunk while it arrives; a 2xx JSON chat completion is turned into the chunks of the same answer, and a 2xx
// answer that holds none is a 502 (a client that asked for a stream would otherwise read nothing and no
// error). Anything else that fails before the first byte of the answer keeps the status and JSON body the
// plain relay would give it (the worker's own error replies included); a failure after it ends the stream
// with an error frame and [DONE]. A client that leaves, or the application shutting down, ends the worker
// request at once; a stream that ended well leaves the worker's connection open for the next request.

#include <chrono>

#include <nlohmann/json.hpp>

#include "net/http_server.h"
#include "rest_api/rest_context.h"

namespace zolta::rest_api {

// After this long without a frame the stream sends an SSE comment, which clients skip: it tells whether the
// client is still there while the worker is silent, and keeps idle-closing proxies from ending the stream.
inline constexpr std::chrono::milliseconds CHAT_STREAM_KEEP_ALIVE { 10'000 };

// `body` is the request body as it goes to the worker, with its "stream": true; the client's own stop on
// `request` ends the worker request whenever it comes.
net::HttpResponse relay_chat_stream(RestContext& context, net::HttpRequest const& request, nlohmann::json const& body);

}
