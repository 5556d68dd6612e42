/*
 * Turns the worker's run counts into a day-by-day upload and remembers the last day sent. run_once
 * drives the work: it checks the switch, the device id and the stored day, fetches the summary,
 * has build_payload sort it, and posts the result. The stored day moves on only after an accepted
 * post, so a later pass makes up for a failed one as far back as the window reaches. A missing
 * summary or a refused post ends the pass, while a missing worker version, flow folder or manifest
 * only leaves its part empty. spawn repeats run_once in a background task.
 */
#include "account/telemetry.h"

#include <algorithm>
#include <limits>
#include <system_error>

#include <nlohmann/json.hpp>

#include "core/text.h"
#include "core/time.h"
#include "flows/starter_flows.h"
#include "json/record_codec.h"
#include "net/head_first_reply.h"
#include "net/http_client.h"
#include "platform/app_context.h"
#include "shell/app_handle.h"
#include "shell/platform_info.h"
#include "state/account_api_base_url.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"

// Each type here matches a ZOLTA_JSON_DECLARE_RECORD line at the end of the header; a new record
// is added in both places.
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::WorkerSummaryError)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::WorkerSummaryFlow)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::WorkerSummaryDay)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::WorkerSummaryResponse)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::WorkerStatusVersion)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::TelemetryError)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::TelemetryFlow)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::TelemetryDay)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::telemetry::TelemetryPayload)

namespace zolta::telemetry {

namespace {

// Counters stop at their largest value instead of wrapping, so a huge sum never reads as a small one.
template<typename Counter>
void add_saturating(Counter& total, Counter added)
{
    // The added value is compared with the room left, because the sum itself could already have
    // wrapped. For 32 bits, a total of 4294967290 leaves room for 5, so adding 10 gives
    // 4294967295.
    total = added > std::numeric_limits<Counter>::max() - total ? std::numeric_limits<Counter>::max() : total + added;
}

// Makes the entry of one store or built-in flow, which is reported under its own id. Its errors
// keep their node ids and are copied one to one, whereas fold_into merges them and drops the ids.
TelemetryFlow entry_of(WorkerSummaryFlow const& flow, std::string kind, std::optional<std::string> version)
{
    TelemetryFlow entry { .flow = flow.flow_id.value_or(""),
        .kind = std::move(kind),
        .flow_version = std::move(version),
        .runs = flow.runs,
        .ok = flow.ok,
        .failed = flow.failed,
        .cancelled = flow.cancelled,
        .total_duration_ms = flow.total_duration_ms,
        .errors = {} };
    for (auto const& error : flow.errors) {
        entry.errors.push_back(TelemetryError {
            .error_kind = error.error_kind, .node_type = error.node_type, .node_id = error.node_id, .count = error.count });
    }
    return entry;
}

// Adds one flow to the shared "custom" entry. Neither the flow's id nor its name is copied, so
// only sums and error kinds remain of it.
void fold_into(TelemetryFlow& combined, WorkerSummaryFlow const& flow)
{
    add_saturating(combined.runs, flow.runs);
    add_saturating(combined.ok, flow.ok);
    add_saturating(combined.failed, flow.failed);
    add_saturating(combined.cancelled, flow.cancelled);
    add_saturating(combined.total_duration_ms, flow.total_duration_ms);
    for (auto const& error : flow.errors) {
        // Errors are the same when kind and node type agree, and two absent node types count as
        // equal. Two flows with 3 and 4 errors of one kind and type end as a single error with
        // count 7.
        auto same = std::find_if(combined.errors.begin(), combined.errors.end(), [&](TelemetryError const& known) {
            return known.error_kind == error.error_kind && known.node_type == error.node_type;
        });
        if (same != combined.errors.end()) {
            add_saturating(same->count, error.count);
            continue;
        }
        // The user's own flows stay anonymous: their node ids are not sent.
        combined.errors.push_back(TelemetryError {
            .error_kind = error.error_kind, .node_type = error.node_type, .node_id = std::nullopt, .count = error.count });
    }
}

bool digits_only(std::string_view text)
{
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}

std::optional<std::chrono::sys_days> parse_day(std::string_view text)
{
    // The length is checked first, since the indexing and the fixed slices below rely on ten
    // characters.
    if (text.size() != 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    auto year_text = text.substr(0, 4);
    auto month_text = text.substr(5, 2);
    auto day_digits = text.substr(8, 2);
    if (!digits_only(year_text) || !digits_only(month_text) || !digits_only(day_digits))
        return std::nullopt;
    auto number = [](std::string_view digits) {
        int value = 0;
        for (char digit : digits)
            value = value * 10 + (digit - '0');
        return value;
    };
    std::chrono::year_month_day date { std::chrono::year(number(year_text)),
        std::chrono::month(static_cast<unsigned>(number(month_text))),
        std::chrono::day(static_cast<unsigned>(number(day_digits))) };
    // Catches well-formed text that names no real day, such as a 30th of February or a month 13.
    if (!date.ok())
        return std::nullopt;
    return std::chrono::sys_days(date);
}

// The zero padding gives years of four digits a fixed width. That lets should_send compare days as
// text, build_payload look them up by text, and parse_day read them back.
std::string day_text(std::chrono::sys_days day)
{
    std::chrono::year_month_day date(day);
    return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
        static_cast<unsigned>(date.day()));
}

bool should_send(std::optional<std::string> const& last_sent_day, std::string_view yesterday)
{
    return !last_sent_day || std::string_view(*last_sent_day) < yesterday;
}

std::chrono::sys_days window_start(std::chrono::sys_days today, std::optional<std::string> const& last_sent_day)
{
    auto since = today - std::chrono::days(WINDOW_DAYS);
    // The window starts one day before the stored day, so that day and the one before it are sent
    // again with their present counts. If today is the 20th and the 17th is stored, the start is
    // the later of the 13th and the 16th: the 16th. A stored text that is no date leaves the full
    // seven days.
    if (auto stored = last_sent_day ? parse_day(*last_sent_day) : std::nullopt)
        since = std::max(since, *stored - std::chrono::days(1));
    return since;
}

std::vector<TelemetryFlow> build_day_flows(std::vector<WorkerSummaryFlow> const& flows, StoreVersions const& store,
    BundledIds const& bundled)
{
    std::vector<TelemetryFlow> entries;
    std::optional<TelemetryFlow> combined;
    for (auto const& flow : flows) {
        // The store is asked first, so an id that is both installed and built-in counts as a store
        // flow. A flow without an id, or with one unknown to both lists, falls through to the
        // combined entry.
        if (flow.flow_id) {
            if (auto installed = store.find(*flow.flow_id); installed != store.end()) {
                entries.push_back(entry_of(flow, "store", installed->second));
                continue;
            }
            if (bundled.contains(*flow.flow_id)) {
                entries.push_back(entry_of(flow, "bundled", std::nullopt));
                continue;
            }
        }
        // Created at the first flow that needs it, so a day without such flows has no "custom"
        // entry at all.
        if (!combined)
            combined = TelemetryFlow { .flow = "custom",
                .kind = "custom",
                .flow_version = std::nullopt,
                .runs = 0,
                .ok = 0,
                .failed = 0,
                .cancelled = 0,
                .total_duration_ms = 0,
                .errors = {} };
        fold_into(*combined, flow);
    }
    if (combined) {
        if (combined->errors.size() > MAX_COMBINED_ERRORS) {
            // Sorting happens only when something must be cut, so a shorter list keeps the order
            // in which the errors were first met. With 25 errors, the 20 highest counts stay, and
            // equal counts keep their earlier order.
            std::stable_sort(combined->errors.begin(), combined->errors.end(),
                [](TelemetryError const& a, TelemetryError const& b) { return a.count > b.count; });
            combined->errors.resize(MAX_COMBINED_ERRORS);
        }
        entries.push_back(std::move(*combined));
    }
    // The combined entry was appended last and competes here like any other: with more than 200
    // entries, those with the fewest runs are cut, and it may be among them.
    if (entries.size() > MAX_DAY_ENTRIES) {
        std::stable_sort(entries.begin(), entries.end(),
            [](TelemetryFlow const& a, TelemetryFlow const& b) { return a.runs > b.runs; });
        entries.resize(MAX_DAY_ENTRIES);
    }
    return entries;
}

// The window decides which days are sent, not the worker's list: a day the worker left out goes
// out with no flows, and a listed day outside the window is ignored.
TelemetryPayload build_payload(WorkerSummaryResponse const& summary, std::chrono::sys_days since,
    std::chrono::sys_days yesterday, std::string device_id, std::string worker_version, StoreVersions const& store,
    BundledIds const& bundled)
{
    // A day the worker lists twice counts with its later entry.
    std::map<std::string_view, WorkerSummaryDay const*> by_day;
    // The map holds views and pointers into the summary, which must stay unchanged until the
    // payload is built.
    for (auto const& day : summary.days)
        by_day[day.day] = &day;

    TelemetryPayload payload { .schema = 1,
        .device_id = std::move(device_id),
        .app_version = std::string(platform::app::VERSION),
        .worker_version = std::move(worker_version),
        .os = "linux",
        .arch = std::string(shell::build_arch()),
        .days = {} };
    for (auto day = since; day <= yesterday; day += std::chrono::days(1)) {
        auto text = day_text(day);
        auto reported = by_day.find(text);
        payload.days.push_back(TelemetryDay { .day = text,
            .flows = reported == by_day.end() ? std::vector<TelemetryFlow> {}
                                              : build_day_flows(reported->second->flows, store, bundled) });
    }
    return payload;
}

BundledIds bundled_flow_ids(std::optional<std::filesystem::path> const& folder)
{
    BundledIds ids;
    if (!folder)
        return ids;
    std::error_code error;
    std::filesystem::directory_iterator entries(*folder, error);
    if (error)
        return ids;
    for (auto entry = entries; entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        if (error)
            break;
        auto const& path = entry->path();
        // The file name without its extension serves as the flow id that build_day_flows looks up;
        // the files are not opened.
        if (path.extension() == ".json")
            ids.insert(lossy_utf8(path.stem().native()));
    }
    return ids;
}

// Fails on three things, which run_once treats alike: no reply, a status that is not a success,
// and a body that does not parse as the summary record.
Result<WorkerSummaryResponse> fetch_worker_summary(WorkerState& state, std::string_view since)
{
    auto client = state.worker_client();
    auto request = client.request(HttpMethod::Get, fmt::format("/runner/usage/summary?since={}", since));
    request.timeout = TIME_LIMIT;
    auto reply = http_send(request);
    if (!reply)
        return fail(reply.error().message);
    if (!reply->is_success())
        return fail("HTTP {}", reply->status_text());
    return json::parse_record<WorkerSummaryResponse>(reply->body);
}

// No reply, an unreadable body and an absent version all end as the empty text, so the report
// still goes out when the version cannot be had.
std::string fetch_worker_version(WorkerState& state)
{
    // The status probe is the one worker route without the token.
    HttpRequest request;
    request.url = state.base_url() + "/worker-status";
    request.timeout = TIME_LIMIT;
    auto reply = http_send(request);
    if (!reply)
        return {};
    auto status = json::parse_record<WorkerStatusVersion>(reply->body);
    return status ? status->version.value_or("") : std::string();
}

bool post_daily(std::string_view base_url, TelemetryPayload const& payload)
{
    HttpRequest request;
    request.method = HttpMethod::Post;
    request.url = fmt::format("{}{}", base_url, DAILY_PATH);
    request.body = json::to_json_text(payload);
    request.set_header("Content-Type", "application/json");
    request.timeout = TIME_LIMIT;
    request.max_body_bytes = ACCOUNT_REPLY_MAX_BYTES;
    // Only the status counts: a 2xx reply is an accepted report even when its body was cut off.
    auto reply = http_send_head_first(request);
    return reply && reply->response.is_success();
}

StoreVersions installed_store_versions(WorkerState& state)
{
    StoreVersions versions;
    // A report only counts them: a manifest that cannot be read now counts none.
    for (auto const& [slug, entry] : store::read_manifest(state.store_manifest_path()).value_or(store::Manifest {}))
        versions.emplace(slug, entry.version);
    return versions;
}

PassServices default_pass_services()
{
    // Today goes through the local day's text, because flooring the system clock gives the UTC
    // day, which differs from the local one for part of the day away from UTC. The UTC day is only
    // the fallback for a text that does not parse.
    return PassServices {
        .today = [] { return parse_day(day_text_local(now_millis())).value_or(std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now())); },
        .store_versions = installed_store_versions,
    };
}

PassOutcome run_once(WorkerState& state, PassServices const& services)
{
    // A switch that cannot be read counts as off, so nothing is fetched or sent without a clear
    // yes.
    if (!state.telemetry_enabled().snapshot().value_or(false))
        return PassOutcome::Disabled;
    auto device_id = state.device_id().snapshot().value_or(std::nullopt);
    if (!device_id || device_id->empty())
        return PassOutcome::NoDevice;

    auto const today = services.today();
    // The report ends with yesterday, the last day that is complete. Today's date is read once, so
    // the check, the window and the stored day agree even when midnight passes during the
    // requests.
    auto const yesterday = today - std::chrono::days(1);
    auto const yesterday_text = day_text(yesterday);
    auto const last_sent = state.last_telemetry_sent_day().snapshot().value_or(std::nullopt);
    if (!should_send(last_sent, yesterday_text))
        return PassOutcome::AlreadySent;

    auto const since = window_start(today, last_sent);
    // The summary comes before the other lookups because the pass cannot go on without it.
    auto summary = fetch_worker_summary(state, day_text(since));
    if (!summary)
        return PassOutcome::WorkerFailed;
    auto worker_version = fetch_worker_version(state);
    auto bundled = bundled_flow_ids(flows::resolve_bundled_flows_dir(state));
    auto store = services.store_versions ? services.store_versions(state) : StoreVersions {};

    auto payload = build_payload(*summary, since, yesterday, std::move(*device_id), std::move(worker_version), store,
        bundled);
    // A request without any reply ends here too. The stored day stays as it was, so the next pass
    // tries again.
    if (!post_daily(account_api_base_url(), payload))
        return PassOutcome::Rejected;
    // When the day cannot be recorded the same window goes out again at a later pass, which the server takes.
    if (state.last_telemetry_sent_day().set(yesterday_text))
        (void)state.persist_all();
    return PassOutcome::Sent;
}

void spawn(shell::AppHandle& app)
{
    auto state = app.worker_state();
    if (!state)
        return;
    app.spawn_task([state = std::move(state)](std::stop_token stop) {
        auto const services = default_pass_services();
        // The first pass runs before any wait. Outcomes are not looked at, so a failed pass waits
        // as long as a successful one.
        do {
            run_once(*state, services);
        } while (sleep_for(PASS_INTERVAL, stop));
    });
}

Result<bool> get_telemetry_enabled(WorkerState& state)
{
    // A failed read reaches the caller as an error here, while run_once takes it as off.
    return state.telemetry_enabled().snapshot();
}

Result<void> set_telemetry_enabled(WorkerState& state, bool enabled)
{
    // If the value cannot be set, the function returns at once and nothing is persisted. If
    // persisting fails, the caller gets that error although the new value has already been set.
    TRY(state.telemetry_enabled().set(enabled));
    return state.persist_all();
}

}
