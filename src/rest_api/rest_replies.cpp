/*
 * Builds the JSON replies that the REST handlers return. An error text can be given a status by
 * its wording, then passes through rest_error, which wraps it and may still change a 500 into a
 * 503.
 */
#include "rest_api/rest_replies.h"

#include <nlohmann/json.hpp>

#include "core/state_file.h"
#include "core/text.h"
#include "json/strict_json.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

HttpResponse json_reply(int status, std::string text)
{
    return HttpResponse::json(status, std::move(text));
}

HttpResponse rest_error(int status, std::string_view message)
{
    if (status == 500 && is_passing_failure(message))
        status = 503;
    nlohmann::json body = nlohmann::json::object();
    body["error"] = std::string(message);
    return json_reply(status, json::dump_json(body));
}

// The order of the tests decides mixed texts: "Invalid id: profile not found" gives 404, since
// "not found" is tested first. "Not yet supported" matches no marker and gives 500.
int status_from_message(std::string_view message)
{
    auto const lowered = ascii_lowercase(message);
    if (lowered.find("not found") != std::string::npos)
        return 404;
    if (lowered.find("already running") != std::string::npos)
        return 409;
    // The space after "must" is part of the marker, so a longer word that begins with it does not
    // match.
    for (std::string_view marker : { "cannot be empty", "unsupported", "invalid", "must " }) {
        if (lowered.find(marker) != std::string::npos)
            return 400;
    }
    return 500;
}

HttpResponse rest_error_from_message(std::string_view message)
{
    return rest_error(status_from_message(message), message);
}

HttpResponse rest_api_health()
{
    // The same bytes every time: made once, since monitors ask for them many times a second.
    static std::string const body = json::dump_json(nlohmann::json { { "ok", true }, { "message", "Quorvex REST API is healthy" } });
    // The text parameter is taken by value, so each reply moves from its own copy and the shared
    // body stays whole.
    return json_reply(200, body);
}

std::optional<HttpResponse> ai_api_gate(WorkerState& state)
{
    if (state.ai_api_enabled().snapshot().value_or(false))
        return std::nullopt;
    return rest_error(403, AI_API_DISABLED_MESSAGE);
}

}
