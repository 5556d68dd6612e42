#pragma once

// Crash reports for a Sentry-protocol service. While the user allows it, the application's own fatal errors
// (an uncaught exception reaching std::terminate, a fatal signal, or the deliberate test crash) become reports
// that carry the release, the environment and, once the signed-in profile has been fetched, the account's id
// and e-mail. A dying process cannot be trusted to talk to the network, so a report is written at the moment
// of the crash into the folder of pending reports (a signal writes a report rendered in advance, with
// async-signal-safe calls only) and sent by the next start that has a valid address, if reports are still on
// then. Turning reports off deletes the pending ones: they were captured under a consent now withdrawn.
//
// The address (DSN) comes from the account server and is cached in the settings; each start uses the one an
// earlier start cached. The gate `ENABLED` and the counter `EVENT_COUNT` are read by the report filter on
// whatever thread crashes, so they are lock-free atomics.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "core/result.h"
#include "json/record.h"

namespace zolta {
class WorkerState;
}

namespace zolta::shell {
class AppHandle;
}

namespace zolta::crash_report {

inline std::atomic<bool> ENABLED { false };
inline std::atomic<std::uint32_t> EVENT_COUNT { 0 };

inline constexpr std::uint32_t MAX_REPORTS_PER_RUN = 20;
inline constexpr std::string_view ENVIRONMENT = "production";
inline constexpr std::size_t MAX_BREADCRUMBS = 100;
inline constexpr std::string_view CONFIG_PATH = "/api/config/crash-reporting";
inline constexpr std::string_view TEST_SWITCH = "QUORVEX_SENTRY_TEST";
inline constexpr std::string_view TEST_PANIC_MESSAGE = "zolta crash-report smoke test (deliberate)";
inline constexpr std::string_view PENDING_DIR_NAME = "crash-reports";

// "quorvex-app@0.3.15".
std::string const& release_name();

// A parsed DSN: {scheme}://{public key}[:{secret}]@{host}[:{port}]/[{path}/]{project id}.
struct Dsn {
    std::string scheme;
    std::string public_key;
    std::optional<std::string> secret_key;
    std::string host;
    std::string path;
    std::string project_id;

    // Where reports are posted: {scheme}://{host}{path}/api/{project id}/store/
    std::string store_url() const;
    // The X-Sentry-Auth header value.
    std::string auth_header() const;
    bool operator==(Dsn const&) const = default;
};

std::optional<Dsn> parse_dsn(std::string_view text);

// The reply of the configuration call; other members are ignored.
struct ConfigResponse {
    std::optional<std::string> dsn;

    static constexpr std::string_view json_name = "ConfigResponse";
    static constexpr auto json_fields() { return json::fields(json::optional("dsn", &ConfigResponse::dsn)); }
    bool operator==(ConfigResponse const&) const = default;
};

// The client's settings, fixed when it is set up.
struct ClientOptions {
    Dsn dsn;
    std::string release;
    std::string environment;
    double sample_rate { 1.0 };
    std::size_t max_breadcrumbs { MAX_BREADCRUMBS };
    std::filesystem::path pending_dir;
};

// The filter's gate, safe inside a signal handler: drops everything while reports are off, and everything
// after the first 20 reports of the run (a dropped report while off is not counted).
bool admit();

// The filter applied to every report before it leaves: admit(), then the request keeps only its method (its
// address, query string, data and cookies go, its headers and environment are emptied), and the extra data
// and breadcrumbs are emptied. Nothing when the report is dropped.
std::optional<nlohmann::json> scrub(nlohmann::json report);

// Sets up the process-wide client when the DSN is valid, with the switch as the gate; otherwise nothing
// changes. Installs the handlers that capture fatal errors. The client stays for the rest of the run.
void init(bool enabled, std::optional<std::string> const& dsn, std::filesystem::path const& pending_dir);
// The folder of pending reports in the application data folder recorded at start.
std::optional<std::filesystem::path> default_pending_dir();
// The options of the client set up at start, if one was.
std::optional<ClientOptions> client_options();

// The account named on later reports.
void set_user(std::string const& id, std::string const& email);
void clear_user();
// The account named now, as {"id", "email"}, or null.
nlohmann::json current_user();

// A fatal report of `message` with the current release, environment and user.
nlohmann::json fatal_report(std::string_view message);
// Filters the report and, when it passes, writes it to the folder of pending reports. Without a client
// nothing is captured.
void capture(nlohmann::json report);

// Captures `message` as a fatal error and ends the process abnormally.
[[noreturn]] void panic(std::string_view message);

// Sends the pending reports to the client's address and removes each one the service answered; stops at the
// first that gets no answer (or a 429 or 5xx), or that cannot be read for the moment's reason, which stays for a
// later start. A report that does not parse is removed; one that cannot be read at all is left unsent. Only while reports are on: with
// reports off, the pending reports are deleted unsent.
void send_pending(std::stop_token stop = {});
// The same for the client these options describe.
void send_pending(ClientOptions const& client, std::stop_token stop = {});

// Deletes every pending report in the folder.
void discard_pending(std::filesystem::path const& folder);

// Fetches the address for the next start and caches it in the settings when it changed.
void refresh_dsn_cache(WorkerState& state, std::stop_token stop = {});

// Names the signed-in account on reports (and keeps its profile in the central state) while reports are on.
void refresh_crash_report_identity(WorkerState& state, std::string const& cookie);

// The commands' bodies.
Result<bool> get_sentry_enabled(WorkerState& state);
Result<void> set_sentry_enabled(shell::AppHandle& app, WorkerState& state, bool enabled);
// Never returns when QUORVEX_SENTRY_TEST is exactly "1".
Result<void> trigger_test_panic();

}

ZOLTA_JSON_DECLARE_RECORD(zolta::crash_report::ConfigResponse)
