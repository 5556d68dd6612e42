#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "account/account_client.h"
#include "core/files.h"
#include "flows/flow_file_reads.h"
#include "json/strict_json.h"
#include "platform/test_hooks.h"
#include "platform/update_release.h"
#include "shell/single_instance.h"
#include "state/folder_grants.h"
#include "state/settings_file.h"
#include "store/store_client.h"
#include "store/store_install.h"
#include "support/temp_dir.h"
#include "worker/worker_error_reply.h"

using namespace zolta;

// Every reader of JSON that comes from outside the process takes a document nested past the reader's limit as
// it takes text that is no JSON at all: nothing of the deep value is built, so nothing can walk it later. Each
// reader gets a document it would read, with a nested value in a member it passes over; at the limit the
// document still reads the same, one level more and it reads as text that is no JSON.

namespace {

std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// The request a router serves, answered as its status and, for a refusal, its body.
std::string test_hook_outcome(std::string_view path, std::string_view body)
{
    platform::ScriptedPlatformServices platform;
    platform::EventHub events;
    net::HttpRouter router;
    platform::test_hook_routes(platform, events)(router);
    net::HttpRequest request;
    request.method = "POST";
    request.path = std::string(path);
    request.body = std::string(body);
    auto response = router.dispatch(request);
    return response.status == 200 ? "200" : fmt::format("{} {}", response.status, response.body);
}

struct Reader {
    char const* name;
    // A document the reader reads, with `nested` in a member it passes over.
    std::string (*document)(std::string_view nested);
    // The containers around that member.
    std::size_t enclosing;
    // What the reader made of a text, in a form that does not repeat the text itself or the JSON reader's own
    // words about it.
    std::string (*outcome)(std::string_view text);
    // The nesting the reader takes.
    std::size_t limit = json::MAX_NESTING_DEPTH;
};

Reader const READERS[] = {
    { "a launch's request on the instance socket",
        [](std::string_view nested) { return fmt::format(R"({{"links":["zolta://login"],"extra":{}}})", nested); }, 1,
        [](std::string_view text) {
            auto request = shell::decode_launch_request(text);
            return request ? fmt::format("links {}", fmt::join(request->links, " ")) : request.error();
        } },
    { "the running instance's reply on the instance socket",
        [](std::string_view nested) { return fmt::format(R"({{"interfaceUrl":"http://x/","extra":{}}})", nested); }, 1,
        [](std::string_view text) {
            auto reply = shell::decode_launch_reply(text);
            return reply ? reply->interface_url.value_or("no address") : reply.error();
        } },
    { "the update server's release document",
        [](std::string_view nested) { return fmt::format(R"({{"version":"1.2.3","notes":"n","extra":{}}})", nested); }, 1,
        [](std::string_view text) {
            auto release = platform::read_release_document(text, "linux-x86_64-appimage");
            return release ? release->version : release.error();
        } },
    { "the worker's refusal of a run",
        [](std::string_view nested) {
            return fmt::format(R"({{"detail":{{"code":"input_file_missing","message":"Missing","extra":{}}}}})", nested);
        },
        2,
        [](std::string_view text) {
            auto message = humanize_run_error(text);
            return message.starts_with("Runner error: ") ? std::string("unread") : message;
        } },
    { "the worker's refusal of a folder",
        [](std::string_view nested) {
            return fmt::format(R"({{"detail":{{"code":"path_not_allowed","folders":["/a"],"extra":{}}}}})", nested);
        },
        2, [](std::string_view text) { return fmt::format("{}", fmt::join(blocked_folders_of(text), " ")); } },
    { "the worker's list of runs",
        [](std::string_view nested) {
            return fmt::format(R"({{"runs":[{{"flow_id":"a","status":"running","extra":{}}}]}})", nested);
        },
        3, [](std::string_view text) { return std::string(store::flow_is_running(text, "a") ? "running" : "idle"); } },
    { "the store's error reply",
        [](std::string_view nested) { return fmt::format(R"({{"statusMessage":"busy","extra":{}}})", nested); }, 1,
        [](std::string_view text) { return store::map_backend_error(500, text).display(); } },
    { "the account server's error reply",
        [](std::string_view nested) { return fmt::format(R"({{"error":"E_BUSY","extra":{}}})", nested); }, 1,
        [](std::string_view text) { return account_error_code(text).value_or("no code"); } },
    { "a flow file",
        [](std::string_view nested) { return fmt::format(R"({{"nodes":[],"extra":{}}})", nested); }, 1,
        [](std::string_view text) {
            return std::string(flows::parse_flow_document(text) ? "read" : "not read");
        } },
    { "the settings file",
        [](std::string_view nested) { return fmt::format(R"({{"extra":{}}})", nested); }, 1,
        [](std::string_view text) {
            TempDir folder;
            auto const path = folder / "quorvex-settings.json";
            if (!write_file_in_place(path, text))
                return std::string("not written");
            auto config = helpers::read_config(path);
            if (config)
                return std::string("read");
            return config.error().starts_with("Failed to parse settings file") ? std::string("not parsed") : config.error();
        },
        // Its queue tasks keep what their runs gave back, which may be as deep as a request.
        json::ENVELOPED_NESTING_DEPTH },
    { "the test hook that sends an event",
        [](std::string_view nested) { return fmt::format(R"({{"event":"e","payload":{{"extra":{}}}}})", nested); }, 2,
        [](std::string_view text) { return test_hook_outcome("/__test/events", text); } },
    { "the test hook that queues dialog answers",
        [](std::string_view nested) { return fmt::format(R"({{"answers":[],"extra":{}}})", nested); }, 1,
        [](std::string_view text) { return test_hook_outcome("/__test/dialog-answers", text); } },
};

}

TEST(DeepDocuments, EveryReaderOfOutsideTextTakesNestingPastTheLimitAsTextThatIsNoJson)
{
    for (auto const& reader : READERS) {
        SCOPED_TRACE(reader.name);
        auto const not_json = reader.outcome("{not json");
        auto const read = reader.outcome(reader.document("[]"));
        // The document reads, and differently from text that is no JSON: otherwise nothing here would show.
        ASSERT_NE(read, not_json);

        auto const room = reader.limit - reader.enclosing;
        EXPECT_EQ(reader.outcome(reader.document(nested_arrays(room))), read);
        EXPECT_EQ(reader.outcome(reader.document(nested_arrays(room + 1))), not_json);
        EXPECT_EQ(reader.outcome(reader.document(nested_arrays(100'000))), not_json);
        EXPECT_EQ(reader.outcome(std::string(100'000, '[')), not_json);
    }
}
