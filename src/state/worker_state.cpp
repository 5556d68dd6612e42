#include "state/worker_state.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <sys/stat.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/path_equality.h"
#include "core/text.h"
#include "core/time.h"
#include "flows/workflow_normalization.h"
#include "profiles/preferred_profile.h"
#include "state/dev_secrets_dir.h"
#include "state/environment.h"
#include "state/fingerprint.h"
#include "state/folder_grants.h"
#include "state/path_traversal.h"
#include "state/settings_file.h"
#include "state/stale_temporaries.h"
#include "state/unsigned_decimal.h"
#include "state/worker_port.h"
#include "worker/worker_entries.h"

namespace zolta {

namespace fs = std::filesystem;

namespace state {

std::string generate_secret()
{
    return zolta::generate_secret();
}

}

namespace helpers {

std::uint64_t next_queue_seq_from(std::vector<QueueTaskRecord> const& tasks)
{
    std::optional<std::uint64_t> largest;
    for (auto const& task : tasks) {
        std::string_view id = task.id;
        if (auto dash = id.rfind('-'); dash != std::string_view::npos)
            id.remove_prefix(dash + 1);
        if (auto number = parse_unsigned_decimal(id))
            largest = std::max(largest.value_or(0), *number);
    }
    // A stored number at the very top of the range cannot be followed; starting over at 1 beats wrapping to 0.
    if (!largest || *largest == UINT64_MAX)
        return 1;
    return *largest + 1;
}

}

fs::path resolve_default_output_dir(std::optional<fs::path> const& worker_entry, fs::path const& base_folder)
{
    fs::path base = base_folder;
    if (worker_entry && equals_ignoring_ascii_case(worker_entry->filename().native(), "worker.py")
        && worker_entry->has_parent_path())
        base = worker_entry->parent_path();
    return base / "QuorvexData" / "resources" / "images";
}

namespace {

void restrict_folder_to_owner(fs::path const& folder)
{
    // The folder stays usable with looser permissions, so a failure here does not stop start-up.
    ::chmod(folder.c_str(), 0700);
}

Result<void> create_folder(fs::path const& folder, std::string_view what)
{
    if (auto made = make_directories(folder); !made)
        return fail("Cannot create {} {}: {}", what, quoted_path(folder), made.error());
    return {};
}

// A stored folder counts only when it is absolute, a relative one would depend on the working folder, and whole:
// one holding a NUL byte (kept by an older version) names no folder the system can take.
fs::path stored_folder_or(std::optional<std::string> const& stored, fs::path const& fallback)
{
    if (stored && fs::path(*stored).is_absolute() && check_whole_path(*stored))
        return fs::path(*stored);
    return fallback;
}

}

struct WorkerState::Init {
    std::string worker_host;
    std::uint16_t worker_port { 0 };
    bool worker_port_fixed { false };
    std::string python_bin;
    fs::path app_data_dir;
    fs::path config_path;
    fs::path default_profile_dir;
    PersistedConfig config;
    std::vector<WorkflowDefinition> workflows;
    std::vector<QueueTaskRecord> queue_tasks;
    std::optional<std::string> active_profile_id;
    std::optional<std::string> selected_profile_dir;
    std::uint64_t next_queue_seq { 1 };
    fs::path user_flows_dir;
    fs::path default_profiles_base_dir;
    fs::path profiles_base_dir;
    std::optional<fs::path> worker_entry;
    std::optional<std::string> worker_entry_error;
    std::optional<fs::path> mcp_entry;
    std::optional<fs::path> cloak_bin_dir;
    fs::path default_output_dir;
    fs::path output_dir;
};

Result<std::shared_ptr<WorkerState>> WorkerState::create(AppPaths const& paths)
{
    Init init;
    init.worker_host = environment_text("QUORVEX_WORKER_HOST").value_or(std::string(DEFAULT_WORKER_HOST));

    std::optional<std::uint16_t> fixed_port;
    if (auto text = environment_text("QUORVEX_WORKER_PORT"))
        fixed_port = state::parse_worker_port(*text);
    init.worker_port_fixed = fixed_port.has_value();
    init.worker_port = fixed_port ? *fixed_port : state::pick_worker_port(init.worker_host, PREFERRED_WORKER_PORT);

    init.python_bin = environment_text("QUORVEX_PYTHON_BIN").value_or("python3");

    if (!paths.app_data_dir)
        return fail("Cannot resolve app data dir: {}", paths.app_data_dir.error());
    init.app_data_dir = *paths.app_data_dir;
    TRY(create_folder(init.app_data_dir, "app data dir"));
    restrict_folder_to_owner(init.app_data_dir);

    dev_secrets::set_dir(init.app_data_dir);

    // Saves killed before their rename leave temporary files; nothing writes yet, so they can go now.
    if (auto removed = state::remove_stale_temporaries_of_app(init.app_data_dir, init.app_data_dir / "flows"); removed > 0)
        std::fprintf(stderr, "startup: removed %zu temporary files left by interrupted saves\n", removed);

    init.config_path = init.app_data_dir / SETTINGS_FILE_NAME;
    init.default_profile_dir = init.app_data_dir / "default-profile";
    TRY(create_folder(init.default_profile_dir, "default profile directory"));
    restrict_folder_to_owner(init.default_profile_dir);

    init.config = TRY(helpers::load_config_with_legacy_fallback(init.app_data_dir, init.config_path));
    auto& config = init.config;

    init.workflows = helpers::merge_workflow_definitions(std::move(config.workflows));
    init.queue_tasks = normalize_queue_tasks(std::move(config.queue_tasks));

    init.active_profile_id
        = helpers::resolve_preferred_profile_id_from_state(config.profiles, config.active_profile_id, config.profile_dir);
    init.selected_profile_dir
        = helpers::resolve_preferred_profile_dir_from_state(config.profiles, init.active_profile_id, config.profile_dir);

    init.next_queue_seq = helpers::next_queue_seq_from(init.queue_tasks);

    init.user_flows_dir = init.app_data_dir / "flows";
    TRY(create_folder(init.user_flows_dir, "user flows dir"));

    init.default_profiles_base_dir = init.app_data_dir / "profiles";
    init.profiles_base_dir = stored_folder_or(config.profiles_base_dir, init.default_profiles_base_dir);
    TRY(create_folder(init.profiles_base_dir, "profiles base dir"));
    restrict_folder_to_owner(init.profiles_base_dir);

    init.mcp_entry = helpers::resolve_mcp_entry(paths);
    init.cloak_bin_dir = helpers::resolve_cloak_bin_dir(paths);
    if (auto entry = helpers::resolve_worker_entry(paths))
        init.worker_entry = *entry;
    else
        init.worker_entry_error = entry.error();

    init.default_output_dir = resolve_default_output_dir(init.worker_entry, init.app_data_dir);
    init.output_dir = stored_folder_or(config.output_dir, init.default_output_dir);
    TRY(create_folder(init.output_dir, "output dir"));

    // The variable replaces the key in memory only; the next save writes it like any other change.
    if (auto key = environment_text("QUORVEX_API_KEY"); key && !key->empty())
        config.api_key = *key;

    return std::shared_ptr<WorkerState>(new WorkerState(std::move(init)));
}

WorkerState::WorkerState(Init init)
    : m_worker_process("worker process state")
    , m_worker_host(std::move(init.worker_host))
    , m_worker_instance_id("worker instance id")
    , m_worker_entry(std::move(init.worker_entry))
    , m_worker_entry_error("worker entry error state", std::move(init.worker_entry_error))
    , m_mcp_entry(std::move(init.mcp_entry))
    , m_cloak_bin_dir(std::move(init.cloak_bin_dir))
    , m_cloak_cache_dir(init.app_data_dir / "cloak-cache")
    , m_app_data_dir(init.app_data_dir)
    , m_python_bin(std::move(init.python_bin))
    , m_config_path(std::move(init.config_path))
    , m_default_profile_dir(path_text(init.default_profile_dir))
    , m_default_output_dir(std::move(init.default_output_dir))
    , m_default_profiles_base_dir(std::move(init.default_profiles_base_dir))
    , m_output_dir("output settings", std::move(init.output_dir))
    , m_profiles_base_dir("profiles base dir", std::move(init.profiles_base_dir))
    , m_selected_profile_dir("profile settings", std::move(init.selected_profile_dir))
    , m_profiles("profiles", std::move(init.config.profiles))
    , m_proxies("proxies", std::move(init.config.proxies))
    , m_active_profile_id("active profile id", std::move(init.active_profile_id))
    , m_headless_mode("headless mode", init.config.headless_mode)
    , m_public_url("public url", std::move(init.config.public_url))
    , m_api_enabled("api enabled", init.config.api_enabled)
    , m_api_key("api key", std::move(init.config.api_key))
    , m_api_profile_id("api profile id", std::move(init.config.api_profile_id))
    , m_ai_api_enabled("ai api enabled", init.config.ai_api_enabled)
    , m_mcp_enabled("mcp enabled", init.config.mcp_enabled)
    , m_auto_start_enabled("auto start enabled", init.config.auto_start_enabled)
    , m_device_id("device id", std::move(init.config.device_id))
    , m_policy_consent_version("policy consent version", std::move(init.config.policy_consent_version))
    , m_policy_consent_accepted_at("policy consent accepted at", init.config.policy_consent_accepted_at)
    , m_sentry_enabled("sentry enabled", init.config.sentry_enabled)
    , m_cached_sentry_dsn("cached sentry dsn", std::move(init.config.cached_sentry_dsn))
    , m_telemetry_enabled("telemetry enabled", init.config.telemetry_enabled)
    , m_last_telemetry_sent_day("last telemetry sent day", std::move(init.config.last_telemetry_sent_day))
    , m_allowed_folders("allowed folders", std::move(init.config.allowed_folders))
    , m_sensitive_page_guard("sensitive page guard", std::move(init.config.sensitive_page_guard))
    , m_account_profile("account profile")
    , m_worker_token(state::generate_secret())
    , m_user_flows_dir(std::move(init.user_flows_dir))
    , m_flow_covers_dir(init.app_data_dir / "flow-covers")
    , m_store_manifest_path(init.app_data_dir / "store-installed.json")
    , m_flow_trust_path(init.app_data_dir / "flow-trust.json")
    , m_workflows("workflows", std::move(init.workflows))
    , m_queue_tasks("queue tasks", std::move(init.queue_tasks))
    , m_browser_sessions("browser sessions")
    , m_queue_notify(std::make_shared<Notify>())
    , m_active_workflow_runs("active workflow runs")
    , m_notice_claims("notice claims")
    , m_next_queue_seq(init.next_queue_seq)
    , m_worker_port(init.worker_port)
    , m_worker_port_fixed(init.worker_port_fixed)
{
}

std::string WorkerState::base_url() const
{
    return fmt::format("http://{}:{}", m_worker_host, m_worker_port.load());
}

WorkerClient WorkerState::worker_client() const
{
    return WorkerClient(base_url(), m_worker_token);
}

void WorkerState::note_worker_answered()
{
    m_worker_answered_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

namespace {

std::chrono::steady_clock::time_point steady_time_of(std::atomic<std::chrono::steady_clock::rep> const& ticks)
{
    return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(ticks.load(std::memory_order_relaxed)));
}

}

bool WorkerState::worker_answered_within(std::chrono::milliseconds window) const
{
    auto const answered = steady_time_of(m_worker_answered_at);
    if (answered == std::chrono::steady_clock::time_point::min())
        return false;
    return std::chrono::steady_clock::now() - answered < window;
}

void WorkerState::note_status_answered()
{
    m_status_answered_at.store(std::chrono::steady_clock::now().time_since_epoch().count(), std::memory_order_relaxed);
}

std::chrono::steady_clock::time_point WorkerState::worker_heard_at() const
{
    return std::max(steady_time_of(m_worker_answered_at), steady_time_of(m_status_answered_at));
}

std::uint64_t WorkerState::now_millis()
{
    return static_cast<std::uint64_t>(std::max<std::int64_t>(zolta::now_millis(), 0));
}

Result<std::vector<WorkflowDefinition>> WorkerState::list_workflows()
{
    return m_workflows.snapshot();
}

Result<bool> WorkerState::get_global_headless()
{
    return m_headless_mode.snapshot();
}

Result<std::string> WorkerState::effective_output_dir()
{
    return path_text(TRY(m_output_dir.snapshot()));
}

fs::path WorkerState::library_root_dir()
{
    auto folder = m_output_dir.snapshot();
    return folder ? *folder : m_default_output_dir;
}

Result<ProfileSettings> WorkerState::save_output_dir(std::optional<std::string> const& requested)
{
    fs::path target = m_default_output_dir;
    if (requested && !is_blank(*requested)) {
        target = TRY(helpers::validate_path_no_traversal(fs::path(*requested)));
        // The output folder is served to the web interface and the REST library route, so it must be absolute
        // and a folder the grant rule would hand out; it is checked before anything is created there.
        TRY(helpers::check_output_folder(*this, target));
    }
    TRY(create_folder(target, "output dir"));
    TRY(m_output_dir.set(target));
    TRY(persist_all());
    return profile_settings();
}

Result<ProfileSettings> WorkerState::profile_settings()
{
    ProfileSettings settings;
    settings.selected_profile_dir = TRY(m_selected_profile_dir.snapshot());
    settings.effective_profile_dir = settings.selected_profile_dir.value_or(m_default_profile_dir);
    settings.effective_output_dir = TRY(effective_output_dir());
    auto output = TRY(m_output_dir.snapshot());
    if (!same_path(output, m_default_output_dir))
        settings.selected_output_dir = path_text(output);
    settings.default_output_dir = path_text(m_default_output_dir);
    settings.config_path = path_text(m_config_path);
    return settings;
}

Result<ProfileSettings> WorkerState::save_profile_dir(std::optional<std::string> folder)
{
    TRY(m_selected_profile_dir.set(folder));
    TRY(persist_settings(std::move(folder)));
    return profile_settings();
}

Result<std::string> WorkerState::effective_profile_dir()
{
    if (auto selected = TRY(m_selected_profile_dir.snapshot()))
        return *selected;
    if (auto active = TRY(current_active_profile_id())) {
        auto found = TRY(m_profiles.with([&](std::vector<ProfileEntry>& profiles) -> std::optional<std::string> {
            for (auto const& profile : profiles) {
                if (profile.id == *active)
                    return profile.profile_dir;
            }
            return std::nullopt;
        }));
        if (found)
            return *found;
    }
    return m_default_profile_dir;
}

Result<fs::path> WorkerState::worker_entry_path()
{
    if (m_worker_entry)
        return *m_worker_entry;
    auto reason = TRY(m_worker_entry_error.snapshot());
    return fail("Worker binary is missing from app package. {}. Rebuild installer with worker resource included.",
        reason.value_or("Unknown worker entry resolution error"));
}

std::string WorkerState::proxy_entry_to_url(ProxyEntry const& entry)
{
    std::string_view scheme = trim(entry.protocol);
    if (scheme.empty())
        scheme = "http";
    std::string credentials;
    if (entry.username && !entry.username->empty() && entry.password)
        credentials = fmt::format("{}:{}@", *entry.username, *entry.password);
    return fmt::format("{}://{}{}", scheme, credentials, entry.server);
}

std::string WorkerState::sanitize_folder_name(std::string_view name)
{
    std::string valid = lossy_utf8(name);
    std::string replaced;
    replaced.reserve(valid.size());
    for (std::size_t index = 0; index < valid.size();) {
        char32_t code_point = next_code_point(valid, index);
        bool refused = code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F)
            || std::u32string_view(U"\"*/:<>?\\|").find(code_point) != std::u32string_view::npos;
        if (refused)
            replaced.push_back('_');
        else
            append_utf8(replaced, code_point);
    }
    std::string result(trim(replaced));
    while (!result.empty() && result.back() == '.')
        result.pop_back();
    return result;
}

Result<std::optional<std::string>> WorkerState::current_active_profile_id()
{
    auto active = m_active_profile_id.snapshot();
    if (!active)
        return fail("Failed to lock active profile id");
    auto selected = m_selected_profile_dir.snapshot();
    if (!selected)
        return fail("Failed to lock selected profile dir");
    auto profiles = TRY(m_profiles.snapshot());
    return helpers::resolve_preferred_profile_id_from_state(profiles, std::move(*active), std::move(*selected));
}

ProfileFingerprint WorkerState::generate_fingerprint(std::uint64_t seed)
{
    return zolta::generate_fingerprint(seed);
}

Result<void> WorkerState::persist_all()
{
    std::lock_guard save(m_save_mutex);
    auto selected = m_selected_profile_dir.snapshot();
    if (!selected)
        return fail("Failed to lock profile dir");
    return write_settings_locked(std::move(*selected));
}

Result<void> WorkerState::persist_settings(std::optional<std::string> profile_dir)
{
    std::lock_guard save(m_save_mutex);
    return write_settings_locked(std::move(profile_dir));
}

Result<void> WorkerState::write_settings_locked(std::optional<std::string> profile_dir)
{
    PersistedConfig config;
    config.profiles = TRY(m_profiles.snapshot());
    config.active_profile_id = TRY(m_active_profile_id.snapshot());
    auto profiles_base_dir = TRY(m_profiles_base_dir.snapshot());
    auto output_dir = TRY(m_output_dir.snapshot());
    config.headless_mode = TRY(m_headless_mode.snapshot());
    config.public_url = TRY(m_public_url.snapshot());
    config.workflows = TRY(m_workflows.snapshot());
    config.queue_tasks = TRY(m_queue_tasks.snapshot());
    config.proxies = TRY(m_proxies.snapshot());
    config.api_enabled = TRY(m_api_enabled.snapshot());
    config.api_key = TRY(m_api_key.snapshot());
    config.api_profile_id = TRY(m_api_profile_id.snapshot());
    config.ai_api_enabled = TRY(m_ai_api_enabled.snapshot());
    config.mcp_enabled = TRY(m_mcp_enabled.snapshot());
    config.auto_start_enabled = TRY(m_auto_start_enabled.snapshot());
    config.device_id = TRY(m_device_id.snapshot());
    config.policy_consent_version = TRY(m_policy_consent_version.snapshot());
    config.policy_consent_accepted_at = TRY(m_policy_consent_accepted_at.snapshot());
    config.sentry_enabled = TRY(m_sentry_enabled.snapshot());
    config.cached_sentry_dsn = TRY(m_cached_sentry_dsn.snapshot());
    config.telemetry_enabled = TRY(m_telemetry_enabled.snapshot());
    config.last_telemetry_sent_day = TRY(m_last_telemetry_sent_day.snapshot());
    config.allowed_folders = TRY(m_allowed_folders.snapshot());
    config.sensitive_page_guard = TRY(m_sensitive_page_guard.snapshot());

    config.profile_dir = std::move(profile_dir);
    // The default folders are written as null, so a later version with other defaults moves them along. A
    // folder chosen as "<default>/" or "<default>/./" is the default folder too.
    if (!same_path(profiles_base_dir, m_default_profiles_base_dir))
        config.profiles_base_dir = path_text(profiles_base_dir);
    if (!same_path(output_dir, m_default_output_dir))
        config.output_dir = path_text(output_dir);

    return helpers::save_config(m_config_path, config, m_settings_text);
}

}
