/*
 * Keeps the desktop's autostart entry in step with the setting held in WorkerState. AutostartEntry
 * reads, writes and removes one file, whose path comes from the environment and whose text is
 * built around the running program's path. The functions at the end connect the two sides: a
 * settings command changes the state first and then the entry, while the start-up step compares
 * them and touches the entry only if needed.
 */
#include "shell/login_item.h"

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/files.h"
#include "core/text.h"
#include "platform/app_context.h"
#include "state/worker_state.h"

namespace zolta::shell {

namespace {

// Also drops a trailing carriage return, so an entry with CRLF line ends is read the same way.
std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r'))
        text.remove_suffix(1);
    return text;
}

// Whether the entry's main group turns it off: "Hidden=true" or "X-GNOME-Autostart-enabled=false".
bool entry_switched_off(std::string_view text)
{
    bool in_main_group = false;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = trim_ascii(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
        if (line.starts_with('[')) {
            // Each group header sets this anew, so keys in other groups, such as a desktop
            // action's, are ignored.
            in_main_group = line == "[Desktop Entry]";
            continue;
        }
        auto equals = line.find('=');
        if (!in_main_group || equals == std::string_view::npos)
            continue;
        auto key = trim_ascii(line.substr(0, equals));
        auto value = trim_ascii(line.substr(equals + 1));
        // The comparison is exact: "Hidden = true" matches after trimming, "Hidden=True" does not.
        if ((key == "Hidden" && value == "true") || (key == "X-GNOME-Autostart-enabled" && value == "false"))
            return true;
    }
    return false;
}

}

AutostartEntry::AutostartEntry(std::filesystem::path entry_path, std::filesystem::path program)
    : m_entry_path(std::move(entry_path))
    , m_program(std::move(program))
{
}

Result<AutostartEntry> AutostartEntry::for_current_user()
{
    std::error_code error;
    // On Linux this link names the executable of the calling process, so the entry does not depend
    // on how the program was started or on argv.
    auto program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error)
        return fail("Cannot find the running program: {}", os_error_text(error.value()));
    return AutostartEntry(TRY(autostart_entry_path()), std::move(program));
}

Result<bool> AutostartEntry::is_enabled()
{
    auto text = read_file(m_entry_path);
    if (!text) {
        std::error_code error;
        // symlink_status does not follow links, so a link whose target is gone is still something
        // that exists and gives an error, not "disabled".
        if (std::filesystem::symlink_status(m_entry_path, error).type() == std::filesystem::file_type::not_found)
            return false;
        return fail("Cannot read {}: {}", quoted_path(m_entry_path), text.error());
    }
    return !entry_switched_off(*text);
}

Result<void> AutostartEntry::enable()
{
    // The text is made first, so a program path that an entry cannot carry fails before any folder
    // or file is created.
    auto text = TRY(autostart_entry_text(m_program));
    if (auto made = make_directories(m_entry_path.parent_path()); !made)
        return fail("Cannot create {}: {}", quoted_path(m_entry_path.parent_path()), made.error());
    if (auto written = write_file_atomic(m_entry_path, text); !written)
        return fail("Cannot write {}: {}", quoted_path(m_entry_path), written.error());
    return {};
}

Result<void> AutostartEntry::disable()
{
    std::error_code error;
    std::filesystem::remove(m_entry_path, error);
    if (error && error != std::errc::no_such_file_or_directory)
        return fail("Cannot remove {}: {}", quoted_path(m_entry_path), os_error_text(error.value()));
    return {};
}

Result<std::filesystem::path> autostart_entry_path()
{
    std::filesystem::path config;
    // A value that is empty or relative is passed over like an unset one, and HOME is tried next.
    if (char const* config_home = std::getenv("XDG_CONFIG_HOME"); config_home && *config_home == '/')
        config = config_home;
    else if (char const* home = std::getenv("HOME"); home && *home == '/')
        config = std::filesystem::path(home) / ".config";
    else
        return fail("Neither XDG_CONFIG_HOME nor HOME names an absolute folder");
    return config / "autostart" / (std::string(platform::app::IDENTIFIER) + ".desktop");
}

// Two passes, whose order matters. For the argument /opt/a$b the first gives "/opt/a\$b" with its
// quotes, and the second doubles the backslash to "/opt/a\\$b". A backslash in the argument
// therefore ends up as four, and "%" as "%%", since a single one would start a field code.
std::string quote_exec_argument(std::string_view argument)
{
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            quoted.push_back('\\');
        if (c == '%')
            quoted.push_back('%');
        quoted.push_back(c);
    }
    quoted.push_back('"');

    // The Exec value is a string value too: its own escapes are read before the quoting above, so every
    // backslash is written twice.
    std::string escaped;
    for (char c : quoted) {
        if (c == '\\')
            escaped.push_back('\\');
        escaped.push_back(c);
    }
    return escaped;
}

Result<std::string> autostart_entry_text(std::filesystem::path const& program)
{
    auto const& bytes = program.native();
    if (!is_valid_utf8(bytes))
        return fail("The program's path {} is not UTF-8 text", quoted_path(program));
    // A line break in the path would end the Exec line and turn the rest into a line of its own.
    for (char c : bytes) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            return fail("The program's path {} holds control characters", quoted_path(program));
    }
    return fmt::format("[Desktop Entry]\n"
                       "Type=Application\n"
                       "Version=1.0\n"
                       "Name={}\n"
                       "Exec={}\n"
                       "Terminal=false\n"
                       "X-GNOME-Autostart-enabled=true\n",
        platform::app::PRODUCT_NAME, quote_exec_argument(bytes));
}

Result<void> set_auto_start_enabled(WorkerState& state, LoginItem& login_item, bool enabled)
{
    // The lock is held only while the value is stored, never during the system call or the settings write.
    TRY(state.auto_start_enabled().set(enabled));
    // The settings are written only after the login item has followed; if that fails,
    // persist_all() is not reached.
    auto changed = enabled ? login_item.enable() : login_item.disable();
    if (!changed)
        return fail("Failed to update login item: {}", changed.error());
    return state.persist_all();
}

Result<bool> get_auto_start_enabled(WorkerState& state)
{
    return state.auto_start_enabled().snapshot();
}

void apply_stored_login_item(WorkerState& state, LoginItem& login_item)
{
    bool wanted = state.auto_start_enabled().snapshot().value_or(true);
    auto current = login_item.is_enabled();
    // A failed read falls through to the change below, as a difference does. With the wish on, an
    // entry that was deleted or marked hidden is therefore written anew at the next start.
    if (current && *current == wanted)
        return;
    if (wanted)
        (void)login_item.enable();
    else
        (void)login_item.disable();
}

}
