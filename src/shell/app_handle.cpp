/*
 * Holds the state that commands and background tasks share, and forwards their requests to
 * whichever shell is connected. m_mutex guards the registered states and the task count;
 * m_connection_mutex is held shared during events and grants, and exclusively to replace the
 * connection. Background tasks are counted from before their thread starts until they end, and
 * stop_background_tasks waits for that count to reach zero.
 */
#include "shell/app_handle.h"

#include <exception>

#include "rest_api/rest_api_state.h"
#include "shell/inline_commands.h"
#include "state/worker_state.h"

namespace zolta::shell {

AppHandle::AppHandle(Runtime& runtime, AppServices services)
    : m_runtime(runtime)
    , m_services(std::move(services))
{
    // login_item() dereferences this pointer unchecked, so an absent service is replaced by one
    // that answers with this reason.
    if (!m_services.login_item)
        m_services.login_item = std::make_shared<UnavailableLoginItem>("Start at login is not available");
}

void AppHandle::manage(std::shared_ptr<WorkerState> state)
{
    std::lock_guard lock(m_mutex);
    m_worker_state = std::move(state);
}

void AppHandle::manage(std::shared_ptr<rest_api::RestApiState> state)
{
    std::lock_guard lock(m_mutex);
    m_api_state = std::move(state);
}

std::shared_ptr<WorkerState> AppHandle::worker_state() const
{
    std::lock_guard lock(m_mutex);
    return m_worker_state;
}

std::shared_ptr<rest_api::RestApiState> AppHandle::api_state() const
{
    std::lock_guard lock(m_mutex);
    return m_api_state;
}

void AppHandle::connect_shell(ShellConnection connection)
{
    // A callback running inside emit, allow_asset_directory or refuse_asset_places must not call
    // this: its thread holds the lock shared and would wait for itself.
    std::unique_lock lock(m_connection_mutex);
    m_connection = std::move(connection);
}

void AppHandle::emit(std::string event, nlohmann::ordered_json payload) const
{
    std::shared_lock lock(m_connection_mutex);
    if (m_connection.emit)
        m_connection.emit(std::move(event), std::move(payload));
}

Result<void> AppHandle::allow_asset_directory(std::filesystem::path const& folder) const
{
    std::shared_lock lock(m_connection_mutex);
    if (!m_connection.allow_asset_directory)
        return fail("the interface is not connected yet");
    return m_connection.allow_asset_directory(folder);
}

void AppHandle::refuse_asset_places(std::function<std::vector<std::filesystem::path>()> places) const
{
    std::shared_lock lock(m_connection_mutex);
    if (m_connection.refuse_asset_places)
        m_connection.refuse_asset_places(std::move(places));
}

std::function<Result<void>(std::filesystem::path const& folder)> AppHandle::asset_scope_grant() const
{
    // Looks the connection up at each call, so it can be handed out before a shell connects; it
    // must not be called once this handle is gone.
    return [this](std::filesystem::path const& folder) { return allow_asset_directory(folder); };
}

Result<void> AppHandle::start_program(std::vector<std::string> const& argv) const
{
    if (!m_services.start_program)
        return fail("Starting programs is not available");
    return m_services.start_program(argv);
}

template<typename Opener>
Opener AppHandle::connection_opener(Opener ShellConnection::*opener) const
{
    std::shared_lock lock(m_connection_mutex);
    return m_connection.*opener;
}

// Each opener is called without the lock (the exit replaces the connection meanwhile); a shell that has none of
// that kind leaves the target to the desktop's opener.
Result<void> AppHandle::show_folder(std::filesystem::path const& folder) const
{
    if (auto show = connection_opener(&ShellConnection::show_folder))
        return show(folder);
    return start_program({ std::string(DESKTOP_OPENER), folder.string() });
}

Result<void> AppHandle::open_file(std::filesystem::path const& file) const
{
    if (auto open = connection_opener(&ShellConnection::open_file))
        return open(file);
    return start_program({ std::string(DESKTOP_OPENER), file.string() });
}

Result<void> AppHandle::open_url(std::string const& url) const
{
    if (auto open = connection_opener(&ShellConnection::open_url))
        return open(url);
    return start_program({ std::string(DESKTOP_OPENER), url });
}

void AppHandle::spawn_task(std::function<void(std::stop_token)> task)
{
    {
        std::lock_guard lock(m_mutex);
        // Tested under the lock that stop_background_tasks holds to request the stop, so a task is
        // either counted before that wait or never started.
        if (m_task_stop.stop_requested())
            return;
        ++m_running_tasks;
    }
    // Counts the task as ended however it leaves, a failure included (the runtime reports that).
    auto ended = [this] {
        std::lock_guard lock(m_mutex);
        // Notifying under the lock keeps the waiter from returning, and the handle from going
        // away, while the condition variable is in use.
        if (--m_running_tasks == 0)
            m_tasks_done.notify_all();
    };
    struct EndGuard {
        std::function<void()> ended;
        ~EndGuard() { ended(); }
    };
    try {
        m_runtime.spawn_blocking([this, ended, task = std::move(task)](std::stop_token runtime_stop) {
            // Declared before the stop callback so that it is destroyed after it: the callback
            // uses the handle and must be unregistered before the count drops.
            EndGuard guard { ended };
            // The runtime's shutdown stops the task as well.
            std::stop_callback forward(runtime_stop, [this] { m_task_stop.request_stop(); });
            task(m_task_stop.get_token());
        });
    } catch (std::exception const&) {
        // No thread could be started: the task never runs.
        ended();
    }
}

void AppHandle::stop_background_tasks()
{
    std::unique_lock lock(m_mutex);
    // Callbacks registered on the token run here with m_mutex held, so they must not call back
    // into anything that locks it.
    m_task_stop.request_stop();
    // Waiting releases m_mutex so that ending tasks can lower the count. A background task must
    // not call this, since its own count would never drop.
    m_tasks_done.wait(lock, [this] { return m_running_tasks == 0; });
}

}
