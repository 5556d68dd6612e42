/*
 * Checks whether PageHandOver gives a folder, file or link to the desktop's opener or to an open
 * page. Requests to a page travel through the PageRequestBroker and the EventHub to a SilentPage,
 * which stores them and never replies. Programs are not really started: the fixture's
 * start_program records the arguments in started. Each test therefore looks at both records to see
 * which way a call went.
 */
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless_platform_services.h"
#include "platform/page_hand_over.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// A page that takes every request in and answers none of them.
class SilentPage {
public:
    // The sink captures this, so the object must stay where it was built while it is attached.
    explicit SilentPage(EventHub& hub)
        : m_attachment(hub.attach([this](BridgeEvent const& event) {
            // The hub carries other events too; only the broker's requests are kept.
            if (event.event != PageRequestBroker::REQUEST_EVENT)
                return;
            std::lock_guard lock(m_mutex);
            m_requests.push_back(Json(event.payload));
            m_changed.notify_all();
        }))
    {
    }

    // Waits without a time limit, so ask only for an index whose request is sure to be sent. The
    // copy is taken under the lock, as the vector may grow meanwhile.
    Json request(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_requests.size() > index; });
        return m_requests[index];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_requests;
    // Has to stay the last member: it is built after the mutex, condition and vector its sink
    // uses, and destroyed before them, so no event reaches a member that is not alive.
    EventHub::Attachment m_attachment;
};

class PageHandOverTest : public ::testing::Test {
protected:
    // Leaving out the opener stands for a machine without a display.
    PageHandOverOptions options(std::optional<std::vector<std::string>> opener = std::nullopt)
    {
        PageHandOverOptions options;
        options.desktop_opener = std::move(opener);
        // Records the call first, then fails for "missing-opener" alone, which lets a test follow
        // the error back to the caller.
        options.start_program = [this](std::vector<std::string> const& argv) -> Result<void> {
            started.push_back(argv);
            if (argv.front() == "missing-opener")
                return fail("No such file or directory (os error 2)");
            return {};
        };
        // Decides the viewable flag sent with open-file: true for a.png, false for report.pdf.
        options.page_can_read = [](std::filesystem::path const& file) { return file.extension() == ".png"; };
        // A page that does not answer would hold a caller that waited for an hour.
        options.page_timeout = 1h;
        return options;
    }

    // The hub and the stop source come before pages, which is built from both and must be
    // destroyed first.
    EventHub hub;
    std::stop_source application;
    PageRequestBroker pages { hub, application.get_token() };
    std::vector<std::vector<std::string>> started;
};

}

TEST_F(PageHandOverTest, WithoutADisplayThePageIsAskedAndNobodyWaitsForItsAnswer)
{
    PageHandOver hand_over(pages, options());
    // Attached before the first call, since a request with no page listening fails.
    SilentPage page(hub);

    ASSERT_TRUE(hand_over.show_folder("/srv/out"));
    ASSERT_TRUE(hand_over.open_file("/srv/out/2026-01-05/a.png"));
    ASSERT_TRUE(hand_over.open_file("/srv/out/report.pdf"));
    ASSERT_TRUE(hand_over.open_url("https://example.com/sign-in"));
    struct Expected {
        char const* kind;
        Json params;
    } const expected[] = {
        { "show-path", { { "path", "/srv/out" }, { "action", "open" } } },
        { "open-file", { { "path", "/srv/out/2026-01-05/a.png" }, { "viewable", true } } },
        { "open-file", { { "path", "/srv/out/report.pdf" }, { "viewable", false } } },
        { "open-url", { { "url", "https://example.com/sign-in" } } },
    };
    for (std::size_t index = 0; index < std::size(expected); ++index) {
        auto request = page.request(index);
        EXPECT_EQ(request["kind"], expected[index].kind) << index;
        EXPECT_EQ(request["params"], expected[index].params) << index;
    }
    // No answer ever came, so all four requests are still open although their calls have returned
    // successfully.
    EXPECT_EQ(pages.open_requests().size(), 4u);
    EXPECT_TRUE(started.empty());
}

TEST_F(PageHandOverTest, WithoutAPageEachFailsAtOnceSayingWhatToDo)
{
    PageHandOver hand_over(pages, options());
    // All three calls are made while the list is built, before the first check. They must fail
    // without waiting, as the page timeout is an hour.
    for (auto const& result : { hand_over.show_folder("/srv/out"), hand_over.open_file("/srv/out/a.png"),
             hand_over.open_url("https://example.com/sign-in") }) {
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().find("Không có trang Zolta nào đang mở"), std::string::npos) << result.error();
    }
}

TEST_F(PageHandOverTest, WithADisplayFoldersAndFilesOpenWithTheDesktopsOpenerAndLinksInThePage)
{
    PageHandOver hand_over(pages, options(std::vector<std::string> { "gio", "open" }));
    SilentPage page(hub);
    ASSERT_TRUE(hand_over.show_folder("/srv/out"));
    ASSERT_TRUE(hand_over.open_file("/srv/out/a.png"));
    ASSERT_TRUE(hand_over.open_url("https://example.com/sign-in"));
    // The path is added as the last argument of the opener: "gio", "open" becomes "gio", "open",
    // "/srv/out".
    EXPECT_EQ(started, (std::vector<std::vector<std::string>> { { "gio", "open", "/srv/out" }, { "gio", "open", "/srv/out/a.png" } }));
    // The link is the page's first and only request, because the folder and the file went to the
    // opener.
    EXPECT_EQ(page.request(0)["kind"], "open-url");
    EXPECT_EQ(pages.open_requests().size(), 1u);

    // The silent page is still attached here, yet the opener's own error is expected back, so a
    // failed opener does not turn into a request to the page.
    PageHandOver failing(pages, options(std::vector<std::string> { "missing-opener" }));
    EXPECT_EQ(failing.open_file("/srv/out/a.png").error(), "No such file or directory (os error 2)");
}
