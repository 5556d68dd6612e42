/*
 * Reads session cookies out of reply headers and keeps the current one in secret storage. The
 * parsing functions hold no state: renewed_session_cookie filters a reply's Set-Cookie headers
 * with the help of the others. SessionCookieStore reads and writes one storage key and makes its
 * changes under a mutex, and the free functions at the end reach one shared instance of it. The
 * expired flag stands apart: saving or clearing a cookie does not touch it, so callers set it
 * themselves.
 */
#include "account/session_cookie.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>

#include "core/text.h"

namespace zolta::auth {

namespace {

std::atomic<bool> g_session_expired { false };

// A signed 64-bit decimal: digits with at most one leading "+" or "-", nothing else.
std::optional<std::int64_t> parse_signed_decimal(std::string_view text)
{
    // std::from_chars accepts a leading "-" but not "+", so the plus is removed by hand. Without
    // the second check "+-5" would then read as -5.
    if (text.starts_with('+')) {
        text.remove_prefix(1);
        if (text.starts_with('-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The number must reach the end of the text: "10x" stops at the "x" and gives nothing, as does
    // a value too large for 64 bits.
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Whether the attributes after the pair expire the cookie at once: a Max-Age that is a number of zero or less.
// A Max-Age that is not a number is ignored, and no other attribute is looked at.
bool marks_deletion(std::string_view set_cookie_value)
{
    constexpr std::string_view MAX_AGE = "max-age=";
    // The first piece is the pair itself.
    auto separator = set_cookie_value.find(';');
    // With "sid=1; Path=/; Max-Age=0" the passes see "path=/" and then "max-age=0". The last piece
    // has no ";" after it, so its length is npos and substr takes the rest.
    while (separator != std::string_view::npos) {
        auto const start = separator + 1;
        separator = set_cookie_value.find(';', start);
        auto const length = separator == std::string_view::npos ? std::string_view::npos : separator - start;
        auto attribute = ascii_lowercase(trim(set_cookie_value.substr(start, length)));
        if (!attribute.starts_with(MAX_AGE))
            continue;
        auto number = trim(std::string_view(attribute).substr(MAX_AGE.size()));
        if (number.empty())
            continue;
        // A positive Max-Age does not end the search, so one of zero or less further on still
        // marks a deletion.
        if (auto seconds = parse_signed_decimal(number); seconds && *seconds <= 0)
            return true;
    }
    return false;
}

std::string_view cookie_name(std::string_view pair)
{
    // Without a "=" find gives npos, and the whole text is the name.
    return pair.substr(0, pair.find('='));
}

}

bool is_visible_header_text(std::string_view value)
{
    return std::ranges::all_of(value, [](char c) {
        auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
    });
}

std::optional<std::string> extract_cookie_pair(std::string_view set_cookie_value)
{
    auto pair = trim(set_cookie_value.substr(0, set_cookie_value.find(';')));
    if (pair.empty())
        return std::nullopt;
    return std::string(pair);
}

std::optional<std::string> renewed_session_cookie(std::string_view sent, std::span<HttpHeader const> headers)
{
    auto name = cookie_name(sent);
    if (name.empty())
        return std::nullopt;
    for (auto const& header : headers) {
        if (!equals_ignoring_ascii_case(header.name, "set-cookie") || !is_visible_header_text(header.value))
            continue;
        auto pair = extract_cookie_pair(header.value);
        if (!pair)
            continue;
        auto equals = pair->find('=');
        // Names are compared byte for byte, case included, unlike the header name above.
        if (equals == std::string::npos || std::string_view(*pair).substr(0, equals) != name)
            continue;
        // A header that fails here is passed over, not final. For a sent "sid=1", the headers
        // "sid=; Max-Age=0" and "sid=2; Path=/" give "sid=2".
        if (equals + 1 == pair->size() || *pair == sent || marks_deletion(header.value))
            continue;
        return pair;
    }
    return std::nullopt;
}

SessionCookieStore::SessionCookieStore(SecretStorage& storage)
    : m_storage(storage)
{
}

Result<std::optional<std::string>> SessionCookieStore::load()
{
    return m_storage.read_secret(SESSION_COOKIE_KEY);
}

Result<void> SessionCookieStore::save(std::string_view cookie)
{
    std::lock_guard lock(m_mutex);
    return m_storage.write_secret(SESSION_COOKIE_KEY, cookie);
}

Result<void> SessionCookieStore::clear()
{
    std::lock_guard lock(m_mutex);
    return m_storage.remove_secret(SESSION_COOKIE_KEY, SESSION_COOKIE_LABEL);
}

void SessionCookieStore::adopt_rotated(std::string_view sent, std::span<HttpHeader const> headers)
{
    auto renewed = renewed_session_cookie(sent, headers);
    if (!renewed)
        return;
    std::lock_guard lock(m_mutex);
    auto stored = m_storage.read_secret(SESSION_COOKIE_KEY);
    // A failed read, an empty store and a different cookie all leave storage as it is. If "sid=1"
    // was sent and a new sign-in stored "sid=9" meanwhile, a renewal to "sid=2" is dropped.
    if (!stored || !*stored || **stored != sent)
        return;
    (void)m_storage.write_secret(SESSION_COOKIE_KEY, *renewed);
}

SessionCookieStore& process_session_cookies()
{
    // Built once, on the first call, even when threads race for it. Sharing one instance matters,
    // because a second one over the same storage would lock its own mutex and not hold off this
    // one's changes.
    static SessionCookieStore cookies(process_secret_storage());
    return cookies;
}

Result<std::optional<std::string>> load_session_cookie()
{
    return process_session_cookies().load();
}

Result<void> save_session_cookie(std::string_view cookie)
{
    return process_session_cookies().save(cookie);
}

Result<void> clear_session_cookie()
{
    return process_session_cookies().clear();
}

void adopt_rotated_session_cookie(std::string_view sent, std::span<HttpHeader const> headers)
{
    process_session_cookies().adopt_rotated(sent, headers);
}

bool session_expired()
{
    return g_session_expired.load();
}

void set_session_expired(bool expired)
{
    g_session_expired.store(expired);
}

}
