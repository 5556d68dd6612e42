#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>

// Changes environment variables for the length of a scope and puts every one it touched back as it was, so a
// test that sets QUORVEX_* or HOME leaves no trace for the next one.
class ScopedEnvironment {
public:
    ScopedEnvironment() = default;
    ScopedEnvironment(ScopedEnvironment const&) = delete;
    ScopedEnvironment& operator=(ScopedEnvironment const&) = delete;

    ~ScopedEnvironment()
    {
        for (auto const& [name, value] : m_saved) {
            if (value)
                ::setenv(name.c_str(), value->c_str(), 1);
            else
                ::unsetenv(name.c_str());
        }
    }

    void set(std::string const& name, std::string const& value)
    {
        remember(name);
        ::setenv(name.c_str(), value.c_str(), 1);
    }

    void unset(std::string const& name)
    {
        remember(name);
        ::unsetenv(name.c_str());
    }

private:
    void remember(std::string const& name)
    {
        if (m_saved.contains(name))
            return;
        char const* value = std::getenv(name.c_str());
        m_saved.emplace(name, value ? std::optional<std::string>(value) : std::nullopt);
    }

    std::map<std::string, std::optional<std::string>> m_saved;
};
