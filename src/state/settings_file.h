#pragma once

// The settings file `quorvex-settings.json`: the record it holds, how it is read (with the one-time migration
// from the files that earlier versions wrote) and how it is written.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"
#include "state/profile_records.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/workflow_records.h"

namespace zolta {

inline constexpr std::string_view SETTINGS_FILE_NAME = "quorvex-settings.json";

// Everything that outlives a run of the application. The member initialisers are the values for keys missing
// from a file that exists; a missing file reads as default_config() instead.
struct PersistedConfig {
    std::optional<std::string> profile_dir;
    std::optional<std::string> output_dir;
    std::vector<ProfileEntry> profiles;
    std::vector<ProxyEntry> proxies;
    std::optional<std::string> active_profile_id;
    std::optional<std::string> profiles_base_dir;
    bool headless_mode = false;
    std::optional<std::string> public_url;
    std::vector<WorkflowDefinition> workflows;
    std::vector<QueueTaskRecord> queue_tasks;
    bool api_enabled = false;
    std::optional<std::string> api_key;
    std::optional<std::string> api_profile_id;
    bool mcp_enabled = false;
    bool ai_api_enabled = false;
    bool auto_start_enabled = true;
    std::optional<std::string> device_id;
    std::optional<std::string> policy_consent_version;
    // Whole seconds since the Unix epoch.
    std::optional<std::int64_t> policy_consent_accepted_at;
    bool sentry_enabled = false;
    std::optional<std::string> cached_sentry_dsn;
    bool telemetry_enabled = true;
    std::optional<std::string> last_telemetry_sent_day;
    std::vector<std::string> allowed_folders;
    SensitivePageGuard sensitive_page_guard;

    static constexpr std::string_view json_name = "PersistedConfig";
    static constexpr auto json_fields()
    {
        using R = PersistedConfig;
        return json::fields(json::optional("profile_dir", &R::profile_dir),
            json::optional("output_dir", &R::output_dir),
            json::optional("profiles", &R::profiles),
            json::optional("proxies", &R::proxies),
            json::optional("active_profile_id", &R::active_profile_id),
            json::optional("profiles_base_dir", &R::profiles_base_dir),
            json::optional("headless_mode", &R::headless_mode),
            json::optional("public_url", &R::public_url),
            json::optional("workflows", &R::workflows),
            json::optional("queue_tasks", &R::queue_tasks),
            json::optional("api_enabled", &R::api_enabled),
            json::optional("api_key", &R::api_key),
            json::optional("api_profile_id", &R::api_profile_id),
            json::optional("mcp_enabled", &R::mcp_enabled),
            json::optional("ai_api_enabled", &R::ai_api_enabled),
            json::optional("auto_start_enabled", &R::auto_start_enabled),
            json::optional("device_id", &R::device_id),
            json::optional("policy_consent_version", &R::policy_consent_version),
            json::optional("policy_consent_accepted_at", &R::policy_consent_accepted_at),
            json::optional("sentry_enabled", &R::sentry_enabled),
            json::optional("cached_sentry_dsn", &R::cached_sentry_dsn),
            json::optional("telemetry_enabled", &R::telemetry_enabled),
            json::optional("last_telemetry_sent_day", &R::last_telemetry_sent_day),
            json::optional("allowed_folders", &R::allowed_folders),
            json::optional("sensitive_page_guard", &R::sensitive_page_guard));
    }
    bool operator==(PersistedConfig const&) const = default;
};

namespace helpers {

// The configuration of a first start, when no settings file exists: every switch off (start at login and
// telemetry included), nothing chosen, the sensitive-page guard on.
PersistedConfig default_config();

// True when nothing a user would miss is set: no folder or active profile chosen, no profiles, proxies,
// workflows or queue tasks, headless mode off. Such a configuration lets the migration search run.
bool is_empty_config(PersistedConfig const& config);

// The file's text: pretty JSON, two spaces per level, no final newline.
std::string serialize_config(PersistedConfig const& config);

// Reads one settings file. A missing file answers default_config(); a file that cannot be read (for any other
// reason: no permission, no file handle, an I/O error) or parsed is an error naming the path.
Result<PersistedConfig> read_config(std::filesystem::path const& path);

// The files that earlier versions wrote, in the order they are searched.
std::vector<std::filesystem::path> legacy_config_candidates(std::filesystem::path const& app_data_dir);

// Reads the settings file; while it is missing or empty, takes the first legacy file that holds a configuration
// that is not empty and writes it to `config_path` in the current form. Legacy files are left in place. A legacy
// file that cannot be read for the moment's reason (core/state_file.h) fails the load rather than be passed over.
Result<PersistedConfig> load_config_with_legacy_fallback(std::filesystem::path const& app_data_dir,
    std::filesystem::path const& config_path);

// Writes a file private to the user (0600) so that it is always either the old or the complete new content.
// Errors are the system's text.
Result<void> write_private_file_atomic(std::filesystem::path const& target, std::string_view bytes);

// Sets permission bits; failures are ignored (the caller goes on either way).
void restrict_to_owner(std::filesystem::path const& path, unsigned bits);

// Serialises and writes the configuration, with the save's error texts.
Result<void> save_config(std::filesystem::path const& config_path, PersistedConfig const& config);

// The largest text whose room `buffer` keeps after a save.
inline constexpr std::size_t KEPT_SETTINGS_TEXT_BYTES = 8 * 1024 * 1024;

// The same, serialising into `buffer`, whose capacity is kept for the next save: the settings of a large
// queue are megabytes, and growing a fresh string to that size on every save costs more than the rest of it.
// A text past KEPT_SETTINGS_TEXT_BYTES is given back instead, as what is kept stays resident between saves: a
// queue whose tasks keep large results makes a text of hundreds of megabytes.
Result<void> save_config(std::filesystem::path const& config_path, PersistedConfig const& config,
    std::string& buffer);

}

}

ZOLTA_JSON_DECLARE_RECORD(zolta::PersistedConfig)
