#include "state/settings_file.h"

#include <sys/stat.h>

#include "core/files.h"
#include "core/state_file.h"
#include "core/text.h"
#include "json/record_codec.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::PersistedConfig)

namespace zolta::helpers {

namespace fs = std::filesystem;

PersistedConfig default_config()
{
    PersistedConfig config;
    config.auto_start_enabled = false;
    config.telemetry_enabled = false;
    return config;
}

bool is_empty_config(PersistedConfig const& config)
{
    return !config.profile_dir && !config.output_dir && !config.active_profile_id && !config.profiles_base_dir
        && config.profiles.empty() && config.proxies.empty() && config.workflows.empty()
        && config.queue_tasks.empty() && !config.headless_mode;
}

std::string serialize_config(PersistedConfig const& config)
{
    return json::to_json_text(config, json::JsonStyle::Pretty);
}

Result<PersistedConfig> read_config(fs::path const& path)
{
    // Only a missing file is a first start: one that cannot be read now would be written over with defaults by
    // the first save.
    auto bytes = read_state_file_bytes(path);
    if (!bytes)
        return fail("Failed to read settings file {}: {}", quoted_path(path), bytes.error());
    if (!*bytes)
        return default_config();
    auto const& text = *bytes;
    // The file is UTF-8 text; bytes that are not are a read failure, as they would be for any text reader.
    if (!is_valid_utf8(*text))
        return fail("Failed to read settings file {}: {}", quoted_path(path), "stream did not contain valid UTF-8");
    // A queue task keeps what its last run gave back, which may nest as deep as a request may: the file is read
    // with room for the task around it.
    auto value = json::parse_json_strict(*text, json::ENVELOPED_NESTING_DEPTH);
    if (!value)
        return fail("Failed to parse settings file {}: {}", quoted_path(path), value.error());
    auto config = json::read_record<PersistedConfig>(*value);
    if (!config)
        return fail("Failed to parse settings file {}: {}", quoted_path(path), config.error());
    return config;
}

std::vector<fs::path> legacy_config_candidates(fs::path const& app_data_dir)
{
    std::vector<fs::path> candidates { app_data_dir / "Quorvex-settings.json", app_data_dir / "drenik-settings.json" };
    if (app_data_dir.has_parent_path() && app_data_dir.parent_path() != app_data_dir) {
        fs::path parent = app_data_dir.parent_path();
        for (auto folder : { "com.drenik.app", "com.Quorvex.app" }) {
            for (auto name : { "drenik-settings.json", "Quorvex-settings.json", "quorvex-settings.json" })
                candidates.push_back(parent / folder / name);
        }
    }
    return candidates;
}

Result<PersistedConfig> load_config_with_legacy_fallback(fs::path const& app_data_dir, fs::path const& config_path)
{
    auto current = TRY(read_config(config_path));
    if (!is_empty_config(current))
        return current;

    for (auto const& candidate : legacy_config_candidates(app_data_dir)) {
        if (candidate == config_path)
            continue;
        auto legacy = read_config(candidate);
        // A legacy file that cannot be read now is not passed over: the first save would end its migration for
        // good. One that is damaged or can never be read is.
        if (!legacy && is_passing_failure(legacy.error()))
            return fail(std::move(legacy).error());
        if (!legacy || is_empty_config(*legacy))
            continue;
        TRY(save_config(config_path, *legacy));
        return legacy;
    }
    return current;
}

Result<void> write_private_file_atomic(fs::path const& target, std::string_view bytes)
{
    // The core writer takes a unique temporary name opened without following links, flushes the file before
    // the rename and the folder after it, and creates the file 0600 from the start.
    TRY(zolta::write_private_file_atomic(target, bytes));
    restrict_to_owner(target, 0600);
    return {};
}

void restrict_to_owner(fs::path const& path, unsigned bits)
{
    ::chmod(path.c_str(), static_cast<mode_t>(bits));
}

Result<void> save_config(fs::path const& config_path, PersistedConfig const& config)
{
    std::string buffer;
    return save_config(config_path, config, buffer);
}

Result<void> save_config(fs::path const& config_path, PersistedConfig const& config, std::string& buffer)
{
    json::JsonTextWriter out(json::JsonStyle::Pretty, std::move(buffer));
    json::write_json_text(out, config);
    buffer = out.take();
    auto written = write_private_file_atomic(config_path, buffer);
    if (buffer.capacity() > KEPT_SETTINGS_TEXT_BYTES)
        std::string().swap(buffer);
    if (!written)
        return fail("Failed to save settings file {}: {}", quoted_path(config_path), written.error());
    return {};
}

}
