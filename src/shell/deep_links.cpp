/*
 * Sorts links of the application's scheme by their host and turns them into window, event and
 * sign-in actions. A delivery is parsed as a whole, then its links are routed one by one through
 * the callbacks in DeepLinkActions. Text taken from a store or feedback link reaches the interface
 * only if it passes the identifier check. LaunchLinks holds the links of the command line back
 * until setup is done and the interface has asked, and hands them to its route callback once.
 */
#include "shell/deep_links.h"

#include <algorithm>
#include <cstdio>

#include "core/text.h"
#include "shell/link_url.h"

namespace zolta::shell {

using Json = nlohmann::json;

namespace {

// Compares ranges directly because std::isalnum depends on the locale and must not be given a
// negative char.
bool is_ascii_alphanumeric(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

std::optional<std::string> identifier_or_none(std::optional<std::string> text)
{
    if (text && is_deep_link_identifier(*text))
        return text;
    return std::nullopt;
}

Json text_or_null(std::optional<std::string> const& text)
{
    return text ? Json(*text) : Json(nullptr);
}

void write_error_line(DeepLinkActions const& actions, std::string_view line)
{
    if (actions.write_error_line) {
        actions.write_error_line(line);
        return;
    }
    // The length is passed explicitly because a string_view need not end in a null byte.
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
}

void show_main_window(DeepLinkActions const& actions)
{
    if (actions.show_main_window)
        actions.show_main_window();
}

void emit(DeepLinkActions const& actions, std::string_view event, Json payload)
{
    if (actions.emit)
        actions.emit(std::string(event), std::move(payload));
}

void route_one(std::string const& link, DeepLinkActions const& actions)
{
    switch (deep_link_route(link)) {
    case DeepLinkRoute::LoginCallback:
        // A missing callback counts as no match. The check comes before the window is shown, so an
        // unmatched link leaves just a line in the error output and cannot bring the window
        // forward.
        if (!actions.consume_login_state || !actions.consume_login_state(link)) {
            write_error_line(actions, UNMATCHED_LOGIN_STATE_LINE);
            return;
        }
        show_main_window(actions);
        emit(actions, LOGIN_PROCESSING_EVENT, nullptr);
        if (actions.start_login_completion)
            actions.start_login_completion(link);
        return;
    case DeepLinkRoute::OpenLogin:
        show_main_window(actions);
        emit(actions, OPEN_LOGIN_EVENT, nullptr);
        return;
    case DeepLinkRoute::OpenStore:
        show_main_window(actions);
        // A store link without a usable slug still opens the store, with an empty string as
        // payload.
        emit(actions, OPEN_STORE_EVENT, deep_link_store_slug(link).value_or(""));
        return;
    case DeepLinkRoute::OpenFeedback: {
        show_main_window(actions);
        auto ids = deep_link_feedback_ids(link);
        // Both keys are present in the payload; an id that is absent or refused is sent as null.
        emit(actions, OPEN_FEEDBACK_EVENT,
            Json { { "flow", text_or_null(ids.flow) }, { "run", text_or_null(ids.run) } });
        return;
    }
    }
}

}

DeepLinkRoute deep_link_route(std::string_view link)
{
    auto url = parse_link_url(link);
    // Unparsed and hostless links share the sign-in route, where they still have to match a
    // pending sign-in state before anything happens.
    if (!url || !url->host)
        return DeepLinkRoute::LoginCallback;
    auto host = ascii_lowercase(*url->host);
    if (host == "login")
        return DeepLinkRoute::OpenLogin;
    if (host == "store")
        return DeepLinkRoute::OpenStore;
    if (host == "feedback")
        return DeepLinkRoute::OpenFeedback;
    return DeepLinkRoute::LoginCallback;
}

bool is_deep_link_identifier(std::string_view text)
{
    if (text.empty() || text.size() > 64 || !is_ascii_alphanumeric(text.front()))
        return false;
    return std::ranges::all_of(text, [](char c) { return is_ascii_alphanumeric(c) || c == '_' || c == '-'; });
}

std::optional<std::string> deep_link_store_slug(std::string_view link)
{
    auto url = parse_link_url(link);
    if (!url)
        return std::nullopt;
    // A view into url, trimmed in place and copied before url goes away. For example "//my-flow/"
    // becomes "my-flow", while "/a/b" becomes "a/b" and is refused for its inner slash. A path of
    // slashes alone ends up empty and is refused too.
    std::string_view path = url->path;
    while (path.starts_with('/'))
        path.remove_prefix(1);
    while (path.ends_with('/'))
        path.remove_suffix(1);
    return identifier_or_none(std::string(path));
}

FeedbackIds deep_link_feedback_ids(std::string_view link)
{
    auto url = parse_link_url(link);
    if (!url || !url->query)
        return {};
    return { identifier_or_none(first_form_value(*url->query, "flow")),
        identifier_or_none(first_form_value(*url->query, "run")) };
}

void route_deep_link_delivery(Json const& payload, DeepLinkActions const& actions)
{
    if (!payload.is_array())
        return;
    // The entries are parsed before the first one is routed, so a bad entry at the end of the list
    // cannot leave the earlier links half handled.
    std::vector<LinkUrl> links;
    for (auto const& entry : payload) {
        auto url = entry.is_string() ? parse_link_url(entry.get<std::string>()) : std::nullopt;
        if (!url)
            return;
        links.push_back(std::move(*url));
    }
    for (auto const& url : links) {
        if (url.scheme != DEEP_LINK_SCHEME)
            continue;
        // Routes the link as the parser writes it back, which may differ from the delivered text.
        route_one(url.serialize(), actions);
    }
}

std::vector<std::string> deep_links_in_arguments(std::span<std::string const> arguments)
{
    std::vector<std::string> links;
    for (auto const& argument : arguments) {
        auto url = parse_link_url(argument);
        if (url && url->scheme == DEEP_LINK_SCHEME)
            links.push_back(argument);
    }
    return links;
}

std::vector<std::string> arguments_without_deep_links(std::span<std::string const> argv)
{
    std::vector<std::string> kept;
    for (std::size_t index = 0; index < argv.size(); ++index) {
        // Index 0 is the program itself and is kept without being parsed. Arguments that are not
        // URLs are kept as well.
        auto url = index == 0 ? std::nullopt : parse_link_url(argv[index]);
        if (!url || url->scheme != DEEP_LINK_SCHEME)
            kept.push_back(argv[index]);
    }
    return kept;
}

LaunchLinks::LaunchLinks(std::vector<std::string> links, std::function<void(Json delivery)> route)
    : m_links(std::move(links))
    , m_route(std::move(route))
{
}

// Must be called with m_mutex held. Both setup_done and current call it after setting their own
// flag, so whichever comes second gets the delivery.
std::optional<Json> LaunchLinks::take_delivery()
{
    if (m_routed || !m_setup_done || !m_asked || m_links.empty())
        return std::nullopt;
    // Set under the same lock as the test above, so two threads cannot both receive the delivery.
    m_routed = true;
    return Json(m_links);
}

void LaunchLinks::setup_done()
{
    std::optional<Json> delivery;
    {
        std::lock_guard lock(m_mutex);
        m_setup_done = true;
        delivery = take_delivery();
    }
    // Called after the lock is released: the callback may call current or routed, which would
    // deadlock on the mutex if it were still held.
    if (delivery && m_route)
        m_route(std::move(*delivery));
}

Json LaunchLinks::current()
{
    std::optional<Json> delivery;
    {
        std::lock_guard lock(m_mutex);
        m_asked = true;
        delivery = take_delivery();
    }
    if (delivery && m_route)
        m_route(std::move(*delivery));
    // m_links is const and so can be read without the lock. The answer is the same whether or not
    // the links have been routed.
    return m_links.empty() ? Json(nullptr) : Json(m_links);
}

bool LaunchLinks::routed() const
{
    std::lock_guard lock(m_mutex);
    return m_routed;
}

}
