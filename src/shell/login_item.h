#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta {
class WorkerState;
}

namespace zolta::shell {

// The system's record that starts the application when the user logs in. Each operation answers the
// system's error text when it fails.
class LoginItem {
public:
    virtual ~LoginItem() = default;
    virtual Result<bool> is_enabled() = 0;
    virtual Result<void> enable() = 0;
    virtual Result<void> disable() = 0;
};

// Start at login through the desktop's autostart folder ($XDG_CONFIG_HOME/autostart, by default
// ~/.config/autostart): a desktop entry named after the application's identifier that starts the program
// with no arguments.
class AutostartEntry final : public LoginItem {
public:
    AutostartEntry(std::filesystem::path entry_path, std::filesystem::path program);

    // The entry of the current user for the running program.
    static Result<AutostartEntry> for_current_user();

    // Enabled while the entry exists and neither hides nor disables itself.
    Result<bool> is_enabled() override;
    Result<void> enable() override;
    // Removes the entry; an entry that is already gone is not an error.
    Result<void> disable() override;

    std::filesystem::path const& entry_path() const { return m_entry_path; }

private:
    std::filesystem::path m_entry_path;
    std::filesystem::path m_program;
};

// $XDG_CONFIG_HOME/autostart/com.quorvex.app.desktop, or ~/.config/autostart/... when it is unset.
Result<std::filesystem::path> autostart_entry_path();

// One argument of a desktop entry's Exec line: quoted, with the characters that quoting reserves escaped,
// "%" doubled, and the backslashes of the result escaped again as the entry's string values require.
std::string quote_exec_argument(std::string_view argument);

// The autostart entry's text for a program. Fails for a path that is not UTF-8 or holds control characters,
// since an entry cannot carry it.
Result<std::string> autostart_entry_text(std::filesystem::path const& program);

// The settings commands. The stored wish is what they read and write; the login item follows it.
Result<void> set_auto_start_enabled(WorkerState& state, LoginItem& login_item, bool enabled);
Result<bool> get_auto_start_enabled(WorkerState& state);

// At start, brings the login item in line with the stored wish (a broken lock counts as on): it is changed
// only when it differs or cannot be read, and errors are ignored.
void apply_stored_login_item(WorkerState& state, LoginItem& login_item);

}
