/*
 * Keeps the commands for lookup by name and wraps what a call gave, be it a value, a shared text
 * or an error, in the JSON envelope that answers it.
 */
#include "platform/command_registry.h"

#include <algorithm>

#include "json/strict_json.h"

namespace zolta::platform {

ReplyEnvelope reply_envelope(Result<CommandAnswer> const& result)
{
    if (!result)
        return { json::dump_json(nlohmann::ordered_json { { "ok", false }, { "error", result.error() } }), {} };
    if (auto const* shared = std::get_if<SharedJsonText>(&*result)) {
        // Only the pointer to the shared text is copied. The envelope's own text stays empty here,
        // so a sender has to write the pieces in this order to get valid JSON.
        return { {},
            { std::make_shared<std::string const>(R"({"ok":true,"value":)"), *shared,
                std::make_shared<std::string const>("}") } };
    }
    // Written straight from the value: a copy of a large one inside an envelope value would hold it twice.
    json::JsonTextWriter writer(json::JsonStyle::Compact);
    writer.begin_object();
    writer.key("ok");
    writer.boolean(true);
    writer.key("value");
    writer.value(std::get<nlohmann::ordered_json>(*result));
    writer.end_object();
    return { writer.take(), {} };
}

Result<void> CommandRegistry::add(CommandSpec spec)
{
    if (spec.name.empty() || !spec.handler)
        return fail("A command needs a name and a handler");
    if (find(spec.name))
        return fail("Command {} is registered twice", spec.name);
    m_commands.push_back(std::move(spec));
    return {};
}

// Searches one by one and gives null for an unknown name. The pointer leads into the vector, which
// a later add may reallocate, so one that is kept holds good only once the last command is in.
CommandSpec const* CommandRegistry::find(std::string_view name) const
{
    auto found = std::ranges::find(m_commands, name, &CommandSpec::name);
    return found == m_commands.end() ? nullptr : &*found;
}

Result<void> add_platform_commands(CommandRegistry& registry)
{
    return registry.add({ "get_platform", CommandMode::Sync,
        [](nlohmann::ordered_json const&) -> Result<CommandAnswer> { return nlohmann::ordered_json("linux"); } });
}

}
