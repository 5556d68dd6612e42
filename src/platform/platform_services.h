#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace zolta::platform {

struct DialogFilter {
    std::string name;
    std::vector<std::string> extensions;
};

struct OpenDialogOptions {
    bool directory { false };
    bool multiple { false };
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
};

struct SaveDialogOptions {
    std::optional<std::string> title;
    std::vector<DialogFilter> filters;
    std::optional<std::string> default_path;
};

enum class MessageKind { Info, Warning, Error };

// A message box. With a cancel label it has two buttons; the answer is the label of the button pressed.
struct MessageDialogOptions {
    std::string message;
    std::optional<std::string> title;
    MessageKind kind { MessageKind::Info };
    std::string ok_label { "Ok" };
    std::optional<std::string> cancel_label;
    // Names the purpose the box is shown for, where several pages may ask it for one purpose in turn: a window
    // of its own shows it as it is; the pages of a start without a window see one box for all of them.
    std::optional<std::string> share_key {};
};

enum class NotificationPermission { Granted, Denied, Prompt };

struct Notice {
    std::string title;
    std::optional<std::string> body;
};

struct UpdateInfo {
    std::string version;
    std::optional<std::string> date;
    std::optional<std::string> body;
    std::string current_version;
};

struct UpdateProgress {
    enum class Kind { Started, Progress, Finished };
    Kind kind;
    std::optional<std::uint64_t> content_length; // Started
    std::uint64_t chunk_length { 0 };            // Progress
};

struct AppInfo {
    std::string name;
    std::string version;
    std::string identifier;
};

// The shell's services that the web interface reaches through plug-in commands. The desktop shell implements
// them with GTK; tests use the scripted implementation; a headless start has its own.
class PlatformServices {
public:
    virtual ~PlatformServices() = default;

    // The chosen paths; an empty list when the user cancelled.
    virtual Result<std::vector<std::string>> choose_files(OpenDialogOptions const& options) = 0;
    virtual Result<std::optional<std::string>> choose_save_path(SaveDialogOptions const& options) = 0;
    virtual Result<std::string> show_message(MessageDialogOptions const& options) = 0;

    virtual Result<NotificationPermission> notification_permission() = 0;
    virtual Result<NotificationPermission> request_notification_permission() = 0;
    virtual Result<void> show_notice(Notice const& notice) = 0;

    // The address or path has already passed the opener's checks.
    virtual Result<void> open_url(std::string const& url) = 0;
    virtual Result<void> open_path(std::filesystem::path const& path) = 0;
    virtual Result<void> reveal_in_folder(std::filesystem::path const& path) = 0;

    virtual Result<void> restart() = 0;
    virtual Result<void> exit(int code) = 0;

    virtual Result<std::optional<UpdateInfo>> check_for_update() = 0;
    virtual Result<void> download_update(std::function<void(UpdateProgress const&)> const& progress) = 0;
    virtual Result<void> install_update() = 0;

    // The application's name, version and identifier from the built-in context.
    virtual AppInfo app_info() const;
};

}
