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
//
// The relay lives on an event loop and reads the worker with the asynchronous client: no thread waits for
// either side. A client that does not read stops the relay reading the worker once the stream's bound and the
// frames of one piece wait for it, and the worker's own writes then wait in turn.

#include <chrono>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "net/http_client.h"
#include "net/http_server.h"
#include "rest_api/rest_context.h"
#include "rest_api/worker_relay.h"

namespace zolta::rest_api {

inline constexpr std::string_view CHAT_COMPLETIONS_PATH = "/v1/chat/completions";

// After this long without a frame the stream sends an SSE comment, which clients skip: it tells whether the
// client is still there while the worker is silent, and keeps idle-closing proxies from ending the stream.
inline constexpr std::chrono::milliseconds CHAT_STREAM_KEEP_ALIVE { 10'000 };

// Starts the relay on `loop`. `call` is the worker request for CHAT_COMPLETIONS_PATH whose body is the client's
// with its "stream": true (let go once written to the worker); `model` the model the client asked for.
// `answer` runs once, on the loop: the event stream, or the reply that refuses it. `client_gone` ends the
// relay whenever it comes.
using ChatStreamAnswer = std::function<void(net::HttpResponse answer)>;
void start_chat_stream(std::shared_ptr<RestContext> context, RelayLoop loop, zolta::HttpRequest call, std::string model,
    std::stop_token const& client_gone, ChatStreamAnswer answer);

// The same for a handler on the pool: `body` is the request body as it goes to the worker. The relay runs on
// the runtime (runtime_relay_loop), and this waits for its answer; the client's own stop on `request` ends the
// worker request whenever it comes.
net::HttpResponse relay_chat_stream(RestContext& context, net::HttpRequest const& request, nlohmann::json const& body);

// The model a chat body asks for ("" when it names none).
std::string requested_model(nlohmann::json const& body);

}
