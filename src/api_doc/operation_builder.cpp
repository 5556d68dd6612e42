/*
 * Fills one JSON object per builder in the form OpenAPI expects and hands it over through take().
 * The setters work on rvalues and return the same object, so calls chain in one expression; the
 * returned reference must not outlive the temporary that began the chain. Schemas go into
 * parameters, bodies and responses, which in turn go into an Operation.
 */
#include "api_doc/operation_builder.h"

#include <string>

namespace zolta::api_doc {

Parameter::Parameter(std::string_view name, std::string_view location)
    : m_value(Json::object())
{
    m_value["name"] = std::string(name);
    m_value["in"] = std::string(location);
    // OpenAPI demands true for path parameters; query parameters made here are marked the same
    // way.
    m_value["required"] = true;
    m_value["schema"] = Schema::string().take();
}

Parameter Parameter::path(std::string_view name)
{
    return Parameter(name, "path");
}

Parameter Parameter::query(std::string_view name)
{
    return Parameter(name, "query");
}

Parameter&& Parameter::example(Json value) &&
{
    m_value["example"] = std::move(value);
    return std::move(*this);
}

Parameter&& Parameter::description(std::string_view text) &&
{
    m_value["description"] = std::string(text);
    return std::move(*this);
}

RequestBody::RequestBody(Schema schema, std::string_view media_type)
    : m_value(Json::object())
    , m_media_type(media_type)
{
    m_value["content"][std::string(media_type)]["schema"] = std::move(schema).take();
}

RequestBody&& RequestBody::required() &&
{
    m_value["required"] = true;
    return std::move(*this);
}

RequestBody&& RequestBody::example(Json value) &&
{
    // Uses the media type kept by the constructor, so the example lands beside the schema in the
    // same `content` entry.
    m_value["content"][std::string(m_media_type)]["example"] = std::move(value);
    return std::move(*this);
}

Response::Response(std::string_view description)
    : m_value(Json::object())
{
    m_value["description"] = std::string(description);
}

Response&& Response::content(Schema schema, std::string_view media_type) &&
{
    // Another media type adds a second entry, while the same one again replaces its schema.
    // Without this call the response has no `content` member.
    m_value["content"][std::string(media_type)]["schema"] = std::move(schema).take();
    return std::move(*this);
}

Operation::Operation(std::string_view summary, std::string_view operation_id, std::string_view tag)
    : m_value(Json::object())
{
    m_value["summary"] = std::string(summary);
    m_value["operationId"] = std::string(operation_id);
    m_value["tags"] = Json::array({ std::string(tag) });
    // OpenAPI requires `responses`, so the member exists even before the first response() call.
    m_value["responses"] = Json::object();
}

Operation&& Operation::description(std::string_view text) &&
{
    m_value["description"] = std::string(text);
    return std::move(*this);
}

Operation&& Operation::parameter(Parameter parameter) &&
{
    // The first call turns the missing member into an array, so an operation without parameters
    // has no `parameters` member.
    m_value["parameters"].push_back(std::move(parameter).take());
    return std::move(*this);
}

Operation&& Operation::request_body(RequestBody body) &&
{
    m_value["requestBody"] = std::move(body).take();
    return std::move(*this);
}

Operation&& Operation::response(std::string_view status_code, Response response) &&
{
    m_value["responses"][std::string(status_code)] = std::move(response).take();
    return std::move(*this);
}

}
