/*
 * Keeps the central state's list of saved proxies, and the profiles' links into it, in step with
 * what the user asks. A change runs as a function on the list under its lock and hands back a copy
 * or a count; persist_all follows once that function has returned, so the disk is not touched
 * under the lock. Creating and editing share one protocol check but treat blank text differently.
 * Deleting works through two lists in turn, proxies and then profiles.
 */
#include "profiles/proxies.h"

#include <algorithm>
#include <array>

#include "core/text.h"
#include "state/worker_state.h"

namespace zolta {

namespace {

// The refusal text in create_proxy spells these names out by hand, so a change here has to be
// repeated there.
constexpr std::array ACCEPTED_PROXY_PROTOCOLS = {
    std::string_view("http"),
    std::string_view("https"),
    std::string_view("socks5"),
};

// Credentials and notes of a new proxy: kept verbatim, or null when absent or blank.
std::optional<std::string> proxy_text_unless_blank(std::optional<std::string> const& value)
{
    if (!value || is_blank(*value))
        return std::nullopt;
    // Not trimmed: " pw " keeps both spaces here, while the same text sent as an edit is stored as
    // "pw".
    return value;
}

// Credentials and notes of an edit: null when blank, else trimmed.
std::optional<std::string> trimmed_proxy_text_or_null(std::string const& value)
{
    auto trimmed = trim(value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

}

bool is_accepted_proxy_protocol(std::string_view protocol)
{
    return std::ranges::find(ACCEPTED_PROXY_PROTOCOLS, protocol) != ACCEPTED_PROXY_PROTOCOLS.end();
}

Result<std::vector<ProxyEntry>> list_proxies(WorkerState& state)
{
    return state.proxies().snapshot();
}

Result<ProxyEntry> create_proxy(WorkerState& state, CreateProxyRequest const& request)
{
    auto name = trim(request.name);
    if (name.empty())
        return fail("Proxy name cannot be empty");
    auto server = trim(request.server);
    if (server.empty())
        return fail("Proxy server cannot be empty");
    auto protocol = trim(request.protocol);
    if (!is_accepted_proxy_protocol(protocol))
        return fail("Invalid protocol: {}. Must be http, socks5, or https", protocol);

    // One clock reading serves both the id and the creation time, so the number after "proxy"
    // equals created_at.
    auto const created_at = WorkerState::now_millis();
    ProxyEntry entry;
    entry.id = fmt::format("proxy{}", created_at);
    entry.name = std::string(name);
    entry.server = std::string(server);
    entry.username = proxy_text_unless_blank(request.username);
    entry.password = proxy_text_unless_blank(request.password);
    entry.protocol = std::string(protocol);
    entry.notes = proxy_text_unless_blank(request.notes);
    entry.created_at = created_at;

    // The list receives a copy, as the entry itself is still needed for the answer.
    TRY(state.proxies().with([&](std::vector<ProxyEntry>& proxies) { proxies.push_back(entry); }));
    TRY(state.persist_all());
    return entry;
}

Result<ProxyEntry> update_proxy(WorkerState& state, UpdateProxyRequest const& request)
{
    // The protocol is checked before anything changes, so a refused edit leaves the proxy exactly as it was
    // instead of keeping the name, server and credentials of a request the caller saw fail.
    std::optional<std::string> protocol;
    if (request.protocol) {
        protocol = std::string(trim(*request.protocol));
        if (!is_accepted_proxy_protocol(*protocol))
            return fail("Invalid protocol: {}", *protocol);
    }

    // Two results are nested here: this TRY handles a failure to reach the list, and the one on
    // `updated` handles "Proxy not found", which therefore returns before any save.
    auto updated = TRY(state.proxies().with([&](std::vector<ProxyEntry>& proxies) -> Result<ProxyEntry> {
        auto found = std::ranges::find(proxies, request.id, &ProxyEntry::id);
        if (found == proxies.end())
            return fail("Proxy not found: {}", request.id);
        auto& entry = *found;
        // A blank name or server is ignored, not refused: the old value stays and the rest of the
        // edit still applies.
        if (request.name && !is_blank(*request.name))
            entry.name = std::string(trim(*request.name));
        if (request.server && !is_blank(*request.server))
            entry.server = std::string(trim(*request.server));
        if (request.username)
            entry.username = trimmed_proxy_text_or_null(*request.username);
        if (request.password)
            entry.password = trimmed_proxy_text_or_null(*request.password);
        if (protocol)
            entry.protocol = *protocol;
        if (request.notes)
            entry.notes = trimmed_proxy_text_or_null(*request.notes);
        // Copied while the lock is held, since `entry` refers into the list and must not be used
        // after it.
        return entry;
    }));
    auto entry = TRY(std::move(updated));
    TRY(state.persist_all());
    return entry;
}

Result<bool> delete_proxy(WorkerState& state, std::string const& id)
{
    auto removed = TRY(state.proxies().with([&](std::vector<ProxyEntry>& proxies) {
        return std::erase_if(proxies, [&](ProxyEntry const& proxy) { return proxy.id == id; });
    }));
    if (removed == 0)
        return false;

    auto const now = WorkerState::now_millis();
    // Between the two locks a profile can still name the removed proxy; remote_open_proxy treats
    // such a link as no link.
    TRY(state.profiles().with([&](std::vector<ProfileEntry>& profiles) {
        for (auto& profile : profiles) {
            // An absent link never equals the id, whatever the id's text is.
            if (profile.proxy_id == id) {
                profile.proxy_id.reset();
                profile.updated_at = now;
            }
        }
    }));
    TRY(state.persist_all());
    return true;
}

}
