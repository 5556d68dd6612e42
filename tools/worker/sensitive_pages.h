#pragma once

// The account-security pages the stand-in counts as sensitive (password changes, account recovery, sign-in
// verification, signed-in devices and security overviews of large web services), and the user's guard over
// them as the settings file holds it (`sensitive_page_guard`: {enabled, exceptions: [{flow_id, host,
// path_prefix}]}; enabled with no exceptions when the file or the key is missing).

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace standin {

// The host (lower case, without user, port or trailing dot) and path (as written, "/" when empty) of an http or
// https address; nothing for anything else.
struct PageAddress {
    std::string host;
    std::string path;
};
std::optional<PageAddress> parse_page_address(std::string_view url);

// The group of a sensitive page ("password", "recovery", "verification", "devices" or "security"), or nothing.
std::optional<std::string_view> sensitive_group(PageAddress const& page);

// The pages a flow's fixed addresses would reach that the guard stops: one {node_id, url, group} per node of
// type browser_session, goto or new_tab whose address is sensitive, unless the guard in `settings` is off or
// one of its exceptions allows the page for this flow. Addresses built from variables cannot be judged here.
nlohmann::json sensitive_hits(nlohmann::json const& nodes, std::string const& flow_id, nlohmann::json const& settings);

}
