#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "platform/page_requests.h"

namespace zolta::platform {

struct PageHandOverOptions {
    // The desktop's opener (desktop_opener_command()): where there is one, folders and files open with it;
    // elsewhere the page shows them.
    std::optional<std::vector<std::string>> desktop_opener;
    // Starts a program without waiting for it to end.
    std::function<Result<void>(std::vector<std::string> const& argv)> start_program;
    // Whether the page may read a file through its asset route, and so show it in a tab of its own.
    std::function<bool(std::filesystem::path const& file)> page_can_read;
    // How long a request waits for a page to take it up.
    std::chrono::milliseconds page_timeout { std::chrono::seconds(20) };
};

// How a start without a window shows the person a folder, a file or a link for a command that answers at once
// (the commands that open folders and files, the sign-in's browser page): the desktop's opener is started and
// not awaited, or the request goes to the attached pages and nobody waits for their answer. Without a page to
// show it, each fails at once, as every request to the page does.
//
// A file reaches the pages as "open-file" {path, viewable}: `viewable` says that the page may open it in a tab
// through the asset route; otherwise the page shows its path.
class PageHandOver {
public:
    PageHandOver(PageRequestBroker& pages, PageHandOverOptions options);

    Result<void> show_folder(std::filesystem::path const& folder);
    Result<void> open_file(std::filesystem::path const& file);
    // Links belong to the person's browser, whatever this machine has.
    Result<void> open_url(std::string const& url);

private:
    // Starts the desktop's opener on the target; nothing when this machine has none.
    std::optional<Result<void>> open_on_desktop(std::filesystem::path const& target);

    PageRequestBroker& m_pages;
    PageHandOverOptions m_options;
};

}
