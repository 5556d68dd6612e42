/*
 * Shows folders, files and links to the person without waiting for them. Folders and files go to
 * the desktop's opener when there is one, and otherwise become requests posted through the page
 * broker; links go straight to the broker. The broker is held by reference and must outlive this
 * object.
 */
#include "platform/page_hand_over.h"

#include "core/text.h"
#include "platform/headless_platform_services.h"

namespace zolta::platform {

using Json = nlohmann::json;

PageHandOver::PageHandOver(PageRequestBroker& pages, PageHandOverOptions options)
    : m_pages(pages)
    , m_options(std::move(options))
{
}

std::optional<Result<void>> PageHandOver::open_on_desktop(std::filesystem::path const& target)
{
    // An empty optional means "no opener here, ask the page". A failed start is a value as well,
    // so the callers return that error and post nothing.
    if (!m_options.desktop_opener || !m_options.start_program)
        return std::nullopt;
    // A copy, so that the stored command stays free of targets for the next call.
    auto argv = *m_options.desktop_opener;
    argv.push_back(target.string());
    return m_options.start_program(argv);
}

Result<void> PageHandOver::show_folder(std::filesystem::path const& folder)
{
    if (auto opened = open_on_desktop(folder))
        return *opened;
    Json params { { "path", path_text(folder) }, { "action", "open" } };
    return m_pages.post({ std::string(page_request_kind::SHOW_PATH), std::move(params), m_options.page_timeout, check_done });
}

Result<void> PageHandOver::open_file(std::filesystem::path const& file)
{
    if (auto opened = open_on_desktop(file))
        return *opened;
    // Without a page_can_read callback the file counts as not viewable.
    bool const viewable = m_options.page_can_read && m_options.page_can_read(file);
    Json params { { "path", path_text(file) }, { "viewable", viewable } };
    return m_pages.post({ std::string(page_request_kind::OPEN_FILE), std::move(params), m_options.page_timeout, check_done });
}

Result<void> PageHandOver::open_url(std::string const& url)
{
    return m_pages.post({ std::string(page_request_kind::OPEN_URL), Json { { "url", url } }, m_options.page_timeout, check_done });
}

}
