/*
 * Assembles the OpenAPI document from fixed head parts and the sections. Each section writes into
 * one DocumentParts, whose two collections are then moved into `components` and `paths`. The
 * API-key step comes last, because it edits operations already placed in the document.
 */
#include "api_doc/openapi_document.h"

#include <string>

#include "api_doc/api_key_requirement.h"
#include "api_doc/openapi_sections.h"

namespace zolta::api_doc {

void add_shared_schemas(DocumentParts& parts)
{
    parts.add_schema("Error", Schema::object({ { "error", Schema::string() } }));
    parts.add_schema("OkResponse", Schema::object({ { "ok", Schema::boolean() } }));
}

namespace {

Json document_info()
{
    auto info = Json::object();
    info["title"] = "Quorvex REST API";
    info["version"] = "1.0.0";
    info["description"] = "Quorvex browser automation engine API. All `/api/v1/` routes require `X-API-Key` header "
                          "when auth is enabled.";
    return info;
}

Json document_servers(std::string_view base)
{
    auto server = Json::object();
    // Clients put a path, which starts with a slash, straight after this url, so a base ending in
    // a slash would give two.
    server["url"] = std::string(base);
    server["description"] = "Local Quorvex instance";
    return Json::array({ std::move(server) });
}

Json security_schemes()
{
    auto api_key = Json::object();
    api_key["type"] = "apiKey";
    api_key["in"] = "header";
    api_key["name"] = "X-API-Key";
    auto schemes = Json::object();
    // api_key_security() refers to the scheme by this name; both have to change together.
    schemes["ApiKeyAuth"] = std::move(api_key);
    return schemes;
}

}

}

namespace zolta::rest_api {

nlohmann::json build_openapi_spec(std::string_view base, bool auth_enabled)
{
    using namespace api_doc;

    auto document = Json::object();
    document["openapi"] = "3.0.3";
    document["info"] = document_info();
    document["servers"] = document_servers(base);

    // The order of the sections does not show in the result, as JSON objects here sort their
    // members by name. It would matter only if two sections added the same schema name or
    // operation.
    DocumentParts parts;
    add_shared_schemas(parts);
    add_profile_section(parts);
    add_flow_file_section(parts);
    add_flow_run_section(parts);
    add_queue_section(parts);
    add_system_section(parts);
    add_gateway_section(parts);

    auto components = Json::object();
    components["securitySchemes"] = security_schemes();
    components["schemas"] = std::move(parts.schemas);
    document["components"] = std::move(components);
    document["paths"] = std::move(parts.paths);

    if (auth_enabled)
        apply_api_key_requirement(document);
    return document;
}

}
