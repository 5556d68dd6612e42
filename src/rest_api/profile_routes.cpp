// The profile routes: list, create and edit browser profiles, and open, close or release a profile's browser.
// The browser routes keep the application's record of open browsers in step with the worker; since an open
// browser makes its profile busy for the task queue, every open and close wakes the queue's scheduler and every
// browser route sends the web UI a fresh queue snapshot.

#include <algorithm>

#include <fmt/format.h>

#include "core/text.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "profiles/profile_browsers.h"
#include "profiles/profile_management.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/state_route_support.h"
#include "state/worker_state.h"
#include "worker/browser_sessions.h"
#include "worker/worker_client.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

// The body of POST /profiles.
struct RestCreateProfileRequest {
    std::string name;
    std::optional<std::string> proxy;

    static constexpr std::string_view json_name = "RestCreateProfileRequest";
    static constexpr auto json_fields()
    {
        using R = RestCreateProfileRequest;
        return json::fields(json::required("name", &R::name), json::optional("proxy", &R::proxy));
    }
};

// The body of PUT /profiles/:id; each key present changes that part of the profile.
struct RestUpdateProfileRequest {
    std::optional<std::string> name;
    std::optional<RestUpdateProfileFingerprintRequest> fingerprint;

    static constexpr std::string_view json_name = "RestUpdateProfileRequest";
    static constexpr auto json_fields()
    {
        using R = RestUpdateProfileRequest;
        return json::fields(json::optional("name", &R::name), json::optional("fingerprint", &R::fingerprint));
    }
};

// What a profile without a fingerprint gets before an edit of its fingerprint is applied.
ProfileFingerprint default_rest_fingerprint()
{
    return { .os = "windows",
        .timezone = "America/Los_Angeles",
        .screen_width = 1600,
        .screen_height = 900,
        .latitude = 34.0522,
        .longitude = -118.2437,
        .locale = "en-US" };
}

void apply_fingerprint_changes(ProfileFingerprint& fingerprint, RestUpdateProfileFingerprintRequest const& changes)
{
    if (changes.locale)
        fingerprint.locale = *changes.locale;
    if (changes.timezone)
        fingerprint.timezone = *changes.timezone;
    if (changes.os)
        fingerprint.os = *changes.os;
    if (changes.screen_width)
        fingerprint.screen_width = *changes.screen_width;
    if (changes.screen_height)
        fingerprint.screen_height = *changes.screen_height;
    if (changes.latitude)
        fingerprint.latitude = *changes.latitude;
    if (changes.longitude)
        fingerprint.longitude = *changes.longitude;
}

// The worker keeps the profile's browser hidden in its pool when the open-page reply has both a `pool` and a
// `warning` member, whatever their values.
bool rest_open_reply_reports_hidden_browser(nlohmann::json const& reply)
{
    return reply.is_object() && reply.contains("pool") && reply.contains("warning");
}

QueueSnapshotSender rest_snapshot_sender(RestContext const& context)
{
    return [target = queue_event_target(context)] { emit_queue_snapshot(target); };
}

HttpResponse rest_list_profiles(RestContext& context, HttpRequest const&)
{
    auto profiles = list_profiles_internal(*context.state);
    if (!profiles)
        return rest_error_from_message(profiles.error());
    return json_reply(200, json::to_json_text(*profiles));
}

HttpResponse rest_create_profile(RestContext& context, HttpRequest const& request)
{
    auto body = read_record_body<RestCreateProfileRequest>(request);
    if (!body)
        return std::move(body).error();
    auto created = create_profile_internal(*context.state, CreateProfileRequest { .name = body->name, .proxy = body->proxy });
    if (!created)
        return rest_error_from_message(created.error());
    return json_reply(200, json::to_json_text(*created));
}

HttpResponse rest_update_profile(RestContext& context, HttpRequest const& request)
{
    auto body = read_record_body<RestUpdateProfileRequest>(request);
    if (!body)
        return std::move(body).error();
    auto& state = *context.state;
    std::string const id(request.path_param("id"));

    // The edit neither moves the update time nor checks the texts it stores.
    auto edited = state.profiles().with([&](std::vector<ProfileEntry>& profiles) -> std::optional<ProfileEntry> {
        auto found = std::ranges::find(profiles, id, &ProfileEntry::id);
        if (found == profiles.end())
            return std::nullopt;
        if (body->name) {
            auto const name = trim(*body->name);
            if (!name.empty())
                found->name = std::string(name);
        }
        if (body->fingerprint) {
            if (!found->fingerprint)
                found->fingerprint = default_rest_fingerprint();
            apply_fingerprint_changes(*found->fingerprint, *body->fingerprint);
        }
        return *found;
    });
    if (!edited)
        return rest_error(500, edited.error());
    if (!*edited)
        return rest_error(404, fmt::format("Profile not found: {}", id));
    // The change stays in memory when the settings cannot be written; the next save takes it along.
    if (auto saved = state.persist_all(); !saved)
        return rest_error(500, saved.error());
    return json_reply(200, json::to_json_text(**edited));
}

Result<void> rest_open_browser_steps(RestContext& context, std::string const& profile_id)
{
    auto& state = *context.state;
    TRY(context.ensure_worker(state));
    bool const known = TRY(state.profiles().with(
        [&](auto const& profiles) { return std::ranges::find(profiles, profile_id, &ProfileEntry::id) != profiles.end(); }));
    if (!known)
        return fail("Profile not found: {}", profile_id);

    // Not dedicated, not focused, not headless, on an empty page.
    WorkerClient const client = state.worker_client();
    nlohmann::json const body = open_page_body(profile_id, std::nullopt, false, false);
    auto reply = TRY(send_open_page_request(client, body));
    if (rest_open_reply_reports_hidden_browser(reply)) {
        TRY(close_hidden_browser(client, profile_id));
        // The second reply is taken as it comes: a browser still reported hidden is not closed again.
        TRY(send_open_page_request(client, body));
    }
    // NOTE: A failed registration leaves the browser open at the worker; nothing undoes it there.
    TRY(register_browser_session(state, profile_id, profile_id));
    return {};
}

// The request body, if any, is not read.
HttpResponse rest_open_profile_browser(RestContext& context, HttpRequest const& request)
{
    std::string const id(request.path_param("id"));
    if (auto opened = rest_open_browser_steps(context, id); !opened)
        return rest_error_from_message(opened.error());
    announce_browser_sessions_changed(*context.state, rest_snapshot_sender(context));
    nlohmann::json reply = { { "ok", true }, { "sessionId", id } };
    return json_reply(200, json::dump_json(reply));
}

// The path id names the profile and its browser session alike; the profile is not looked up and the worker
// is not started for a close.
HttpResponse rest_close_profile_browser(RestContext& context, HttpRequest const& request)
{
    auto closed = close_profile_browser(*context.state, std::string(request.path_param("id")), rest_snapshot_sender(context));
    if (!closed)
        return rest_error_from_message(closed.error());
    nlohmann::json reply = { { "ok", *closed } };
    return json_reply(200, json::dump_json(reply));
}

// Forgets the application's record of the profile's browser without asking the worker, for a browser that is
// gone while the record stayed. The scheduler is not woken: the next pass sees the profile free.
HttpResponse rest_force_release_profile(RestContext& context, HttpRequest const& request)
{
    std::string const id(request.path_param("id"));
    auto removed = context.state->browser_sessions().with([&](auto& sessions) { return sessions.erase(id) > 0; });
    if (!removed)
        return rest_error(500, "Failed to lock sessions");
    emit_queue_snapshot(queue_event_target(context));
    nlohmann::json reply = { { "ok", true }, { "removed", *removed } };
    return json_reply(200, json::dump_json(reply));
}

}

void add_profile_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/profiles", KeyCheck::Required, rest_list_profiles);
    table.add("POST", "/api/v1/profiles", KeyCheck::Required, rest_create_profile);
    table.add("PUT", "/api/v1/profiles/:id", KeyCheck::Required, rest_update_profile);
    table.add("POST", "/api/v1/profiles/:id/open-browser", KeyCheck::Required, rest_open_profile_browser);
    table.add("POST", "/api/v1/profiles/:id/close-browser", KeyCheck::Required, rest_close_profile_browser);
    table.add("POST", "/api/v1/profiles/:id/force-release", KeyCheck::Required, rest_force_release_profile);
}

}
