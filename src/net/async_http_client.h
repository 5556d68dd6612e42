#pragma once

#include <functional>

#include <boost/asio/any_io_executor.hpp>

#include "net/http_client.h"

namespace zolta {

// An HTTP/1.1 client that runs on an event loop of its caller's (one of the server's I/O threads), for calls
// to a local peer that answer soon: no thread waits and no thread is woken but the loop's own. It serves
// "http://" addresses whose host is an IP address or "localhost"; anything else is refused at once with
// HttpErrorKind::InvalidRequest, so that the caller can take the blocking client instead.
//
// Connections are kept alive and reused, each by the event loop that opened it only: every loop (execution
// context) keeps its own few idle connections per address, and no connection is shared between loops. A call
// sent on a reused connection that fails before any byte of the reply has arrived (the peer closed the idle
// connection meanwhile) is sent once more on a fresh connection.
//
// The request's `timeout`, `max_body_bytes` and `stop` apply as for http_send; `connect_timeout` does not (a
// connection to a local peer is made or refused at once), and redirects are never followed. Errors have the
// same meaning as http_send's: `never_sent` when no connection could be made, a status when the reply's head
// had arrived.
using HttpReplyHandler = std::function<void(HttpResult<HttpResponse> reply)>;

// Sends `request` and reads the whole reply; `done` runs once, on `executor`, and never before this returns.
void http_send_async(boost::asio::any_io_executor const& executor, HttpRequest request, HttpReplyHandler done);

}
