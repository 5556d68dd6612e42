/*
 * Reads and changes the REST API's settings: its switch, key, public URL and profile, and the AI
 * API switch. Each setter changes the state in memory first and then saves, so a failed save is
 * returned while the new value stays in memory. Turning the API on or off also starts or stops the
 * server.
 */
#include "rest_api/api_settings.h"

#include "core/text.h"
#include "rest_api/rest_api_state.h"
#include "rest_api/rest_server.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

// Outer blanks and all trailing slashes go, so " host/api// " becomes "host/api"; a text of
// slashes alone, such as "/", counts as no URL.
std::optional<std::string> normalize_public_url(std::optional<std::string> const& url)
{
    if (!url)
        return std::nullopt;
    std::string_view text = trim(*url);
    while (text.ends_with('/'))
        text.remove_suffix(1);
    if (text.empty())
        return std::nullopt;
    return std::string(text);
}

Result<RestApiInfo> set_api_enabled(WorkerState& state, RestApiState& api, bool enabled,
    std::function<void()> const& start_server)
{
    // An existing key is kept, so clients still work after the API is turned off and on. The guard
    // ends with this block, before the key is read again for the reply.
    if (enabled) {
        auto key = TRY(state.api_key().lock());
        if (!*key)
            *key = state::generate_secret();
    }
    TRY(state.api_enabled().set(enabled));
    // Saved before the server is touched: if this fails, the function returns without starting or
    // stopping it.
    TRY(state.persist_all());
    if (enabled) {
        if (start_server)
            start_server();
    } else {
        stop_rest_api_server(api);
    }
    auto public_url = TRY(state.public_url().snapshot());
    auto api_key = TRY(state.api_key().snapshot());
    return api.info(std::move(public_url), enabled, std::move(api_key));
}

Result<RestApiInfo> get_rest_api_info(WorkerState& state, RestApiState& api)
{
    auto public_url = TRY(state.public_url().snapshot());
    auto enabled = TRY(state.api_enabled().snapshot());
    auto api_key = TRY(state.api_key().snapshot());
    return api.info(std::move(public_url), enabled, std::move(api_key));
}

Result<std::string> regenerate_api_key(WorkerState& state)
{
    auto key = state::generate_secret();
    // The middleware reads the stored key at each request, so the old key stops matching from here
    // on, even if the save below fails.
    TRY(state.api_key().set(key));
    TRY(state.persist_all());
    return key;
}

Result<void> set_public_url(WorkerState& state, std::optional<std::string> const& url)
{
    TRY(state.public_url().set(normalize_public_url(url)));
    auto profile_dir = state.effective_profile_dir();
    return state.persist_settings(profile_dir ? std::optional<std::string>(*profile_dir) : std::nullopt);
}

Result<std::optional<std::string>> get_public_url(WorkerState& state)
{
    return state.public_url().snapshot();
}

Result<void> set_ai_api_enabled(WorkerState& state, bool enabled)
{
    TRY(state.ai_api_enabled().set(enabled));
    return state.persist_all();
}

Result<bool> get_ai_api_enabled(WorkerState& state)
{
    return state.ai_api_enabled().snapshot();
}

Result<void> set_api_profile_id(WorkerState& state, std::optional<std::string> const& profile_id)
{
    std::optional<std::string> stored;
    // A blank id clears the setting; any other is stored exactly as given, untrimmed.
    if (profile_id && !is_blank(*profile_id))
        stored = *profile_id;
    TRY(state.api_profile_id().set(std::move(stored)));
    return state.persist_all();
}

Result<std::optional<std::string>> get_api_profile_id(WorkerState& state)
{
    return state.api_profile_id().snapshot();
}

}
