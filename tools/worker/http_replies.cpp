/*
 * Fills HTTP responses with JSON, plain text or a refusal, and parses request bodies that must be
 * JSON objects. When read_json_object returns nothing it has already written the 422 reply, so its
 * caller only has to return.
 */
#include "http_replies.h"

#include <fmt/format.h>

namespace standin {

std::string json_text(nlohmann::json const& value)
{
    // Invalid UTF-8 is replaced instead of making dump throw, so text taken from a request can be
    // echoed in a reply.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void reply_json(httplib::Response& response, int status, nlohmann::json const& value)
{
    response.status = status;
    response.set_content(json_text(value), "application/json");
}

void reply_text(httplib::Response& response, int status, std::string_view text)
{
    response.status = status;
    response.set_content(std::string(text), "text/plain; charset=utf-8");
}

void reply_refusal(httplib::Response& response, Refusal const& refusal)
{
    response.status = refusal.status;
    // With a body of 10 bytes, a cut at 10 or more sends it whole, while a cut at 4 announces 10
    // and sends 4.
    if (!refusal.cut_after || *refusal.cut_after >= refusal.body.size())
        return response.set_content(refusal.body, refusal.content_type.c_str());
    // The whole length is announced and only the first bytes follow before the connection drops.
    response.set_content_provider(refusal.body.size(), refusal.content_type.c_str(),
        [sent = refusal.body.substr(0, *refusal.cut_after)](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            // The first call writes the kept bytes and returns true; the next starts past them and
            // returns false, which ends the reply early.
            if (offset < sent.size())
                sink.write(sent.data() + offset, sent.size() - offset);
            return offset < sent.size();
        });
}

std::optional<nlohmann::json> read_json_object(httplib::Request const& request, httplib::Response& response)
{
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded()) {
        reply_json(response, 422, { { "detail", "Request body is not valid JSON" } });
        return std::nullopt;
    }
    if (!body.is_object()) {
        reply_json(response, 422, { { "detail", "Request body must be a JSON object" } });
        return std::nullopt;
    }
    return body;
}

}
