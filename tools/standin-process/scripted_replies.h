#pragma once

// The replies a test scripts for a stand-in server's routes: each answers its route a given number of times, in
// the order they were added, before the server's own answer comes back. Safe to use from any thread.

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

namespace standin {

// Script is any record with `std::string route` and `std::uint64_t times`.
template <typename Script>
class ScriptedReplies {
public:
    void add(Script script)
    {
        std::lock_guard lock(m_mutex);
        m_scripts.push_back(std::move(script));
    }

    // The first script for the route, used up once; none when no script is left for it.
    std::optional<Script> take(std::string const& route)
    {
        std::lock_guard lock(m_mutex);
        for (auto position = m_scripts.begin(); position != m_scripts.end(); ++position) {
            if (position->route != route)
                continue;
            Script taken = *position;
            if (--position->times == 0)
                m_scripts.erase(position);
            return taken;
        }
        return std::nullopt;
    }

private:
    std::mutex m_mutex;
    std::deque<Script> m_scripts;
};

}
