#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/asset_scope.h"
#include "platform/event_hub.h"
#include "platform/platform_services.h"

namespace zolta::platform {

// A plug-in command named "plugin:{plugin}|{command}".
struct PluginCall {
    std::string_view plugin;
    std::string_view command;
};

inline constexpr std::string_view PLUGIN_PREFIX = "plugin:";

// Splits a plug-in command name; nothing for application command names.
std::optional<PluginCall> parse_plugin_call(std::string_view name);

// The shell's permission error for a command outside the capability.
std::string permission_error(PluginCall call);

// Whether the call may block for long (a dialog waiting for the user, the update server, a launched program), so the
// bridge gives it a thread of its own instead of a pool thread.
bool plugin_call_blocks(PluginCall call);

// The links the application was started with, as `plugin:deep-link|get_current` answers them: a list of
// URLs, or null.
using DeepLinkSource = std::function<nlohmann::json()>;

struct PluginServices {
    PlatformServices& platform;
    EventHub& events;
    AssetScope const& scope;
    DeepLinkSource const& deep_links;
};

// Runs a plug-in command that already passed the capability check, with its argument object. The answers are
// generic values, so their objects keep ascending key order.
Result<nlohmann::ordered_json> run_plugin_call(PluginCall call, nlohmann::json const& args, PluginServices services);

// Event names are made of ASCII letters, digits and "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}
