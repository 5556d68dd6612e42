#pragma once

// The OpenAPI 3.0.3 description of the local REST API, served at /api/openapi.json.

#include <string_view>

#include <nlohmann/json.hpp>

namespace zolta::rest_api {

// Builds the whole document anew. `base` is the external address under which the caller reached the server
// and becomes the only server entry's `url`, unchanged; when `auth_enabled` is true every operation under
// "/api/v1/" carries the API-key requirement. Pure: no state, no locks, no input or output, so any number of
// request threads may call it at once. The value is a nlohmann::json, whose objects keep their members in
// ascending byte order of their names, so json::dump_json writes it exactly as it is served.
nlohmann::json build_openapi_spec(std::string_view base, bool auth_enabled);

}
