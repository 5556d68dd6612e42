#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app_over_browser_fixture.h"
#include "core/files.h"
#include "headless_app.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

TEST(HeadlessApp, StartsOnAFreshMachineAnswersOverTheBrowserTransportAndStopsOnSigterm)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start());

    auto line = app.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << app.errors();
    auto const [port, token] = read_interface_line(line);

    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(EVENT_PATIENCE);
    auto invoke = [&](Json body, bool with_token = true) {
        httplib::Headers headers;
        if (with_token)
            headers.emplace("x-zolta-bridge-token", token);
        return client.Post("/__bridge/invoke", headers, body.dump(), "application/json");
    };

    auto platform = invoke({ { "cmd", "get_platform" }, { "args", Json::object() } });
    ASSERT_TRUE(platform) << httplib::to_string(platform.error());
    EXPECT_EQ(platform->status, 200);
    EXPECT_EQ(Json::parse(platform->body), Json({ { "ok", true }, { "value", "linux" } }));

    // Setup has registered the central state by the time the address is printed.
    auto consent = invoke({ { "cmd", "get_policy_consent_status" }, { "args", Json::object() } });
    ASSERT_TRUE(consent);
    auto consent_body = Json::parse(consent->body);
    EXPECT_EQ(consent_body["ok"], true) << consent->body;
    EXPECT_EQ(consent_body["value"]["accepted"], false);

    auto unknown = invoke({ { "cmd", "Get_platform" }, { "args", Json::object() } });
    ASSERT_TRUE(unknown);
    EXPECT_EQ(Json::parse(unknown->body), Json({ { "ok", false }, { "error", "Command Get_platform not found" } }));
    auto unknown_with_list = invoke({ { "cmd", "nope" }, { "args", Json::array({ 1 }) } });
    ASSERT_TRUE(unknown_with_list);
    EXPECT_EQ(Json::parse(unknown_with_list->body), Json({ { "ok", false }, { "error", "Command nope not found" } }));

    auto refused = invoke({ { "cmd", "get_platform" }, { "args", Json::object() } }, false);
    ASSERT_TRUE(refused);
    EXPECT_NE(refused->status, 200);

    EXPECT_EQ(app.stop(), 0) << app.errors();
    // The exit ran as the tray's quit does: the worker was told of it in its log.
    auto worker_log = zolta::read_file(root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    EXPECT_NE(worker_log.find("[zolta] app exiting: terminating worker"), std::string::npos) << worker_log;
}

namespace {

// The application started headless with the REST API and the AI API switched on, for the tests that quit with
// work in flight. Its sanitizer's leak scan is left out: a sanitized build scans every thread's memory as the
// process ends, which takes a second or more on a loaded machine, and that scan is no part of the application's
// exit, which these tests time. The other start and stop tests keep it.
class ApiApp {
public:
    explicit ApiApp(TempDir const& root)
        : m_root(root.path())
        , m_app(root)
    {
    }

    void start()
    {
        m_api_port = free_port();
        ASSERT_GT(m_api_port, 0);
        char const* sanitizer_options = std::getenv("ASAN_OPTIONS");
        std::string const without_leak_scan
            = (sanitizer_options && *sanitizer_options ? std::string(sanitizer_options) + ":" : "") + "detect_leaks=0";
        ASSERT_TRUE(m_app.start({ { "QUORVEX_API_PORT", std::to_string(m_api_port) }, { "ASAN_OPTIONS", without_leak_scan } }));
        auto line = m_app.first_line();
        ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << m_app.errors();
        auto printed = read_interface_line(line);
        m_token = std::move(printed.token);
        m_ui_port = printed.port;

        for (char const* command : { "set_api_enabled", "set_ai_api_enabled" }) {
            auto enabled = invoke({ { "cmd", command }, { "args", { { "enabled", true } } } });
            ASSERT_TRUE(enabled && enabled->status == 200) << command;
        }
        httplib::Client api("127.0.0.1", m_api_port);
        api.set_read_timeout(EVENT_PATIENCE);
        // The API's server starts on its own task after the switch: until it listens, a connection is refused.
        bool serving = false;
        for (auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
             !serving && std::chrono::steady_clock::now() < deadline;) {
            auto health = api.Get("/api/v1/health");
            serving = health && health->status == 200;
            if (!serving)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(serving) << m_app.errors();
        auto const api_key = value_of("get_rest_api_info")["apiKey"];
        if (api_key.is_string()) {
            m_keyed = { { "x-api-key", api_key.get<std::string>() } };
            m_bearer = { { "Authorization", "Bearer " + api_key.get<std::string>() } };
        }
        auto const worker_token = value_of("get_worker_token");
        ASSERT_TRUE(worker_token.is_string());
        m_worker_token = worker_token.get<std::string>();
    }

    HeadlessApp& app() { return m_app; }
    std::string worker_log() const
    {
        return zolta::read_file(m_root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    }
    int api_port() const { return m_api_port; }
    httplib::Headers const& keyed() const { return m_keyed; }
    httplib::Headers const& bearer() const { return m_bearer; }

    // Each call on a connection of its own, as the page's calls that wait for long are.
    httplib::Result invoke(Json const& body) const
    {
        httplib::Client client("127.0.0.1", m_ui_port);
        client.set_read_timeout(EVENT_PATIENCE);
        return client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", m_token } }, body.dump(), "application/json");
    }

    Json value_of(char const* command) const
    {
        auto reply = invoke({ { "cmd", command }, { "args", Json::object() } });
        return reply ? Json::parse(reply->body, nullptr, false)["value"] : Json();
    }

    // A streamed gateway chat with the given message, on a connection of its own; waits for its answer.
    void stream_chat(std::string const& message, std::function<void(std::string_view)> on_piece = {}) const
    {
        httplib::Client client("127.0.0.1", m_api_port);
        client.set_read_timeout(EVENT_PATIENCE);
        httplib::Request chat;
        chat.method = "POST";
        chat.path = "/v1/chat/completions";
        chat.headers = m_bearer;
        chat.set_header("Content-Type", "application/json");
        chat.body = Json({ { "model", "standin-chat" }, { "stream", true },
            { "messages", { { { "role", "user" }, { "content", message } } } } })
                        .dump();
        chat.content_receiver = [&](char const* data, std::size_t size, std::uint64_t, std::uint64_t) {
            if (on_piece)
                on_piece(std::string_view(data, size));
            return true;
        };
        (void)client.send(chat);
    }

    // Waits until the worker's answer to `path` (a list under `member`) holds `count` entries that `counts`
    // accepts; answers how many it last held. The worker's address is asked for each time: the port picked for
    // the first worker may be taken before it binds it (other applications starting beside this one), and the
    // worker started again in its place listens on another.
    std::size_t wait_for_worker_list(char const* path, char const* member, std::size_t count,
        std::function<bool(Json const&)> const& counts) const
    {
        std::size_t held = 0;
        for (auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
             held < count && std::chrono::steady_clock::now() < deadline;) {
            auto const worker_url = value_of("get_worker_base_url");
            if (!worker_url.is_string())
                return held;
            httplib::Client worker(worker_url.get<std::string>());
            auto reply = worker.Get(path, { { "x-quorvex-worker-token", m_worker_token } });
            held = 0;
            if (reply && reply->status == 200) {
                for (auto const& entry : Json::parse(reply->body, nullptr, false).value(member, Json::array()))
                    held += counts(entry) ? 1 : 0;
            }
            if (held < count)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return held;
    }

    // Quits as SIGTERM does and expects a whole exit without the exit's last net; answers how long it took.
    std::chrono::steady_clock::duration quit()
    {
        auto const began = std::chrono::steady_clock::now();
        EXPECT_EQ(m_app.stop(), 0) << m_app.errors();
        auto const took = std::chrono::steady_clock::now() - began;
        EXPECT_EQ(m_app.errors().find("app exit: still not finished"), std::string::npos) << m_app.errors();
        auto const log = worker_log();
        EXPECT_NE(log.find("[zolta] app exiting: terminating worker"), std::string::npos) << log;
        return took;
    }

    // As quit, and expects the exit to take less than `limit`.
    void expect_quit_within(std::chrono::milliseconds limit) { EXPECT_LT(quit(), limit) << m_app.errors(); }

private:
    std::filesystem::path m_root;
    HeadlessApp m_app;
    int m_api_port { -1 };
    int m_ui_port { -1 };
    std::string m_token;
    httplib::Headers m_keyed;
    httplib::Headers m_bearer;
    std::string m_worker_token;
};

}

TEST(HeadlessApp, QuitsPromptlyWithRunsInFlight)
{
    TempDir root;
    auto const flows = root / "data" / "com.quorvex.app" / "flows";
    std::filesystem::create_directories(flows);
    Json const hang_nodes = Json::array({ { { "id", "wait" }, { "type", "standin_hang" } } });
    ASSERT_TRUE(zolta::write_file_in_place(flows / "hangs.json", Json({ { "id", "hangs" }, { "nodes", hang_nodes } }).dump()));
    ApiApp app(root);
    ASSERT_NO_FATAL_FAILURE(app.start());

    // Runs that never end by themselves: synchronous and streamed REST runs, flow runs and live image batches
    // started from the interface, and gateway chats.
    std::vector<std::future<void>> in_flight;
    // The futures of std::async wait for their calls when they go, and only the application's end ends these
    // calls: a step that fails ends the application before they are waited for.
    struct EndFirst {
        ApiApp& app;
        ~EndFirst() { app.app().kill_now(); }
    } const end_first { app };
    for (int index = 0; index < 6; ++index) {
        for (char const* route : { "/api/v1/flows/hangs/run", "/api/v1/flows/hangs/stream" }) {
            in_flight.push_back(std::async(std::launch::async, [api_port = app.api_port(), route, keyed = app.keyed()] {
                httplib::Client client("127.0.0.1", api_port);
                client.set_read_timeout(EVENT_PATIENCE);
                (void)client.Post(route, keyed, "{}", "application/json");
            }));
        }
        in_flight.push_back(std::async(std::launch::async, [&app, index, hang_nodes] {
            (void)app.invoke({ { "cmd", "run_workflow_json" },
                { "args", { { "flowJson", { { "id", "hangs" }, { "nodes", hang_nodes } } },
                              { "runId", "hang-" + std::to_string(index) } } } });
        }));
        in_flight.push_back(std::async(std::launch::async, [&app, &root] {
            (void)app.invoke({ { "cmd", "run_image_workflow_batch_live" },
                { "args", { { "request", { { "prompts", { "#standin:hang a lighthouse" } },
                                              { "saveDir", (root / "out").string() } } } } } });
        }));
    }
    // Streamed gateway chats whose answer stops after its first frame: each has its first bytes before the quit.
    std::vector<std::future<bool>> chats_streaming;
    for (int index = 0; index < 3; ++index) {
        auto streaming = std::make_shared<std::promise<bool>>();
        chats_streaming.push_back(streaming->get_future());
        in_flight.push_back(std::async(std::launch::async, [&app, streaming] {
            bool first = true;
            app.stream_chat("wait #standin:hang_after=1", [&](std::string_view piece) {
                if (piece.find("chat.completion.chunk") != std::string_view::npos && std::exchange(first, false))
                    streaming->set_value(true);
            });
            if (first)
                streaming->set_value(false);
        }));
    }
    // Streamed gateway chats whose worker holds back even the head of its answer.
    for (int index = 0; index < 3; ++index)
        in_flight.push_back(std::async(std::launch::async, [&app] { app.stream_chat("wait #standin:head_delay_ms=60000"); }));
    // Each wait below lasts as long as the test may run; the step it waits in is said first, so that a test that
    // CTest stops shows where it stood.
    auto const step = [](char const* what) { std::fprintf(stderr, "step: %s\n", what); };
    step("waiting for the first chunk of each streamed chat");
    for (auto& chat : chats_streaming) {
        ASSERT_EQ(chat.wait_for(EVENT_PATIENCE), std::future_status::ready) << app.app().errors();
        ASSERT_TRUE(chat.get()) << "a gateway chat ended before its first chunk";
    }

    // Wait until the worker has them all: its run list shows every flow run as running, and every chat made a
    // chat job there.
    step("waiting for the worker to list 18 running runs");
    auto const running = app.wait_for_worker_list("/runner/runs", "runs", 18, [](Json const& run) { return run.value("status", "") == "running"; });
    ASSERT_GE(running, 18u) << app.app().errors() << app.worker_log();
    step("waiting for the worker to list 6 chat jobs");
    ASSERT_GE(app.wait_for_worker_list("/v1/chat/jobs", "data", 6, [](Json const&) { return true; }), 6u)
        << app.app().errors() << app.worker_log();

    // Generous beside the second that a quit takes with a waiting chat alone (below): a sanitized process with
    // this much in flight ends more slowly on a loaded machine. A wait that held the exit would show as the
    // exit's last net, which speaks up at 2.5 s.
    step("quitting");
    app.expect_quit_within(scaled(std::chrono::seconds(3)));
    step("waiting for every call in flight to end");
    for (auto& call : in_flight)
        EXPECT_EQ(call.wait_for(EVENT_PATIENCE), std::future_status::ready);
}

TEST(HeadlessApp, QuitsOfItselfWhileAStreamedChatWaitsForTheWorkersHead)
{
    // An exit held by the wait ends only through the exit's last net, which ends the process at its deadline and
    // says so on standard error (quit() looks for that): a quit that ends by itself is one the wait did not hold.
    // How soon it ends on a quiet machine is the benchmark's figure; a busy machine says nothing about it.
    TempDir root;
    ApiApp app(root);
    ASSERT_NO_FATAL_FAILURE(app.start());
    auto chat = std::async(std::launch::async, [&app] { app.stream_chat("wait #standin:head_delay_ms=60000"); });
    ASSERT_GE(app.wait_for_worker_list("/v1/chat/jobs", "data", 1, [](Json const&) { return true; }), 1u)
        << app.app().errors();
    app.quit();
    EXPECT_EQ(chat.wait_for(EVENT_PATIENCE), std::future_status::ready);
}


TEST(HeadlessApp, RestartsItselfWhenThePageAsksWithoutTheLinksOfItsLaunch)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start({}, { "zolta://store/from-launch" }));
    auto line = app.first_line();
    ASSERT_TRUE(line.starts_with("Zolta UI: http://127.0.0.1:")) << line << "\n" << app.errors();
    EXPECT_EQ(invoke_at(line, "plugin:deep-link|get_current"),
        (Json { { "ok", true }, { "value", { "zolta://store/from-launch" } } }));

    // The exit runs, then the same process starts the program again: a new address with a new secret.
    EXPECT_EQ(invoke_at(line, "plugin:process|restart"), (Json { { "ok", true }, { "value", nullptr } }));
    auto again = app.first_line();
    ASSERT_TRUE(again.starts_with("Zolta UI: http://127.0.0.1:")) << again << "\n" << app.errors();
    EXPECT_NE(again, line);
    EXPECT_EQ(invoke_at(again, "plugin:deep-link|get_current"), (Json { { "ok", true }, { "value", nullptr } }))
        << "the link was routed by the first run";
    auto worker_log = zolta::read_file(root / "data" / "com.quorvex.app" / "logs" / "worker.log").value_or("");
    EXPECT_NE(worker_log.find("[zolta] app exiting: terminating worker"), std::string::npos) << worker_log;

    EXPECT_EQ(app.stop(), 0) << app.errors();
}

// The asset key that the page puts in its image and video addresses opens the pictures, videos and sounds it
// shows and the library's text documents, and never the settings, the logs or a profile's browser folder,
// though all of them lie in the data folder that the asset protocol serves.
TEST(HeadlessApp, TheAssetKeyReadsWhatThePageShowsAndNotTheSettingsBesideIt)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start());
    auto const line = app.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << app.errors();
    auto const [port, token] = read_interface_line(line);
    httplib::Client client("127.0.0.1", port);
    client.set_read_timeout(EVENT_PATIENCE);
    auto const key_reply = client.Get("/__bridge/asset-key", { { "x-zolta-bridge-token", token } });
    ASSERT_TRUE(key_reply && key_reply->status == 200);
    auto const key = Json::parse(key_reply->body)["value"].get<std::string>();

    auto call = [&](std::string const& command, Json args) {
        auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } },
            Json { { "cmd", command }, { "args", std::move(args) } }.dump(), "application/json");
        return reply ? Json::parse(reply->body, nullptr, false)["value"] : Json();
    };
    auto const profile = call("create_profile", { { "name", "Shop" }, { "proxy", nullptr }, { "proxyId", nullptr },
        { "browserType", nullptr }, { "remoteProfileId", nullptr }, { "remoteApiUrl", nullptr }, { "locale", nullptr } });
    ASSERT_TRUE(profile.contains("profileDir")) << profile.dump();
    auto const library = std::filesystem::path(call("get_profile_settings", Json::object())["effectiveOutputDir"].get<std::string>());

    auto const data = app_data_of(root);
    std::string const png("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16);
    std::map<std::filesystem::path, std::string> const files {
        { data / "cover.png", png },
        { data / "picture.json", png },
        { data / "notes.png", "apiKey=k\n" },
        { data / "logs" / "shot.png", png },
        { std::filesystem::path(profile["profileDir"].get<std::string>()) / "Default" / "avatar.png", png },
        { library / "2026-01-05" / "a.png", png },
        { library / "2026-01-05" / "notes.txt", "ghi chú\n" },
    };
    for (auto const& [path, bytes] : files) {
        std::filesystem::create_directories(path.parent_path());
        ASSERT_TRUE(zolta::write_file_in_place(path, bytes)) << path;
    }
    struct Case {
        std::filesystem::path path;
        int status;
    } const cases[] = {
        { data / "quorvex-settings.json", 403 },
        { data / "cover.png", 200 },
        { data / "picture.json", 403 },
        { data / "notes.png", 403 },
        { data / "logs" / "worker.log", 403 },
        { data / "logs" / "shot.png", 403 },
        { std::filesystem::path(profile["profileDir"].get<std::string>()) / "Default" / "avatar.png", 403 },
        { library / "2026-01-05" / "a.png", 200 },
        { library / "2026-01-05" / "notes.txt", 200 },
    };
    ASSERT_TRUE(std::filesystem::exists(data / "quorvex-settings.json"));
    for (auto const& test : cases) {
        auto reply = client.Get("/__bridge/asset?path=" + test.path.string() + "&key=" + key);
        ASSERT_TRUE(reply) << test.path;
        EXPECT_EQ(reply->status, test.status) << test.path << ": " << reply->body.substr(0, 80);
    }
    EXPECT_EQ(app.stop(), 0) << app.errors();
}

// Without a display, the commands that open a folder or a file hand it to the page and answer at once: a page
// that never answers holds neither them nor the synchronous commands after them. With no page to show it, they
// fail at once, as every request to the page does.
TEST(HeadlessApp, OpenersWithoutADisplayHandTheirTargetToThePageAndAnswerAtOnce)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start());
    auto const line = app.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << app.errors();
    auto const [port, token] = read_interface_line(line);
    // Well below the time the page is given to answer: a command that waited for it would not answer in time.
    auto call = [&](std::string const& command, Json args) {
        httplib::Client client("127.0.0.1", port);
        client.set_read_timeout(scaled(std::chrono::seconds(5)));
        auto reply = client.Post("/__bridge/invoke", { { "x-zolta-bridge-token", token } },
            Json { { "cmd", command }, { "args", std::move(args) } }.dump(), "application/json");
        return reply ? Json::parse(reply->body, nullptr, false) : Json("no answer in time");
    };

    auto const library = std::filesystem::path(call("get_profile_settings", Json::object())["value"]["effectiveOutputDir"].get<std::string>());
    auto const picture = library / "2026-01-05" / "a.png";
    auto const report = library / "2026-01-05" / "report.pdf";
    std::filesystem::create_directories(picture.parent_path());
    ASSERT_TRUE(zolta::write_file_in_place(picture, std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR", 16)));
    ASSERT_TRUE(zolta::write_file_in_place(report, "%PDF-1.4\n"));
    auto const folder = std::filesystem::canonical(library);

    auto const alone = call("open_output_file", { { "path", picture.string() } });
    EXPECT_EQ(alone["ok"], false) << alone.dump();
    EXPECT_TRUE(alone.value("error", "").starts_with("Không mở được file: Không có trang Zolta nào đang mở")) << alone.dump();
    auto const alone_folder = call("open_folder_path", { { "path", folder.string() } });
    EXPECT_EQ(alone_folder["ok"], false) << alone_folder.dump();
    EXPECT_NE(alone_folder.value("error", "").find("Không có trang Zolta nào đang mở"), std::string::npos) << alone_folder.dump();

    EventStreamReader page(port, token);
    ASSERT_TRUE(page.wait_connected());
    EXPECT_EQ(call("open_folder_path", { { "path", folder.string() } }), (Json { { "ok", true }, { "value", true } }));
    EXPECT_EQ(call("open_output_file", { { "path", picture.string() } }), (Json { { "ok", true }, { "value", true } }));
    EXPECT_EQ(call("open_output_file", { { "path", report.string() } }), (Json { { "ok", true }, { "value", true } }));
    EXPECT_EQ(call("get_platform", Json::object()), (Json { { "ok", true }, { "value", "linux" } }));

    std::vector<Json> const expected {
        { { "kind", "show-path" }, { "params", { { "path", folder.string() }, { "action", "open" } } } },
        { { "kind", "open-file" }, { "params", { { "path", std::filesystem::canonical(picture).string() }, { "viewable", true } } } },
        { { "kind", "open-file" }, { "params", { { "path", std::filesystem::canonical(report).string() }, { "viewable", false } } } },
    };
    auto requests_in = [](std::vector<std::string> const& lines) {
        std::vector<Json> found;
        for (auto const& data : lines) {
            auto message = Json::parse(data, nullptr, false);
            if (message.value("event", "") == "page-request")
                found.push_back({ { "kind", message["payload"]["kind"] }, { "params", message["payload"]["params"] } });
        }
        return found;
    };
    EXPECT_TRUE(page.wait_until([&](std::vector<std::string> const& lines) { return requests_in(lines).size() >= expected.size(); }));
    EXPECT_EQ(requests_in(page.data_lines()), expected);
    EXPECT_EQ(app.stop(), 0) << app.errors();
}
