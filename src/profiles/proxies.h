#pragma once

// The user's saved proxies: listing, creating, editing and deleting them. Profiles link to a saved proxy by
// its id; deleting a proxy unlinks it from every profile, which then falls back to its own proxy text.
// Each operation holds one list lock at a time and saves the settings after releasing it; when the save fails
// the change stays in memory and the save's message is the answer.

#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "state/profile_records.h"

namespace zolta {

class WorkerState;

struct CreateProxyRequest {
    std::string name {};
    std::string server {};
    std::string protocol {};
    std::optional<std::string> username {};
    std::optional<std::string> password {};
    std::optional<std::string> notes {};
};

// Fields that are absent stay as they are; a blank username, password or notes clears it.
struct UpdateProxyRequest {
    std::string id {};
    std::optional<std::string> name {};
    std::optional<std::string> server {};
    std::optional<std::string> username {};
    std::optional<std::string> password {};
    std::optional<std::string> protocol {};
    std::optional<std::string> notes {};
};

// True for exactly "http", "https" and "socks5" (case-sensitive; the caller trims).
bool is_accepted_proxy_protocol(std::string_view protocol);

Result<std::vector<ProxyEntry>> list_proxies(WorkerState& state);

// Checks the name, server and protocol, then appends a proxy with the id "proxy{ms}". The credentials and
// notes are kept exactly as given unless blank.
Result<ProxyEntry> create_proxy(WorkerState& state, CreateProxyRequest const& request);

// Edits the first proxy with the id. A refused protocol refuses the whole edit, before anything changes.
Result<ProxyEntry> update_proxy(WorkerState& state, UpdateProxyRequest const& request);

// Removes every proxy with the id and unlinks it from the profiles that use it. False when none had it.
Result<bool> delete_proxy(WorkerState& state, std::string const& id);

}
