/*
 * Stores finished schemas and operations by name; adding the same schema name, or path and method,
 * again replaces the earlier entry.
 */
#include "api_doc/document_parts.h"

#include <string>

namespace zolta::api_doc {

void DocumentParts::add_schema(std::string_view name, Schema schema)
{
    schemas[std::string(name)] = std::move(schema).take();
}

void DocumentParts::add_operation(std::string_view path, std::string_view method, Operation operation)
{
    paths[std::string(path)][std::string(method)] = std::move(operation).take();
}

}
