#pragma once

// The sensitive-page guard that the worker applies while it runs flows, with its allowed pages. Settings file
// (key `sensitive_page_guard`, pretty) and IPC; snake_case keys. See json/record.h for the rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zolta {

// One allowed page: a host, optionally narrowed to one flow and a path prefix.
struct SensitivePageException {
    std::optional<std::string> flow_id;
    std::string host;
    std::optional<std::string> path_prefix;

    static constexpr std::string_view json_name = "SensitivePageException";
    static constexpr auto json_fields()
    {
        using R = SensitivePageException;
        return json::fields(json::optional("flow_id", &R::flow_id),
            json::required("host", &R::host),
            json::optional("path_prefix", &R::path_prefix));
    }
    bool operator==(SensitivePageException const&) const = default;
};

// The default value (an empty object reads the same) is an enabled guard with no exceptions.
struct SensitivePageGuard {
    bool enabled = true;
    std::vector<SensitivePageException> exceptions;

    static constexpr std::string_view json_name = "SensitivePageGuard";
    static constexpr auto json_fields()
    {
        using R = SensitivePageGuard;
        return json::fields(json::optional("enabled", &R::enabled), json::optional("exceptions", &R::exceptions));
    }
    bool operator==(SensitivePageGuard const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::SensitivePageException)
ZOLTA_JSON_DECLARE_RECORD(zolta::SensitivePageGuard)
