#pragma once

// Bodies and replies of the worker's remote-browser endpoints, which open, probe and close a browser held by
// an outside browser manager. snake_case keys. See json/record.h for the reading and writing rules.

#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zolta {

// Body of POST /check-remote-browser; `ws_endpoint` is the profile's remote API address.
struct CheckRemoteBrowserPayload {
    std::string ws_endpoint;

    static constexpr std::string_view json_name = "CheckRemoteBrowserPayload";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("ws_endpoint", &CheckRemoteBrowserPayload::ws_endpoint));
    }
    bool operator==(CheckRemoteBrowserPayload const&) const = default;
};

// Reply of POST /check-remote-browser, handed to the web UI unchanged.
struct CheckRemoteBrowserResult {
    bool ok = false;
    std::optional<std::string> url;
    std::optional<std::string> title;
    std::optional<std::string> screenshot;
    std::optional<std::string> error;

    static constexpr std::string_view json_name = "CheckRemoteBrowserResult";
    static constexpr auto json_fields()
    {
        using R = CheckRemoteBrowserResult;
        return json::fields(json::required("ok", &R::ok),
            json::optional("url", &R::url),
            json::optional("title", &R::title),
            json::optional("screenshot", &R::screenshot),
            json::optional("error", &R::error));
    }
    bool operator==(CheckRemoteBrowserResult const&) const = default;
};

// Body of POST /open-remote-browser; its reply is read as a generic object by the caller.
struct OpenRemoteBrowserPayload {
    std::string session_id;
    std::string ws_endpoint;
    std::optional<std::string> profile_dir;
    std::optional<std::string> browser_type;
    std::optional<std::string> remote_profile_id;
    std::optional<std::string> proxy;

    static constexpr std::string_view json_name = "OpenRemoteBrowserPayload";
    static constexpr auto json_fields()
    {
        using R = OpenRemoteBrowserPayload;
        return json::fields(json::required("session_id", &R::session_id),
            json::required("ws_endpoint", &R::ws_endpoint),
            json::optional("profile_dir", &R::profile_dir),
            json::optional("browser_type", &R::browser_type),
            json::optional("remote_profile_id", &R::remote_profile_id),
            json::optional("proxy", &R::proxy));
    }
    bool operator==(OpenRemoteBrowserPayload const&) const = default;
};

// Body of POST /close-remote-browser.
struct CloseBrowserPayload {
    std::string session_id;

    static constexpr std::string_view json_name = "CloseBrowserPayload";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("session_id", &CloseBrowserPayload::session_id));
    }
    bool operator==(CloseBrowserPayload const&) const = default;
};

// Reply of POST /close-remote-browser; further keys are ignored.
struct CloseBrowserWorkerResponse {
    bool ok = false;

    static constexpr std::string_view json_name = "CloseBrowserWorkerResponse";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("ok", &CloseBrowserWorkerResponse::ok));
    }
    bool operator==(CloseBrowserWorkerResponse const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::CheckRemoteBrowserPayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::CheckRemoteBrowserResult)
ZOLTA_JSON_DECLARE_RECORD(zolta::OpenRemoteBrowserPayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::CloseBrowserPayload)
ZOLTA_JSON_DECLARE_RECORD(zolta::CloseBrowserWorkerResponse)
