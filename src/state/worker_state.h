#pragma once

// The application's central state: the worker's address and token, the data folders and fixed file paths,
// every persisted setting, and the run-time registries. Created once at start-up and shared by every command,
// REST handler and background task until the process exits.
//
// Every mutable member sits in its own Guarded lock and is copied or changed under it, one lock at a time;
// the worker port and the run and queue counters are atomic. After changing a persisted member, the changer
// calls persist_all() with no lock held.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "core/guarded.h"
#include "core/notify.h"
#include "core/result.h"
#include "state/account_profile.h"
#include "state/active_workflow_run.h"
#include "state/notice_claims.h"
#include "state/app_paths.h"
#include "state/profile_records.h"
#include "state/profile_settings.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/worker_start_watch.h"
#include "state/workflow_records.h"
#include "worker/worker_client.h"

namespace zolta {

// The running worker process, as the worker's supervision code records it.
struct WorkerProcessHandle {
    pid_t pid { -1 };
    // When it was started: a worker that has not answered yet has been silent since then.
    std::chrono::steady_clock::time_point started_at {};
};

namespace state {

// A fresh secret of 43 URL-safe base64 characters (32 random bytes).
std::string generate_secret();

}

namespace helpers {

// The queue's next sequence number after a restart: one more than the largest number after the last "-" of
// any task id (an id without "-" is read whole), or 1 when no id ends in a number.
std::uint64_t next_queue_seq_from(std::vector<QueueTaskRecord> const& tasks);

}

// QuorvexData/resources/images under the folder of a "worker.py" worker entry (a development checkout keeps
// its images there), else under `base_folder`.
std::filesystem::path resolve_default_output_dir(std::optional<std::filesystem::path> const& worker_entry,
    std::filesystem::path const& base_folder);

class WorkerState {
public:
    static constexpr std::string_view DEFAULT_WORKER_HOST = "127.0.0.1";
    static constexpr std::uint16_t PREFERRED_WORKER_PORT = 3838;

    // Resolves the data folders, loads the settings file (migrating an older one) and fills every member.
    // The first failure ends construction with its text; folders created up to then stay.
    static Result<std::shared_ptr<WorkerState>> create(AppPaths const& paths);

    WorkerState(WorkerState const&) = delete;
    WorkerState& operator=(WorkerState const&) = delete;

    // "http://{host}:{port}" with the current port.
    std::string base_url() const;

    // A new client for the worker that carries the worker token header; one per request or stream.
    WorkerClient worker_client() const;

    // Milliseconds since the Unix epoch; 0 when the clock reads earlier.
    static std::uint64_t now_millis();

    // When the worker last answered a relayed call. A caller that heard from it a moment ago takes it for
    // running without asking for its health first; a worker that has gone since shows up as a refused
    // connection, which is what checks it again.
    void note_worker_answered();
    bool worker_answered_within(std::chrono::milliseconds window) const;
    // When the worker last answered its status probe, with a reply readable or not. Kept apart from the relayed
    // answers above, whose freshness lets a caller skip the health check.
    void note_status_answered();
    // When the worker was last heard from, by a relayed call or its status probe; time_point::min() before then.
    std::chrono::steady_clock::time_point worker_heard_at() const;

    Result<std::vector<WorkflowDefinition>> list_workflows();
    Result<bool> get_global_headless();

    // The output folder as text.
    Result<std::string> effective_output_dir();

    // The root of the media library: the output folder, or the default one while its lock is broken.
    std::filesystem::path library_root_dir();

    // Sets the output folder (the default one for an absent or blank request), creates it and saves.
    Result<ProfileSettings> save_output_dir(std::optional<std::string> const& requested);

    Result<ProfileSettings> profile_settings();

    // Records the selected profile folder (neither created nor checked) and saves.
    Result<ProfileSettings> save_profile_dir(std::optional<std::string> folder);

    // The selected profile folder, else the active profile's folder, else the default one.
    Result<std::string> effective_profile_dir();

    // The worker entry found at start, or why there is none.
    Result<std::filesystem::path> worker_entry_path();

    // "{scheme}://{user}:{password}@{server}", credentials only when both are given.
    static std::string proxy_entry_to_url(ProxyEntry const& entry);

    // A name made safe for a folder: characters that file systems refuse become "_", surrounding white space
    // and trailing dots go. May be empty.
    static std::string sanitize_folder_name(std::string_view name);

    // The profile a run or a folder query uses when it names none.
    Result<std::optional<std::string>> current_active_profile_id();

    static ProfileFingerprint generate_fingerprint(std::uint64_t seed);

    // Copies every persisted member and rewrites the settings file, recording the selected profile folder.
    Result<void> persist_all();

    // The same, recording `profile_dir` as the profile folder.
    Result<void> persist_settings(std::optional<std::string> profile_dir);

    // Fixed members.
    std::string const& worker_host() const { return m_worker_host; }
    bool worker_port_fixed() const { return m_worker_port_fixed; }
    std::optional<std::filesystem::path> const& worker_entry() const { return m_worker_entry; }
    std::optional<std::filesystem::path> const& mcp_entry() const { return m_mcp_entry; }
    std::optional<std::filesystem::path> const& cloak_bin_dir() const { return m_cloak_bin_dir; }
    std::filesystem::path const& cloak_cache_dir() const { return m_cloak_cache_dir; }
    std::filesystem::path const& app_data_dir() const { return m_app_data_dir; }
    std::string const& python_bin() const { return m_python_bin; }
    std::filesystem::path const& config_path() const { return m_config_path; }
    std::string const& default_profile_dir() const { return m_default_profile_dir; }
    std::filesystem::path const& default_output_dir() const { return m_default_output_dir; }
    std::filesystem::path const& default_profiles_base_dir() const { return m_default_profiles_base_dir; }
    std::string const& worker_token() const { return m_worker_token; }
    std::filesystem::path const& user_flows_dir() const { return m_user_flows_dir; }
    std::filesystem::path const& flow_covers_dir() const { return m_flow_covers_dir; }
    std::filesystem::path const& store_manifest_path() const { return m_store_manifest_path; }
    std::filesystem::path const& flow_trust_path() const { return m_flow_trust_path; }
    std::shared_ptr<Notify> const& queue_notify() const { return m_queue_notify; }

    // Atomic members.
    std::atomic<std::uint16_t>& worker_port() { return m_worker_port; }
    std::atomic<std::uint64_t>& next_run_id() { return m_next_run_id; }
    std::atomic<std::uint64_t>& next_queue_seq() { return m_next_queue_seq; }

    // Locked members. NOTE: The selected profile folder's lock is named "profile settings"; callers that
    // report it under another name ("profile dir", "selected profile dir") say so themselves.
    Guarded<std::optional<WorkerProcessHandle>>& worker_process() { return m_worker_process; }
    // Held through a whole start sequence of the worker (health check, spawn, wait for health), so that callers
    // arriving together start one worker instead of each replacing the other's. Never taken with a member lock.
    std::mutex& worker_start_mutex() { return m_worker_start_mutex; }
    // Whether a worker start is expected or under way, for the work that waits for it.
    WorkerStartWatch& worker_starts() { return m_worker_starts; }
    Guarded<std::string>& worker_instance_id() { return m_worker_instance_id; }
    Guarded<std::optional<std::string>>& worker_entry_error() { return m_worker_entry_error; }
    Guarded<std::filesystem::path>& output_dir() { return m_output_dir; }
    Guarded<std::filesystem::path>& profiles_base_dir() { return m_profiles_base_dir; }
    Guarded<std::optional<std::string>>& selected_profile_dir() { return m_selected_profile_dir; }
    Guarded<std::vector<ProfileEntry>>& profiles() { return m_profiles; }
    Guarded<std::vector<ProxyEntry>>& proxies() { return m_proxies; }
    Guarded<std::optional<std::string>>& active_profile_id() { return m_active_profile_id; }
    Guarded<bool>& headless_mode() { return m_headless_mode; }
    Guarded<std::optional<std::string>>& public_url() { return m_public_url; }
    Guarded<bool>& api_enabled() { return m_api_enabled; }
    Guarded<std::optional<std::string>>& api_key() { return m_api_key; }
    Guarded<std::optional<std::string>>& api_profile_id() { return m_api_profile_id; }
    Guarded<bool>& ai_api_enabled() { return m_ai_api_enabled; }
    Guarded<bool>& mcp_enabled() { return m_mcp_enabled; }
    Guarded<bool>& auto_start_enabled() { return m_auto_start_enabled; }
    Guarded<std::optional<std::string>>& device_id() { return m_device_id; }
    Guarded<std::optional<std::string>>& policy_consent_version() { return m_policy_consent_version; }
    Guarded<std::optional<std::int64_t>>& policy_consent_accepted_at() { return m_policy_consent_accepted_at; }
    Guarded<bool>& sentry_enabled() { return m_sentry_enabled; }
    Guarded<std::optional<std::string>>& cached_sentry_dsn() { return m_cached_sentry_dsn; }
    Guarded<bool>& telemetry_enabled() { return m_telemetry_enabled; }
    Guarded<std::optional<std::string>>& last_telemetry_sent_day() { return m_last_telemetry_sent_day; }
    Guarded<std::vector<std::string>>& allowed_folders() { return m_allowed_folders; }
    Guarded<SensitivePageGuard>& sensitive_page_guard() { return m_sensitive_page_guard; }
    Guarded<std::optional<AccountProfile>>& account_profile() { return m_account_profile; }
    Guarded<std::vector<WorkflowDefinition>>& workflows() { return m_workflows; }
    Guarded<std::vector<QueueTaskRecord>>& queue_tasks() { return m_queue_tasks; }
    Guarded<std::map<std::string, std::string>>& browser_sessions() { return m_browser_sessions; }
    Guarded<std::map<std::uint64_t, ActiveWorkflowRun>>& active_workflow_runs() { return m_active_workflow_runs; }
    Guarded<NoticeClaims>& notice_claims() { return m_notice_claims; }

private:
    struct Init;
    explicit WorkerState(Init init);

    // Copies the persisted members in their fixed order and writes the file; the caller holds m_save_mutex.
    Result<void> write_settings_locked(std::optional<std::string> profile_dir);

    Guarded<std::optional<WorkerProcessHandle>> m_worker_process;
    std::string const m_worker_host;
    Guarded<std::string> m_worker_instance_id;
    std::optional<std::filesystem::path> const m_worker_entry;
    Guarded<std::optional<std::string>> m_worker_entry_error;
    std::optional<std::filesystem::path> const m_mcp_entry;
    std::optional<std::filesystem::path> const m_cloak_bin_dir;
    std::filesystem::path const m_cloak_cache_dir;
    std::filesystem::path const m_app_data_dir;
    std::string const m_python_bin;
    std::filesystem::path const m_config_path;
    std::string const m_default_profile_dir;
    std::filesystem::path const m_default_output_dir;
    std::filesystem::path const m_default_profiles_base_dir;
    Guarded<std::filesystem::path> m_output_dir;
    Guarded<std::filesystem::path> m_profiles_base_dir;
    Guarded<std::optional<std::string>> m_selected_profile_dir;
    Guarded<std::vector<ProfileEntry>> m_profiles;
    Guarded<std::vector<ProxyEntry>> m_proxies;
    Guarded<std::optional<std::string>> m_active_profile_id;
    Guarded<bool> m_headless_mode;
    Guarded<std::optional<std::string>> m_public_url;
    Guarded<bool> m_api_enabled;
    Guarded<std::optional<std::string>> m_api_key;
    Guarded<std::optional<std::string>> m_api_profile_id;
    Guarded<bool> m_ai_api_enabled;
    Guarded<bool> m_mcp_enabled;
    Guarded<bool> m_auto_start_enabled;
    Guarded<std::optional<std::string>> m_device_id;
    Guarded<std::optional<std::string>> m_policy_consent_version;
    Guarded<std::optional<std::int64_t>> m_policy_consent_accepted_at;
    Guarded<bool> m_sentry_enabled;
    Guarded<std::optional<std::string>> m_cached_sentry_dsn;
    Guarded<bool> m_telemetry_enabled;
    Guarded<std::optional<std::string>> m_last_telemetry_sent_day;
    Guarded<std::vector<std::string>> m_allowed_folders;
    Guarded<SensitivePageGuard> m_sensitive_page_guard;
    Guarded<std::optional<AccountProfile>> m_account_profile;
    std::string const m_worker_token;
    std::filesystem::path const m_user_flows_dir;
    std::filesystem::path const m_flow_covers_dir;
    std::filesystem::path const m_store_manifest_path;
    std::filesystem::path const m_flow_trust_path;
    Guarded<std::vector<WorkflowDefinition>> m_workflows;
    Guarded<std::vector<QueueTaskRecord>> m_queue_tasks;
    Guarded<std::map<std::string, std::string>> m_browser_sessions;
    std::shared_ptr<Notify> const m_queue_notify;
    Guarded<std::map<std::uint64_t, ActiveWorkflowRun>> m_active_workflow_runs;
    Guarded<NoticeClaims> m_notice_claims;
    std::atomic<std::uint64_t> m_next_run_id { 1 };
    std::atomic<std::uint64_t> m_next_queue_seq;
    std::atomic<std::uint16_t> m_worker_port;
    bool const m_worker_port_fixed;
    // The steady clock's reading, in its own ticks, at the worker's last relayed answer.
    std::atomic<std::chrono::steady_clock::rep> m_worker_answered_at { std::chrono::steady_clock::time_point::min().time_since_epoch().count() };
    // The same at the status probe's last answer.
    std::atomic<std::chrono::steady_clock::rep> m_status_answered_at { std::chrono::steady_clock::time_point::min().time_since_epoch().count() };

    // Held by a save from the first member copy through the rename, so saves never interleave and an older
    // snapshot never lands after a newer one. Always taken before any member lock, never while holding one.
    std::mutex m_save_mutex;
    // The last save's text, kept for its capacity (helpers::save_config); guarded by m_save_mutex.
    std::string m_settings_text;

    std::mutex m_worker_start_mutex;
    WorkerStartWatch m_worker_starts;
};

}
