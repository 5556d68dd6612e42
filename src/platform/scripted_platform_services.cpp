/*
 * Stands in for the desktop in tests: setters load the script, the service calls consume it, and
 * recording() shows what was asked. One mutex guards all of this state. Dialogs go through
 * next_answer, which notes the dialog and takes the oldest answer. The updater calls use the
 * scripted update until use_updater attaches a real one, and they release the mutex before calling
 * into it.
 */
#include "platform/scripted_platform_services.h"

#include "core/text.h"

namespace zolta::platform {

void ScriptedPlatformServices::queue_dialog_answer(DialogAnswer answer)
{
    std::lock_guard lock(m_mutex);
    m_answers.push_back(std::move(answer));
}

void ScriptedPlatformServices::set_notification_permission(NotificationPermission permission)
{
    std::lock_guard lock(m_mutex);
    m_permission = permission;
}

void ScriptedPlatformServices::set_update(std::optional<UpdateInfo> update, std::vector<UpdateProgress> progress)
{
    std::lock_guard lock(m_mutex);
    m_update = std::move(update);
    m_progress = std::move(progress);
}

void ScriptedPlatformServices::use_updater(AppUpdater& updater)
{
    std::lock_guard lock(m_mutex);
    m_updater = &updater;
}

// Returns a copy made under the lock, so a test can inspect it while other threads go on
// recording.
ScriptedPlatformServices::Recording ScriptedPlatformServices::recording() const
{
    std::lock_guard lock(m_mutex);
    return m_recording;
}

// Takes the mutex itself, so callers must not hold it. The dialog is recorded even when no answer
// is queued, and an answer is used up even if its type turns out not to fit.
std::optional<ScriptedPlatformServices::DialogAnswer> ScriptedPlatformServices::next_answer(std::string kind)
{
    std::lock_guard lock(m_mutex);
    m_recording.dialogs.push_back(std::move(kind));
    if (m_answers.empty())
        return std::nullopt;
    auto answer = std::move(m_answers.front());
    m_answers.pop_front();
    return answer;
}

// Accepts each form of answer: a list as it is, a null as cancelled, and a single text as a list
// of one path.
Result<std::vector<std::string>> ScriptedPlatformServices::choose_files(OpenDialogOptions const&)
{
    auto answer = next_answer("open");
    if (!answer)
        return std::vector<std::string> {};
    if (auto* paths = std::get_if<std::vector<std::string>>(&*answer))
        return *paths;
    if (auto* path = std::get_if<std::optional<std::string>>(&*answer))
        return *path ? std::vector<std::string> { **path } : std::vector<std::string> {};
    // The other two alternatives were ruled out above, so std::get cannot throw here.
    return std::vector<std::string> { std::get<std::string>(*answer) };
}

// A queued list of paths fails even if it holds just one, which shows a test that its answers are
// out of step with its dialogs.
Result<std::optional<std::string>> ScriptedPlatformServices::choose_save_path(SaveDialogOptions const&)
{
    auto answer = next_answer("save");
    if (!answer)
        return std::optional<std::string> {};
    if (auto* path = std::get_if<std::optional<std::string>>(&*answer))
        return *path;
    if (auto* path = std::get_if<std::string>(&*answer))
        return std::optional<std::string>(*path);
    return fail("The scripted answer of a save dialog must be one path");
}

// With nothing queued, the cancel label is the answer, or the OK label when the box has no cancel
// button. Only a text counts as a queued answer.
Result<std::string> ScriptedPlatformServices::show_message(MessageDialogOptions const& options)
{
    auto answer = next_answer("message");
    if (!answer)
        return options.cancel_label.value_or(options.ok_label);
    if (auto* label = std::get_if<std::string>(&*answer))
        return *label;
    return fail("The scripted answer of a message box must be a button label");
}

Result<NotificationPermission> ScriptedPlatformServices::notification_permission()
{
    std::lock_guard lock(m_mutex);
    return m_permission;
}

// Plays a user who agrees: an undecided permission becomes granted and stays so for later calls,
// while a denied one stays denied.
Result<NotificationPermission> ScriptedPlatformServices::request_notification_permission()
{
    std::lock_guard lock(m_mutex);
    if (m_permission == NotificationPermission::Prompt)
        m_permission = NotificationPermission::Granted;
    return m_permission;
}

Result<void> ScriptedPlatformServices::show_notice(Notice const& notice)
{
    std::lock_guard lock(m_mutex);
    m_recording.notices.push_back(notice);
    return {};
}

Result<void> ScriptedPlatformServices::open_url(std::string const& url)
{
    std::lock_guard lock(m_mutex);
    m_recording.opened_urls.push_back(url);
    return {};
}

Result<void> ScriptedPlatformServices::open_path(std::filesystem::path const& path)
{
    std::lock_guard lock(m_mutex);
    m_recording.opened_paths.push_back(path_text(path));
    return {};
}

Result<void> ScriptedPlatformServices::reveal_in_folder(std::filesystem::path const& path)
{
    std::lock_guard lock(m_mutex);
    m_recording.revealed_paths.push_back(path_text(path));
    return {};
}

Result<void> ScriptedPlatformServices::restart()
{
    std::lock_guard lock(m_mutex);
    ++m_recording.restarts;
    return {};
}

// Only records the code and returns, so the test process lives on and code after this call still
// runs.
Result<void> ScriptedPlatformServices::exit(int code)
{
    std::lock_guard lock(m_mutex);
    m_recording.exits.push_back(code);
    return {};
}

Result<std::optional<UpdateInfo>> ScriptedPlatformServices::check_for_update()
{
    std::unique_lock lock(m_mutex);
    if (auto* updater = m_updater) {
        // The pointer was read under the lock, which is then released, so a slow check does not
        // block the other services.
        lock.unlock();
        return updater->check();
    }
    return m_update;
}

Result<void> ScriptedPlatformServices::download_update(std::function<void(UpdateProgress const&)> const& progress)
{
    std::vector<UpdateProgress> steps;
    {
        std::unique_lock lock(m_mutex);
        if (auto* updater = m_updater) {
            lock.unlock();
            return updater->download(progress);
        }
        if (!m_update)
            return fail("No update to download");
        // The steps are copied so that the callbacks run without the mutex; a callback that called
        // back into these services would otherwise deadlock.
        steps = m_progress;
    }
    for (auto const& step : steps)
        progress(step);
    return {};
}

Result<void> ScriptedPlatformServices::install_update()
{
    std::unique_lock lock(m_mutex);
    if (auto* updater = m_updater) {
        lock.unlock();
        TRY(updater->install());
        // Taken again because the counter below is shared. TRY has already returned if the real
        // install failed, so only successful installs are counted.
        lock.lock();
    } else if (!m_update) {
        return fail("No update to install");
    }
    ++m_recording.installs;
    return {};
}

}
