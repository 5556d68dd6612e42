#pragma once

// Builders for the operations of the REST API's OpenAPI document: parameters, request bodies, responses and
// the operation object that holds them.

#include <string>
#include <string_view>
#include <utility>

#include "api_doc/schema_builder.h"

namespace zolta::api_doc {

constexpr std::string_view JSON_MEDIA_TYPE = "application/json";

class Parameter {
public:
    // A required path parameter with a string schema.
    static Parameter path(std::string_view name);
    // A required query parameter with a string schema.
    static Parameter query(std::string_view name);

    Parameter&& example(Json value) &&;
    // Sits in the parameter object itself, not in its schema.
    Parameter&& description(std::string_view text) &&;

    Json take() && { return std::move(m_value); }

private:
    Parameter(std::string_view name, std::string_view location);

    Json m_value;
};

class RequestBody {
public:
    explicit RequestBody(Schema schema, std::string_view media_type = JSON_MEDIA_TYPE);

    RequestBody&& required() &&;
    // An example of the whole body, beside the schema under the media type.
    RequestBody&& example(Json value) &&;

    Json take() && { return std::move(m_value); }

private:
    Json m_value;
    std::string_view m_media_type;
};

class Response {
public:
    explicit Response(std::string_view description);

    Response&& content(Schema schema, std::string_view media_type = JSON_MEDIA_TYPE) &&;

    Json take() && { return std::move(m_value); }

private:
    Json m_value;
};

class Operation {
public:
    Operation(std::string_view summary, std::string_view operation_id, std::string_view tag);

    Operation&& description(std::string_view text) &&;
    Operation&& parameter(Parameter parameter) &&;
    Operation&& request_body(RequestBody body) &&;
    Operation&& response(std::string_view status_code, Response response) &&;

    Json take() && { return std::move(m_value); }

private:
    Json m_value;
};

}
