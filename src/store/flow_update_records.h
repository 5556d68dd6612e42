#pragma once

// The records of update checks and of the worker's flow validation: what the account server answers about newer
// versions, and the warnings the worker reports for a flow it validates or saves.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zolta {

// One warning of the worker's flow validation. Codes of safety warnings begin with "SEC_".
struct FlowWarning {
    std::string code;
    std::string message;
    std::string hint;
    std::optional<std::string> node_id;

    static constexpr std::string_view json_name = "FlowWarning";
    static constexpr auto json_fields()
    {
        using R = FlowWarning;
        return json::fields(json::required("code", &R::code),
            json::required("message", &R::message),
            json::optional("hint", &R::hint),
            json::optional("node_id", &R::node_id));
    }
    bool operator==(FlowWarning const&) const = default;
};

// The worker's answer to a validation or a save: only the warnings are read.
struct FlowWarningsReply {
    std::vector<FlowWarning> warnings;

    static constexpr std::string_view json_name = "FlowWarningsReply";
    static constexpr auto json_fields() { return json::fields(json::optional("warnings", &FlowWarningsReply::warnings)); }
    bool operator==(FlowWarningsReply const&) const = default;
};

struct FlowVersionCheck {
    std::string slug;
    std::string version;

    static constexpr std::string_view json_name = "FlowVersionCheck";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("slug", &FlowVersionCheck::slug),
            json::required("version", &FlowVersionCheck::version));
    }
    bool operator==(FlowVersionCheck const&) const = default;
};

struct CheckUpdatesRequest {
    std::vector<FlowVersionCheck> flows;

    static constexpr std::string_view json_name = "CheckUpdatesRequest";
    static constexpr auto json_fields() { return json::fields(json::required("flows", &CheckUpdatesRequest::flows)); }
    bool operator==(CheckUpdatesRequest const&) const = default;
};

struct FlowUpdateInfo {
    std::string slug;
    std::string latest_version;
    std::optional<std::string> changelog;
    std::string published_at;
    // False when the server says the update may not be applied; the interface treats none as true.
    std::optional<bool> can_update;

    static constexpr std::string_view json_name = "FlowUpdateInfo";
    static constexpr auto json_fields()
    {
        using R = FlowUpdateInfo;
        return json::fields(json::required("slug", &R::slug),
            json::required("latest_version", &R::latest_version),
            json::optional("changelog", &R::changelog),
            json::required("published_at", &R::published_at),
            json::optional("can_update", &R::can_update));
    }
    bool operator==(FlowUpdateInfo const&) const = default;
};

struct CheckUpdatesResponse {
    std::vector<FlowUpdateInfo> updates;

    static constexpr std::string_view json_name = "CheckUpdatesResponse";
    static constexpr auto json_fields() { return json::fields(json::required("updates", &CheckUpdatesResponse::updates)); }
    bool operator==(CheckUpdatesResponse const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::FlowWarning)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowWarningsReply)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowVersionCheck)
ZOLTA_JSON_DECLARE_RECORD(zolta::CheckUpdatesRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::FlowUpdateInfo)
ZOLTA_JSON_DECLARE_RECORD(zolta::CheckUpdatesResponse)
