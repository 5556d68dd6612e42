#include "standin_account_server.h"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/text.h"

namespace account_standin {

// A taken e-mail leaves the stored account as it is, password and name included, and returns it
// with Outcome::Taken. Callers must look at the outcome before treating the account as new.
std::pair<AccountBook::Outcome, Account> AccountBook::register_account(std::string email, std::string password,
    std::optional<std::string> name)
{
    std::lock_guard lock(m_mutex);
    if (auto found = m_accounts.find(email); found != m_accounts.end())
        return { Outcome::Taken, found->second };
    // The e-mail is copied here because the emplace below moves the parameter into the key.
    Account account { .id = fmt::format("u_{}", m_next_account++), .email = email, .password = std::move(password),
        .name = std::move(name) };
    m_accounts.emplace(std::move(email), account);
    return { Outcome::Created, account };
}

// An unknown e-mail and a wrong password give the same empty result, so the caller cannot tell
// them apart.
std::optional<Account> AccountBook::check_password(std::string_view email, std::string_view password) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_accounts.find(std::string(email));
    if (found == m_accounts.end() || found->second.password != password)
        return std::nullopt;
    return found->second;
}

// Leans on register_account returning the stored account when the e-mail is taken: the first call
// creates the user, and later ones get the same user while their new secret is dropped.
Account AccountBook::google_account()
{
    return register_account("google.user@example.com", zolta::generate_secret(), "Google User").second;
}

// The counter keeps session names distinct whatever the secret is. The e-mail is not checked here,
// yet account_of_session and rename look it up with at(), which throws for one without an account.
std::string AccountBook::open_session(std::string const& email)
{
    std::lock_guard lock(m_mutex);
    auto session = fmt::format("s{}_{}", m_next_secret++, zolta::generate_secret());
    m_sessions.emplace(session, email);
    return session;
}

// The account is read afresh through its e-mail, so a rename made in one session shows in all the
// others of that account.
std::optional<Account> AccountBook::account_of_session(std::string_view session) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(session);
    if (found == m_sessions.end())
        return std::nullopt;
    return m_accounts.at(found->second);
}

std::optional<Account> AccountBook::rename(std::string_view session, std::string name)
{
    std::lock_guard lock(m_mutex);
    auto found = m_sessions.find(session);
    if (found == m_sessions.end())
        return std::nullopt;
    auto& account = m_accounts.at(found->second);
    account.name = std::move(name);
    return account;
}

std::string AccountBook::issue_handoff_token(std::string const& email)
{
    std::lock_guard lock(m_mutex);
    auto token = fmt::format("t{}_{}", m_next_secret++, zolta::generate_secret());
    m_handoff_tokens.emplace(token, email);
    return token;
}

std::optional<std::string> AccountBook::redeem_handoff_token(std::string_view token)
{
    std::string email;
    {
        // The inner block releases the lock before open_session takes the same mutex; calling it
        // with the lock held could block forever.
        std::lock_guard lock(m_mutex);
        auto found = m_handoff_tokens.find(token);
        if (found == m_handoff_tokens.end())
            return std::nullopt;
        // Copied out first, since the erase destroys the entry.
        email = found->second;
        m_handoff_tokens.erase(found);
    }
    return open_session(email);
}

// Stops at the first problem, with the reason in error and an empty result. Members left out keep
// the defaults of RouteScript, and unknown ones are ignored.
std::optional<RouteScript> read_route_script(nlohmann::json const& value, std::string& error)
{
    if (!value.is_object() || !value.contains("route") || !value["route"].is_string()) {
        error = "a script needs a \"route\" text such as \"POST /api/account/auth/login\"";
        return std::nullopt;
    }
    RouteScript script;
    script.route = value["route"].get<std::string>();
    if (auto times = value.find("times"); times != value.end()) {
        // Refuses -1, 1.5 and "2" alike. Zero passes here, but add_script then drops the script.
        if (!times->is_number_unsigned()) {
            error = "\"times\" must be a whole number";
            return std::nullopt;
        }
        script.times = times->get<std::uint64_t>();
    }
    if (auto delay = value.find("delay_ms"); delay != value.end()) {
        if (!delay->is_number_unsigned()) {
            error = "\"delay_ms\" must be a whole number";
            return std::nullopt;
        }
        script.delay = std::chrono::milliseconds(delay->get<std::uint64_t>());
    }
    if (auto status = value.find("status"); status != value.end()) {
        if (!status->is_number_unsigned() || status->get<std::uint64_t>() < 100 || status->get<std::uint64_t>() > 999) {
            error = "\"status\" must be a status number";
            return std::nullopt;
        }
        script.status = status->get<int>();
    }
    if (auto headers = value.find("headers"); headers != value.end()) {
        // An object for distinct names, or a list of [name, value] pairs where a name repeats.
        if (headers->is_object()) {
            for (auto const& [name, header_value] : headers->items()) {
                if (!header_value.is_string()) {
                    error = "header values must be texts";
                    return std::nullopt;
                }
                script.headers.emplace_back(name, header_value.get<std::string>());
            }
        } else if (headers->is_array()) {
            for (auto const& header : *headers) {
                if (!header.is_array() || header.size() != 2 || !header[0].is_string() || !header[1].is_string()) {
                    error = "\"headers\" must be an object or a list of [name, value] pairs";
                    return std::nullopt;
                }
                script.headers.emplace_back(header[0].get<std::string>(), header[1].get<std::string>());
            }
        } else {
            error = "\"headers\" must be an object or a list of [name, value] pairs";
            return std::nullopt;
        }
    }
    if (auto body = value.find("body"); body != value.end()) {
        if (!body->is_string()) {
            error = "\"body\" must be a text (use \"json\" for a JSON body)";
            return std::nullopt;
        }
        script.body = body->get<std::string>();
        script.content_type = "text/html; charset=utf-8";
    }
    // Read after "body", so "json" wins when a script has both.
    if (auto json = value.find("json"); json != value.end()) {
        script.body = json->dump();
        script.content_type = "application/json";
    }
    // Anything but true counts as false here, with no error.
    if (auto rotate = value.find("rotate_session"); rotate != value.end())
        script.rotate_session = rotate->is_boolean() && rotate->get<bool>();
    if (auto cut = value.find("cut_after"); cut != value.end()) {
        if (!cut->is_number_unsigned()) {
            error = "\"cut_after\" must be a whole number of bytes";
            return std::nullopt;
        }
        script.cut_after = cut->get<std::size_t>();
    }
    if (auto pad = value.find("pad_to"); pad != value.end()) {
        if (!pad->is_number_unsigned()) {
            error = "\"pad_to\" must be a whole number of bytes";
            return std::nullopt;
        }
        script.pad_to = pad->get<std::size_t>();
    }
    return script;
}

void AccountStandin::add_script(RouteScript script)
{
    std::lock_guard lock(m_mutex);
    // take_script lowers the count before comparing it with zero, so a script queued with 0 would
    // not be removed by its first use.
    if (script.times > 0)
        m_scripts.push_back(std::move(script));
}

// Scripts for one route are used in the order they were added: with times 2 and then 1, the first
// answers requests one and two, the second answers the third. The route is compared with the
// registered pattern, such as "POST /api/{project}/store/", not with the path requested.
std::optional<RouteScript> AccountStandin::take_script(std::string const& route)
{
    std::lock_guard lock(m_mutex);
    for (auto entry = m_scripts.begin(); entry != m_scripts.end(); ++entry) {
        if (entry->route != route)
            continue;
        // Copied before the count drops, because the erase may destroy the entry.
        RouteScript taken = *entry;
        if (--entry->times == 0)
            m_scripts.erase(entry);
        return taken;
    }
    return std::nullopt;
}

void AccountStandin::record(HttpRequest const& request)
{
    // Lists of pairs, not objects, so that repeated names and their order survive.
    nlohmann::json headers = nlohmann::json::array();
    for (auto const& [name, value] : request.headers)
        headers.push_back({ name, value });
    nlohmann::json query = nlohmann::json::array();
    for (auto const& [name, value] : request.query)
        query.push_back({ name, value });
    // The lock is taken only once the lists are built. The body goes through lossy_utf8 because
    // dumping a JSON text that is not valid UTF-8 throws.
    std::lock_guard lock(m_mutex);
    m_requests.push_back({ { "method", request.method }, { "path", request.path }, { "query", std::move(query) },
        { "headers", std::move(headers) }, { "body", zolta::lossy_utf8(request.body) } });
}

nlohmann::json AccountStandin::recorded_requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

bool AccountStandin::notice_read(std::string const& email, std::string const& notice_id) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_read_notices.find(email);
    return found != m_read_notices.end()
        && std::find(found->second.begin(), found->second.end(), notice_id) != found->second.end();
}

// The first mark creates the user's list, and marking again adds nothing. The id is not compared
// with the existing notices.
void AccountStandin::mark_notice_read(std::string const& email, std::string const& notice_id)
{
    std::lock_guard lock(m_mutex);
    auto& read = m_read_notices[email];
    if (std::find(read.begin(), read.end(), notice_id) == read.end())
        read.push_back(notice_id);
}

// One counter serves all prefixes: after "fb_4" the next crash report gets "ev_5".
std::string AccountStandin::next_id(std::string_view prefix)
{
    std::lock_guard lock(m_mutex);
    return fmt::format("{}_{}", prefix, m_next_id++);
}

// True when the delay has passed, false when shutdown came first. The mutex is free during the
// wait, so other requests go on, and a wait begun after shut_down returns false at once.
bool AccountStandin::wait(std::chrono::milliseconds delay)
{
    std::unique_lock lock(m_mutex);
    return !m_shutdown_signal.wait_for(lock, delay, [this] { return m_shutting_down; });
}

void AccountStandin::shut_down()
{
    std::lock_guard lock(m_mutex);
    // Set under the mutex, so that a waiter cannot miss it between testing the flag and going to
    // sleep.
    m_shutting_down = true;
    m_shutdown_signal.notify_all();
}

namespace {

// A body whose whole length goes out in the head while only its first bytes follow: once they are sent, the
// next piece fails and the server drops the connection.
class CutBody final : public zolta::net::PieceSource {
public:
    CutBody(std::string body, std::size_t cut_after)
        : m_body(std::move(body))
        , m_cut_after(std::min(cut_after, m_body.size()))
    {
    }

    std::uint64_t length() const override { return m_body.size(); }

    // With a body of 10 bytes, a cut after 4 and a count of 3, the calls give 3 bytes, then 1,
    // then the failure. A cut after 0 fails on the first call.
    zolta::Result<void> next(std::size_t count, std::string& target) override
    {
        if (m_sent >= m_cut_after)
            return zolta::fail("the body is cut here");
        target = m_body.substr(m_sent, std::min(count, m_cut_after - m_sent));
        m_sent += target.size();
        return {};
    }

private:
    // Must stay declared before m_cut_after, whose initial value reads this body's size.
    std::string m_body;
    std::size_t m_cut_after;
    std::size_t m_sent { 0 };
};

void cut_body(HttpResponse& response, std::size_t cut_after)
{
    // A cut at or past the end leaves the reply whole, so the connection is not dropped.
    if (cut_after >= response.body.size())
        return;
    response.pieces = std::make_shared<CutBody>(std::move(response.body), cut_after);
    response.body.clear();
}

}

void add_route(HttpRouter& router, AccountStandin& standin, std::string method, std::string pattern,
    RouteHandler handler)
{
    // Built before the moves below empty method and pattern.
    auto route = method + " " + pattern;
    router.add(std::move(method), std::move(pattern),
        [&standin, route = std::move(route), handler = std::move(handler)](HttpRequest const& request) {
            // Recorded before any delay, so a test can see the request while its reply is still
            // held back.
            standin.record(request);
            auto script = standin.take_script(route);
            HttpResponse response;
            if (script && script->delay.count() > 0 && !standin.wait(script->delay)) {
                response = HttpResponse::text(503, "shutting down");
            } else if (script && script->status) {
                // A script with a status replaces the handler, so a scripted login opens no
                // session. Without one the handler runs and the script's body goes unused.
                response = HttpResponse::text(*script->status, script->body, script->content_type);
            } else {
                response = handler(request, script ? &*script : nullptr);
            }
            if (script) {
                for (auto const& [name, value] : script->headers)
                    response.with_header(name, value);
                // Padding comes before the cut, which moves the body away: pad_to 100 with
                // cut_after 40 announces 100 bytes and sends 40.
                if (script->pad_to && response.body.size() < *script->pad_to)
                    response.body.append(*script->pad_to - response.body.size(), ' ');
                if (script->cut_after)
                    cut_body(response, *script->cut_after);
            }
            // The path only: queries, headers and bodies carry secrets.
            std::fprintf(stderr, "[account-standin] %s %s %d\n", request.method.c_str(), request.path.c_str(),
                response.status);
            return response;
        });
}

HttpResponse json_reply(int status, nlohmann::json const& body)
{
    return HttpResponse::json(status, body.dump());
}

HttpResponse error_reply(int status, std::string_view code)
{
    return json_reply(status, { { "error", std::string(code) } });
}

std::optional<nlohmann::json> json_object_body(HttpRequest const& request)
{
    // With exceptions turned off, a bad body comes back as a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(request.body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

// Walks the pairs between semicolons and returns the first with the session's name. Only the first
// "=" splits a pair, so a value may hold more of them.
std::optional<std::string> session_of(HttpRequest const& request)
{
    auto cookies = request.header("Cookie");
    if (!cookies)
        return std::nullopt;
    std::string_view rest = *cookies;
    while (!rest.empty()) {
        auto end = rest.find(';');
        auto pair = zolta::trim(rest.substr(0, end));
        auto equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == SESSION_COOKIE_NAME)
            return std::string(pair.substr(equals + 1));
        // The last pair has no semicolon after it; without this stop, end + 1 would wrap round to
        // 0 and the loop would not end.
        if (end == std::string_view::npos)
            break;
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string session_set_cookie(std::string_view session)
{
    // Max-Age is in seconds: 30 days of 86400 make 2592000.
    return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000", SESSION_COOKIE_NAME, session);
}

}
