#pragma once

// Helpers shared by the OpenAPI document tests: walking the document and describing schemas in one line.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace openapi_tests {

using Json = nlohmann::json;

inline std::string const SCHEMA_REF_PREFIX = "#/components/schemas/";

// Calls `visit` with the name and value of every object member at every depth.
inline void for_each_member(Json const& value, std::function<void(std::string const&, Json const&)> const& visit)
{
    if (value.is_object()) {
        for (auto const& [name, member] : value.items()) {
            visit(name, member);
            for_each_member(member, visit);
        }
    } else if (value.is_array()) {
        for (auto const& element : value)
            for_each_member(element, visit);
    }
}

inline std::vector<std::string> member_names(Json const& object)
{
    std::vector<std::string> names;
    for (auto const& [name, member] : object.items())
        names.push_back(name);
    return names;
}

// One line for a schema: a referenced schema by its name, an array as [items], an object with properties as
// {name:schema ...}, a plain type by its word, the empty schema as "any"; a trailing "?" marks nullable.
// Members that the line does not show (example, description, enum, ...) are checked separately.
inline std::string describe_schema(Json const& schema)
{
    std::string text;
    if (schema.contains("$ref")) {
        auto ref = schema["$ref"].get<std::string>();
        text = ref.starts_with(SCHEMA_REF_PREFIX) ? ref.substr(SCHEMA_REF_PREFIX.size()) : "bad-ref:" + ref;
    } else if (!schema.contains("type")) {
        text = "any";
    } else if (schema["type"] == "array") {
        text = "[" + describe_schema(schema.value("items", Json::object())) + "]";
    } else if (schema["type"] == "object" && schema.contains("properties")) {
        text = "{";
        bool first = true;
        for (auto const& [name, property] : schema["properties"].items()) {
            if (!first)
                text += " ";
            first = false;
            text += name + ":" + describe_schema(property);
        }
        text += "}";
    } else {
        text = schema["type"].get<std::string>();
    }
    if (schema.value("nullable", false))
        text += "?";
    return text;
}

struct OperationRef {
    std::string path;
    std::string method;
    Json const* operation;
};

inline std::vector<OperationRef> all_operations(Json const& document)
{
    std::vector<OperationRef> operations;
    for (auto const& [path, item] : document["paths"].items()) {
        for (auto const& [method, operation] : item.items())
            operations.push_back({ path, method, &operation });
    }
    return operations;
}

}
