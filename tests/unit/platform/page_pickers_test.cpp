/*
 * Drives the headless pickers, message boxes, notification permissions, notices and path and link
 * opening end to end, with a page that only records its requests. A service call runs on a
 * background thread, and the test takes the request it produced, lists folders or answers through
 * the registered commands, and then reads the result from the call's future. That order matters,
 * because reading the result before answering would leave both sides waiting. A null answer
 * cancels a picker, and the tests also use it to end one whose earlier answer was refused. The
 * last test carries chosen folders on into the rule for granting them.
 */
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "platform/headless_platform_services.h"
#include "platform/page_request_commands.h"
#include "state/folder_grants.h"
#include "support/command_answers.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;
namespace fs = std::filesystem;

namespace {

void write_text(fs::path const& path, std::string_view text)
{
    // Binary mode writes the bytes unchanged, so the "{}" the fixture writes is exactly two bytes
    // long, the size the listing test expects.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The headless services with their broker and the page's commands, and a page that records what it is asked.
// A test starts a service call in the background, reads the request the page got, then answers it (or lists
// folders for it) through the same commands the page calls.
class PagePickers {
public:
    // The page is already attached when this body runs, because its member initialiser comes
    // first. Without a desktop opener the services ask the page to show paths; a test that passes
    // one gets that program run instead.
    explicit PagePickers(fs::path home, std::optional<std::vector<std::string>> desktop_opener = std::nullopt)
    {
        MUST(add_page_request_commands(m_commands, m_pages));
        HeadlessServicesOptions options;
        options.home = std::move(home);
        options.desktop_opener = std::move(desktop_opener);
        m_services = std::make_unique<HeadlessPlatformServices>(m_pages, std::move(options), m_updater);
    }

    HeadlessPlatformServices& services() { return *m_services; }

    // The call blocks until its request is answered, so it needs a thread of its own. The future
    // from std::async waits for that thread when destroyed, so a request should be answered before
    // its future goes out of scope. The lambda holds this object by pointer, which therefore has
    // to outlive the call.
    template<typename Call>
    auto in_background(Call call)
    {
        return std::async(std::launch::async, [this, call = std::move(call)] { return call(*m_services); });
    }

    // The request the page was sent: {id, kind, params}.
    Json next_request()
    {
        std::unique_lock lock(m_mutex);
        // The predicate compares counts, so a request that arrived before this wait is not missed.
        // There is no time limit: if the service never asks the page, the test hangs here.
        m_changed.wait(lock, [&] { return m_requests.size() > m_taken; });
        // Requests are handed out once each, in the order they arrived. They stay in the list, and
        // only the index moves on.
        return m_requests[m_taken++];
    }

    // Counts requests already handed out by next_request as well, so zero means the page was never
    // asked.
    std::size_t requests_seen()
    {
        std::lock_guard lock(m_mutex);
        return m_requests.size();
    }

    Result<Json> command(std::string const& name, Json args)
    {
        // The looked-up command is used directly, so the name has to be one that the constructor
        // registered.
        return generic_answer(m_commands.find(name)->handler(args));
    }

    // Without a path in the arguments the command lists the folder the picker starts in. The id
    // ties the listing to one open picker and overwrites any id the caller put in.
    Result<Json> list(Json const& request, Json args = Json::object())
    {
        args["id"] = request["id"];
        return command("list_picker_folder", std::move(args));
    }

    // Returns what the command says about the answer, not what the service call returns. A refusal
    // shows up here as an error while the call in the background keeps waiting.
    Result<Json> answer(Json const& request, Json value)
    {
        return command("answer_page_request", { { "id", request["id"] }, { "page", "page-a" }, { "value", std::move(value) } });
    }

private:
    EventHub m_events;
    // Declared after the hub it refers to and before the services that use it, so it is built and
    // destroyed in the right order between them.
    PageRequestBroker m_pages { m_events, {} };
    AppUpdater m_updater;
    CommandRegistry m_commands;
    std::unique_ptr<HeadlessPlatformServices> m_services;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Json> m_requests;
    std::size_t m_taken { 0 };
    // Has to stay the last member: the callback uses the mutex, the condition variable and the
    // request list, so it must be attached after they exist and its attachment destroyed before
    // they are.
    EventHub::Attachment m_page { m_events.attach([this](BridgeEvent const& event) {
        // Other events on the hub, such as the closing of a request, are dropped, so the list and
        // its count hold requests only.
        if (event.event != PageRequestBroker::REQUEST_EVENT)
            return;
        std::lock_guard lock(m_mutex);
        m_requests.push_back(Json::parse(event.payload.dump()));
        m_changed.notify_all();
    }) };
};

// Sets no filters, so a file picker made from these options takes files with any extension.
OpenDialogOptions open_options(bool directory, bool multiple = false, std::optional<std::string> default_path = {})
{
    OpenDialogOptions options;
    options.directory = directory;
    options.multiple = multiple;
    options.default_path = std::move(default_path);
    return options;
}

// Keeps the order of the listing, so comparing the result checks the sorting too. The slash tells
// a folder from a file of the same name.
std::vector<std::string> names_of(Json const& listing)
{
    std::vector<std::string> names;
    for (auto const& entry : listing["entries"])
        names.push_back(entry["name"].get<std::string>() + (entry["kind"] == "folder" ? "/" : ""));
    return names;
}

// Gives each test a fresh folder whose entries each probe one rule of the listing: sorting,
// hiding, filtering, or following links. Adding an entry here changes the exact name lists that
// the listing test expects.
class PagePickersTest : public ::testing::Test {
protected:
    PagePickersTest()
    {
        fs::create_directories(m_dir / "home");
        for (auto const* folder : { "b-folder", "A-folder", ".hidden-folder" })
            fs::create_directory(m_dir / folder);
        // "Other.JSON" checks that the filter ignores case, and "json" that a bare name equal to
        // the extension does not match it. The content only matters for its size.
        for (auto const* file : { "flow.json", "Other.JSON", "notes.txt", ".secret.json", "json" })
            write_text(m_dir / file, "{}");
        fs::create_directory_symlink(m_dir / "A-folder", m_dir / "linked");
        // This link and the pipe below both end in .json, so when they are absent from a listing
        // it is because of what they are, not because of the filter. The target must stay
        // uncreated, as other tests also use "missing" as a folder that does not exist.
        fs::create_symlink(m_dir / "missing", m_dir / "dangling.json");
        ::mkfifo((m_dir / "pipe.json").c_str(), 0600);
    }

    // The filter is written without a dot, and the picker starts in the fixture's folder rather
    // than at home.
    OpenDialogOptions json_picker() const
    {
        OpenDialogOptions options;
        options.filters = { { "JSON", { "json" } } };
        options.default_path = m_dir.path().string();
        return options;
    }

    // Declared before the pickers because their home path is built from it.
    TempDir m_dir;
    // Only the path is passed on here; the constructor body creates the home folder afterwards.
    PagePickers m_page { m_dir / "home" };
};

}

// Walks one folder through four pickers: filtered files, folders only, unfiltered files, and
// saving. Each picker is cancelled at the end, since only the listings are of interest.
TEST_F(PagePickersTest, TheListingShowsFoldersFirstWithThePickersFiltersAndHiddenEntriesOnRequest)
{
    auto choosing = m_page.in_background([this](auto& services) { return services.choose_files(json_picker()); });
    auto request = m_page.next_request();
    EXPECT_EQ(request["kind"], "open");
    EXPECT_EQ(request["params"]["startFolder"], m_dir.path().string());
    EXPECT_EQ(request["params"]["home"], (m_dir / "home").string());

    auto listing = m_page.list(request);
    ASSERT_TRUE(listing) << listing.error();
    // Links count as what they lead to; broken links, pipes and files outside the filter are left out.
    EXPECT_EQ(names_of(*listing), (std::vector<std::string> { "A-folder/", "b-folder/", "home/", "linked/", "flow.json", "Other.JSON" }));
    EXPECT_EQ((*listing)["path"], m_dir.path().string());
    EXPECT_EQ((*listing)["parent"], m_dir.path().parent_path().string());
    EXPECT_EQ((*listing)["truncated"], false);
    // Index 4 is flow.json, the first file after the four visible folders.
    auto const& file = (*listing)["entries"][4];
    EXPECT_EQ(file["size"], 2);
    // The time is in milliseconds. The bound falls in September 2020, while a present-day count in
    // seconds, around 1.7 billion, would be far below it.
    EXPECT_GT(file["modified"].get<std::int64_t>(), 1'600'000'000'000);
    EXPECT_TRUE((*listing)["entries"][0]["size"].is_null());

    // The path steps into A-folder and back out with a trailing slash, so the listing must report
    // the tidied path. Otherwise the page would show and build on the longer form.
    auto hidden = m_page.list(request, { { "showHidden", true }, { "path", m_dir.path().string() + "/A-folder/../" } });
    ASSERT_TRUE(hidden) << hidden.error();
    EXPECT_EQ((*hidden)["path"], m_dir.path().string());
    // Hidden entries do not get a group of their own: the leading dot merely sorts first among the
    // folders and again among the files. The filter still applies to them.
    EXPECT_EQ(names_of(*hidden),
        (std::vector<std::string> { ".hidden-folder/", "A-folder/", "b-folder/", "home/", "linked/", ".secret.json", "flow.json", "Other.JSON" }));

    ASSERT_TRUE(m_page.answer(request, nullptr));
    EXPECT_EQ(choosing.get(), std::vector<std::string> {});

    // A folder picker lists folders only; without filters a file picker lists every file.
    auto folders = m_page.in_background([this](auto& services) {
        return services.choose_files(open_options(true, false, m_dir.path().string()));
    });
    request = m_page.next_request();
    EXPECT_EQ(names_of(*m_page.list(request)), (std::vector<std::string> { "A-folder/", "b-folder/", "home/", "linked/" }));
    ASSERT_TRUE(m_page.answer(request, nullptr));
    folders.get();

    // This picker starts in b-folder but goes on to list "/" and the fixture's folder, so the
    // start folder does not limit where the person can browse.
    auto files = m_page.in_background([this](auto& services) {
        return services.choose_files(open_options(false, false, (m_dir / "b-folder").string()));
    });
    request = m_page.next_request();
    auto root = m_page.list(request, { { "path", "/" } });
    ASSERT_TRUE(root) << root.error();
    EXPECT_EQ((*root)["path"], "/");
    // The root has no parent, and null lets the page tell that there is nowhere further up to go.
    EXPECT_TRUE((*root)["parent"].is_null());
    // With no filters "json" and "notes.txt" appear, yet the pipe and the broken link are still
    // left out, as they are not files a picker can offer.
    EXPECT_EQ(names_of(*m_page.list(request, { { "path", m_dir.path().string() } })),
        (std::vector<std::string> { "A-folder/", "b-folder/", "home/", "linked/", "flow.json", "json", "notes.txt", "Other.JSON" }));
    ASSERT_TRUE(m_page.answer(request, nullptr));
    files.get();

    // A save picker marks the files outside its filters, so the page can still ask before replacing one.
    auto saving = m_page.in_background([this](auto& services) {
        SaveDialogOptions options;
        options.filters = { { "JSON", { "json" } } };
        options.default_path = m_dir.path().string();
        return services.choose_save_path(options);
    });
    request = m_page.next_request();
    auto save_listing = m_page.list(request);
    ASSERT_TRUE(save_listing) << save_listing.error();
    std::vector<std::string> unmatched;
    for (auto const& entry : (*save_listing)["entries"]) {
        // Folders must not be marked false either: one that was would land in this list and fail
        // the comparison below.
        if (entry["matches"] == false)
            unmatched.push_back(entry["name"].get<std::string>());
    }
    EXPECT_EQ(unmatched, (std::vector<std::string> { "json", "notes.txt" }));
    ASSERT_TRUE(m_page.answer(request, nullptr));
    saving.get();
}

// One picker serves all the refused listings, which also shows that a failed listing does not
// close it. The second half turns to a closed picker and to a request of another kind.
TEST_F(PagePickersTest, TheListingSaysWhyAFolderCannotBeListedAndListsOnlyForAnOpenPicker)
{
    auto choosing = m_page.in_background([this](auto& services) { return services.choose_files(json_picker()); });
    auto request = m_page.next_request();
    struct Case {
        std::string path;
        std::string error;
    };
    std::vector<Case> cases {
        { "relative/folder", "Đường dẫn phải bắt đầu từ thư mục gốc \"/\": \"relative/folder\"" },
        { (m_dir / "missing").string(), "Thư mục không tồn tại: \"" + (m_dir / "missing").string() + "\"" },
        { (m_dir / "flow.json").string(), "Không phải thư mục: \"" + (m_dir / "flow.json").string() + "\"" },
    };
    // A superuser reads every folder, so the refusal only shows for an ordinary user.
    if (::geteuid() != 0) {
        fs::create_directory(m_dir / "locked");
        // With no permissions left, the folder exists and is a folder but cannot be read, which
        // sets this error apart from the two cases above.
        fs::permissions(m_dir / "locked", fs::perms::none);
        cases.push_back({ (m_dir / "locked").string(), "Không có quyền mở thư mục \"" + (m_dir / "locked").string() + "\"" });
    }
    for (auto const& item : cases)
        EXPECT_EQ(m_page.list(request, { { "path", item.path } }).error(), item.error) << item.path;
    // A wrongly typed argument is turned down with the command's own name and the expected type,
    // unlike the folder errors, which are worded for the person.
    EXPECT_EQ(m_page.list(request, { { "showHidden", "yes" } }).error(),
        "invalid args `showHidden` for command `list_picker_folder`: expected a boolean");

    ASSERT_TRUE(m_page.answer(request, nullptr));
    choosing.get();
    // Once the picker closed, and for any request that is not a picker, nothing is listed.
    EXPECT_EQ(m_page.list(request).error(), "Hộp chọn file này đã đóng");
    auto asking = m_page.in_background([](auto& services) {
        MessageDialogOptions options;
        options.message = "Xoá?";
        return services.show_message(options);
    });
    auto message = m_page.next_request();
    EXPECT_EQ(m_page.list(message).error(), "Hộp chọn file này đã đóng");
    // The options set no button labels, so "Ok" is accepted here as a default one.
    ASSERT_TRUE(m_page.answer(message, "Ok"));
    EXPECT_EQ(asking.get(), "Ok");
}

// Checks how a default path is split into the folder to show and the name to suggest.
TEST_F(PagePickersTest, PickersStartInTheCallersFolderOrAtHome)
{
    struct Case {
        std::optional<std::string> default_path;
        fs::path start;
        std::string file_name;
    };
    // An existing folder is opened with no suggested name. Otherwise the last part becomes the
    // name and the rest the folder, if it exists: b-folder/export.json gives b-folder and
    // export.json. A bare name, or one whose folder is missing, starts at home but keeps its name,
    // so missing/x.json still suggests x.json.
    std::vector<Case> const cases {
        { std::nullopt, m_dir / "home", "" },
        { (m_dir / "b-folder").string(), m_dir / "b-folder", "" },
        { (m_dir / "b-folder" / "export.json").string(), m_dir / "b-folder", "export.json" },
        { "my-flow.json", m_dir / "home", "my-flow.json" },
        { (m_dir / "missing" / "x.json").string(), m_dir / "home", "x.json" },
    };
    for (auto const& item : cases) {
        auto saving = m_page.in_background([&](auto& services) {
            SaveDialogOptions options;
            options.filters = { { "JSON", { "json" } } };
            options.default_path = item.default_path;
            return services.choose_save_path(options);
        });
        auto request = m_page.next_request();
        EXPECT_EQ(request["kind"], "save");
        EXPECT_EQ(request["params"]["startFolder"], item.start.string()) << item.start;
        EXPECT_EQ(request["params"]["fileName"], item.file_name);
        EXPECT_EQ(request["params"]["filters"], Json::parse(R"([{"name":"JSON","extensions":["json"]}])"));
        ASSERT_TRUE(m_page.answer(request, nullptr));
        // Cancelling is a success that holds no path, not an error, so callers can tell it from a
        // failed dialog.
        EXPECT_EQ(saving.get(), Result<std::optional<std::string>>(std::nullopt));
    }
}

// Each case pairs an answer from the page with either the paths the caller gets or the error the
// page gets. What the page sends is checked against the picker's options before the waiting call
// sees it.
TEST_F(PagePickersTest, AChoiceIsCheckedTheWayADesktopPickerWouldHaveOffered)
{
    struct Case {
        std::string name;
        OpenDialogOptions options;
        Json answer;
        Result<std::vector<std::string>> result;
    };
    auto folder = m_dir / "b-folder";
    auto file = m_dir / "flow.json";
    // The trailing slash is removed from a chosen folder, and an empty array counts as cancelling,
    // like null. The case with two answers repeats one path, so the limit is on the number of
    // items sent, not on distinct files.
    std::vector<Case> const cases {
        { "a folder, written with a trailing slash", open_options(true), Json::array({ folder.string() + "/" }),
            std::vector<std::string> { folder.string() } },
        { "several files where several are asked for", open_options(false, true),
            Json::array({ file.string(), (m_dir / "notes.txt").string() }),
            std::vector<std::string> { file.string(), (m_dir / "notes.txt").string() } },
        { "cancelled", open_options(false), Json::array(), std::vector<std::string> {} },
        { "a file for a folder picker", open_options(true), Json::array({ file.string() }),
            fail("Không phải thư mục: \"" + file.string() + "\"") },
        { "a folder for a file picker", open_options(false), Json::array({ folder.string() }), fail("Không phải file: \"" + folder.string() + "\"") },
        { "two for a single picker", open_options(false), Json::array({ file.string(), file.string() }), fail("Hộp chọn này chỉ nhận một mục") },
        { "a relative path", open_options(false), Json::array({ "flow.json" }), fail("Đường dẫn phải bắt đầu từ thư mục gốc \"/\": \"flow.json\"") },
        { "a path that is gone", open_options(false), Json::array({ (m_dir / "gone.json").string() }),
            fail("Không tìm thấy \"" + (m_dir / "gone.json").string() + "\"") },
    };
    for (auto const& item : cases) {
        // Capturing the case by reference is fine because both branches below wait for the call
        // before the loop moves on.
        auto choosing = m_page.in_background([&](auto& services) { return services.choose_files(item.options); });
        auto request = m_page.next_request();
        auto answered = m_page.answer(request, item.answer);
        if (item.result) {
            ASSERT_TRUE(answered) << item.name << ": " << answered.error();
            EXPECT_EQ((*answered)["accepted"], true) << item.name;
            EXPECT_EQ(choosing.get(), item.result) << item.name;
            continue;
        }
        // A refused choice leaves the picker open for another one.
        EXPECT_EQ(answered.error(), item.result.error()) << item.name;
        ASSERT_TRUE(m_page.answer(request, nullptr));
        EXPECT_EQ(choosing.get(), std::vector<std::string> {}) << item.name;
    }
}

// The file itself need not exist, but its folder must, and the last part of the path must be
// usable as a file name.
TEST_F(PagePickersTest, ASaveChoiceNeedsANameInAnExistingFolder)
{
    struct Case {
        Json answer;
        Result<std::optional<std::string>> result;
    };
    // For missing/new.json the error names the folder, not the file, as that is what has to be put
    // right. "/" has no last part to serve as a name, and b-folder is already taken by a folder.
    std::vector<Case> const cases {
        { (m_dir / "new.json").string(), std::optional<std::string>((m_dir / "new.json").string()) },
        // Replacing a file was confirmed by the person in the page.
        { (m_dir / "flow.json").string(), std::optional<std::string>((m_dir / "flow.json").string()) },
        { nullptr, std::optional<std::string> {} },
        { (m_dir / "missing" / "new.json").string(), fail("Thư mục không tồn tại: \"" + (m_dir / "missing").string() + "\"") },
        { (m_dir / "b-folder").string(), fail("Đã có thư mục tên \"b-folder\"; hãy đặt tên khác") },
        { "/", fail("Hãy đặt tên file") },
    };
    for (auto const& item : cases) {
        auto saving = m_page.in_background([](auto& services) { return services.choose_save_path(SaveDialogOptions {}); });
        auto request = m_page.next_request();
        auto answered = m_page.answer(request, item.answer);
        // This tests for an error, not for a path. The null case is a success with an empty
        // optional, so it skips this branch and is compared at the end of the loop.
        if (!item.result) {
            EXPECT_EQ(answered.error(), item.result.error()) << item.answer;
            ASSERT_TRUE(m_page.answer(request, nullptr));
            EXPECT_EQ(saving.get(), Result<std::optional<std::string>>(std::nullopt));
            continue;
        }
        ASSERT_TRUE(answered) << answered.error();
        EXPECT_EQ(saving.get(), item.result) << item.answer;
    }
}

// Covers the requests that are not pickers: each has its own form of valid answer, and an answer
// in another form is refused.
TEST_F(PagePickersTest, MessagesAndNoticePermissionsAnswerInTheDesktopsShapes)
{
    auto asking = m_page.in_background([](auto& services) {
        MessageDialogOptions options;
        options.message = "Đổi proxy?";
        options.kind = MessageKind::Warning;
        options.ok_label = "Đổi";
        options.cancel_label = "Huỷ";
        return services.show_message(options);
    });
    auto request = m_page.next_request();
    EXPECT_EQ(request["params"],
        Json::parse(R"({"title":"Zolta","message":"Đổi proxy?","kind":"warning","okLabel":"Đổi","cancelLabel":"Huỷ"})"));
    // Custom labels replace the defaults, so "Ok" is no longer a button here. The refusal leaves
    // the box open for the real label that follows, and the caller gets that label back unchanged.
    EXPECT_EQ(m_page.answer(request, "Ok").error(), "Câu trả lời phải là nhãn của một nút trong hộp thoại");
    ASSERT_TRUE(m_page.answer(request, "Huỷ"));
    EXPECT_EQ(asking.get(), "Huỷ");

    struct Case {
        std::string browser;
        NotificationPermission permission;
    };
    // The page answers in the browser's own words, where "default" means the person has not
    // decided yet; it becomes Prompt.
    for (auto const& [browser, permission] : std::vector<Case> { { "granted", NotificationPermission::Granted },
             { "denied", NotificationPermission::Denied }, { "default", NotificationPermission::Prompt } }) {
        // Both calls send the same kind of request, and only the flag tells the page whether to
        // ask the person or just report the current state.
        for (bool ask_person : { false, true }) {
            auto checking = m_page.in_background([ask_person](auto& services) {
                return ask_person ? services.request_notification_permission() : services.notification_permission();
            });
            request = m_page.next_request();
            EXPECT_EQ(request["kind"], "notification-permission");
            EXPECT_EQ(request["params"]["request"], ask_person);
            // "prompt" is the name on the service's side, not one of the three words accepted from
            // the page, so it is refused and the request stays open.
            EXPECT_FALSE(m_page.answer(request, "prompt"));
            ASSERT_TRUE(m_page.answer(request, browser));
            EXPECT_EQ(checking.get(), permission) << browser;
        }
    }

    auto noticing = m_page.in_background([](auto& services) { return services.show_notice({ "Xong", "Flow chạy xong" }); });
    request = m_page.next_request();
    EXPECT_EQ(request["params"], Json::parse(R"({"title":"Xong","body":"Flow chạy xong"})"));
    // Sent through command because answer can only send a value. The page's error text becomes the
    // error of the waiting call.
    ASSERT_TRUE(m_page.command("answer_page_request",
        { { "id", request["id"] }, { "page", "page-a" }, { "error", "Trình duyệt chưa cho phép thông báo" } }));
    EXPECT_EQ(noticing.get().error(), "Trình duyệt chưa cho phép thông báo");
}

// The first part uses the fixture's pickers, which have no desktop opener. The second builds its
// own with one.
TEST_F(PagePickersTest, FoldersOpenWithTheDesktopsOpenerWhereThereIsOneAndAreShownByThePageElsewhere)
{
    auto file = m_dir / "flow.json";
    auto opening = m_page.in_background([&](auto& services) { return services.open_path(m_dir.path()); });
    auto request = m_page.next_request();
    EXPECT_EQ(request["kind"], "show-path");
    EXPECT_EQ(request["params"], (Json { { "path", m_dir.path().string() }, { "action", "open" } }));
    ASSERT_TRUE(m_page.answer(request, nullptr));
    EXPECT_TRUE(opening.get());

    auto revealing = m_page.in_background([&](auto& services) { return services.reveal_in_folder(file); });
    request = m_page.next_request();
    // Revealing passes the file's full path rather than its folder, so the page can tell which
    // entry is meant.
    EXPECT_EQ(request["params"], (Json { { "path", file.string() }, { "action", "reveal" } }));
    ASSERT_TRUE(m_page.answer(request, nullptr));
    EXPECT_TRUE(revealing.get());

    // Links always open in the person's browser.
    auto linking = m_page.in_background([](auto& services) { return services.open_url("https://example.com/docs"); });
    request = m_page.next_request();
    EXPECT_EQ(request["kind"], "open-url");
    // Requests that only tell the page to do something accept null alone. A value is refused and
    // the request stays open until the null below.
    EXPECT_EQ(m_page.answer(request, "opened").error(), "Yêu cầu này không chờ giá trị nào");
    ASSERT_TRUE(m_page.answer(request, nullptr));
    EXPECT_TRUE(linking.get());

    // With a display session, the desktop's opener runs and the page is not asked.
    PagePickers with_desktop(m_dir / "home", std::vector<std::string> { "true" });
    // Called on the test's own thread, which works only because the page is not involved; a
    // request to it would wait here with nobody to answer.
    EXPECT_TRUE(with_desktop.services().open_path(m_dir.path()));
    EXPECT_TRUE(with_desktop.services().reveal_in_folder(file));
    EXPECT_EQ(with_desktop.requests_seen(), 0u);
    PagePickers failing_desktop(m_dir / "home", std::vector<std::string> { "false" });
    // A failing opener is reported to the caller by its command name.
    EXPECT_EQ(failing_desktop.services().open_path(m_dir.path()).error(), "false could not open the target");
}

namespace {

class PagePickerGrantsTest : public StateFixture { };

}

// Shows that picking and granting are separate steps: the picker accepts all three folders, and
// only add_allowed_folder turns two of them away.
TEST_F(PagePickerGrantsTest, FoldersChosenInThePageMeetTheGrantRuleAsDesktopChoicesDo)
{
    auto home = temp / "home";
    fs::create_directories(home / ".ssh");
    fs::create_directories(home / "projects");
    auto state = create_state();
    ASSERT_TRUE(state);
    PagePickers page(home);

    struct Case {
        // Left empty for home itself, which cannot appear in its own listing; the check of the
        // listed names is then skipped.
        std::string listed_as;
        fs::path chosen;
        bool granted;
    };
    std::vector<Case> const cases {
        { "projects/", home / "projects", true },
        // The picker shows hidden folders when asked, as a desktop picker does; granting one is still refused.
        { ".ssh/", home / ".ssh", false },
        { "", home, false },
    };
    for (auto const& item : cases) {
        // No default path is given, so the picker starts at home and the listing below shows the
        // folders just created there.
        auto choosing = page.in_background([](auto& services) { return services.choose_files(open_options(true)); });
        auto request = page.next_request();
        if (!item.listed_as.empty()) {
            auto names = names_of(*page.list(request, { { "showHidden", true } }));
            EXPECT_NE(std::ranges::find(names, item.listed_as), names.end()) << item.listed_as;
        }
        // The slash imitates a page that sends folders with one; the comparison below expects it
        // to be gone before the path reaches the grant rule.
        ASSERT_TRUE(page.answer(request, Json::array({ item.chosen.string() + "/" })));
        auto chosen = choosing.get();
        ASSERT_TRUE(chosen) << chosen.error();
        // Has to stop the test on failure, since front on an empty list is undefined.
        ASSERT_EQ(chosen->size(), 1u);
        EXPECT_EQ(chosen->front(), item.chosen.string());
        auto granted = add_allowed_folder(*state, chosen->front());
        EXPECT_EQ(granted.has_value(), item.granted) << item.chosen << ": " << (granted ? "granted" : granted.error());
    }
}
