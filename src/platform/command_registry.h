#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace zolta::platform {

enum class CommandMode {
    Sync,  // runs to completion on the bridge's command thread, one at a time
    Async, // runs as a task on the runtime and answers when done
};

// A command handler takes the call's argument object (camelCase members, {} when the page sent none), which
// is its own to move from, and answers the JSON result or the error message the page shows. The result is an order-keeping value, so that a
// record reaches the page with its keys in declared order; a generic nlohmann::json converts to it with its
// members still in ascending key order.
using CommandHandler = std::function<Result<nlohmann::ordered_json>(nlohmann::json args)>;

struct CommandSpec {
    std::string name;
    CommandMode mode;
    CommandHandler handler;
};

// The application commands the web interface may call by name. Filled before the bridge starts; read-only
// afterwards.
class CommandRegistry {
public:
    // Refuses a second command of the same name.
    Result<void> add(CommandSpec spec);

    CommandSpec const* find(std::string_view name) const;

    std::size_t size() const { return m_commands.size(); }

private:
    std::vector<CommandSpec> m_commands;
};

// The platform's own commands that the bridge offers until the application's command table takes them over:
// `get_platform` answers "linux".
Result<void> add_platform_commands(CommandRegistry& registry);

}
