#include "platform/command_registry.h"

#include <algorithm>

namespace zolta::platform {

Result<void> CommandRegistry::add(CommandSpec spec)
{
    if (spec.name.empty() || !spec.handler)
        return fail("A command needs a name and a handler");
    if (find(spec.name))
        return fail("Command {} is registered twice", spec.name);
    m_commands.push_back(std::move(spec));
    return {};
}

CommandSpec const* CommandRegistry::find(std::string_view name) const
{
    auto found = std::ranges::find(m_commands, name, &CommandSpec::name);
    return found == m_commands.end() ? nullptr : &*found;
}

Result<void> add_platform_commands(CommandRegistry& registry)
{
    return registry.add({ "get_platform", CommandMode::Sync,
        [](nlohmann::json const&) -> Result<nlohmann::ordered_json> { return nlohmann::ordered_json("linux"); } });
}

}
