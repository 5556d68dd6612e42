#pragma once

// A browser extension staged for one profile and described to the user before installing: what the preview
// commands answer and what `extension_install` receives back unchanged. camelCase keys. See json/record.h for
// the reading and writing rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/record.h"

namespace zolta {

struct ExtensionPreview {
    // Names the staging folder of this preview.
    std::string token;
    // The extension's folder name within the profile, and its identity there.
    std::string key;
    std::string name;
    std::string version;
    // "file" for a file or folder preview, "store" for a store preview.
    std::string source;
    std::optional<std::string> store_id;
    std::optional<std::string> file_name;
    std::vector<std::string> permissions;
    bool all_sites = false;
    // The profile already holds a copy under this key, which installing replaces.
    bool replaces = false;

    static constexpr std::string_view json_name = "ExtensionPreview";
    static constexpr auto json_fields()
    {
        using R = ExtensionPreview;
        return json::fields(json::required("token", &R::token),
            json::required("key", &R::key),
            json::required("name", &R::name),
            json::required("version", &R::version),
            json::required("source", &R::source),
            json::optional("storeId", &R::store_id),
            json::optional("fileName", &R::file_name),
            json::required("permissions", &R::permissions),
            json::required("allSites", &R::all_sites),
            json::required("replaces", &R::replaces));
    }
    bool operator==(ExtensionPreview const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::ExtensionPreview)
