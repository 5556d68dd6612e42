/*
 * Checks and opens the browsers of remote profiles by posting JSON to the local worker and reading
 * its reply. Both entry points first make sure the worker runs, then copy what they need from the
 * profile under its lock, so that no state lock is held during the HTTP exchange. Opening splits
 * on the browser type: an outside manager's profile goes through the worker's remote open and is
 * registered here, while any other profile is passed to open_profile_browser_internal. Both ways
 * end by announcing the session change.
 */
#include "profiles/remote_browsers.h"

#include <algorithm>
#include <array>
#include <optional>

#include "core/text.h"
#include "json/strict_json.h"
#include "state/worker_state.h"
#include "worker/browser_sessions.h"
#include "worker/worker_client.h"
#include "worker/worker_process.h"

namespace zolta {

namespace {

constexpr std::array OUTSIDE_MANAGER_BROWSER_TYPES = { std::string_view("adspower"), std::string_view("gologin"),
    std::string_view("multilogin") };

// How much of an unreadable check reply its parse error quotes.
constexpr std::size_t CHECK_REPLY_EXCERPT_BYTES = 200;

// What the remote open takes from a profile, copied under the profiles lock.
struct RemoteOpenProfileFields {
    std::optional<std::string> remote_api_url;
    std::string profile_dir;
    std::string browser_type;
    std::optional<std::string> remote_profile_id;
    std::optional<std::string> proxy;
    std::optional<std::string> proxy_id;
};

// Runs `read` on the first profile with the id while the profiles lock is held and returns its
// value, so `read` must return a value and not a reference into the list. The lambda's optional
// only says whether the profile exists. When `read` itself returns an optional, as for the remote
// address, a missing profile and a profile without an address therefore stay two different
// answers.
template<typename Function>
auto with_remote_profile(WorkerState& state, std::string const& profile_id, Function&& read)
    -> Result<std::invoke_result_t<Function, ProfileEntry const&>>
{
    auto copied = TRY(state.profiles().with(
        [&](auto const& profiles) -> std::optional<std::invoke_result_t<Function, ProfileEntry const&>> {
            auto found = std::find_if(profiles.begin(), profiles.end(),
                [&](ProfileEntry const& profile) { return profile.id == profile_id; });
            if (found == profiles.end())
                return std::nullopt;
            return read(*found);
        }));
    if (!copied)
        return fail("Profile not found: {}", profile_id);
    return std::move(*copied);
}

// The start of a text cut at a character boundary, at most `limit` bytes long. The text is valid UTF-8.
std::string_view check_reply_excerpt(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit)
        return text;
    std::size_t end = limit;
    // Bytes of the form 10xxxxxx continue a character, so the cut moves back to the character's
    // first byte. With a limit of 200 and a three-byte character at bytes 199 to 201, byte 200 is
    // a continuation, the end moves to 199 and the character is left out whole. Reading text[end]
    // is in range because the text is longer than the limit here.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    return text.substr(0, end);
}

// A worker reply's body as text, whatever its status; the transport's failure when it could not be read.
Result<std::string> remote_reply_text(HttpResult<HttpResponse> const& reply)
{
    // The two messages separate a worker that gave no answer at all from one whose answer began
    // but could not be read to its end.
    if (!reply) {
        if (!reply.error().has_answer())
            return fail("Failed to reach worker: {}", reply.error().message);
        return fail("Read error: {}", reply.error().message);
    }
    // The conversion also provides the valid UTF-8 that check_reply_excerpt relies on.
    return lossy_utf8(reply->body);
}

template<typename Payload>
HttpResult<HttpResponse> post_remote_payload(WorkerState& state, std::string_view path, Payload const& payload)
{
    WorkerClient const client = state.worker_client();
    HttpRequest post = client.request(HttpMethod::Post, path);
    post.body = json::to_json_text(payload);
    post.set_header("Content-Type", "application/json");
    return WorkerClient::send(post);
}

// The proxy an outside manager's browser uses: the linked saved proxy as a URL, else the profile's own text.
Result<std::optional<std::string>> remote_open_proxy(WorkerState& state, RemoteOpenProfileFields const& fields)
{
    // The profiles lock was released before this one is taken; the link is followed from the
    // copied fields.
    auto linked = TRY(state.proxies().with([&](auto const& proxies) -> std::optional<std::string> {
        if (!fields.proxy_id)
            return std::nullopt;
        auto found = std::find_if(proxies.begin(), proxies.end(),
            [&](ProxyEntry const& proxy) { return proxy.id == *fields.proxy_id; });
        if (found == proxies.end())
            return std::nullopt;
        return WorkerState::proxy_entry_to_url(*found);
    }));
    // A link to a proxy that has since been deleted gives nothing here, and the profile's own
    // proxy text is used as if there were no link.
    if (linked)
        return linked;
    return fields.proxy;
}

// The session is registered only after the worker has answered with "ok" true, so a refused or
// unreadable open leaves no session behind in the application.
Result<std::string> open_outside_manager_browser(WorkerState& state, std::string const& profile_id,
    QueueSnapshotSender const& send_snapshot)
{
    // The profile is looked up again: it may have been deleted since the first look.
    auto fields = TRY(with_remote_profile(state, profile_id, [](ProfileEntry const& profile) {
        return RemoteOpenProfileFields {
            .remote_api_url = profile.remote_api_url,
            .profile_dir = profile.profile_dir,
            .browser_type = profile.browser_type,
            .remote_profile_id = profile.remote_profile_id,
            .proxy = profile.proxy,
            .proxy_id = profile.proxy_id,
        };
    }));
    auto proxy = TRY(remote_open_proxy(state, fields));

    // An absent remote address does not refuse the open, unlike in check_remote_profile_browser.
    // The profile id doubles as the session id, both for the worker and in the registration below.
    OpenRemoteBrowserPayload const payload {
        .session_id = profile_id,
        .ws_endpoint = fields.remote_api_url.value_or(""),
        .profile_dir = fields.profile_dir,
        .browser_type = fields.browser_type,
        .remote_profile_id = fields.remote_profile_id,
        .proxy = std::move(proxy),
    };
    std::string const text = TRY(remote_reply_text(post_remote_payload(state, WORKER_OPEN_REMOTE_BROWSER_PATH, payload)));
    auto reply = json::parse_json(text, json::DuplicateKeys::LastWins);
    if (!reply)
        return fail("Parse error: {}", reply.error());

    // Gives null for an absent key and for a reply that is not an object, so a reply such as []
    // ends as "Connection failed" and not as an exception. The pointers lead into `reply` and are
    // valid only as long as it is.
    auto const member = [&](char const* key) -> nlohmann::json const* {
        if (!reply->is_object())
            return nullptr;
        auto found = reply->find(key);
        return found == reply->end() ? nullptr : &*found;
    };
    auto const* ok = member("ok");
    // Only a JSON true counts as success: a missing "ok", the number 1 or the text "true" are all
    // failures. The worker's own message is passed on when "error" is a string.
    if (!ok || !ok->is_boolean() || !ok->get<bool>()) {
        auto const* error = member("error");
        if (error && error->is_string())
            return fail(error->get<std::string>());
        return fail("Connection failed");
    }

    // NOTE: A failed registration leaves the browser open at the manager; nothing undoes it there.
    TRY(register_browser_session(state, profile_id, profile_id));
    // Comes after the registration, so a session that could not be recorded is not announced.
    announce_browser_sessions_changed(state, send_snapshot);
    return profile_id;
}

}

bool is_outside_manager_browser_type(std::string_view browser_type)
{
    return std::find(OUTSIDE_MANAGER_BROWSER_TYPES.begin(), OUTSIDE_MANAGER_BROWSER_TYPES.end(), browser_type)
        != OUTSIDE_MANAGER_BROWSER_TYPES.end();
}

Result<CheckRemoteBrowserResult> check_remote_profile_browser(WorkerState& state, std::string const& profile_id)
{
    TRY(ensure_worker_running(state));
    auto remote_api_url = TRY(
        with_remote_profile(state, profile_id, [](ProfileEntry const& profile) { return profile.remote_api_url; }));
    if (!remote_api_url)
        return fail("Profile has no Remote API URL configured");

    // The address is moved out here, so remote_api_url must not be read past this line.
    CheckRemoteBrowserPayload const payload { .ws_endpoint = std::move(*remote_api_url) };
    std::string const text = TRY(remote_reply_text(post_remote_payload(state, WORKER_CHECK_REMOTE_BROWSER_PATH, payload)));
    // Unlike the open, the check needs the reply to match the whole record. Anything else, such as
    // an HTML error page, becomes a parse error quoting the start of the text.
    auto result = json::parse_record<CheckRemoteBrowserResult>(text);
    if (!result)
        return fail("Parse error: {} | {}", result.error(), check_reply_excerpt(text, CHECK_REPLY_EXCERPT_BYTES));
    return std::move(*result);
}

Result<std::string> open_remote_profile_browser(WorkerState& state, std::string const& profile_id,
    QueueSnapshotSender const& send_snapshot)
{
    TRY(ensure_worker_running(state));
    // Only the type is copied here, as it alone decides the way; each way then works from the
    // profile id.
    auto browser_type = TRY(
        with_remote_profile(state, profile_id, [](ProfileEntry const& profile) { return profile.browser_type; }));
    if (is_outside_manager_browser_type(browser_type))
        return open_outside_manager_browser(state, profile_id, send_snapshot);

    auto opened = TRY(open_profile_browser_internal(state, profile_id, std::nullopt, false, true));
    // open_profile_browser_internal is not given the sender, so this way announces here; the
    // outside manager's way has already done so itself.
    announce_browser_sessions_changed(state, send_snapshot);
    return opened.session_id;
}

}
