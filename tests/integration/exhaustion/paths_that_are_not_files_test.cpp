#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/timing_slack.h"

using namespace std::chrono_literals;

// The built application, headless, asked by its own clients (with the REST key, with the page's token) for
// every file that a route or a command reads or writes by a name it is given, where that name is no plain file:
// a named pipe nobody writes to, /dev/zero, a listening socket, a folder. Each request must be answered with the
// route's or the command's own refusal, promptly, and the application must not grow while it reads; a flood of
// such requests must leave everyone else answered.

namespace {

namespace fs = std::filesystem;

// Far beyond an answer given at once, far below a read that waits for a pipe's writer or runs through
// /dev/zero: neither ever ends.
constexpr auto ANSWER_PATIENCE = std::chrono::milliseconds(static_cast<long>(10'000 * TIMING_SLACK));
constexpr double RESIDENT_GROWTH_LIMIT_MB = 64;
constexpr std::size_t FLOODING_REQUESTS = 600;

enum class Entry {
    Pipe,
    Zero,
    Socket,
    Folder,
};
constexpr std::array ENTRIES = { Entry::Pipe, Entry::Zero, Entry::Socket, Entry::Folder };

std::string entry_name(Entry entry)
{
    switch (entry) {
    case Entry::Pipe:
        return "pipe";
    case Entry::Zero:
        return "zero";
    case Entry::Socket:
        return "socket";
    case Entry::Folder:
        return "folder";
    }
    return "";
}

// Puts one entry of each kind into folders: "{kind}{extension}". The zero is a link to /dev/zero, as no user
// can make a device of their own; the folder holds a pipe named like an extension's manifest.
class NotFiles {
public:
    void place(fs::path const& folder, std::string_view extension)
    {
        fs::create_directories(folder);
        auto const path = [&](Entry entry) { return folder / (entry_name(entry) + std::string(extension)); };
        ASSERT_EQ(::mkfifo(path(Entry::Pipe).c_str(), 0600), 0);
        fs::create_symlink("/dev/zero", path(Entry::Zero));
        fs::create_directory(path(Entry::Folder));
        ASSERT_EQ(::mkfifo((path(Entry::Folder) / "manifest.json").c_str(), 0600), 0);

        zolta::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::string const socket_path = path(Entry::Socket).string();
        ASSERT_LT(socket_path.size(), sizeof address.sun_path);
        socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
        ASSERT_EQ(::bind(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(socket.get(), 8), 0);
        m_sockets.push_back(std::move(socket));
    }

private:
    std::vector<zolta::UniqueFd> m_sockets;
};

struct Answer {
    int status { 0 };
    std::string body;
};

// The reply to `request` on a fresh connection, whatever its status, when one came within `patience`.
std::optional<Answer> answer_to(std::uint16_t port, std::string const& request, std::chrono::milliseconds patience)
{
    auto connection = RawConnection::open(port);
    if (!connection || !connection->send(request))
        return std::nullopt;
    auto reply = connection->read_reply(patience);
    if (!reply || reply->size() < 12)
        return std::nullopt;
    return Answer { std::stoi(reply->substr(9, 3)), reply->substr(reply->find("\r\n\r\n") + 4) };
}

// What an answer must be: its status, a piece of its body, and a piece it must not hold.
struct Expected {
    int status;
    std::string holds;
    std::string lacks {};
};

// A route or command that reads or writes by a name, asked about one entry.
struct Row {
    std::string name;
    std::function<std::uint16_t()> port;
    std::function<std::string(Entry)> request;
    std::function<Expected(Entry)> expected;
};

class PathsThatAreNotFilesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(raise_open_file_limit(2 * FLOODING_REQUESTS + 256));
        // A sanitized build keeps freed blocks for a while to catch their later use; the application's own
        // memory is what is watched here.
        s_app.start("4096:4096", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
        if (::testing::Test::HasFatalFailure())
            return;
        auto settings = s_app.invoke(R"({"cmd":"get_profile_settings","args":{}})");
        ASSERT_TRUE(settings);
        s_library = nlohmann::json::parse(*settings)["value"]["effectiveOutputDir"].get<std::string>();
        auto workflows = s_app.invoke(R"({"cmd":"list_workflows","args":{}})");
        ASSERT_TRUE(workflows);
        s_workflow_id = nlohmann::json::parse(*workflows)["value"][0]["id"].get<std::string>();
        // A flow to export.
        ASSERT_TRUE(s_app.invoke(R"({"cmd":"save_flow_file","args":{"flowJson":{"id":"plain","nodes":[]}}})"));

        s_entries.place(downloads(), ".png");
        s_entries.place(s_library / "media", ".png");
        s_entries.place(s_library, ".txt");
        s_entries.place(s_app.app_data() / "flows", ".json");
        s_entries.place(s_app.app_data() / "flows-backup", ".json");
        s_entries.place(outside(), "");
    }

    static void TearDownTestSuite() { s_app.stop(); }

    void SetUp() override { ASSERT_FALSE(s_app.api_key().empty()) << "the application did not start"; }

    void TearDown() override
    {
        ASSERT_TRUE(s_app.process().running());
        EXPECT_EQ(s_app.process().log_text().find("terminate called"), std::string::npos) << s_app.process().log_text();
    }

    static fs::path downloads() { return s_app.home() / "Downloads"; }
    static fs::path outside() { return s_app.root() / "outside"; }
    static std::string named(Entry entry) { return (outside() / entry_name(entry)).string(); }

    static std::string rest(std::string_view method, std::string const& target, std::string const& body = "")
    {
        return fmt::format("{} {} HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            method, target, RunningApp::host(s_app.api_port()), s_app.api_key(), body.size(), body);
    }

    static std::string command(std::string_view name, nlohmann::json args)
    {
        return s_app.command_request(nlohmann::json { { "cmd", name }, { "args", std::move(args) } }.dump());
    }

    static std::string asset(std::string const& path)
    {
        return fmt::format("GET /__bridge/asset?path={} HTTP/1.1\r\n{}x-zolta-bridge-token: {}\r\n\r\n", path,
            RunningApp::host(s_app.ui_port()), s_app.token());
    }

    static std::vector<Row> rows()
    {
        auto const api = [] { return s_app.api_port(); };
        auto const ui = [] { return s_app.ui_port(); };
        // A confined route follows the link to /dev/zero out of its folder and refuses it for that.
        auto const not_found_or_outside = [](int outside_status) {
            return [outside_status](Entry entry) { return Expected { entry == Entry::Zero ? outside_status : 404, "" }; };
        };
        auto const refused = [](int status, std::string holds) {
            return [status, holds](Entry) { return Expected { status, holds }; };
        };
        auto const command_refused = [](std::string holds) {
            return [holds](Entry) { return Expected { 200, holds }; };
        };
        auto const flow = [](Entry entry) { return entry_name(entry); };
        return {
            { "GET /api/v1/files", api, [](Entry entry) { return rest("GET", "/api/v1/files?path=" + (downloads() / (entry_name(entry) + ".png")).string()); },
                not_found_or_outside(403) },
            { "GET /media/:filename", api, [](Entry entry) { return rest("GET", "/media/" + entry_name(entry) + ".png"); },
                not_found_or_outside(403) },
            { "GET /library/*path", api, [](Entry entry) { return rest("GET", "/library/" + entry_name(entry) + ".txt"); },
                not_found_or_outside(403) },
            { "the bridge's asset route", ui, [](Entry entry) { return asset((s_library / (entry_name(entry) + ".txt")).string()); },
                not_found_or_outside(403) },
            { "GET /api/v1/flows/:id", api, [flow](Entry entry) { return rest("GET", "/api/v1/flows/" + flow(entry)); },
                refused(500, "Not a regular file") },
            { "POST /api/v1/flows/:id/duplicate", api, [flow](Entry entry) { return rest("POST", "/api/v1/flows/" + flow(entry) + "/duplicate"); },
                refused(500, "Not a regular file") },
            { "POST /api/v1/flows/:id/run", api, [flow](Entry entry) { return rest("POST", "/api/v1/flows/" + flow(entry) + "/run", "{}"); },
                refused(500, "Not a regular file") },
            { "GET /api/v1/flows", api, [](Entry) { return rest("GET", "/api/v1/flows"); },
                [](Entry entry) { return Expected { 200, "\"id\":\"plain\"", fmt::format("\"id\":\"{}\"", entry_name(entry)) }; } },
            { "import_workflow", ui, [](Entry entry) { return command("import_workflow", { { "path", named(entry) } }); },
                command_refused("Not a regular file") },
            { "export_workflow", ui, [](Entry entry) { return command("export_workflow", { { "id", s_workflow_id }, { "path", named(entry) } }); },
                command_refused("Not a regular file") },
            { "import_flow_file", ui, [](Entry entry) { return command("import_flow_file", { { "path", named(entry) } }); },
                command_refused("Không đọc được file: Not a regular file") },
            { "export_flow_file", ui, [](Entry entry) { return command("export_flow_file", { { "flowId", "plain" }, { "path", named(entry) } }); },
                command_refused("Không ghi được file: Not a regular file") },
            { "extension_preview_file", ui, [](Entry entry) { return command("extension_preview_file", { { "profileId", "default" }, { "path", named(entry) } }); },
                [](Entry entry) {
                    return Expected { 200, entry == Entry::Folder ? "Không thấy manifest.json" : "Chỉ nhận file .crx, .zip hoặc thư mục extension." };
                } },
            { "load_prompts_from_txt", ui, [](Entry entry) { return command("load_prompts_from_txt", { { "filePath", named(entry) } }); },
                command_refused("Not a regular file") },
            { "read_feedback_screenshot", ui, [](Entry entry) { return command("read_feedback_screenshot", { { "filePath", named(entry) } }); },
                command_refused("Not a regular file") },
            { "open_output_file", ui, [](Entry entry) { return command("open_output_file", { { "path", named(entry) } }); },
                command_refused("Không phải file") },
            { "load_flow_file", ui, [flow](Entry entry) { return command("load_flow_file", { { "flowId", flow(entry) } }); },
                command_refused("Failed to read flow file: Not a regular file") },
            { "duplicate_flow_file", ui, [flow](Entry entry) { return command("duplicate_flow_file", { { "flowId", flow(entry) } }); },
                command_refused("Not a regular file") },
            { "save_flow_meta", ui, [flow](Entry entry) { return command("save_flow_meta", { { "flowId", flow(entry) }, { "tags", nlohmann::json::array() } }); },
                command_refused("Read error: Not a regular file") },
            { "list_flow_files", ui, [](Entry) { return command("list_flow_files", nlohmann::json::object()); },
                [](Entry entry) { return Expected { 200, "\"ok\":true", fmt::format("\"id\":\"{}\"", entry_name(entry)) }; } },
            { "store_restore_backup", ui,
                [](Entry entry) {
                    return command("store_restore_backup",
                        { { "slug", "restored" }, { "backupPath", (s_app.app_data() / "flows-backup" / (entry_name(entry) + ".json")).string() } });
                },
                [](Entry entry) {
                    return Expected { 200, entry == Entry::Zero ? "Đường dẫn sao lưu không hợp lệ." : "Không đọc được file sao lưu: Not a regular file" };
                } },
        };
    }

    static inline RunningApp s_app;
    static inline NotFiles s_entries;
    static inline fs::path s_library;
    static inline std::string s_workflow_id;
};

}

TEST_F(PathsThatAreNotFilesTest, EveryReaderByNameRefusesAtOnceAndReadsNothing)
{
    auto const pid = s_app.process().pid();
    auto const before = status_mb(pid, "VmRSS");
    ASSERT_TRUE(before);
    PeakWatch watch(pid);
    for (auto const& row : rows()) {
        for (Entry entry : ENTRIES) {
            SCOPED_TRACE(fmt::format("{}, {}", row.name, entry_name(entry)));
            auto const answer = answer_to(row.port(), row.request(entry), ANSWER_PATIENCE);
            ASSERT_TRUE(answer) << "no answer within " << ANSWER_PATIENCE.count() << " ms";
            auto const expected = row.expected(entry);
            EXPECT_EQ(answer->status, expected.status) << answer->body;
            EXPECT_NE(answer->body.find(expected.holds), std::string::npos) << answer->body;
            if (!expected.lacks.empty()) {
                EXPECT_EQ(answer->body.find(expected.lacks), std::string::npos) << answer->body;
            }
        }
    }
    auto const peak = watch.peak();
    EXPECT_LT(peak - *before, RESIDENT_GROWTH_LIMIT_MB) << "before " << *before << " MB, at the peak " << peak << " MB";

    // The refused exports left what they pointed at as it was.
    EXPECT_TRUE(fs::is_fifo(outside() / "pipe"));
    EXPECT_TRUE(fs::is_socket(outside() / "socket"));
    EXPECT_TRUE(fs::is_directory(outside() / "folder"));
    EXPECT_TRUE(fs::is_symlink(outside() / "zero"));
}

TEST_F(PathsThatAreNotFilesTest, AFloodOfRequestsAtPipesLeavesOtherRoutesAnswered)
{
    // Requests at the pipes of the three folders served by name, all sent at once before any is read: each
    // must be answered without holding a thread, so that the key's own routes stay answered meanwhile.
    std::array const targets = {
        "/api/v1/files?path=" + (downloads() / "pipe.png").string(),
        std::string("/media/pipe.png"),
        std::string("/library/pipe.txt"),
    };
    std::vector<RawConnection> flooding;
    for (std::size_t index = 0; index < FLOODING_REQUESTS; ++index) {
        auto connection = RawConnection::open(s_app.api_port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(rest("GET", targets[index % targets.size()])));
        flooding.push_back(std::move(*connection));
    }

    for (int probe = 0; probe < 3; ++probe) {
        auto const profiles = answer_to(s_app.api_port(), rest("GET", "/api/v1/profiles"), ANSWER_PATIENCE);
        ASSERT_TRUE(profiles) << "GET /api/v1/profiles was not answered during the flood, probe " << probe;
        EXPECT_EQ(profiles->status, 200) << profiles->body;
    }
    std::size_t not_found = 0;
    for (auto& connection : flooding) {
        auto const reply = connection.read_until("\r\n", ANSWER_PATIENCE);
        not_found += reply && reply->starts_with("HTTP/1.1 404") ? 1 : 0;
    }
    EXPECT_EQ(not_found, FLOODING_REQUESTS);
}
