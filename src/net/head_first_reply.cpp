/*
 * Turns a failed http_send that still carries a status into a successful reply with body_error
 * set, so that only body() reports the failure.
 */
#include "net/head_first_reply.h"

namespace zolta {

Result<std::string_view> HeadFirstReply::body() const
{
    if (body_error)
        return fail(*body_error);
    return std::string_view(response.body);
}

HttpResult<HeadFirstReply> http_send_head_first(HttpRequest const& request)
{
    auto reply = http_send(request);
    if (reply)
        return HeadFirstReply { .response = std::move(*reply), .body_error = std::nullopt };
    auto& error = reply.error();
    // The error has a status only once a final head arrived; cancellation fails the call even
    // then.
    if (!error.status || error.kind == HttpErrorKind::Cancelled)
        return std::unexpected(std::move(error));
    HeadFirstReply cut;
    cut.response.status = *error.status;
    cut.response.headers = std::move(error.headers);
    cut.body_error = std::move(error.message);
    return cut;
}

}
