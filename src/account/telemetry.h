#pragma once

// The daily usage report: once per local calendar day, while the user allows it and a device id exists, the
// worker's per-day run summary is sorted into store, built-in and the user's own flows and uploaded to the
// account server. The report names no account: its only identity is the device id.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "json/record.h"

namespace zolta {
class WorkerState;
}

namespace zolta::shell {
class AppHandle;
}

namespace zolta::telemetry {

struct WorkerSummaryError {
    std::string error_kind;
    std::optional<std::string> node_type;
    std::optional<std::string> node_id;
    std::uint32_t count { 0 };

    static constexpr std::string_view json_name = "WorkerSummaryError";
    static constexpr auto json_fields()
    {
        using R = WorkerSummaryError;
        return json::fields(json::required("error_kind", &R::error_kind), json::optional("node_type", &R::node_type),
            json::optional("node_id", &R::node_id), json::required("count", &R::count));
    }
    bool operator==(WorkerSummaryError const&) const = default;
};

struct WorkerSummaryFlow {
    std::optional<std::string> flow_id;
    std::optional<std::string> flow_name;
    std::uint32_t runs { 0 };
    std::uint32_t ok { 0 };
    std::uint32_t failed { 0 };
    std::uint32_t cancelled { 0 };
    std::uint64_t total_duration_ms { 0 };
    std::vector<WorkerSummaryError> errors;

    static constexpr std::string_view json_name = "WorkerSummaryFlow";
    static constexpr auto json_fields()
    {
        using R = WorkerSummaryFlow;
        return json::fields(json::optional("flow_id", &R::flow_id), json::optional("flow_name", &R::flow_name),
            json::required("runs", &R::runs), json::required("ok", &R::ok), json::required("failed", &R::failed),
            json::required("cancelled", &R::cancelled), json::required("total_duration_ms", &R::total_duration_ms),
            json::optional("errors", &R::errors));
    }
    bool operator==(WorkerSummaryFlow const&) const = default;
};

struct WorkerSummaryDay {
    std::string day;
    std::vector<WorkerSummaryFlow> flows;

    static constexpr std::string_view json_name = "WorkerSummaryDay";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("day", &WorkerSummaryDay::day), json::optional("flows", &WorkerSummaryDay::flows));
    }
    bool operator==(WorkerSummaryDay const&) const = default;
};

struct WorkerSummaryResponse {
    std::vector<WorkerSummaryDay> days;

    static constexpr std::string_view json_name = "WorkerSummaryResponse";
    static constexpr auto json_fields() { return json::fields(json::optional("days", &WorkerSummaryResponse::days)); }
    bool operator==(WorkerSummaryResponse const&) const = default;
};

struct WorkerStatusVersion {
    std::optional<std::string> version;

    static constexpr std::string_view json_name = "WorkerStatusVersion";
    static constexpr auto json_fields() { return json::fields(json::optional("version", &WorkerStatusVersion::version)); }
    bool operator==(WorkerStatusVersion const&) const = default;
};

struct TelemetryError {
    std::string error_kind;
    std::optional<std::string> node_type;
    std::optional<std::string> node_id;
    std::uint32_t count { 0 };

    static constexpr std::string_view json_name = "TelemetryError";
    static constexpr auto json_fields()
    {
        using R = TelemetryError;
        return json::fields(json::required("error_kind", &R::error_kind), json::required("node_type", &R::node_type),
            json::required("node_id", &R::node_id), json::required("count", &R::count));
    }
    bool operator==(TelemetryError const&) const = default;
};

struct TelemetryFlow {
    std::string flow;
    std::string kind;
    std::optional<std::string> flow_version;
    std::uint32_t runs { 0 };
    std::uint32_t ok { 0 };
    std::uint32_t failed { 0 };
    std::uint32_t cancelled { 0 };
    std::uint64_t total_duration_ms { 0 };
    std::vector<TelemetryError> errors;

    static constexpr std::string_view json_name = "TelemetryFlow";
    static constexpr auto json_fields()
    {
        using R = TelemetryFlow;
        return json::fields(json::required("flow", &R::flow), json::required("kind", &R::kind),
            json::required("flow_version", &R::flow_version), json::required("runs", &R::runs),
            json::required("ok", &R::ok), json::required("failed", &R::failed),
            json::required("cancelled", &R::cancelled), json::required("total_duration_ms", &R::total_duration_ms),
            json::required("errors", &R::errors));
    }
    bool operator==(TelemetryFlow const&) const = default;
};

struct TelemetryDay {
    std::string day;
    std::vector<TelemetryFlow> flows;

    static constexpr std::string_view json_name = "TelemetryDay";
    static constexpr auto json_fields()
    {
        return json::fields(json::required("day", &TelemetryDay::day), json::required("flows", &TelemetryDay::flows));
    }
    bool operator==(TelemetryDay const&) const = default;
};

struct TelemetryPayload {
    std::int64_t schema { 1 };
    std::string device_id;
    std::string app_version;
    std::string worker_version;
    std::string os;
    std::string arch;
    std::vector<TelemetryDay> days;

    static constexpr std::string_view json_name = "TelemetryPayload";
    static constexpr auto json_fields()
    {
        using R = TelemetryPayload;
        return json::fields(json::required("schema", &R::schema), json::required("device_id", &R::device_id),
            json::required("app_version", &R::app_version), json::required("worker_version", &R::worker_version),
            json::required("os", &R::os), json::required("arch", &R::arch), json::required("days", &R::days));
    }
    bool operator==(TelemetryPayload const&) const = default;
};

inline constexpr std::chrono::milliseconds TIME_LIMIT { 10'000 };
inline constexpr std::chrono::seconds PASS_INTERVAL { 21'600 };
inline constexpr std::string_view DAILY_PATH = "/api/telemetry/daily";
inline constexpr std::size_t MAX_COMBINED_ERRORS = 20;
inline constexpr std::size_t MAX_DAY_ENTRIES = 200;
inline constexpr int WINDOW_DAYS = 7;

// Store slug -> installed version.
using StoreVersions = std::map<std::string, std::string, std::less<>>;
using BundledIds = std::set<std::string, std::less<>>;

// A calendar day as "%Y-%m-%d" read strictly: four, two and two digits forming a real date.
std::optional<std::chrono::sys_days> parse_day(std::string_view text);
std::string day_text(std::chrono::sys_days day);

// Whether a pass reports: when no day was reported yet, or the stored one sorts (as plain bytes) before
// yesterday's text.
bool should_send(std::optional<std::string> const& last_sent_day, std::string_view yesterday);

// The first day of the window: seven days before today, or from the day before the stored one when that is
// later and the stored day is a date.
std::chrono::sys_days window_start(std::chrono::sys_days today, std::optional<std::string> const& last_sent_day);

// One day's worker flows sorted into store, built-in and one combined "custom" entry.
std::vector<TelemetryFlow> build_day_flows(std::vector<WorkerSummaryFlow> const& flows, StoreVersions const& store,
    BundledIds const& bundled);

// One TelemetryDay for every date from `since` to `yesterday`, oldest first.
TelemetryPayload build_payload(WorkerSummaryResponse const& summary, std::chrono::sys_days since,
    std::chrono::sys_days yesterday, std::string device_id, std::string worker_version, StoreVersions const& store,
    BundledIds const& bundled);

// The names (without ".json") of the built-in flow files; empty when the folder is absent or unreadable.
BundledIds bundled_flow_ids(std::optional<std::filesystem::path> const& folder);

// The worker's requests; each builds a client with a 10-second limit.
Result<WorkerSummaryResponse> fetch_worker_summary(WorkerState& state, std::string_view since);
// The version the worker reports, or the empty text.
std::string fetch_worker_version(WorkerState& state);
// POSTs the payload; true when the server accepted it (2xx).
bool post_daily(std::string_view base_url, TelemetryPayload const& payload);

// The installed store flows of the install manifest, slug to installed version; empty when there is none.
StoreVersions installed_store_versions(WorkerState& state);

// What a pass reads besides the central state. Tests replace the clock and the store's list.
struct PassServices {
    // Today in the local calendar.
    std::function<std::chrono::sys_days()> today;
    // The installed store flows; the flow store provides them.
    std::function<StoreVersions(WorkerState&)> store_versions;
};
PassServices default_pass_services();

enum class PassOutcome {
    Disabled,       // the switch is off, or its lock is broken
    NoDevice,       // no device id, an empty one, or a broken lock
    AlreadySent,    // yesterday (or a later day) was reported already
    WorkerFailed,   // the worker's summary could not be had
    Rejected,       // the account server did not accept the upload
    Sent,
};

// One pass; never fails outward.
PassOutcome run_once(WorkerState& state, PassServices const& services = default_pass_services());

// The loop: a pass at once, then one six hours after the end of each, until the application stops.
void spawn(shell::AppHandle& app);

// The commands' bodies.
Result<bool> get_telemetry_enabled(WorkerState& state);
Result<void> set_telemetry_enabled(WorkerState& state, bool enabled);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::WorkerSummaryError)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::WorkerSummaryFlow)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::WorkerSummaryDay)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::WorkerSummaryResponse)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::WorkerStatusVersion)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::TelemetryError)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::TelemetryFlow)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::TelemetryDay)
ZOLTA_JSON_DECLARE_RECORD(zolta::telemetry::TelemetryPayload)
