#pragma once

// The signed-in user's profile as the account server answers it. The central state keeps one copy (never
// saved to the settings file) for the crash-report identity and the worker's environment.

#include <optional>
#include <string>
#include <string_view>

#include "json/record.h"

namespace zolta {

struct AccountProfile {
    std::string id;
    std::string email;
    std::optional<std::string> name;

    static constexpr std::string_view json_name = "AccountProfile";
    static constexpr auto json_fields()
    {
        using R = AccountProfile;
        return json::fields(json::required("id", &R::id),
            json::required("email", &R::email),
            json::optional("name", &R::name));
    }
    bool operator==(AccountProfile const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::AccountProfile)
