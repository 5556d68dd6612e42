#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "headless_app.h"
#include "json/strict_json.h"
#include "support/temp_dir.h"

namespace {

std::string nested_arrays(std::size_t depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

}

// The page's documents nested far past the JSON reader's limit, in each place a bridge route reads one, are
// refused as text that is no JSON is refused there: status 400 in the bridge's own error shape. The application
// goes on answering, and a document at the limit still goes through.
TEST(HeadlessApp, TheBridgeRefusesDocumentsNestedPastTheLimitAndGoesOn)
{
    TempDir root;
    HeadlessApp app(root);
    ASSERT_TRUE(app.start());
    auto const line = app.first_line();
    ASSERT_TRUE(line.starts_with(INTERFACE_LINE_PREFIX)) << line << "\n" << app.errors();
    auto const printed = read_interface_line(line);
    httplib::Client client("127.0.0.1", printed.port);
    client.set_read_timeout(EVENT_PATIENCE);
    auto const post = [&](std::string const& path, std::string const& body) {
        return client.Post(path, { { "x-zolta-bridge-token", printed.token } }, body, "application/json");
    };

    auto const deep = nested_arrays(100'000);
    struct Case {
        char const* name;
        char const* path;
        std::string body;
    };
    Case const cases[] = {
        { "a command's argument", "/__bridge/invoke", R"({"cmd":"get_platform","args":{"extra":)" + deep + "}}" },
        { "the arguments themselves", "/__bridge/invoke", R"({"cmd":"get_platform","args":)" + deep + "}" },
        { "a flow to save", "/__bridge/invoke",
            R"({"cmd":"save_flow_file","args":{"flowJson":{"id":"deep","nodes":)" + deep + "}}}" },
        { "an event's payload", "/__bridge/emit", R"({"event":"zolta-deep","payload":)" + deep + "}" },
        { "text cut off deep inside", "/__bridge/emit", R"({"event":"zolta-deep","payload":)" + std::string(100'000, '[') },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        auto const not_json = post(entry.path, "{not json");
        ASSERT_TRUE(not_json) << httplib::to_string(not_json.error()) << "\n" << app.errors();
        EXPECT_EQ(not_json->status, 400);
        auto const refusal = Json::parse(not_json->body, nullptr, false);
        ASSERT_TRUE(refusal.is_object()) << not_json->body;
        EXPECT_EQ(refusal["ok"], false);
        EXPECT_TRUE(refusal["error"].is_string()) << not_json->body;

        auto const refused = post(entry.path, entry.body);
        ASSERT_TRUE(refused) << httplib::to_string(refused.error()) << "\n" << app.errors();
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(Json::parse(refused->body, nullptr, false), refusal) << refused->body;
        EXPECT_EQ(invoke_at(line, "get_platform"), (Json { { "ok", true }, { "value", "linux" } })) << app.errors();
    }

    // The envelope and the payload's own levels together reach the limit exactly.
    auto const at_limit = post("/__bridge/emit",
        R"({"event":"zolta-deep","payload":)" + nested_arrays(zolta::json::MAX_NESTING_DEPTH - 1) + "}");
    ASSERT_TRUE(at_limit) << httplib::to_string(at_limit.error());
    EXPECT_EQ(at_limit->status, 200) << at_limit->body;
    EXPECT_EQ(Json::parse(at_limit->body, nullptr, false)["ok"], true) << at_limit->body;

    // Values that would take more than the whole budget of documents (an empty object becomes some eighty bytes)
    // are refused as too large, on both routes; a large text, whose values take about its size, goes through.
    std::string empty_objects = "[{}";
    for (int index = 1; index < 2'000'000; ++index)
        empty_objects += ",{}";
    empty_objects += "]";
    for (auto const& [path, body] : { std::pair<char const*, std::string> { "/__bridge/invoke",
                                          R"({"cmd":"get_platform","args":{"extra":)" + empty_objects + "}}" },
             std::pair<char const*, std::string> { "/__bridge/emit", R"({"event":"zolta-many","payload":)" + empty_objects + "}" } }) {
        SCOPED_TRACE(path);
        auto const refused = post(path, body);
        ASSERT_TRUE(refused) << httplib::to_string(refused.error()) << "\n" << app.errors();
        EXPECT_EQ(refused->status, 413);
        EXPECT_EQ(Json::parse(refused->body, nullptr, false),
            (Json { { "ok", false }, { "error", "the document's values take too much memory" } }));
    }
    auto const text = post("/__bridge/invoke", R"({"cmd":"get_platform","args":{"extra":")" + std::string(8 * 1024 * 1024, 't') + "\"}}");
    ASSERT_TRUE(text) << httplib::to_string(text.error());
    EXPECT_EQ(text->status, 200) << text->body;
    EXPECT_EQ(invoke_at(line, "get_platform"), (Json { { "ok", true }, { "value", "linux" } })) << app.errors();

    EXPECT_EQ(app.stop(), 0) << app.errors();
}
