#include "platform/bridge.h"

#include <exception>
#include <utility>

#include "core/caller_stop.h"
#include "json/strict_json.h"
#include "platform/app_context.h"
#include "platform/plugin_calls.h"

namespace zolta::platform {

namespace {

constexpr std::string_view STOPPING = "The application is stopping";

}

// One call in progress. It answers exactly once: with the handler's result, or, when the call is dropped
// without running (the runtime stopped first), with the stopping error. It also keeps the bridge's count of
// calls in progress.
class Bridge::PendingCall {
public:
    PendingCall(Bridge& bridge, std::string name, Reply reply)
        : m_bridge(bridge)
        , m_name(std::move(name))
        , m_reply(std::move(reply))
    {
    }

    PendingCall(PendingCall const&) = delete;
    PendingCall& operator=(PendingCall const&) = delete;

    ~PendingCall()
    {
        answer(fail(std::string(STOPPING)));
        std::lock_guard lock(m_bridge.m_mutex);
        if (--m_bridge.m_in_flight == 0)
            m_bridge.m_idle.notify_all();
    }

    std::string const& name() const { return m_name; }

    void answer(Result<CommandAnswer> result)
    {
        if (std::exchange(m_answered, true))
            return;
        try {
            m_reply(std::move(result));
        } catch (...) {
            // The transport's reply failed (the page went away); nothing is left to tell.
        }
    }

    // Runs a handler and answers with its result; an exception from it becomes the call's error.
    template<typename Handler>
    void run(Handler&& handler)
    {
        try {
            answer(std::forward<Handler>(handler)());
        } catch (std::exception const& error) {
            answer(fail("Command {} failed: {}", m_name, error.what()));
        } catch (...) {
            answer(fail("Command {} failed", m_name));
        }
    }

private:
    Bridge& m_bridge;
    std::string m_name;
    Reply m_reply;
    bool m_answered { false };
};

Bridge::Bridge(CommandRegistry commands, PlatformServices& platform, EventHub& events, AssetScope& scope,
    Runtime& runtime)
    : m_commands(std::move(commands))
    , m_platform(platform)
    , m_events(events)
    , m_scope(scope)
    , m_runtime(runtime)
{
    // Synchronous commands run one at a time, in the order they arrived, on these threads: the commands that work
    // on documents from outside on one, those that rewrite the settings file on another, every other on the third.
    m_command_thread = std::jthread([this] { run_lane(m_command_queue); });
    m_file_thread = std::jthread([this] { run_lane(m_file_queue); });
    m_settings_thread = std::jthread([this] { run_lane(m_settings_queue); });
}

void Bridge::run_lane(Channel<std::function<void()>>& queue)
{
    while (auto task = queue.receive()) {
        // Once the bridge closes, a call that has not started is dropped unrun: its call answers that the
        // application is stopping, instead of holding the exit for as long as it would have taken.
        bool closing = false;
        {
            std::lock_guard lock(m_mutex);
            closing = m_closing;
        }
        if (!closing)
            (*task)();
    }
}

Bridge::~Bridge()
{
    {
        std::lock_guard lock(m_mutex);
        m_closing = true;
    }
    m_command_queue.close();
    m_file_queue.close();
    m_settings_queue.close();
    for (auto* thread : { &m_command_thread, &m_file_thread, &m_settings_thread }) {
        if (thread->joinable())
            thread->join();
    }
    std::unique_lock lock(m_mutex);
    m_idle.wait(lock, [this] { return m_in_flight == 0; });
}

std::shared_ptr<Bridge::PendingCall> Bridge::start_call(std::string name, Reply reply)
{
    {
        std::lock_guard lock(m_mutex);
        if (!m_closing) {
            ++m_in_flight;
            return std::make_shared<PendingCall>(*this, std::move(name), std::move(reply));
        }
    }
    reply(fail(std::string(STOPPING)));
    return nullptr;
}

void Bridge::run_on_lane(SyncLane lane, std::function<void()> task)
{
    auto& queue = lane == SyncLane::Files ? m_file_queue : lane == SyncLane::Settings ? m_settings_queue : m_command_queue;
    if (!queue.send(std::move(task)))
        return; // The queue closed: the task was destroyed unrun and its call answers that the bridge stops.
}

void Bridge::invoke(Caller const& caller, std::string const& name, nlohmann::ordered_json args, Reply reply)
{
    auto call = start_call(name, std::move(reply));
    if (!call)
        return;
    if (args.is_null())
        args = nlohmann::ordered_json::object();

    auto plugin = parse_plugin_call(name);
    bool own_page = caller.window == app::MAIN_WINDOW.label && caller.local_content && caller.main_frame;
    if (!own_page) {
        call->answer(plugin ? fail(permission_error(*plugin)) : fail("Command {} not allowed from this page", name));
        return;
    }
    // A name the application does not know is refused as such, whatever came with it.
    auto const* command = plugin ? nullptr : m_commands.find(name);
    if (!plugin && !command) {
        call->answer(fail("Command {} not found", name));
        return;
    }
    if (!args.is_object()) {
        call->answer(fail("invalid args for command {}: expected an object", name));
        return;
    }
    // A runtime that stopped would keep a task posted to it unrun until it is destroyed.
    if (m_runtime.is_shutting_down()) {
        call->answer(fail(std::string(STOPPING)));
        return;
    }

    if (plugin) {
        if (!app::capability_allows(caller.window, caller.local_content, plugin->plugin, plugin->command)) {
            call->answer(fail(permission_error(*plugin)));
            return;
        }
        // Plug-ins read their arguments in the generic form.
        auto task = [this, call, args = json::to_sorted_json(std::move(args))] {
            // The call's name owns the text the plug-in view points into.
            auto parsed = parse_plugin_call(call->name());
            call->run([&] { return run_plugin_call(*parsed, args, { m_platform, m_events, m_scope, m_deep_links }); });
        };
        if (plugin_call_blocks(*plugin))
            m_runtime.spawn_blocking([task = std::move(task)](std::stop_token) { task(); });
        else
            m_runtime.spawn(std::move(task));
        return;
    }

    // The arguments move on into the handler: a large document the page sent is held once, not copied.
    auto task = [call, command, args = std::move(args), gone = caller.gone]() mutable {
        CallerStopScope const caller_stop(gone);
        call->run([&] { return command->handler(std::move(args)); });
    };
    if (command->mode == CommandMode::Sync)
        run_on_lane(command->lane, std::move(task));
    else
        // Each asynchronous command has a thread of its own: several of them wait for minutes (streamed batches,
        // image runs, a worker's start), and in a shared pool they would hold up every other command.
        m_runtime.spawn_blocking([task = std::move(task)](std::stop_token) mutable { task(); });
}

}
