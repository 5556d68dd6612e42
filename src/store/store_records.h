/*
 * Describes plain value records and, beside each one's data, a constexpr table that ties JSON keys
 * to member pointers, so that one generic codec can serve them all. A catalog holds flow
 * summaries, which may carry maintenance figures; a detail stands apart from both and holds its
 * own list of versions. The records check nothing beyond the shape of the JSON: times and versions
 * are plain strings here.
 */
#pragma once

// The store's catalog and flow-detail records, as the account server sends them, the caches store them and the
// interface receives them. Keys are snake_case; every field is written, an absent optional as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/record.h"

namespace zolta {

struct FlowMaintenance {
    std::optional<std::string> last_fixed_at;
    // The zero is for a record built in code; in JSON the key is required, unlike last_fixed_at.
    std::uint32_t fixes_30d = 0;

    static constexpr std::string_view json_name = "FlowMaintenance";
    static constexpr auto json_fields()
    {
        using R = FlowMaintenance;
        // Keys are spelled out apart from the members, so renaming a member leaves the JSON alone,
        // while changing a string changes the format for server, caches and interface together.
        return json::fields(json::optional("last_fixed_at", &R::last_fixed_at),
            json::required("fixes_30d", &R::fixes_30d));
    }
    bool operator==(FlowMaintenance const&) const = default;
};

struct StoreFlowSummary {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string category;
    std::string latest_version;
    // The server's last-change time, compared as text only.
    std::string updated_at;
    std::optional<std::string> cover_image_url;
    // An empty optional and a present record with fixes_30d 0 are different values: they compare
    // unequal, and one is written as null, the other as an object.
    std::optional<FlowMaintenance> maintenance;

    static constexpr std::string_view json_name = "StoreFlowSummary";
    static constexpr auto json_fields()
    {
        using R = StoreFlowSummary;
        return json::fields(json::required("slug", &R::slug),
            json::required("name", &R::name),
            json::optional("description", &R::description),
            json::required("category", &R::category),
            json::required("latest_version", &R::latest_version),
            json::required("updated_at", &R::updated_at),
            json::optional("cover_image_url", &R::cover_image_url),
            json::optional("maintenance", &R::maintenance));
    }
    bool operator==(StoreFlowSummary const&) const = default;
};

struct StoreCatalog {
    std::vector<StoreFlowSummary> flows;

    static constexpr std::string_view json_name = "StoreCatalog";
    // The list sits under a key, so an empty catalog is written as {"flows": []} and not as a bare
    // array.
    static constexpr auto json_fields() { return json::fields(json::required("flows", &StoreCatalog::flows)); }
    bool operator==(StoreCatalog const&) const = default;
};

struct StoreFlowVersion {
    std::string version;
    std::optional<std::string> changelog;
    std::string published_at;

    static constexpr std::string_view json_name = "StoreFlowVersion";
    static constexpr auto json_fields()
    {
        using R = StoreFlowVersion;
        return json::fields(json::required("version", &R::version),
            json::optional("changelog", &R::changelog),
            json::required("published_at", &R::published_at));
    }
    bool operator==(StoreFlowVersion const&) const = default;
};

// Unlike the summary, this record has no latest_version; the current version has to be taken from
// the front of versions.
struct StoreFlowDetail {
    std::string slug;
    std::string name;
    std::optional<std::string> description;
    std::string category;
    std::string updated_at;
    // The first entry is the current version.
    std::vector<StoreFlowVersion> versions;
    std::optional<std::string> cover_image_url;
    // Shown by the interface as it is; never interpreted here.
    std::optional<nlohmann::json> preview;

    static constexpr std::string_view json_name = "StoreFlowDetail";
    static constexpr auto json_fields()
    {
        using R = StoreFlowDetail;
        // Required asks only for the key. Nothing here demands an entry in versions, so a reader
        // of its first element must check for an empty list.
        return json::fields(json::required("slug", &R::slug),
            json::required("name", &R::name),
            json::optional("description", &R::description),
            json::required("category", &R::category),
            json::required("updated_at", &R::updated_at),
            json::required("versions", &R::versions),
            json::optional("cover_image_url", &R::cover_image_url),
            json::optional("preview", &R::preview));
    }
    // Compares the preview as a whole JSON tree too, so a change deep inside it makes two details
    // unequal.
    bool operator==(StoreFlowDetail const&) const = default;
};

}

// These stand outside the namespace and use qualified names. A record added to one list needs its
// line in the other, in the source file.
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowMaintenance)
ZOLTA_JSON_DECLARE_RECORD(zolta::StoreFlowSummary)
ZOLTA_JSON_DECLARE_RECORD(zolta::StoreCatalog)
ZOLTA_JSON_DECLARE_RECORD(zolta::StoreFlowVersion)
ZOLTA_JSON_DECLARE_RECORD(zolta::StoreFlowDetail)
