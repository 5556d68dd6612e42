// Profile-browser routes.
//
//   POST /runner/agent/open-page       {dedicated, focus, headless, profile_id, url} -> {"ok": true, "tab_id":
//                                      "tab_{n}", "profile_id", "url"}; the profile's browser is open from then
//                                      on (a second open adds a tab)
//   POST /runner/agent/close-browser   {profile_id} -> {"ok": true} when that profile's browser was open (it
//                                      closes), else {"ok": false, "error"}
//   GET  /runner/browsers              {"browsers": [{profile_id, browser_type, headless, tabs, busy,
//                                      agent_tabs}]}, oldest first; local browsers have browser_type "cloak"
//   POST /close-remote-browser         {session_id} -> {"ok": true} when a remote browser of that session was open
//                                      (it closes), else {"ok": false}
//   POST /check-remote-browser         {ws_endpoint} -> {"ok": true, "url": "about:blank", "title", "screenshot":
//                                      base64 text}; {"ok": false, "error"} for an empty endpoint
//   POST /open-remote-browser          {session_id, ws_endpoint, profile_dir, browser_type, remote_profile_id,
//                                      proxy} -> {"ok": true, "session_id"}; the remote browser is listed under
//                                      the session id with the body's browser type until it is closed
//
// Test hooks:
//   POST /__standin/browser-replies    {"path": a route above, "replies": [reply, ...]} queues replies that the
//                                      next requests to that route take, in order, instead of the behaviour
//                                      above (changing nothing); scripted_replies.h describes a reply
//   GET  /__standin/browser-requests   {"requests": [{"method", "path", "body"}]}: what the routes above received,
//                                      oldest first; "body" is the parsed JSON, the raw text when it is not JSON,
//                                      null for a GET

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_replies.h"
#include "routes.h"
#include "scripted_replies.h"

namespace standin {

namespace {

constexpr char const* OPEN_PAGE_ROUTE = "/runner/agent/open-page";
constexpr char const* CLOSE_BROWSER_ROUTE = "/runner/agent/close-browser";
constexpr char const* BROWSERS_ROUTE = "/runner/browsers";
constexpr char const* CLOSE_REMOTE_BROWSER_ROUTE = "/close-remote-browser";
constexpr char const* CHECK_REMOTE_BROWSER_ROUTE = "/check-remote-browser";
constexpr char const* OPEN_REMOTE_BROWSER_ROUTE = "/open-remote-browser";

struct OpenBrowser {
    std::string profile_id;
    std::string browser_type;
    bool headless { false };
    unsigned tabs { 0 };
    // A browser an outside manager holds, closed by the remote close.
    bool remote { false };
};

// The browsers the stand-in pretends to hold, the replies tests queued and the requests received.
class BrowserRegistry {
public:
    void record_request(httplib::Request const& request)
    {
        nlohmann::json body = nullptr;
        if (request.method != "GET") {
            body = nlohmann::json::parse(request.body, nullptr, false);
            if (body.is_discarded())
                body = request.body;
        }
        std::lock_guard lock(m_mutex);
        m_requests.push_back({ { "method", request.method }, { "path", request.path }, { "body", body } });
    }

    nlohmann::json requests() const
    {
        std::lock_guard lock(m_mutex);
        return { { "requests", m_requests } };
    }

    void queue_replies(std::string const& path, std::vector<ScriptedReply> replies) { m_scripted.queue(path, std::move(replies)); }

    std::optional<ScriptedReply> take_scripted(std::string const& path) { return m_scripted.take(path); }

    // Answers the new tab's number.
    unsigned open_local(std::string const& profile_id, bool headless)
    {
        std::lock_guard lock(m_mutex);
        auto* browser = find(profile_id, false);
        if (!browser) {
            m_browsers.push_back({ .profile_id = profile_id, .browser_type = "cloak", .headless = headless, .tabs = 0, .remote = false });
            browser = &m_browsers.back();
        }
        ++browser->tabs;
        return ++m_next_tab;
    }

    void open_remote(std::string const& session_id, std::string const& browser_type)
    {
        std::lock_guard lock(m_mutex);
        if (auto* browser = find(session_id, true)) {
            browser->browser_type = browser_type;
            return;
        }
        m_browsers.push_back({ .profile_id = session_id, .browser_type = browser_type, .headless = false, .tabs = 1, .remote = true });
    }

    bool close(std::string const& id, bool remote)
    {
        std::lock_guard lock(m_mutex);
        auto const before = m_browsers.size();
        std::erase_if(m_browsers, [&](OpenBrowser const& browser) { return browser.profile_id == id && browser.remote == remote; });
        return m_browsers.size() != before;
    }

    nlohmann::json list() const
    {
        std::lock_guard lock(m_mutex);
        nlohmann::json browsers = nlohmann::json::array();
        for (auto const& browser : m_browsers) {
            browsers.push_back({ { "profile_id", browser.profile_id }, { "browser_type", browser.browser_type },
                { "headless", browser.headless }, { "tabs", browser.tabs }, { "busy", 0 }, { "agent_tabs", 0 } });
        }
        return { { "browsers", browsers } };
    }

private:
    OpenBrowser* find(std::string const& id, bool remote)
    {
        auto found = std::find_if(m_browsers.begin(), m_browsers.end(),
            [&](OpenBrowser const& browser) { return browser.profile_id == id && browser.remote == remote; });
        return found == m_browsers.end() ? nullptr : &*found;
    }

    mutable std::mutex m_mutex;
    std::vector<OpenBrowser> m_browsers;
    ScriptedReplies m_scripted;
    nlohmann::json m_requests = nlohmann::json::array();
    unsigned m_next_tab { 0 };
};

std::string text_of(nlohmann::json const& body, char const* key)
{
    auto found = body.find(key);
    return found != body.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// Registers a browser route: the request is recorded, then answered by a queued reply or by `handle`.
template<typename Handler>
void browser_route(httplib::Server& server, std::shared_ptr<BrowserRegistry> const& registry, bool is_get,
    char const* path, Handler handle)
{
    auto handler = [registry, path, handle](httplib::Request const& request, httplib::Response& response) {
        registry->record_request(request);
        if (auto scripted = registry->take_scripted(path)) {
            send_scripted_reply(response, *scripted);
            return;
        }
        handle(request, response);
    };
    if (is_get)
        server.Get(path, handler);
    else
        server.Post(path, handler);
}

}

void register_browser_routes(httplib::Server& server, StandinState&)
{
    auto registry = std::make_shared<BrowserRegistry>();

    browser_route(server, registry, false, OPEN_PAGE_ROUTE, [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        std::string const profile_id = text_of(*body, "profile_id");
        if (profile_id.empty()) {
            reply_json(response, 422, { { "detail", "Field `profile_id` is required" } });
            return;
        }
        unsigned const tab = registry->open_local(profile_id, body->value("headless", false));
        reply_json(response, 200,
            { { "ok", true }, { "tab_id", "tab_" + std::to_string(tab) }, { "profile_id", profile_id },
                { "url", text_of(*body, "url") } });
    });

    browser_route(server, registry, false, CLOSE_BROWSER_ROUTE, [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        if (registry->close(text_of(*body, "profile_id"), false))
            reply_json(response, 200, { { "ok", true } });
        else
            reply_json(response, 200, { { "ok", false }, { "error", "No browser is open for this profile" } });
    });

    browser_route(server, registry, true, BROWSERS_ROUTE,
        [registry](httplib::Request const&, httplib::Response& response) { reply_json(response, 200, registry->list()); });

    browser_route(server, registry, false, CLOSE_REMOTE_BROWSER_ROUTE, [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        reply_json(response, 200, { { "ok", registry->close(text_of(*body, "session_id"), true) } });
    });

    browser_route(server, registry, false, CHECK_REMOTE_BROWSER_ROUTE, [](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        if (text_of(*body, "ws_endpoint").empty()) {
            reply_json(response, 200, { { "ok", false }, { "error", "The remote browser address is empty" } });
            return;
        }
        reply_json(response, 200,
            { { "ok", true }, { "url", "about:blank" }, { "title", "Stand-in remote browser" },
                { "screenshot", "c3RhbmQtaW4=" } });
    });

    browser_route(server, registry, false, OPEN_REMOTE_BROWSER_ROUTE, [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        std::string const session_id = text_of(*body, "session_id");
        if (session_id.empty()) {
            reply_json(response, 200, { { "ok", false }, { "error", "Field `session_id` is required" } });
            return;
        }
        registry->open_remote(session_id, text_of(*body, "browser_type"));
        reply_json(response, 200, { { "ok", true }, { "session_id", session_id } });
    });

    server.Post("/__standin/browser-replies", [registry](httplib::Request const& request, httplib::Response& response) {
        auto body = read_json_object(request, response);
        if (!body)
            return;
        auto replies = read_scripted_replies(body->value("replies", nlohmann::json()), response);
        if (!replies)
            return;
        registry->queue_replies(text_of(*body, "path"), std::move(*replies));
        reply_json(response, 200, { { "ok", true } });
    });
    server.Get("/__standin/browser-requests", [registry](httplib::Request const&, httplib::Response& response) {
        reply_json(response, 200, registry->requests());
    });
}

}
