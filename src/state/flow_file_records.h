#pragma once

// The flow-file records: the listing of one flow file and the inputs a flow declares. See json/record.h for
// the reading and writing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace zolta {

// One input a flow declares in its "inputs" array. A flow file may name the type under `type`; the record
// always writes it as `typeName`.
struct FlowInputDef {
    std::string name;
    std::string type_name = "string";
    bool required = false;
    // Any JSON value; null means no default.
    nlohmann::json default_value;
    std::optional<std::string> description;
    std::optional<std::string> label;
    std::vector<nlohmann::json> options;

    static constexpr std::string_view json_name = "FlowInputDef";
    static constexpr auto json_fields()
    {
        using R = FlowInputDef;
        return json::fields(json::required("name", &R::name),
            json::optional("typeName", &R::type_name).alias("type"),
            json::optional("required", &R::required),
            json::optional("default", &R::default_value),
            json::optional("description", &R::description),
            json::optional("label", &R::label),
            json::optional("options", &R::options));
    }
    bool operator==(FlowInputDef const&) const = default;
};

// The listing of one flow file, written to the web UI and REST clients.
struct FlowFileSummary {
    std::string id;
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::vector<std::string> tags;
    std::optional<std::string> cover_image;
    bool cover_auto = false;
    // Modification times in whole seconds since the Unix epoch; 0 when unknown.
    std::int64_t cover_version = 0;
    std::int64_t modified_at = 0;
    std::vector<FlowInputDef> inputs;
    std::string file_path;

    static constexpr std::string_view json_name = "FlowFileSummary";
    static constexpr auto json_fields()
    {
        using R = FlowFileSummary;
        return json::fields(json::required("id", &R::id),
            json::optional("title", &R::title),
            json::optional("description", &R::description),
            json::optional("tags", &R::tags),
            json::optional("coverImage", &R::cover_image),
            json::optional("coverAuto", &R::cover_auto),
            json::optional("coverVersion", &R::cover_version),
            json::optional("modifiedAt", &R::modified_at),
            json::optional("inputs", &R::inputs),
            json::required("filePath", &R::file_path));
    }
    bool operator==(FlowFileSummary const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::FlowInputDef)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowFileSummary)
