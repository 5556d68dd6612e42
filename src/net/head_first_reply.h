#pragma once

// A reply read the way a client of an HTTP API reads one: its head first, then its body. http_send fails a
// reply whose body is cut off (the connection dropped, a time limit or the size limit passed) as a whole, and
// its status and headers go with it. A client that acts on the head whatever the body holds (a renewed session
// cookie, a Retry-After, the message that belongs to a status) reads its replies here instead, where a cut body
// fails only the reading of the body.

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "net/http_client.h"

namespace zolta {

struct HeadFirstReply {
    // The status and headers always; the body only when it came whole (else empty).
    HttpResponse response;
    // Why the body did not come whole: the HTTP client's description.
    std::optional<std::string> body_error;

    // The whole body, or the HTTP client's description of why it did not come whole.
    Result<std::string_view> body() const;
};

// Sends the request and reads the reply. Fails only when no reply head arrived, or when the request was
// cancelled (a stop request ends the call, whatever had arrived).
HttpResult<HeadFirstReply> http_send_head_first(HttpRequest const& request);

}
