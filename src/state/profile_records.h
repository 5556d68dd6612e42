#pragma once

// The browser-profile records: profiles with their fingerprints and extensions, saved proxies, the browsers the
// worker has open, the REST body that changes a fingerprint, and the browser settings a run hands the worker.
// Each lists its JSON keys once; see json/record.h for the reading and writing rules.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zolta {

// What a stored profile without `browserType` is held by.
inline constexpr std::string_view DEFAULT_BROWSER_TYPE = "adspower";

std::string default_browser_type();

// A profile's browser identity.
struct ProfileFingerprint {
    std::string os;
    std::string timezone;
    std::uint32_t screen_width = 0;
    std::uint32_t screen_height = 0;
    double latitude = 0;
    double longitude = 0;
    std::string locale;

    static constexpr std::string_view json_name = "ProfileFingerprint";
    static constexpr auto json_fields()
    {
        using R = ProfileFingerprint;
        return json::fields(json::required("os", &R::os),
            json::required("timezone", &R::timezone),
            json::required("screenWidth", &R::screen_width),
            json::required("screenHeight", &R::screen_height),
            json::required("latitude", &R::latitude),
            json::required("longitude", &R::longitude),
            json::required("locale", &R::locale));
    }
    bool operator==(ProfileFingerprint const&) const = default;
};

// One browser extension installed in one profile.
struct ProfileExtension {
    std::string key;
    std::string name;
    std::string version;
    std::string source;
    std::optional<std::string> store_id;
    bool enabled = true;
    bool all_sites = false;
    std::vector<std::string> permissions;
    std::uint64_t added_at = 0;

    static constexpr std::string_view json_name = "ProfileExtension";
    static constexpr auto json_fields()
    {
        using R = ProfileExtension;
        return json::fields(json::required("key", &R::key),
            json::required("name", &R::name),
            json::required("version", &R::version),
            json::required("source", &R::source),
            json::optional("storeId", &R::store_id),
            json::required("enabled", &R::enabled),
            json::optional("allSites", &R::all_sites),
            json::optional("permissions", &R::permissions),
            json::optional("addedAt", &R::added_at));
    }
    bool operator==(ProfileExtension const&) const = default;
};

// One browser profile. Settings file (array `profiles`), IPC and REST answers.
struct ProfileEntry {
    std::string id;
    std::string name;
    std::string profile_dir;
    std::optional<std::string> proxy;
    std::uint64_t created_at = 0;
    std::uint64_t updated_at = 0;
    std::optional<ProfileFingerprint> fingerprint;
    std::optional<bool> headless_override;
    std::string browser_type = std::string(DEFAULT_BROWSER_TYPE);
    std::optional<std::string> proxy_id;
    std::optional<std::string> remote_profile_id;
    std::optional<std::string> remote_api_url;
    std::optional<std::string> usage_notes;
    std::vector<ProfileExtension> extensions;

    static constexpr std::string_view json_name = "ProfileEntry";
    static constexpr auto json_fields()
    {
        using R = ProfileEntry;
        return json::fields(json::required("id", &R::id),
            json::required("name", &R::name),
            json::required("profileDir", &R::profile_dir),
            json::optional("proxy", &R::proxy),
            json::required("createdAt", &R::created_at),
            json::optional("updatedAt", &R::updated_at),
            json::optional("fingerprint", &R::fingerprint),
            json::optional("headlessOverride", &R::headless_override),
            json::optional("browserType", &R::browser_type),
            json::optional("proxyId", &R::proxy_id),
            json::optional("remoteProfileId", &R::remote_profile_id),
            json::optional("remoteApiUrl", &R::remote_api_url),
            json::optional("usageNotes", &R::usage_notes),
            json::optional("extensions", &R::extensions));
    }
    bool operator==(ProfileEntry const&) const = default;
};

// One saved proxy. Settings file (array `proxies`) and IPC answers.
// NOTE: The password stays in the settings file, which is private to the user, because the worker reads the
// proxies from that file.
struct ProxyEntry {
    std::string id;
    std::string name;
    std::string server;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::string protocol;
    std::optional<std::string> notes;
    std::uint64_t created_at = 0;

    static constexpr std::string_view json_name = "ProxyEntry";
    static constexpr auto json_fields()
    {
        using R = ProxyEntry;
        return json::fields(json::required("id", &R::id),
            json::required("name", &R::name),
            json::required("server", &R::server),
            json::optional("username", &R::username),
            json::optional("password", &R::password),
            json::required("protocol", &R::protocol),
            json::optional("notes", &R::notes),
            json::required("createdAt", &R::created_at));
    }
    bool operator==(ProxyEntry const&) const = default;
};

// One profile browser the worker has open, read from its browser list (which may use snake_case keys) and
// written to the web UI in camelCase.
struct OpenBrowserInfo {
    std::string profile_id;
    std::string browser_type;
    bool headless = false;
    std::uint32_t tabs = 0;
    std::uint32_t busy = 0;
    std::uint32_t agent_tabs = 0;

    static constexpr std::string_view json_name = "OpenBrowserInfo";
    static constexpr auto json_fields()
    {
        using R = OpenBrowserInfo;
        return json::fields(json::required("profileId", &R::profile_id).alias("profile_id"),
            json::required("browserType", &R::browser_type).alias("browser_type"),
            json::required("headless", &R::headless),
            json::required("tabs", &R::tabs),
            json::required("busy", &R::busy),
            json::required("agentTabs", &R::agent_tabs).alias("agent_tabs"));
    }
    bool operator==(OpenBrowserInfo const&) const = default;
};

// Body of the REST request that changes a profile's fingerprint; a missing key leaves that part to the handler.
struct RestUpdateProfileFingerprintRequest {
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::optional<std::string> os;
    std::optional<std::uint32_t> screen_width;
    std::optional<std::uint32_t> screen_height;
    std::optional<double> latitude;
    std::optional<double> longitude;

    static constexpr std::string_view json_name = "RestUpdateProfileFingerprintRequest";
    static constexpr auto json_fields()
    {
        using R = RestUpdateProfileFingerprintRequest;
        return json::fields(json::optional("locale", &R::locale),
            json::optional("timezone", &R::timezone),
            json::optional("os", &R::os),
            json::optional("screenWidth", &R::screen_width),
            json::optional("screenHeight", &R::screen_height),
            json::optional("latitude", &R::latitude),
            json::optional("longitude", &R::longitude));
    }
    bool operator==(RestUpdateProfileFingerprintRequest const&) const = default;
};

// The browser settings of one profile for a run, as the worker receives them (snake_case keys). Built by the
// central state from a profile and the proxy list.
struct ProfileForWorkflow {
    std::string profile_dir;
    std::optional<std::string> proxy;
    bool headless = false;
    std::string browser_type;
    std::optional<std::string> remote_api_url;
    std::optional<std::string> remote_profile_id;
    std::optional<std::string> locale;

    static constexpr std::string_view json_name = "ProfileForWorkflow";
    static constexpr auto json_fields()
    {
        using R = ProfileForWorkflow;
        return json::fields(json::required("profile_dir", &R::profile_dir),
            json::optional("proxy", &R::proxy),
            json::required("headless", &R::headless),
            json::required("browser_type", &R::browser_type),
            json::optional("remote_api_url", &R::remote_api_url),
            json::optional("remote_profile_id", &R::remote_profile_id),
            json::optional("locale", &R::locale));
    }
    bool operator==(ProfileForWorkflow const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::ProfileFingerprint)
ZOLTA_JSON_DECLARE_RECORD(zolta::ProfileExtension)
ZOLTA_JSON_DECLARE_RECORD(zolta::ProfileEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::ProxyEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::OpenBrowserInfo)
ZOLTA_JSON_DECLARE_RECORD(zolta::RestUpdateProfileFingerprintRequest)
ZOLTA_JSON_DECLARE_RECORD(zolta::ProfileForWorkflow)
