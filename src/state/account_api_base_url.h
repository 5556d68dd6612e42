#pragma once

#include <string>
#include <string_view>

namespace zolta {

// The account server this build talks to when ZOLTA_ACCOUNT_API_URL does not name another.
inline constexpr std::string_view DEFAULT_ACCOUNT_API_BASE_URL = "https://api.zolta.app";

// The account server's base address: ZOLTA_ACCOUNT_API_URL as given when it is set and not blank, else the
// built-in address. Read anew at every call, so tests and stand-ins can point it elsewhere.
std::string account_api_base_url();

}
