#pragma once

// The stand-in account server's shared parts: the accounts with their sessions and hand-off tokens, the
// scripted replies that tests queue per route, the log of requests received, and the helper through which
// every route family registers its routes so that scripts and the log apply to all of them alike.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "net/http_server.h"

namespace account_standin {

using zolta::net::HttpRequest;
using zolta::net::HttpResponse;
using zolta::net::HttpRouter;

inline constexpr std::string_view SESSION_COOKIE_NAME = "zolta_session";

struct Account {
    std::string id;
    std::string email;
    std::string password;
    std::optional<std::string> name;
};

// Accounts, sessions and one-time Google hand-off tokens, all in memory. Ids and secrets are made in order
// ("u_1", "s_1_...") so that runs are reproducible apart from the random part of secrets.
class AccountBook {
public:
    enum class Outcome { Created, Taken };
    std::pair<Outcome, Account> register_account(std::string email, std::string password, std::optional<std::string> name);
    std::optional<Account> check_password(std::string_view email, std::string_view password) const;
    // The account signed in with Google: the stand-in's fixed Google user, made at first use.
    Account google_account();

    // A new session of the account: the cookie value.
    std::string open_session(std::string const& email);
    std::optional<Account> account_of_session(std::string_view session) const;
    std::optional<Account> rename(std::string_view session, std::string name);

    std::string issue_handoff_token(std::string const& email);
    // The session for a hand-off token, which is used up.
    std::optional<std::string> redeem_handoff_token(std::string_view token);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, Account> m_accounts;          // by e-mail
    std::map<std::string, std::string, std::less<>> m_sessions;       // session value -> e-mail
    std::map<std::string, std::string, std::less<>> m_handoff_tokens; // token -> e-mail
    std::uint64_t m_next_account { 1 };
    std::uint64_t m_next_secret { 1 };
};

// One scripted answer for the next requests of a route ("METHOD pattern"). With a status it replaces the
// route's own answer; without one, the route answers as usual after the delay, with the extra headers.
struct RouteScript {
    std::string route;
    std::uint64_t times { 1 };
    std::chrono::milliseconds delay { 0 };
    std::optional<int> status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string content_type;
    // The profile routes renew the caller's session and send the new cookie.
    bool rotate_session { false };
    // The answer (scripted or the route's own) announces its whole length, sends this many bytes of its body
    // and drops the connection: the client sees a body cut off after an intact head.
    std::optional<std::size_t> cut_after;
    // The answer's body (scripted or the route's own) is padded with spaces to this many bytes, so that a reply
    // past a client's cap keeps whatever JSON it holds.
    std::optional<std::size_t> pad_to;
};

// Reads {"route", "times", "delay_ms", "status", "headers" ({name: value} or [[name, value]...]), "body" (text)
// or "json" (any value), "rotate_session", "cut_after", "pad_to"}.
std::optional<RouteScript> read_route_script(nlohmann::json const& value, std::string& error);

class AccountStandin {
public:
    AccountBook accounts;

    void add_script(RouteScript script);
    // The first script queued for the route, counted as used once.
    std::optional<RouteScript> take_script(std::string const& route);

    void record(HttpRequest const& request);
    nlohmann::json recorded_requests() const;

    // Read marks of the notices, per account e-mail.
    bool notice_read(std::string const& email, std::string const& notice_id) const;
    void mark_notice_read(std::string const& email, std::string const& notice_id);

    // "{prefix}_{n}", counting from 1 across prefixes.
    std::string next_id(std::string_view prefix);

    // Waits for the delay; answers false when the stand-in shuts down first.
    bool wait(std::chrono::milliseconds delay);
    void shut_down();

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_shutdown_signal;
    bool m_shutting_down { false };
    std::deque<RouteScript> m_scripts;
    nlohmann::json m_requests = nlohmann::json::array();
    std::map<std::string, std::vector<std::string>> m_read_notices; // e-mail -> notice ids
    std::uint64_t m_next_id { 1 };
};

using RouteHandler = std::function<HttpResponse(HttpRequest const& request, RouteScript const* script)>;

// Registers a route whose requests are logged and can be scripted under "METHOD pattern".
void add_route(HttpRouter& router, AccountStandin& standin, std::string method, std::string pattern,
    RouteHandler handler);

// Answer helpers.
HttpResponse json_reply(int status, nlohmann::json const& body);
HttpResponse error_reply(int status, std::string_view code);
std::optional<nlohmann::json> json_object_body(HttpRequest const& request);
// The value of the session cookie in the request's Cookie header.
std::optional<std::string> session_of(HttpRequest const& request);
std::string session_set_cookie(std::string_view session);

// One registration function per route family; main() calls each once. New families add a file and a line.
void register_control_routes(HttpRouter& router, AccountStandin& standin);
void register_auth_routes(HttpRouter& router, AccountStandin& standin);
void register_profile_routes(HttpRouter& router, AccountStandin& standin);
void register_notification_routes(HttpRouter& router, AccountStandin& standin);
void register_report_routes(HttpRouter& router, AccountStandin& standin);

}
