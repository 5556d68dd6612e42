/*
 * Implements the schema builder on top of a JSON tree. The static functions start a schema, the
 * modifiers each set one key in m_value and return the same object as an rvalue, and the finished
 * tree is moved out or copied into its parent. Setting a key again replaces its earlier value.
 */
#include "api_doc/schema_builder.h"

#include <string>

namespace zolta::api_doc {

namespace {

// Keeps the order and any duplicates; an empty list gives [] rather than null.
Json text_array(std::initializer_list<std::string_view> texts)
{
    auto array = Json::array();
    for (auto text : texts)
        array.push_back(std::string(text));
    return array;
}

}

// For "ProfileEntry" this gives "#/components/schemas/ProfileEntry". The name is not escaped or
// checked for existence.
std::string schema_ref_text(std::string_view schema_name)
{
    return "#/components/schemas/" + std::string(schema_name);
}

// Starts from an explicit empty object, since a default Json is null and would not be a schema.
Schema Schema::any()
{
    return Schema(Json::object());
}

Schema Schema::of_type(std::string_view type)
{
    auto value = Json::object();
    value["type"] = std::string(type);
    return Schema(std::move(value));
}

// Elements of an initializer_list are const, so the member schemas are copied here, not moved. If
// a name occurs twice, the later schema wins.
Schema Schema::object(std::initializer_list<Property> properties)
{
    auto schema = of_type("object");
    auto members = Json::object();
    for (auto const& property : properties)
        members[std::string(property.name)] = property.schema.value();
    schema.m_value["properties"] = std::move(members);
    return schema;
}

Schema Schema::array(Schema items)
{
    auto schema = of_type("array");
    schema.m_value["items"] = std::move(items).take();
    return schema;
}

Schema Schema::ref(std::string_view schema_name)
{
    auto value = Json::object();
    value["$ref"] = schema_ref_text(schema_name);
    return Schema(std::move(value));
}

// Returns a reference to the same object, so a chain that starts from a temporary must be consumed
// within the same full expression.
Schema&& Schema::nullable() &&
{
    m_value["nullable"] = true;
    return std::move(*this);
}

Schema&& Schema::example(Json value) &&
{
    m_value["example"] = std::move(value);
    return std::move(*this);
}

Schema&& Schema::default_value(Json value) &&
{
    m_value["default"] = std::move(value);
    return std::move(*this);
}

Schema&& Schema::format(std::string_view format) &&
{
    m_value["format"] = std::string(format);
    return std::move(*this);
}

Schema&& Schema::enum_values(std::initializer_list<std::string_view> values) &&
{
    m_value["enum"] = text_array(values);
    return std::move(*this);
}

Schema&& Schema::description(std::string_view text) &&
{
    m_value["description"] = std::string(text);
    return std::move(*this);
}

// Names are not compared with the properties, so a misspelt one goes unnoticed into the document.
Schema&& Schema::required(std::initializer_list<std::string_view> names) &&
{
    m_value["required"] = text_array(names);
    return std::move(*this);
}

Schema&& Schema::additional_properties() &&
{
    m_value["additionalProperties"] = true;
    return std::move(*this);
}

}
