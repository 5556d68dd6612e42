#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/runtime.h"
#include "platform/asset_scope.h"
#include "platform/command_registry.h"
#include "platform/event_hub.h"
#include "platform/platform_services.h"
#include "platform/plugin_calls.h"

namespace zolta::platform {

// Who is calling, as the transport established it.
struct Caller {
    std::string window { "main" };
    bool local_content { true }; // the page was served from the application's own assets
    bool main_frame { true };    // the call comes from the page itself, not from a frame inside it
    // Requested once the page that made the call has gone: what the command waits for on its behalf ends then
    // (core/caller_stop.h).
    std::stop_token gone {};
};

// Answers a call: arguments arrive in order-keeping form, results leave as a CommandAnswer (see CommandHandler).
using Reply = std::function<void(Result<CommandAnswer>)>;

// The transport-independent core of the bridge between the web interface and the application: command calls
// go to the command registry, plug-in calls through the capability check to the platform services, events
// through the event hub to every transport.
class Bridge {
public:
    Bridge(CommandRegistry commands, PlatformServices& platform, EventHub& events, AssetScope& scope,
        Runtime& runtime);
    // Waits for the calls in progress; calls that have not started answer that the application is stopping.
    ~Bridge();

    Bridge(Bridge const&) = delete;
    Bridge& operator=(Bridge const&) = delete;

    // Runs a call and answers through `reply` exactly once, on some thread of the bridge's. Only the
    // application's own page may call: other windows, foreign content and frames are refused, as are names
    // that are neither a registered command ("Command {name} not found") nor a plug-in command the capability
    // grants.
    void invoke(Caller const& caller, std::string const& name, nlohmann::ordered_json args, Reply reply);

    EventHub& events() { return m_events; }
    AssetScope& scope() { return m_scope; }
    PlatformServices& platform() { return m_platform; }

    // What answers `plugin:deep-link|get_current`; without one it answers null. Set before the page calls.
    void set_deep_link_source(DeepLinkSource source) { m_deep_links = std::move(source); }

    class PendingCall;

private:
    std::shared_ptr<PendingCall> start_call(std::string name, Reply reply);
    void run_on_lane(SyncLane lane, std::function<void()> task);
    void run_lane(Channel<std::function<void()>>& queue);

    CommandRegistry m_commands;
    PlatformServices& m_platform;
    EventHub& m_events;
    AssetScope& m_scope;
    Runtime& m_runtime;
    DeepLinkSource m_deep_links;

    std::mutex m_mutex;
    std::condition_variable m_idle;
    std::size_t m_in_flight { 0 };
    bool m_closing { false };
    Channel<std::function<void()>> m_command_queue { 1024 };
    Channel<std::function<void()>> m_file_queue { 1024 };
    Channel<std::function<void()>> m_settings_queue { 1024 };
    std::jthread m_command_thread;
    std::jthread m_file_thread;
    std::jthread m_settings_thread;
};

}
