#pragma once

// The two collections that the document's sections fill: the schemas under `components` and the path items.

#include <string_view>

#include "api_doc/operation_builder.h"
#include "api_doc/schema_builder.h"

namespace zolta::api_doc {

// The tag of the flow operations, which two sections of the document list.
inline constexpr std::string_view FLOWS_TAG = "Flows";

struct DocumentParts {
    Json schemas = Json::object();
    Json paths = Json::object();

    void add_schema(std::string_view name, Schema schema);
    // Adds one operation to the path item of `path`, creating the item on its first operation. `method` is
    // the HTTP method in lower case, as OpenAPI names the members of a path item.
    void add_operation(std::string_view path, std::string_view method, Operation operation);
};

}
