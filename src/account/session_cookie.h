#pragma once

// The user's sign-in: the session cookie the account server hands out, kept as one secret ("account-session")
// from a successful sign-in until sign-out. Its text is the cookie pair as the server set it ("name=value",
// without attributes) and is opaque: only the name before the first "=" is ever looked at.

#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/secret_storage.h"
#include "core/result.h"
#include "net/http_client.h"

namespace zolta::auth {

inline constexpr std::string_view SESSION_COOKIE_KEY = "account-session";
// How messages name the session.
inline constexpr std::string_view SESSION_COOKIE_LABEL = "phiên đăng nhập";

// True when every byte is a tab or visible ASCII (0x20 to 0x7E): the only header values read as text.
bool is_visible_header_text(std::string_view value);

// The cookie pair of one Set-Cookie value: the text before the first ";", trimmed; nothing when that is empty.
std::optional<std::string> extract_cookie_pair(std::string_view set_cookie_value);

// The renewed session cookie that a reply hands back for the `sent` one: the first Set-Cookie header of
// visible text whose pair has the sent cookie's name, a non-empty value different from the sent one, and no
// Max-Age of zero or less (a deletion). Nothing when no header qualifies.
std::optional<std::string> renewed_session_cookie(std::string_view sent, std::span<HttpHeader const> headers);

class SessionCookieStore {
public:
    explicit SessionCookieStore(SecretStorage& storage);

    // The stored cookie, or nothing when none is stored.
    Result<std::optional<std::string>> load();
    // Stores the cookie, replacing any earlier one.
    Result<void> save(std::string_view cookie);
    // Deletes the stored cookie; deleting when none is stored succeeds.
    Result<void> clear();

    // Adopts the cookie a reply renewed, but only while the `sent` cookie is still the stored one: a sign-out
    // or a new sign-in while the request was under way wins. Never fails; storage errors are dropped.
    void adopt_rotated(std::string_view sent, std::span<HttpHeader const> headers);

private:
    SecretStorage& m_storage;
    // Serialises the changes, so that a renewal's check and its write cannot straddle a sign-out.
    std::mutex m_mutex;
};

// The process's session cookie, in the process's secret storage.
SessionCookieStore& process_session_cookies();

Result<std::optional<std::string>> load_session_cookie();
Result<void> save_session_cookie(std::string_view cookie);
Result<void> clear_session_cookie();
void adopt_rotated_session_cookie(std::string_view sent, std::span<HttpHeader const> headers);

// Whether the account server has said that the stored session is no longer valid since the last sign-in or
// sign-out; the interface then asks the user to sign in again.
bool session_expired();
void set_session_expired(bool expired);

}
