// The server's plain parts: requests, answers, routing by path segments, and percent coding.

#include <algorithm>

#include "net/http_server.h"

namespace zolta::net {

// Matches requests against registered routes and runs the handler of the match, next to the
// helpers that read requests, build answers and code percent escapes. Routes are kept as patterns
// split into segments and tried in the order they were added, so the first that fits both path and
// method wins. A lookup tells the caller which thread a route wants, or which methods the path
// allows, without running anything; a dispatch searches again, fills in the path parameters and
// calls the handler. The route list is read without a lock, so adding routes must not overlap with
// serving.
bool HeaderNameLess::operator()(std::string_view a, std::string_view b) const
{
    return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        // Folds only A to Z, whatever the locale, so "Host" and "host" count as the same key.
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        return lower(x) < lower(y);
    });
}

// The view points into the stored value, so it must not outlive this request or a change to that
// header.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const
{
    auto found = headers.find(name);
    if (found == headers.end())
        return std::nullopt;
    return std::string_view(found->second);
}

std::optional<std::string_view> HttpRequest::query_value(std::string_view name) const
{
    auto found = query.find(std::string(name));
    if (found == query.end())
        return std::nullopt;
    return std::string_view(found->second);
}

// A missing parameter and an empty one look the same here; only a catch-all can match as empty.
std::string_view HttpRequest::path_param(std::string_view name) const
{
    auto found = path_params.find(std::string(name));
    return found == path_params.end() ? std::string_view {} : std::string_view(found->second);
}

HttpResponse HttpResponse::text(int status, std::string body, std::string content_type)
{
    HttpResponse response;
    response.status = status;
    response.body = std::move(body);
    response.content_type = std::move(content_type);
    return response;
}

HttpResponse HttpResponse::json(int status, std::string serialized_json)
{
    return text(status, std::move(serialized_json), "application/json");
}

// Appends without looking for the name, so adding a name twice keeps both entries.
HttpResponse& HttpResponse::with_header(std::string name, std::string value) &
{
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
}

// Lets a temporary answer be extended and moved on in one expression. The result refers to that
// temporary, so it has to be taken by value.
HttpResponse&& HttpResponse::with_header(std::string name, std::string value) &&
{
    headers.emplace_back(std::move(name), std::move(value));
    return std::move(*this);
}

namespace {

// Yields at least one segment: "/" gives one empty segment, and "/a/{id}/" gives "a", "{id}" and
// "", so a trailing slash is significant.
std::vector<std::string> pattern_segments(std::string_view pattern)
{
    std::vector<std::string> segments;
    if (pattern.starts_with('/'))
        pattern.remove_prefix(1);
    while (true) {
        auto slash = pattern.find('/');
        segments.emplace_back(pattern.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        pattern.remove_prefix(slash + 1);
    }
    return segments;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}

void HttpRouter::add(std::string method, std::string pattern, HttpHandler handler, HandlerThread thread)
{
    m_routes.push_back(Route { std::move(method), pattern_segments(pattern), std::move(handler), thread });
}

// The plain handler stays empty, which is how dispatch recognises a route it cannot run itself.
void HttpRouter::add_async(std::string method, std::string pattern, AsyncHttpHandler handler)
{
    m_routes.push_back(Route { std::move(method), pattern_segments(pattern), {}, HandlerThread::Async, std::move(handler) });
}

// Walks pattern and path side by side. The path is split at its slashes before anything is
// decoded, so "a%2Fb" stays one segment and reaches its parameter as "a/b". A failed match may
// leave entries in params.
bool HttpRouter::match(Route const& route, std::string_view raw_path, std::map<std::string, std::string>& params)
{
    if (!raw_path.starts_with('/'))
        return false;
    std::string_view rest = raw_path.substr(1);
    for (std::size_t index = 0; index < route.segments.size(); ++index) {
        std::string_view pattern = route.segments[index];
        if (pattern.starts_with("{*") && pattern.ends_with('}')) {
            // A catch-all takes all that is left, slashes included, and ends the match whatever
            // follows it in the pattern. For "{*path}", 7 characters long, the name is the 4
            // characters from position 2. "/files/{*path}" matches "/files/" with an empty value,
            // but not "/files".
            params.emplace(std::string(pattern.substr(2, pattern.size() - 3)), percent_decode(rest));
            return true;
        }
        auto slash = rest.find('/');
        // Declared outside the call because the segment may be a view into it; both last for this
        // round only, hence the copy into params.
        std::string decoded;
        std::string_view const segment = decoded_segment(rest.substr(0, slash), decoded);
        bool last = index + 1 == route.segments.size();
        if (pattern.starts_with('{') && pattern.ends_with('}')) {
            if (segment.empty())
                return false;
            params.emplace(std::string(pattern.substr(1, pattern.size() - 2)), std::string(segment));
        } else if (segment != pattern) {
            return false;
        }
        // The path must end together with the pattern: a slash after the last segment means there
        // is more path than pattern.
        if (last)
            return slash == std::string_view::npos;
        if (slash == std::string_view::npos)
            return false;
        rest.remove_prefix(slash + 1);
    }
    // Reached only by a route without segments, since the round for the last segment always
    // returns.
    return false;
}

// Callers must test the returned route before path_known: the flag is also set when a route of
// another method was passed over before the right one was found.
HttpRouter::Route const* HttpRouter::find(HttpRequest const& request, std::map<std::string, std::string>& params,
    bool& path_known) const
{
    // HEAD is answered by the GET route of the same path.
    std::string_view method = request.method == "HEAD" ? std::string_view("GET") : std::string_view(request.method);
    std::string_view const raw_path = request.raw_path.empty() ? std::string_view(request.path) : std::string_view(request.raw_path);
    path_known = false;
    for (auto const& route : m_routes) {
        // Drops what the previous route captured, even if it failed halfway.
        params.clear();
        if (!match(route, raw_path, params))
            continue;
        if (route.method != method) {
            path_known = true;
            continue;
        }
        return &route;
    }
    return nullptr;
}

HttpRouter::Lookup HttpRouter::lookup(HttpRequest const& request) const
{
    std::map<std::string, std::string> params;
    bool path_known = false;
    if (auto const* route = find(request, params, path_known))
        return { .outcome = Lookup::Outcome::Found, .thread = route->thread };
    if (!path_known)
        return { .outcome = Lookup::Outcome::NoPath };
    std::string_view const raw_path = request.raw_path.empty() ? std::string_view(request.path) : std::string_view(request.raw_path);
    // Second pass, made only for a refused method, to collect every method the path has. The views
    // point into the routes and are joined before returning.
    std::vector<std::string_view> methods;
    for (auto const& route : m_routes) {
        params.clear();
        if (match(route, raw_path, params))
            methods.push_back(route.method);
    }
    return { .outcome = Lookup::Outcome::OtherMethod, .allow = allow_header_value(methods) };
}

std::string allow_header_value(std::vector<std::string_view> const& methods)
{
    std::vector<std::string_view> named;
    for (auto method : methods) {
        if (std::ranges::find(named, method) == named.end())
            named.push_back(method);
    }
    // Since GET routes also answer HEAD, it is listed too: GET, POST, GET becomes "GET, POST,
    // HEAD".
    if (std::ranges::find(named, "GET") != named.end() && std::ranges::find(named, "HEAD") == named.end())
        named.push_back("HEAD");
    std::string joined;
    for (auto method : named)
        joined.append(joined.empty() ? "" : ", ").append(method);
    return joined;
}

HttpResponse HttpRouter::dispatch(HttpRequest& request) const
{
    std::map<std::string, std::string> params;
    bool path_known = false;
    auto const* route = find(request, params, path_known);
    if (route && route->handler) {
        request.path_params = std::move(params);
        return route->handler(request);
    }
    // An asynchronous route reached this way (a caller that did not look its thread up) is not served here.
    if (route)
        return HttpResponse::text(500, "Internal Server Error");
    if (path_known)
        return HttpResponse::text(405, "Method Not Allowed");
    return HttpResponse::text(404, "Not Found");
}

void HttpRouter::dispatch_async(HttpRequest request, HttpResponder responder) const
{
    std::map<std::string, std::string> params;
    bool path_known = false;
    auto const* route = find(request, params, path_known);
    if (!route || !route->async_handler) {
        // Plain routes and failed lookups are answered on the spot; dispatch searches again and
        // picks the handler or the 404 or 405.
        responder.reply(dispatch(request));
        return;
    }
    // The parameters go in before the request is moved, as the handler takes over both request and
    // responder.
    request.path_params = std::move(params);
    route->async_handler(std::move(request), std::move(responder));
}

// Encodes "/" as well, so a path has to be encoded segment by segment.
std::string percent_encode(std::string_view text)
{
    static constexpr char HEX[] = "0123456789ABCDEF";
    std::string encoded;
    encoded.reserve(text.size());
    // Unsigned, so that bytes above 127 give valid table indexes: 0xE9 becomes "%E9".
    for (unsigned char c : text) {
        bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'
            || c == '.' || c == '_' || c == '~';
        if (unreserved) {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += HEX[c >> 4];
            encoded += HEX[c & 0xF];
        }
    }
    return encoded;
}

// The result views either raw or storage, so both must outlive it; storage is written only when
// there is something to decode.
std::string_view decoded_segment(std::string_view raw, std::string& storage)
{
    if (raw.find('%') == std::string_view::npos)
        return raw;
    storage = percent_decode(raw);
    return storage;
}

// Decodes in one pass, so "%2541" becomes "%41" and no further. A "%" without two hex digits after
// it is kept as it stands.
std::string percent_decode(std::string_view text, bool plus_is_space)
{
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t index = 0; index < text.size(); ++index) {
        char const c = text[index];
        if (c == '%' && index + 2 < text.size()) {
            int const high = hex_value(text[index + 1]);
            int const low = hex_value(text[index + 2]);
            if (high >= 0 && low >= 0) {
                // For "%2F" this is 2 * 16 + 15 = 47, a slash. An escaped plus, "%2B", also ends
                // here and so stays a plus even when plus_is_space is set.
                decoded += static_cast<char>(high * 16 + low);
                index += 2;
                continue;
            }
        }
        decoded += plus_is_space && c == '+' ? ' ' : c;
    }
    return decoded;
}

}
