/*
 * Maps tray item ids to commands, drives the main window through its interface, and runs the exit
 * hooks in a fixed order under a once-flag.
 */
#include "shell/window_events.h"

namespace zolta::shell {

TrayCommand tray_menu_command(std::string_view item_id)
{
    if (item_id == "show")
        return TrayCommand::ShowMainWindow;
    if (item_id == "quit")
        return TrayCommand::Quit;
    return TrayCommand::Nothing;
}

void show_main_window(MainWindow* window)
{
    if (!window)
        return;
    window->show();
    window->unminimize();
    window->focus();
}

CloseResponse handle_close_request(MainWindow& window)
{
    window.hide();
    return CloseResponse::HideInstead;
}

ExitSequence::ExitSequence(ExitHooks hooks)
    : m_hooks(std::move(hooks))
{
}

bool ExitSequence::run()
{
    bool ran_now = false;
    // A second caller arriving meanwhile blocks here until the first has finished, then gets
    // false; a hook that called run() itself would deadlock.
    std::call_once(m_once, [&] {
        ran_now = true;
        if (m_hooks.stop_work)
            m_hooks.stop_work();
        if (m_hooks.clear_runtime_handoff)
            m_hooks.clear_runtime_handoff();
        // Leaves only the lambda, so run() still answers true.
        if (!m_hooks.worker_state_registered || !m_hooks.worker_state_registered())
            return;
        if (m_hooks.log_worker_event)
            m_hooks.log_worker_event(EXIT_LOG_MESSAGE);
        if (m_hooks.reap_worker)
            m_hooks.reap_worker();
    });
    return ran_now;
}

}
