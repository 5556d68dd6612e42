#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zolta {

// The most a reply of the account server may bring, the store's aside: a session, a profile, a page of
// notifications. A reply that goes on past it is cut off there, so that a server that streams without end can
// neither fill the memory nor hold the call past its time limit.
inline constexpr std::size_t ACCOUNT_REPLY_MAX_BYTES = 4 * 1024 * 1024;

// The account server this build talks to when ZOLTA_ACCOUNT_API_URL does not name another.
inline constexpr std::string_view DEFAULT_ACCOUNT_API_BASE_URL = "https://api.zolta.app";

// The account server's base address: ZOLTA_ACCOUNT_API_URL as given when it is set and not blank, else the
// built-in address. Read anew at every call, so tests and stand-ins can point it elsewhere.
std::string account_api_base_url();

}
