#pragma once

#include <array>
#include <functional>
#include <mutex>
#include <string_view>

namespace zolta::shell {

inline constexpr std::string_view TRAY_ID = "main-tray";
inline constexpr std::string_view TRAY_TOOLTIP = "Zolta";

struct TrayMenuItem {
    std::string_view id;
    std::string_view text;
};

// The tray menu, in order.
inline constexpr std::array<TrayMenuItem, 2> TRAY_MENU { {
    { "show", "Mở Zolta" },
    { "quit", "Thoát" },
} };

enum class TrayCommand {
    ShowMainWindow,
    Quit,
    Nothing,
};

TrayCommand tray_menu_command(std::string_view item_id);

// The main window as the shell's rules drive it. Implementations ignore requests that fail.
class MainWindow {
public:
    virtual ~MainWindow() = default;
    virtual void show() = 0;
    virtual void unminimize() = 0;
    virtual void focus() = 0;
    virtual void hide() = 0;
};

// Brings the main window to the front: show, un-minimise, focus, each sent even if an earlier one failed.
// Nothing happens while there is no main window.
void show_main_window(MainWindow* window);

enum class CloseResponse {
    // The window is hidden and stays alive with its page; the application keeps running in the tray.
    HideInstead,
};

// A close request (close button or shortcut) hides the window instead of closing it.
CloseResponse handle_close_request(MainWindow& window);

inline constexpr std::string_view EXIT_LOG_MESSAGE = "app exiting: terminating worker";

// What the application does on exit, as the worker's code provides it. An empty hook is a step that has
// nothing to do yet; each hook handles its own failures.
struct ExitHooks {
    // Cancels every wait in progress (on the worker above all) without waiting for anything, so that the steps
    // after it, and the process's end, are held up by nobody.
    std::function<void()> stop_work;
    // Removes the runtime handoff file of the agent tool.
    std::function<void()> clear_runtime_handoff;
    // Whether the central state is registered with the shell; the worker steps run only then.
    std::function<bool()> worker_state_registered;
    // Appends a line to the worker log.
    std::function<void(std::string_view message)> log_worker_event;
    // Kills the worker process unless it has exited already, and waits for it.
    std::function<void()> reap_worker;
};

// The exit handling at the end of the event loop: the work in progress is cancelled, the handoff file is
// cleared, then, when the central state is registered, the exit is logged and the worker stopped. It runs
// once, however often it is asked.
class ExitSequence {
public:
    explicit ExitSequence(ExitHooks hooks);

    // Answers false when the sequence had already run.
    bool run();

private:
    ExitHooks m_hooks;
    std::once_flag m_once;
};

}
