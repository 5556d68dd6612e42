#pragma once

// Small builders for the schema objects of the REST API's OpenAPI document, so that each section reads like
// the schema it describes: Schema::string().nullable().example("en-US").

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace zolta::api_doc {

using Json = nlohmann::json;

struct Property;

// One schema object. Every modifier adds one member and hands the schema on, so chains are built on
// temporaries and moved into their place without copies of the tree.
class Schema {
public:
    // A schema with no member at all, which any value fits.
    static Schema any();
    static Schema of_type(std::string_view type);
    static Schema string() { return of_type("string"); }
    static Schema integer() { return of_type("integer"); }
    static Schema number() { return of_type("number"); }
    static Schema boolean() { return of_type("boolean"); }
    // An object schema without `properties`.
    static Schema object() { return of_type("object"); }
    // An object schema with `properties`, written in the given order (the document sorts them anyway).
    static Schema object(std::initializer_list<Property> properties);
    static Schema array(Schema items);
    // A reference to a member of `components` → `schemas`.
    static Schema ref(std::string_view schema_name);

    Schema&& nullable() &&;
    Schema&& example(Json value) &&;
    Schema&& default_value(Json value) &&;
    Schema&& format(std::string_view format) &&;
    Schema&& enum_values(std::initializer_list<std::string_view> values) &&;
    Schema&& description(std::string_view text) &&;
    Schema&& required(std::initializer_list<std::string_view> names) &&;
    Schema&& additional_properties() &&;

    Json const& value() const& { return m_value; }
    Json take() && { return std::move(m_value); }

private:
    explicit Schema(Json value)
        : m_value(std::move(value))
    {
    }

    Json m_value;
};

struct Property {
    std::string_view name;
    Schema schema;
};

// The `$ref` text that points at a named schema.
std::string schema_ref_text(std::string_view schema_name);

}
