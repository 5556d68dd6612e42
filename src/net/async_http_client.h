#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_client.h"

namespace zolta {

// An HTTP/1.1 client that runs on an event loop of its caller's (one of the server's I/O threads), for calls
// to a local peer: no thread waits and no thread is woken but the loop's own. It serves "http://" addresses;
// anything else is refused at once with HttpErrorKind::InvalidRequest.
//
// Connections are kept alive and reused, each by the event loop that opened it only: every loop (execution
// context) keeps its own few idle connections per address, and no connection is shared between loops. A call
// sent on a reused connection that fails before any byte of the reply has arrived (the peer closed the idle
// connection meanwhile) is sent once more on a fresh connection. A loop that ends closes its connections and
// ends the calls still in progress on it without reporting them.
//
// The request's `timeout`, `answer_timeout`, `max_body_bytes` and `stop` apply as for http_send; `connect_timeout`
// does not (a connection to a local peer is made or refused at once), and redirects are never followed. Errors have the
// same meaning as http_send's: `never_sent` when no connection could be made, a status (with the headers, and
// the unread body so far as `partial_body`) when the reply's head had arrived. The request's body is let go as
// soon as it has been written and can no longer be needed for sending it again.
using HttpReplyHandler = std::function<void(HttpResult<HttpResponse> reply)>;

// Sends `request` and reads the whole reply; `done` runs once, on `executor`, and never before this returns.
// Only for an address whose host is an IP address or "localhost": one given by another name is refused at once
// with HttpErrorKind::InvalidRequest, so that the caller can take the blocking client instead.
void http_send_async(boost::asio::any_io_executor const& executor, HttpRequest request, HttpReplyHandler done);

// A call whose reply is read as it arrives, as http_send_streaming reads one: the head goes to `on_head`, the
// body of a 2xx reply to `on_chunk` piece by piece (the body of any other reply is read whole into
// HttpResponse::body), and `done` runs last, once. ReadControl means what it means there: Stop ends the call
// (cancelled), Done takes nothing more and lets the reply end by itself for a moment, so that its connection
// serves the next call. Every handler runs on the call's executor, never before http_stream_async returns. A
// host given by name (other than "localhost") is resolved on a thread that the loop starts for it the first time
// (the only calls that cost one); a name that does not resolve is a call never sent.
struct HttpStreamHandlers {
    HttpHeadHandler on_head {};
    HttpChunkHandler on_chunk {};
    HttpReplyHandler done {};
};

// The caller's hold on a streamed call. Its members are called on the call's executor only (from its handlers,
// or from work posted there); each does nothing once `done` has run.
class HttpStreamCall {
public:
    virtual ~HttpStreamCall() = default;

    // Flow control: from now on no piece is handed to `on_chunk`, and the peer is not read, until resume(); what
    // the peer sends meanwhile waits in the connection, and the peer's own writes wait once it is full. A piece
    // that was on its way is held back and handed over first on resume().
    virtual void pause() = 0;
    virtual void resume() = 0;

    // Ends the call at once and closes its connection; `done` reports it cancelled.
    virtual void cancel() = 0;

    // In `done`, after a call that could not be sent (HttpError::never_sent): the request as it was given, its
    // body included, for sending it once more (to a peer started again). Nothing in any other case.
    virtual std::optional<HttpRequest> take_unsent_request() = 0;
};

std::shared_ptr<HttpStreamCall> http_stream_async(boost::asio::any_io_executor const& executor, HttpRequest request,
    HttpStreamHandlers handlers);

}
