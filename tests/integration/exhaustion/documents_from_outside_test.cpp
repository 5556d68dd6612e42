#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "running_app.h"
#include "support/endless_replies.h"
#include "support/kernel_file.h"
#include "support/raw_connection.h"
#include "support/timing_slack.h"

using namespace std::chrono_literals;

// The built application, headless, asked by its own clients to read large documents from outside, many at once
// by each door: imports of flows, prompt lists, listings of a flows folder with a file of /proc linked in, runs whose
// worker sends long lines, replies of an account server that never ends its body. Whatever the door, what they
// take is charged to one budget as it is read and parsed, and a caller that finds no room waits for it in its turn:
// the process may not grow past each door's bound on the way, and gives back what it took. Files of /proc are
// refused at once at every door and hold no lane, a cheap command is answered while large lists load, and SIGTERM
// ends the application promptly whatever is read meanwhile.
//
// The sizes are the smallest that still show each fault, so that the suite stays cheap in a sanitized build on a
// slow machine (the full sizes are the benchmark's, bench/document_figures.cpp): before the budget an import took
// seven times its file, a prompt list six times its size, the worker's long lines several times theirs each, and
// the account server's endless body as much as it sent until the call's time limit, so that each door below would
// take the process well past its bound.

namespace {

namespace fs = std::filesystem;

// For an answer that waits behind documents read in a sanitized build, one list after another on a slow machine:
// as long as the test may run.
constexpr auto DOCUMENT_PATIENCE = EVENT_PATIENCE;

// The documents' sizes, each door's bound between what it takes now and what it took before: six imports of a flow
// of 12 MiB at once took seven times the file each (0.5 to 1.7 GB in a sanitized build), four prompt lists of 48 MiB
// 1.9 GB, and eight runs whose worker sends a line of 20 MiB several times the line each. The prompt lists that hold the
// command thread or the exit need only be long enough to be seen loading.
constexpr std::size_t FLOW_BYTES = 12 * MIB;
constexpr std::size_t LARGE_PROMPT_LIST_BYTES = 48 * MIB;
constexpr std::size_t PROMPT_LIST_BYTES = 24 * MIB;
constexpr std::size_t WORKER_LINE_BYTES = 20 * MIB;
// How far the process grows once a large read is under way: past the level before by a good part of one
// document, which nothing else it does at rest takes.
constexpr double UNDER_WAY_MB = 24;

// A flow of steps whose texts bring it to `text_bytes`, written compactly.
std::string large_flow(std::size_t text_bytes, std::string_view id)
{
    std::string const tail = "]}";
    std::string text = fmt::format(R"({{"id":"{}","title":"Big","nodes":[)", id);
    for (int index = 0;; ++index) {
        auto const head = fmt::format(R"({}{{"id":"n{}","type":"type","params":{{"text":")", index ? "," : "", index);
        if (text.size() + head.size() + 3 + tail.size() >= text_bytes)
            break;
        auto const room = text_bytes - text.size() - head.size() - 3 - tail.size();
        text += head + std::string(std::min<std::size_t>(room, 64 * 1024), 'x') + "\"}}";
    }
    return text + tail;
}

// Prompts of a few lines each, up to `bytes`.
std::string prompt_list_of(std::size_t bytes)
{
    std::string const prompt = "A lighthouse on a cliff at dawn,\nwaves below, soft warm light";
    std::string text;
    text.reserve(bytes);
    while (text.size() + prompt.size() + 2 <= bytes) {
        text += prompt;
        text += "\n\n";
    }
    return text;
}

struct DoorAnswer {
    int status { 0 };
    std::string body;
};

std::optional<DoorAnswer> door_answer(std::uint16_t port, std::string const& request)
{
    auto connection = RawConnection::open(port);
    if (!connection || !connection->send(request))
        return std::nullopt;
    auto reply = connection->read_reply(DOCUMENT_PATIENCE);
    if (!reply || reply->size() < 12)
        return std::nullopt;
    return DoorAnswer { std::stoi(reply->substr(9, 3)), reply->substr(reply->find("\r\n\r\n") + 4) };
}

// What a bridge command answered: {"ok", "value"} or {"ok", "error"}.
nlohmann::json command_reply(DoorAnswer const& answer)
{
    return nlohmann::json::parse(answer.body, nullptr, false);
}

struct Door {
    std::string name;
    int at_once;
    std::uint16_t port;
    std::function<std::string(int index)> request;
    // How far the process may grow past its level before, at the peak.
    double peak_limit_mb;
    // Whether an answer is one the door may give.
    std::function<bool(DoorAnswer const&)> acceptable;
};

// Whether a bridge command answered "ok". The answer of a list carries every prompt of it, tens of megabytes of
// JSON that would cost the test more than the application to parse in a sanitized build: an answer that long is
// judged by its frame, which the bridge writes the same way for every value it returns.
bool answered_ok(DoorAnswer const& answer)
{
    constexpr std::string_view OK_FRAME = R"({"ok":true,"value":)";
    if (answer.body.size() > MIB)
        return answer.body.starts_with(OK_FRAME) && answer.body.ends_with("}");
    return command_reply(answer).value("ok", false);
}

class DocumentsFromOutsideTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_account_server = std::make_unique<EndlessReplies>();
        // A sanitized build keeps freed blocks for a while to catch their later use; the application's own memory
        // is what is watched here.
        s_app.start("4096:4096", "quarantine_size_mb=0:thread_local_quarantine_size_kb=0",
            { { "ZOLTA_ACCOUNT_API_URL", s_account_server->url() } });
    }

    static void TearDownTestSuite()
    {
        s_app.stop();
        s_account_server.reset();
    }

    void SetUp() override { ASSERT_FALSE(s_app.api_key().empty()) << "the application did not start"; }

    void TearDown() override
    {
        if (!s_app.process().running())
            return;
        EXPECT_EQ(s_app.process().log_text().find("terminate called"), std::string::npos) << s_app.process().log_text();
    }

    static fs::path outside() { return s_app.root() / "outside"; }

    static std::string command(std::string_view name, nlohmann::json args)
    {
        return s_app.command_request(nlohmann::json { { "cmd", name }, { "args", std::move(args) } }.dump());
    }

    static std::string rest(std::string_view method, std::string const& target, std::string const& body = "")
    {
        return fmt::format("{} {} HTTP/1.1\r\n{}x-api-key: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
            method, target, RunningApp::host(s_app.api_port()), s_app.api_key(), body.size(), body);
    }

    static void write_file(fs::path const& path, std::string const& text)
    {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << text;
    }

    // Many callers at once by one door: every answer is one the door may give, the process grows no further than
    // the door's bound at the peak, and gives back what it took.
    static void expect_within_budget(Door const& door)
    {
        SCOPED_TRACE(door.name);
        auto const pid = s_app.process().pid();
        auto const before = status_mb(pid, "VmRSS");
        ASSERT_TRUE(before);
        std::mutex mutex;
        std::vector<std::string> unacceptable;
        double peak = 0;
        {
            PeakWatch watch(pid);
            {
                std::vector<std::jthread> clients;
                for (int index = 0; index < door.at_once; ++index) {
                    clients.emplace_back([&, index] {
                        auto answer = door_answer(door.port, door.request(index));
                        if (answer && door.acceptable(*answer))
                            return;
                        std::lock_guard lock(mutex);
                        unacceptable.push_back(answer ? fmt::format("{} {}", answer->status, answer->body.substr(0, 300))
                                                      : "no answer in time");
                    });
                }
            }
            peak = watch.peak();
        }
        EXPECT_TRUE(unacceptable.empty()) << unacceptable.size() << " answers like: " << unacceptable.front();
        EXPECT_LT(peak - *before, door.peak_limit_mb) << "before " << *before << " MB, at the peak " << peak << " MB";
        auto const after = resident_once_given_back(pid, *before);
        ASSERT_TRUE(after);
        EXPECT_LT(*after - *before, GIVEN_BACK_WITHIN_MB) << "before " << *before << " MB, after " << *after << " MB";
        ASSERT_TRUE(s_app.process().running()) << s_app.process().log_text();
    }

    static inline RunningApp s_app;
    static inline std::unique_ptr<EndlessReplies> s_account_server;
};

}

// Each door is a case of its own, so that a slow machine runs them side by side, each in an application of its own.
TEST_F(DocumentsFromOutsideTest, ListingsOfAFlowsFolderWithAFileOfProcLinkedInStayWithinTheBudget)
{
    fs::create_directories(s_app.app_data() / "flows");
    fs::create_symlink("/proc/self/pagemap", s_app.app_data() / "flows" / "kernel.json");
    write_file(s_app.app_data() / "flows" / "plain.json", R"({"id":"plain","title":"Plain","nodes":[]})");
    expect_within_budget({ "GET /api/v1/flows with a file of /proc linked in", 20, s_app.api_port(),
        [](int) { return rest("GET", "/api/v1/flows"); }, GIVEN_BACK_WITHIN_MB, [](DoorAnswer const& answer) {
            return answer.status == 200 && answer.body.find("\"id\":\"plain\"") != std::string::npos
                && answer.body.find("kernel") == std::string::npos;
        } });
}

TEST_F(DocumentsFromOutsideTest, ImportsOfALargeFlowAtOnceStayWithinTheBudget)
{
    write_file(outside() / "flow.json", large_flow(FLOW_BYTES, "big"));
    expect_within_budget({ "import_flow_file", 6, s_app.ui_port(),
        [](int) { return command("import_flow_file", { { "path", (outside() / "flow.json").string() } }); }, 300,
        answered_ok });
}

TEST_F(DocumentsFromOutsideTest, LargePromptListsAtOnceStayWithinTheBudget)
{
    write_file(outside() / "prompts.txt", prompt_list_of(LARGE_PROMPT_LIST_BYTES));
    expect_within_budget({ "load_prompts_from_txt", 4, s_app.ui_port(),
        [](int) { return command("load_prompts_from_txt", { { "filePath", (outside() / "prompts.txt").string() } }); },
        400, answered_ok });
}

TEST_F(DocumentsFromOutsideTest, RunsWhoseWorkerSendsLongLinesAtOnceStayWithinTheBudget)
{
    // A flow whose run's worker sends one long line after its first event.
    write_file(s_app.app_data() / "flows" / "long-lines.json",
        nlohmann::json { { "id", "long-lines" },
            { "nodes", nlohmann::json::array({ { { "id", "say" }, { "type", "standin_text" }, { "params", { { "deltas", { "a" } } } } } }) },
            { "__standin", { { "long_line_bytes", WORKER_LINE_BYTES } } } }
            .dump());
    // The synchronous route answers once the run has ended, so nothing of it is left behind.
    expect_within_budget({ "POST /api/v1/flows/:id/run with the worker's long lines", 8, s_app.api_port(),
        [](int) { return rest("POST", "/api/v1/flows/long-lines/run", "{}"); }, 400,
        [](DoorAnswer const& answer) { return answer.status != 0; } });
}

TEST_F(DocumentsFromOutsideTest, RepliesOfAServerThatNeverEndsThemAtOnceStayWithinTheBudget)
{
    expect_within_budget({ "get_notifications from a server that never ends its reply", 20, s_app.ui_port(),
        [](int) { return command("get_notifications", nlohmann::json::object()); }, 200,
        [](DoorAnswer const& answer) { return command_reply(answer).is_object(); } });
}

TEST_F(DocumentsFromOutsideTest, FilesOfTheKernelAreRefusedAtOnceAtEveryDoorAndHoldNoLane)
{
    // The kernel's log reads without end and, once read out, waits for the kernel to say more: a door that read it
    // would hold its lane for good. The page map reads on to any cap; the process name changes when written.
    write_file(s_app.app_data() / "flows" / "to-export.json", R"({"id":"to-export","title":"Export","nodes":[]})");
    auto const pid = s_app.process().pid();
    auto const process_name = [pid] { return read_kernel_file(fmt::format("/proc/{}/comm", pid)).value_or(""); };
    auto const name_before = process_name();
    struct Door {
        std::string name;
        std::string request;
    };
    std::vector<Door> doors;
    for (std::string const path : { "/proc/kmsg", "/proc/self/pagemap" }) {
        doors.push_back({ "import_flow_file " + path, command("import_flow_file", { { "path", path } }) });
        doors.push_back({ "import_workflow " + path, command("import_workflow", { { "path", path } }) });
        doors.push_back({ "load_prompts_from_txt " + path, command("load_prompts_from_txt", { { "filePath", path } }) });
    }
    for (std::string const path : { "/proc/self/comm", "/proc/self/fd/1" })
        doors.push_back({ "export_flow_file " + path,
            command("export_flow_file", { { "flowId", "to-export" }, { "path", path } }) });
    for (auto const& door : doors) {
        SCOPED_TRACE(door.name);
        auto answer = door_answer(s_app.ui_port(), door.request);
        ASSERT_TRUE(answer);
        auto const error = command_reply(*answer).value("error", "");
        EXPECT_NE(error.find("is on the kernel's proc file system"), std::string::npos) << answer->body;
    }
    EXPECT_EQ(process_name(), name_before) << "an export renamed the application";

    // The files' lane is free: a short list queued after those doors is answered.
    write_file(outside() / "short-prompts.txt", "one\n\ntwo");
    auto listed = door_answer(s_app.ui_port(),
        command("load_prompts_from_txt", { { "filePath", (outside() / "short-prompts.txt").string() } }));
    ASSERT_TRUE(listed);
    EXPECT_EQ(command_reply(*listed), (nlohmann::json { { "ok", true }, { "value", { "one", "two" } } }));
    ASSERT_TRUE(s_app.process().running()) << s_app.process().log_text();
}

TEST_F(DocumentsFromOutsideTest, ACheapCommandIsAnsweredWhileLargePromptListsLoad)
{
    write_file(outside() / "cheap-prompts.txt", prompt_list_of(PROMPT_LIST_BYTES));
    auto const pid = s_app.process().pid();
    auto const before = status_mb(pid, "VmRSS");
    ASSERT_TRUE(before);
    std::atomic<int> loaded { 0 };
    std::vector<std::jthread> loads;
    for (int index = 0; index < 4; ++index) {
        loads.emplace_back([&] {
            auto answer = door_answer(s_app.ui_port(),
                command("load_prompts_from_txt", { { "filePath", (outside() / "cheap-prompts.txt").string() } }));
            if (answer && answered_ok(*answer))
                ++loaded;
        });
    }
    // The loads are under way once the process holds a list's text.
    auto const grown = std::chrono::steady_clock::now() + DOCUMENT_PATIENCE;
    while (status_mb(pid, "VmRSS").value_or(0) < *before + UNDER_WAY_MB && std::chrono::steady_clock::now() < grown)
        std::this_thread::sleep_for(1ms);
    ASSERT_EQ(loaded.load(), 0) << "the lists loaded before the process was seen holding one";

    auto const asked = std::chrono::steady_clock::now();
    auto platform = door_answer(s_app.ui_port(), command("get_platform", nlohmann::json::object()));
    auto const waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
    ASSERT_TRUE(platform);
    EXPECT_EQ(command_reply(*platform), (nlohmann::json { { "ok", true }, { "value", "linux" } }));
    EXPECT_LT(waited.count(), PROMPT_ANSWER_MS) << "get_platform waited for the prompt lists";
    EXPECT_LT(loaded.load(), 4) << "every list had loaded by the time get_platform was answered: nothing was shown";
    loads.clear();
    EXPECT_EQ(loaded.load(), 4);
}

TEST_F(DocumentsFromOutsideTest, SigtermEndsTheApplicationPromptlyWhileLargeDocumentsAreRead)
{
    write_file(outside() / "exit-prompts.txt", prompt_list_of(PROMPT_LIST_BYTES));
    write_file(outside() / "exit-flow.json", large_flow(FLOW_BYTES, "exit"));
    RunningApp app;
    app.start("4096:4096");
    ASSERT_FALSE(HasFatalFailure());
    auto const invoke = [&app](std::string_view name, nlohmann::json args) {
        (void)door_answer(app.ui_port(),
            app.command_request(nlohmann::json { { "cmd", name }, { "args", std::move(args) } }.dump()));
    };
    auto const pid = app.process().pid();
    auto const before = status_mb(pid, "VmRSS");
    ASSERT_TRUE(before);
    std::vector<std::jthread> readers;
    for (int index = 0; index < 4; ++index) {
        readers.emplace_back([&] { invoke("load_prompts_from_txt", { { "filePath", (outside() / "exit-prompts.txt").string() } }); });
        readers.emplace_back([&] { invoke("import_flow_file", { { "path", (outside() / "exit-flow.json").string() } }); });
        readers.emplace_back([&] { invoke("import_flow_file", { { "path", "/proc/self/pagemap" } }); });
    }
    // The reads are under way once the process holds a document's worth.
    auto const grown = std::chrono::steady_clock::now() + DOCUMENT_PATIENCE;
    while (status_mb(pid, "VmRSS").value_or(0) < *before + UNDER_WAY_MB && std::chrono::steady_clock::now() < grown)
        std::this_thread::sleep_for(1ms);

    // An exit held by a read ends only through the exit's last net, which ends the process at its deadline and
    // says so on standard error: an exit that ends by itself is one that no read held. How soon it ends on a quiet
    // machine is the benchmark's figure (bench/document_figures.cpp); a busy machine says nothing about it.
    auto const signalled = std::chrono::steady_clock::now();
    app.process().send_signal(SIGTERM);
    bool const ended = app.process().wait_for_exit(EVENT_PATIENCE);
    auto const took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - signalled);
    readers.clear();
    ASSERT_TRUE(ended);
    EXPECT_EQ(app.process().exit_status(), 0);
    EXPECT_EQ(app.process().log_text().find("still not finished"), std::string::npos)
        << "the exit took " << took.count() << " ms:\n" << app.process().log_text();
}
