#pragma once

// The answer of the folder operations: which profile and output folders are chosen and which are in effect.

#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zolta {

struct ProfileSettings {
    std::optional<std::string> selected_profile_dir;
    std::string effective_profile_dir;
    // Absent while the output folder is the default one.
    std::optional<std::string> selected_output_dir;
    std::string effective_output_dir;
    std::string default_output_dir;
    // The settings file.
    std::string config_path;

    static constexpr std::string_view json_name = "ProfileSettings";
    static constexpr auto json_fields()
    {
        using R = ProfileSettings;
        return json::fields(json::optional("selectedProfileDir", &R::selected_profile_dir),
            json::required("effectiveProfileDir", &R::effective_profile_dir),
            json::optional("selectedOutputDir", &R::selected_output_dir),
            json::required("effectiveOutputDir", &R::effective_output_dir),
            json::required("defaultOutputDir", &R::default_output_dir),
            json::required("configPath", &R::config_path));
    }
    bool operator==(ProfileSettings const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::ProfileSettings)
