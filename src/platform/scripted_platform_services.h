#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/app_updater.h"
#include "platform/platform_services.h"

namespace zolta::platform {

// Platform services driven by a script, for tests: dialogs take their answers from a queue (an unqueued dialog
// counts as cancelled), notices and opener calls are recorded, and the updater answers what it was given, or,
// once a real updater is attached, is that updater (restarts are still only recorded). Safe to use from several
// threads.
class ScriptedPlatformServices final : public PlatformServices {
public:
    // The answer of the next dialog: chosen paths (empty = cancelled), nothing (cancelled) or one text (a
    // chosen path, or the label of the button pressed in a message box).
    using DialogAnswer = std::variant<std::vector<std::string>, std::optional<std::string>, std::string>;

    struct Recording {
        std::vector<Notice> notices;
        std::vector<std::string> opened_urls;
        std::vector<std::string> opened_paths;
        std::vector<std::string> revealed_paths;
        std::vector<std::string> dialogs; // the kind of each dialog shown: "open", "save", "message"
        std::vector<int> exits;
        int restarts { 0 };
        int installs { 0 };
    };

    void queue_dialog_answer(DialogAnswer answer);
    void set_notification_permission(NotificationPermission permission);
    void set_update(std::optional<UpdateInfo> update, std::vector<UpdateProgress> progress = {});
    // The updater's calls go to `updater` (which must outlive these services) from now on.
    void use_updater(AppUpdater& updater);
    Recording recording() const;

    Result<std::vector<std::string>> choose_files(OpenDialogOptions const& options) override;
    Result<std::optional<std::string>> choose_save_path(SaveDialogOptions const& options) override;
    Result<std::string> show_message(MessageDialogOptions const& options) override;
    Result<NotificationPermission> notification_permission() override;
    Result<NotificationPermission> request_notification_permission() override;
    Result<void> show_notice(Notice const& notice) override;
    Result<void> open_url(std::string const& url) override;
    Result<void> open_path(std::filesystem::path const& path) override;
    Result<void> reveal_in_folder(std::filesystem::path const& path) override;
    Result<void> restart() override;
    Result<void> exit(int code) override;
    Result<std::optional<UpdateInfo>> check_for_update() override;
    Result<void> download_update(std::function<void(UpdateProgress const&)> const& progress) override;
    Result<void> install_update() override;

private:
    std::optional<DialogAnswer> next_answer(std::string kind);

    mutable std::mutex m_mutex;
    std::deque<DialogAnswer> m_answers;
    NotificationPermission m_permission { NotificationPermission::Granted };
    std::optional<UpdateInfo> m_update;
    std::vector<UpdateProgress> m_progress;
    AppUpdater* m_updater { nullptr };
    Recording m_recording;
};

}
