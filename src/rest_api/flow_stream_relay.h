#pragma once

// The reading side of a streamed flow run (POST /api/v1/flows/:id/stream): posts the run to the worker's
// /runner/run and relays the worker's event lines to the client as frames (stream_producer.h) while they come.
//
// The worker's head decides the answer: a 2xx head starts the event stream, which the run's frames then feed;
// a refusal or a request that got no answer becomes the error reply. A stream that breaks off after an
// accepted run ends the client's stream silently. The run is not stopped when the client goes away: the relay
// reads on to the end of the run and only its frames are dropped. Quitting ends it.
//
// The relay lives on an event loop and reads the worker with the asynchronous client; a line that is long or needs
// room is read on the runtime's threads meanwhile (loop_lines.h), waiting for room as long as the run lasts. A
// client that does not read stops the relay reading the worker once the stream's bound and the frames of one
// piece wait for it.

#include <functional>
#include <memory>

#include "core/document_memory.h"
#include "net/http_client.h"
#include "net/http_server.h"
#include "rest_api/rest_context.h"
#include "rest_api/stream_producer.h"
#include "rest_api/worker_relay.h"

namespace zolta::rest_api {

// Starts the relay on `loop`; `call` is the run's request to the worker. `answer` runs once, on the loop: the
// event stream, or the error reply.
// `body_memory` holds the charge of the call's body, let go once the worker has answered (and the body is gone).
using FlowStreamAnswer = std::function<void(net::HttpResponse answer)>;
void start_flow_stream(std::shared_ptr<RestContext> context, RelayLoop loop, zolta::HttpRequest call,
    std::shared_ptr<DocumentMemory> body_memory, StreamProducer producer, FlowStreamAnswer answer);

}
