/*
 * Keeps the open browser sessions as a map from profile id to session id held by WorkerState. Each
 * operation does all its work on the map inside one callback.
 */
#include "worker/browser_sessions.h"

#include "state/worker_state.h"

namespace zolta {

Result<void> register_browser_session(WorkerState& state, std::string profile_id, std::string session_id)
{
    // A profile has one entry at most: registering it again replaces the earlier session id.
    return state.browser_sessions().with(
        [&](auto& sessions) { sessions.insert_or_assign(std::move(profile_id), std::move(session_id)); });
}

Result<std::optional<std::string>> unregister_browser_session(WorkerState& state, std::string const& id)
{
    // Accepts either id and returns its counterpart: with p1 mapped to s1, "p1" yields "s1" and
    // "s1" yields "p1". Profile ids are tried first.
    return state.browser_sessions().with([&](auto& sessions) -> std::optional<std::string> {
        if (auto by_profile = sessions.find(id); by_profile != sessions.end()) {
            std::string session_id = std::move(by_profile->second);
            sessions.erase(by_profile);
            return session_id;
        }
        for (auto entry = sessions.begin(); entry != sessions.end(); ++entry) {
            if (entry->second == id) {
                // Copied before the erase, which destroys the key.
                std::string profile_id = entry->first;
                sessions.erase(entry);
                return profile_id;
            }
        }
        return std::nullopt;
    });
}

Result<std::vector<std::string>> list_open_browser_profile_ids(WorkerState& state)
{
    // The map is ordered by its keys, whose comparison is by byte value, so its order is the answer's.
    return state.browser_sessions().with([](auto& sessions) {
        std::vector<std::string> profile_ids;
        profile_ids.reserve(sessions.size());
        for (auto const& [profile_id, session_id] : sessions)
            profile_ids.push_back(profile_id);
        return profile_ids;
    });
}

}
