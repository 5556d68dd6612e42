#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "stream_script.h"

namespace standin {

// Compact JSON text; invalid UTF-8 inside strings is replaced rather than thrown.
std::string json_text(nlohmann::json const& value);

void reply_json(httplib::Response& response, int status, nlohmann::json const& value);
void reply_text(httplib::Response& response, int status, std::string_view text);
void reply_refusal(httplib::Response& response, Refusal const& refusal);

// The request body as a JSON object. On failure the response already holds the refusal (422 with a JSON
// "detail", the way the worker refuses bodies it cannot read) and nothing is answered.
std::optional<nlohmann::json> read_json_object(httplib::Request const& request, httplib::Response& response);

}
