#include "profiles/profile_browsers.h"

#include <algorithm>
#include <exception>
#include <optional>
#include <set>
#include <string>

#include "core/text.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "state/worker_state.h"
#include "worker/browser_sessions.h"
#include "worker/remote_browser_records.h"
#include "worker/worker_client.h"
#include "worker/worker_process.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::OpenBrowserResult)

namespace zolta {

namespace {

// The worker reads the browser of a profile by its id alone, and the id becomes the browser's session id.
Result<void> require_profile_exists(WorkerState& state, std::string const& profile_id)
{
    bool const found = TRY(state.profiles().with([&](auto const& profiles) {
        return std::any_of(profiles.begin(), profiles.end(),
            [&](ProfileEntry const& profile) { return profile.id == profile_id; });
    }));
    if (!found)
        return fail("Profile not found: {}", profile_id);
    return {};
}

// A worker reply body as JSON, or nothing when it is not JSON. A key given twice keeps its last value, as
// elsewhere for worker replies read member by member.
std::optional<nlohmann::json> browser_reply_json(std::string_view body)
{
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return std::nullopt;
    return std::move(*parsed);
}

bool browser_reply_is_busy(nlohmann::json const& reply)
{
    if (!reply.is_object())
        return false;
    auto status = reply.find("status");
    return status != reply.end() && status->is_string() && status->get_ref<std::string const&>() == "busy";
}

// How many runs the worker says still use the browser: the length of "runs" when it is an array, else 0.
std::size_t browser_reply_runs_count(nlohmann::json const& reply)
{
    if (!reply.is_object())
        return 0;
    auto runs = reply.find("runs");
    return runs != reply.end() && runs->is_array() ? runs->size() : 0;
}

// The worker keeps the profile's browser in its hidden pool: the reply's "pool" has a "warning", whatever its
// value.
bool open_page_reply_reports_hidden_browser(nlohmann::json const& reply)
{
    if (!reply.is_object())
        return false;
    auto pool = reply.find("pool");
    return pool != reply.end() && pool->is_object() && pool->contains("warning");
}

std::optional<std::string> open_page_reply_tab_id(nlohmann::json const& reply)
{
    if (!reply.is_object())
        return std::nullopt;
    auto tab_id = reply.find("tab_id");
    if (tab_id == reply.end() || !tab_id->is_string())
        return std::nullopt;
    return tab_id->get<std::string>();
}

// Watches the parser's events for a key given twice inside one entry of the top-level "browsers" list. Only
// the entries are records; the rest of the reply is read leniently, so a key repeated there counts once, with
// its last value, and when "browsers" itself comes twice, only the entries of its last value count.
class RepeatedEntryKeyFinder {
public:
    using Json = nlohmann::json;

    // The first key given twice in one entry of the last "browsers" list, if any.
    std::optional<std::string> const& repeated() const { return m_repeated; }

    bool null() { return true; }
    bool boolean(bool) { return true; }
    bool number_integer(Json::number_integer_t) { return true; }
    bool number_unsigned(Json::number_unsigned_t) { return true; }
    bool number_float(Json::number_float_t, Json::string_t const&) { return true; }
    bool string(Json::string_t&) { return true; }
    bool binary(Json::binary_t&) { return true; }

    bool start_object(std::size_t)
    {
        ++m_depth;
        if (in_entry())
            m_entry_keys.clear();
        return true;
    }

    bool key(Json::string_t& key)
    {
        if (m_depth == TOP_OBJECT_DEPTH) {
            m_top_key = key;
            // A later "browsers" replaces the earlier one, and with it what the earlier one's entries held.
            if (key == BROWSERS_KEY)
                m_repeated.reset();
        } else if (in_entry() && !m_entry_keys.insert(key).second && !m_repeated) {
            m_repeated = key;
        }
        return true;
    }

    bool end_object()
    {
        --m_depth;
        return true;
    }

    bool start_array(std::size_t)
    {
        ++m_depth;
        if (m_depth == LIST_DEPTH && m_top_key == BROWSERS_KEY)
            m_in_list = true;
        return true;
    }

    bool end_array()
    {
        if (m_depth == LIST_DEPTH)
            m_in_list = false;
        --m_depth;
        return true;
    }

    bool parse_error(std::size_t, std::string const&, nlohmann::detail::exception const&) { return false; }

private:
    static constexpr std::string_view BROWSERS_KEY = "browsers";
    static constexpr int TOP_OBJECT_DEPTH = 1;
    static constexpr int LIST_DEPTH = 2;
    static constexpr int ENTRY_DEPTH = 3;

    bool in_entry() const { return m_in_list && m_depth == ENTRY_DEPTH; }

    int m_depth { 0 };
    std::string m_top_key;
    bool m_in_list { false };
    std::set<std::string, std::less<>> m_entry_keys;
    std::optional<std::string> m_repeated;
};

std::optional<std::string> repeated_browser_entry_key(std::string_view body)
{
    RepeatedEntryKeyFinder finder;
    try {
        // The body parsed already; a failure here can only leave the finder with less to report.
        (void)nlohmann::json::sax_parse(body, &finder);
    } catch (std::exception const&) {
        return std::nullopt;
    }
    return finder.repeated();
}

// The remote close, for sessions of outside browser managers. Every failure reads as "not closed".
bool close_remote_browser_session(WorkerClient const& client, std::string const& session_id)
{
    HttpRequest post = client.request(HttpMethod::Post, WORKER_CLOSE_REMOTE_BROWSER_PATH);
    post.body = json::to_json_text(CloseBrowserPayload { .session_id = session_id });
    post.set_header("Content-Type", "application/json");
    auto reply = WorkerClient::send(post);
    if (!reply)
        return false;
    auto confirmation = json::parse_record<CloseBrowserWorkerResponse>(reply->body);
    return confirmation && confirmation->ok;
}

}

void announce_browser_sessions_changed(WorkerState& state, QueueSnapshotSender const& send_snapshot)
{
    state.queue_notify()->notify();
    if (send_snapshot)
        send_snapshot();
}

Result<void> close_hidden_browser(WorkerClient const& client, std::string const& profile_id)
{
    auto reply = client.post_json(WORKER_CLOSE_BROWSER_PATH, { { "profile_id", profile_id } });
    if (!reply && !reply.error().has_answer())
        return fail("Không đóng được browser đang chạy ẩn: {}", reply.error().message);
    nlohmann::json body = nlohmann::json::object();
    if (reply) {
        if (auto parsed = browser_reply_json(reply->body))
            body = std::move(*parsed);
    }
    if (browser_reply_is_busy(body)) {
        return fail("Browser của profile này đang chạy ẩn và có {} flow đang chạy trên đó. Dừng các flow đó rồi bấm "
                    "Mở lại (đóng browser giữa chừng sẽ làm hỏng chúng).",
            browser_reply_runs_count(body));
    }
    return {};
}

nlohmann::json open_page_body(std::string const& profile_id, std::optional<std::string> const& url, bool dedicated,
    bool focus)
{
    return {
        { "dedicated", dedicated },
        { "focus", focus },
        { "headless", false },
        { "profile_id", profile_id },
        { "url", url.value_or("about:blank") },
    };
}

Result<nlohmann::json> send_open_page_request(WorkerClient const& client, nlohmann::json const& body)
{
    auto reply = client.post_json(WORKER_OPEN_PAGE_PATH, body);
    if (!reply) {
        auto const& error = reply.error();
        if (!error.has_answer())
            return fail("Không gọi được worker: {}", error.message);
        // The head arrived and the body broke off: an unreadable body.
        if (*error.status >= 200 && *error.status <= 299)
            return fail("Worker trả về không đọc được: {}", error.message);
        return fail("Không mở được browser: ");
    }
    if (!reply->is_success())
        return fail("Không mở được browser: {}", lossy_utf8(reply->body));
    auto parsed = json::parse_json(reply->body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return fail("Worker trả về không đọc được: {}", parsed.error());
    return std::move(*parsed);
}

Result<OpenBrowserResult> open_profile_browser_internal(WorkerState& state, std::string const& profile_id,
    std::optional<std::string> const& url, bool dedicated, bool focus)
{
    TRY(ensure_worker_running(state));
    TRY(require_profile_exists(state, profile_id));

    WorkerClient const client = state.worker_client();
    nlohmann::json const body = open_page_body(profile_id, url, dedicated, focus);
    nlohmann::json reply = TRY(send_open_page_request(client, body));
    if (open_page_reply_reports_hidden_browser(reply)) {
        TRY(close_hidden_browser(client, profile_id));
        reply = TRY(send_open_page_request(client, body));
    }

    OpenBrowserResult result { .session_id = profile_id, .tab_id = open_page_reply_tab_id(reply) };
    // NOTE: A failed registration leaves the browser open at the worker; nothing undoes it there.
    TRY(register_browser_session(state, profile_id, result.session_id));
    return result;
}

Result<OpenBrowserResult> open_profile_browser(WorkerState& state, std::string const& profile_id,
    std::optional<std::string> const& url, std::optional<bool> dedicated, HostResolver const& resolver,
    QueueSnapshotSender const& send_snapshot)
{
    auto accepted = TRY(validate_onboarding_browser_url(url));
    if (accepted && *accepted != "about:blank")
        TRY(reject_url_resolving_to_blocked_host(*accepted, resolver));
    auto result = TRY(open_profile_browser_internal(state, profile_id, accepted, dedicated.value_or(false), true));
    announce_browser_sessions_changed(state, send_snapshot);
    return result;
}

Result<std::vector<OpenBrowserInfo>> list_open_browsers(WorkerState& state)
{
    auto reply = state.worker_client().get(WORKER_BROWSERS_PATH);
    if (!reply) {
        if (!reply.error().has_answer())
            return std::vector<OpenBrowserInfo>();
        return fail("Worker trả về không đọc được: {}", reply.error().message);
    }
    return read_open_browsers_reply(reply->body);
}

Result<std::vector<OpenBrowserInfo>> read_open_browsers_reply(std::string_view body)
{
    auto parsed = json::parse_json(body, json::DuplicateKeys::LastWins);
    if (!parsed)
        return fail("Worker trả về không đọc được: {}", parsed.error());
    if (!parsed->is_object() || !parsed->contains("browsers"))
        return std::vector<OpenBrowserInfo>();
    if (auto repeated = repeated_browser_entry_key(body))
        return fail("Không đọc được danh sách browser: {}", json::duplicate_field(*repeated));
    auto browsers = json::read_record<std::vector<OpenBrowserInfo>>(parsed->at("browsers"));
    if (!browsers)
        return fail("Không đọc được danh sách browser: {}", browsers.error());
    return std::move(*browsers);
}

Result<bool> close_profile_browser_internal(WorkerState& state, std::string const& session_id)
{
    WorkerClient const client = state.worker_client();
    bool closed = false;

    auto reply = client.post_json(WORKER_CLOSE_BROWSER_PATH, { { "profile_id", session_id } });
    if (!reply && !reply.error().has_answer())
        return fail("Failed to close profile browser: {}", reply.error().message);
    if (reply && reply->is_success()) {
        nlohmann::json const body = browser_reply_json(reply->body).value_or(nullptr);
        if (browser_reply_is_busy(body)) {
            return fail("Không đóng: còn {} flow đang chạy trên browser này. Dừng chúng trước.",
                browser_reply_runs_count(body));
        }
        if (body.is_object()) {
            auto ok = body.find("ok");
            closed = ok != body.end() && ok->is_boolean() && ok->get<bool>();
        }
    }

    if (!closed)
        closed = close_remote_browser_session(client, session_id);
    if (closed)
        TRY(unregister_browser_session(state, session_id));
    return closed;
}

Result<bool> close_profile_browser(WorkerState& state, std::string const& session_id,
    QueueSnapshotSender const& send_snapshot)
{
    bool const closed = TRY(close_profile_browser_internal(state, session_id));
    announce_browser_sessions_changed(state, send_snapshot);
    return closed;
}

}
