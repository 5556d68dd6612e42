/*
 * Tests the browser transport over loopback HTTP: who is let in, how commands and their answers
 * travel, how events reach a page, and which files are served. Most tests share a fixture that
 * starts the transport in its constructor and cuts the secret from the transport's address for
 * authorized() to send. Two readers follow the event stream on their own threads: one ends at its
 * first complete data line, the other reconnects and fetches held payloads as a page would. Events
 * emitted on the fixture's hub come back through these readers, so tests wait for the connection
 * before emitting what a new reader must see.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "platform/browser_transport.h"
#include "platform/scripted_platform_services.h"
#include "platform/test_hooks.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace zolta::platform;
using Json = nlohmann::json;

namespace {

// The bridge core with the real embedded interface behind a browser transport on a free loopback port, and a
// library folder in the asset scope.
class BrowserTransportTest : public ::testing::Test {
protected:
    BrowserTransportTest()
    {
        std::filesystem::create_directories(m_dir / "library");
        // A sibling of the library and not in the asset scope; a file in here can be reached only
        // by escaping from the library.
        std::filesystem::create_directories(m_dir / "outside");
        std::ofstream(m_dir / "library/clip.mp4", std::ios::binary) << clip_bytes();
        // This file and notes.png lie inside the scope and are refused all the same. The second
        // has an image's name over text that is no image, so its name alone must not get it
        // served.
        std::ofstream(m_dir / "library/settings.json") << R"({"apiKey":"k"})";
        std::ofstream(m_dir / "library/notes.png") << "apiKey=k";
        std::ofstream(m_dir / "outside/secret.txt") << "secret";
        // The link itself is inside the scope while its target is outside, so a check of the
        // requested path alone would let it through.
        std::filesystem::create_symlink(m_dir / "outside/secret.txt", m_dir / "library/link.txt");
        m_scope.allow_directory(m_dir / "library");

        // The commands have to be registered first, because the registry is moved into the bridge
        // below.
        CommandRegistry commands;
        MUST(add_platform_commands(commands));
        // A record's answer keeps the order it was built in; a generic object is answered in ascending key order.
        MUST(commands.add({ "ordered_answer", CommandMode::Sync, [](Json const&) -> Result<nlohmann::ordered_json> {
                               // Neither level is in alphabetical order, so sorting anywhere on
                               // the way to the client would show in the answer.
                               return nlohmann::ordered_json { { "zeta", 1 }, { "alpha", { { "y", 1 }, { "x", 2 } } } };
                           } }));
        MUST(commands.add({ "generic_answer", CommandMode::Async, [](Json const&) -> Result<nlohmann::ordered_json> {
                               // Json keeps an object's members sorted by key, so the written
                               // order is gone before the value is converted to the ordered return
                               // type: alpha comes before zeta, and x before y.
                               return Json { { "zeta", 1 }, { "alpha", { { "y", 1 }, { "x", 2 } } } };
                           } }));
        // The page's arguments as the command received them; a text written once and shared by the answers.
        MUST(commands.add({ "echo", CommandMode::Async,
            [](nlohmann::ordered_json args) -> Result<CommandAnswer> { return args; } }));
        // The handler reaches m_shared_text through the fixture. The destructor's body stops the
        // transport, drops the bridge and shuts down the runtime while the members still exist.
        MUST(commands.add({ "shared_answer", CommandMode::Async, [this](nlohmann::ordered_json const&) -> Result<CommandAnswer> {
                               return m_shared_text;
                           } }));
        m_bridge = std::make_unique<Bridge>(std::move(commands), m_platform, m_events, m_scope, m_runtime);
        m_transport = MUST(BrowserTransport::start(*m_bridge, m_assets));
        auto url = m_transport->url();
        m_secret = url.substr(url.find("token=") + 6);
    }

    // Stopping the transport comes first, as it was started on the bridge that is dropped next;
    // the runtime given to the bridge is shut down last.
    ~BrowserTransportTest() override
    {
        m_transport->stop();
        m_bridge.reset();
        m_runtime.shutdown();
    }

    // A video file: its "ftyp" box, then ten digits.
    static std::string clip_bytes() { return std::string("\0\0\0\x10" "ftypisom\0\0\0\0", 16) + "0123456789"; }

    // Each call makes a new client, so one request cannot lean on the connection or the headers of
    // another.
    httplib::Client client() const
    {
        httplib::Client client("127.0.0.1", m_transport->port());
        client.set_read_timeout(EVENT_PATIENCE);
        return client;
    }

    // Headers is a multimap: emplace adds the secret beside what the caller passed and would not
    // replace a token header already among it.
    httplib::Headers authorized(httplib::Headers extra = {}) const
    {
        extra.emplace("x-zolta-bridge-token", m_secret);
        return extra;
    }

    // For requests that reach the bridge. A command that fails is still answered with status 200
    // and says so in the body, so this serves for failing commands too, but not for requests the
    // transport refuses with another status.
    Json invoke(Json const& body, httplib::Headers const& headers)
    {
        auto response = client().Post("/__bridge/invoke", headers, body.dump(), "application/json");
        EXPECT_TRUE(response);
        EXPECT_EQ(response->status, 200) << response->body;
        return Json::parse(response->body);
    }

    // Members are built from top to bottom and destroyed in reverse. m_assets needs m_scope, and
    // the bridge and the transport are made from members above them, so moving one up can leave it
    // with something not yet built.
    TempDir m_dir;
    Runtime m_runtime { 2 };
    EventHub m_events;
    AssetScope m_scope;
    ScriptedPlatformServices m_platform;
    AssetServer m_assets { embedded_assets(), m_scope };
    std::unique_ptr<Bridge> m_bridge;
    std::unique_ptr<BrowserTransport> m_transport;
    std::string m_secret;
    // With "b" before "a", the text would change if it were parsed into a sorted object and
    // written out again.
    SharedJsonText m_shared_text = std::make_shared<std::string const>(R"({"b":[1,"two"],"a":null})");
};

// Reads a server-sent event stream on its own thread until a data line arrives.
class EventStreamReader {
public:
    EventStreamReader(httplib::Client client, httplib::Headers headers)
        : m_client(std::move(client))
    {
        // Started in the constructor's body, when the promises it sets exist. The headers are
        // captured by copy because the parameter is gone once the constructor returns, and
        // m_thread is the last member, so it is joined before the client and the promises are
        // destroyed.
        m_thread = std::jthread([this, headers] {
            std::string buffer;
            m_client.Get("/__bridge/events", headers, [&](char const* data, std::size_t length) {
                buffer.append(data, length);
                // The marker is looked for in all the data so far, since it may be split between
                // two pieces. The flag keeps the promise from being set twice, which would throw.
                if (!m_connected_set && buffer.find(": connected") != std::string::npos) {
                    m_connected_set = true;
                    m_connected.set_value();
                }
                // A data line counts only when the blank line that ends its frame has come as
                // well. Returning true asks for more data; returning false ends the request.
                auto at = buffer.find("\ndata: ");
                if (at == std::string::npos || buffer.find("\n\n", at) == std::string::npos)
                    return true;
                // Hands over the whole buffer and not just the data line, so a test can also check
                // the id line of the frame.
                m_message.set_value(buffer);
                return false;
            });
            // Lets a waiter go when the stream ends before the marker came. wait_connected() is
            // thus also true for a stream that has already ended, and a test that needs an event
            // still has to wait for the message.
            if (!m_connected_set)
                m_connected.set_value();
            m_finished.set_value();
        });
    }

    // A promise gives out its future once, so wait_connected(), message() and finished() can each
    // be called only once for a reader; a second call throws.
    bool wait_connected() { return m_connected.get_future().wait_for(EVENT_PATIENCE) == std::future_status::ready; }
    std::future<std::string> message() { return m_message.get_future(); }
    std::future<void> finished() { return m_finished.get_future(); }

private:
    httplib::Client m_client;
    bool m_connected_set { false };
    std::promise<void> m_connected;
    std::promise<std::string> m_message;
    std::promise<void> m_finished;
    std::jthread m_thread;
};

// A page's reader of the event stream, as the interface reads it: frame by frame, a held payload fetched before
// its record is kept, and, whenever the stream ends, connected again with the id of the last event it read.
// While held it reads nothing, as a page busy elsewhere.
class PageReader {
public:
    // `last_id`: the id of the last event the page read before, when it connects again after a reload of its own.
    PageReader(std::uint16_t port, httplib::Headers headers, std::optional<std::uint64_t> last_id = std::nullopt)
        : m_port(port)
        , m_headers(std::move(headers))
    {
        // Started in the body, when all members the thread uses are built. m_thread is declared
        // last, so its destructor joins the thread before the mutex, the client and the records
        // are destroyed.
        m_thread = std::jthread([this, last_id](std::stop_token stop) { read(stop, last_id); });
    }

    ~PageReader()
    {
        // The stop request comes first, so that a held reader woken by release() finds it set.
        // Stopping the client then ends a Get that is waiting for data; without that, the join
        // could last until the read timeout.
        m_thread.request_stop();
        release();
        std::lock_guard lock(m_mutex);
        if (m_client)
            m_client->stop();
    }

    // Takes effect at the next piece of data: the receiver checks the flag before it takes a
    // piece, and one it is already working on is finished.
    void hold()
    {
        std::lock_guard lock(m_mutex);
        m_held = true;
    }

    void release()
    {
        std::lock_guard lock(m_mutex);
        m_held = false;
        m_changed.notify_all();
    }

    bool wait_connected()
    {
        // Counts connections made so far, so it is also true when the stream has since been cut
        // and the reader is connecting again.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, EVENT_PATIENCE, [this] { return m_connected > 0; });
    }

    // Whether a record with this id has arrived within `bound`.
    bool wait_for_id(std::uint64_t id, std::chrono::milliseconds bound = EVENT_PATIENCE)
    {
        // A record that is already there counts, as the condition is tested before the first wait.
        // Only the id is compared, so a reload record carrying this id satisfies it too.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, bound, [&] {
            return std::ranges::any_of(m_records, [id](Json const& record) { return record["id"] == id; });
        });
    }

    // Returns a copy made under the lock, so the caller can go through it while the reader goes on
    // adding records.
    std::vector<Json> records()
    {
        std::lock_guard lock(m_mutex);
        return m_records;
    }

    int connections()
    {
        std::lock_guard lock(m_mutex);
        return m_connected;
    }

private:
    void read(std::stop_token const& stop, std::optional<std::uint64_t> last_id)
    {
        // Each pass is one connection. last_id outlives the pass, so a stream that was cut is
        // taken up after the last record read; with no id yet, the header is left out. The buffer
        // starts empty each time, so half a frame from the old stream is not joined to the new
        // one.
        while (!stop.stop_requested()) {
            auto headers = m_headers;
            if (last_id)
                headers.emplace("Last-Event-ID", std::to_string(*last_id));
            {
                // A reader told to stop after its last connection ended must not open another.
                std::lock_guard lock(m_mutex);
                if (stop.stop_requested())
                    return;
                // Replaced under the mutex because the destructor calls stop() on the same object.
                // The Get below runs without the lock, or hold() and records() would block for as
                // long as the stream lasts.
                m_client.emplace("127.0.0.1", m_port);
                m_client->set_read_timeout(EVENT_PATIENCE);
            }
            std::string buffer;
            bool counted = false;
            m_client->Get("/__bridge/events", headers, [&](char const* data, std::size_t length) {
                {
                    // Waiting inside the receiver keeps the client from reading its socket, so
                    // unread data piles up on the transport's side. The stop request is part of
                    // the condition, as a held reader could not end otherwise.
                    std::unique_lock lock(m_mutex);
                    m_changed.wait(lock, [&] { return !m_held || stop.stop_requested(); });
                }
                buffer.append(data, length);
                // Looked for before the loop below removes complete frames, as the marker would go
                // with them. `counted` belongs to this connection, so each connection adds at most
                // one.
                if (!counted && buffer.find(": connected") != std::string::npos) {
                    counted = true;
                    std::lock_guard lock(m_mutex);
                    ++m_connected;
                    m_changed.notify_all();
                }
                // One piece may hold several frames, or only part of one. Complete frames are
                // taken off the front together with their blank line, and the rest waits for the
                // next piece.
                for (auto end = buffer.find("\n\n"); end != std::string::npos; end = buffer.find("\n\n")) {
                    auto frame = buffer.substr(0, end);
                    buffer.erase(0, end + 2);
                    auto at = frame.find("data: ");
                    if (at == std::string::npos)
                        continue;
                    // Skips the six characters of "data: " and reads to the end of the line: with
                    // the field at 6 and the newline at 30, 18 characters are taken. Without a
                    // newline the length comes out huge, and substr stops at the end of the frame.
                    auto record = Json::parse(frame.substr(at + 6, frame.find('\n', at) - at - 6));
                    // The payload is fetched before the record is added and without the lock, so a
                    // test that sees the record also sees its payload, and the other methods do
                    // not block during the fetch.
                    if (record.contains("held"))
                        record["payload"] = fetch_payload(record["id"].get<std::uint64_t>());
                    // Moves on only after the payload has been fetched, so a reconnect names the
                    // last event that was read completely.
                    last_id = record["id"].get<std::uint64_t>();
                    std::lock_guard lock(m_mutex);
                    m_records.push_back(std::move(record));
                    m_changed.notify_all();
                }
                return !stop.stop_requested();
            });
        }
    }

    // The held payload, or the refusal's text as {"refused": text}.
    Json fetch_payload(std::uint64_t id)
    {
        // A second client, because m_client is busy with the open stream. It sends the same
        // headers, among them the page's own mark if the test gave one, so the fetch counts for
        // the same page as the stream.
        httplib::Client fetcher("127.0.0.1", m_port);
        fetcher.set_read_timeout(EVENT_PATIENCE);
        auto response = fetcher.Get("/__bridge/event-payload?id=" + std::to_string(id), m_headers);
        if (!response)
            return Json { { "refused", "no answer" } };
        auto reply = Json::parse(response->body);
        return reply["ok"] == true ? reply["value"] : Json { { "refused", reply["error"] } };
    }

    std::uint16_t const m_port;
    httplib::Headers const m_headers;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::optional<httplib::Client> m_client;
    bool m_held { false };
    int m_connected { 0 };
    std::vector<Json> m_records;
    std::jthread m_thread;
};

}

TEST_F(BrowserTransportTest, HandsTheSecretOverInTheFragmentAndServesThePageWithoutIt)
{
    // A browser does not send the fragment of an address to the server, so the secret reaches the
    // page's script without appearing in the request.
    EXPECT_EQ(m_transport->url(), m_transport->origin() + "/#token=" + m_secret);
    EXPECT_EQ(m_secret.size(), 43u);

    // The page and its assets need no secret, and no answer sets a cookie.
    for (auto const* path : { "/", "/?runnerdemo", "/index.html" }) {
        auto page = client().Get(path);
        ASSERT_TRUE(page) << path;
        EXPECT_EQ(page->status, 200) << path;
        EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
        EXPECT_NE(page->body.find("id=\"root\""), std::string::npos) << path;
        EXPECT_FALSE(page->has_header("Set-Cookie")) << path;
    }
    // The secret in the query, as the old address carried it, hands nothing over.
    auto with_query = client().Get("/?token=" + m_secret);
    ASSERT_TRUE(with_query);
    EXPECT_EQ(with_query->status, 200);
    EXPECT_FALSE(with_query->has_header("Set-Cookie"));
}

// Every route but the page's assets, each with every way a caller might present something other than the
// secret in the header. The local-file route is tried with and without a path the scope allows.
TEST_F(BrowserTransportTest, RefusesEveryPrivateRouteWithoutTheSecretInTheHeader)
{
    // The key is handed out only for the secret and must differ from it, as the cases below try
    // each of them in the other's place.
    auto const asset_key = Json::parse(client().Get("/__bridge/asset-key", authorized())->body)["value"].get<std::string>();
    ASSERT_EQ(asset_key.size(), 43u);
    ASSERT_NE(asset_key, m_secret);
    auto const clip = net::percent_encode((m_dir / "library/clip.mp4").string());

    struct Route {
        char const* method;
        std::string path;
    };
    // The unknown route belongs here too: without the secret it is answered 401 like the others,
    // and only a caller who has the secret gets 404 for it.
    std::vector<Route> const routes {
        { "POST", "/__bridge/invoke" },
        { "POST", "/__bridge/emit" },
        { "GET", "/__bridge/events" },
        { "GET", "/__bridge/event-payload?id=1" },
        { "POST", "/__bridge/page-leaving" },
        { "GET", "/__bridge/asset-key" },
        { "GET", "/__bridge/asset?path=" + clip },
        { "GET", "/__bridge/unknown" },
        { "POST", "/__test/events" },
    };
    struct Case {
        char const* name;
        httplib::Headers headers;
        std::string query;
    };
    std::vector<Case> const cases {
        { "nothing", {}, "" },
        { "a wrong header", { { "x-zolta-bridge-token", "wrong" } }, "" },
        { "an empty header", { { "x-zolta-bridge-token", "" } }, "" },
        { "the secret's first half", { { "x-zolta-bridge-token", m_secret.substr(0, 21) } }, "" },
        { "the secret as a cookie", { { "Cookie", "zolta_bridge_" + std::to_string(m_transport->port()) + "=" + m_secret } }, "" },
        { "the secret as a bare cookie", { { "Cookie", m_secret } }, "" },
        { "the secret in the query", {}, "token=" + m_secret },
        { "the secret as the asset key", {}, "key=" + m_secret },
        { "the asset key as the header", { { "x-zolta-bridge-token", asset_key } }, "" },
    };
    // Nine routes with nine cases each make 81 requests, and the trace names the pair that failed.
    for (auto const& route : routes) {
        for (auto const& test : cases) {
            SCOPED_TRACE(fmt::format("{} {}: {}", route.method, route.path, test.name));
            // The extra parameter starts a query or joins the one already there:
            // "/__bridge/events" gets "?token=...", while "/__bridge/asset?path=..." gets
            // "&token=...".
            std::string path = route.path;
            if (!test.query.empty())
                path += (path.find('?') == std::string::npos ? "?" : "&") + test.query;
            // The body names both a command and an event, so it suits the invoke route and the
            // emit route alike.
            auto response = std::string_view(route.method) == "GET"
                ? client().Get(path, test.headers)
                : client().Post(path, test.headers, R"({"cmd":"get_platform","event":"x"})", "application/json");
            ASSERT_TRUE(response);
            EXPECT_EQ(response->status, 401);
            // "linux" is what get_platform answers here, so finding it would mean the command's
            // value had come back with the refusal.
            EXPECT_EQ(response->body.find("linux"), std::string::npos);
        }
    }

    // The asset key opens the local-file route and nothing else.
    auto file = client().Get("/__bridge/asset?path=" + clip + "&key=" + asset_key);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->status, 200);
    EXPECT_EQ(file->body, clip_bytes());
    // The key is put in the query, where the local-file route accepts it, so this refusal is about
    // the route and not about where the key was placed.
    auto other = client().Post("/__bridge/invoke?key=" + asset_key, R"({"cmd":"get_platform"})", "application/json");
    ASSERT_TRUE(other);
    EXPECT_EQ(other->status, 401);
}

TEST_F(BrowserTransportTest, RefusesForeignHostsOriginsAndSites)
{
    auto port = std::to_string(m_transport->port());
    struct Case {
        httplib::Headers headers;
        int status;
    } const cases[] = {
        { { { "Host", "evil.example:" + port } }, 403 },
        { { { "Host", "127.0.0.1:1" } }, 403 },
        { { { "Host", "127.0.0.1" } }, 403 },
        { { { "Host", "localhost:" + port } }, 200 },
        { { { "Host", "[::1]:" + port } }, 200 },
        { { { "Host", "localhost.evil.example:" + port } }, 403 },
        { { { "Origin", "http://evil.example" } }, 403 },
        { { { "Origin", "null" } }, 403 },
        { { { "Origin", "http://127.0.0.1:1" } }, 403 },
        { { { "Origin", "https://127.0.0.1:" + port } }, 403 },
        { { { "Origin", "http://127.0.0.1:" + port } }, 200 },
        { { { "Origin", "http://localhost:" + port } }, 200 },
        { { { "Sec-Fetch-Site", "cross-site" } }, 403 },
        { { { "Sec-Fetch-Site", "same-site" } }, 403 },
        { { { "Sec-Fetch-Site", "same-origin" } }, 200 },
    };
    for (auto const& test : cases) {
        auto headers = authorized(test.headers);
        auto response = client().Post("/__bridge/invoke", headers, R"({"cmd":"get_platform"})", "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, test.status) << test.headers.begin()->first << ": " << test.headers.begin()->second;
        // No answer ever invites another origin in.
        EXPECT_FALSE(response->has_header("Access-Control-Allow-Origin"));
    }
    // A browser asks this way before it sends a request of this kind to another origin, and gives
    // up when the answer lacks the allowing header.
    auto preflight = client().Options("/__bridge/invoke", authorized({ { "Origin", "http://evil.example" } }));
    ASSERT_TRUE(preflight);
    EXPECT_EQ(preflight->status, 403);
    EXPECT_FALSE(preflight->has_header("Access-Control-Allow-Origin"));
}

TEST_F(BrowserTransportTest, CarriesCommandsAndTheirErrors)
{
    auto headers = authorized();
    EXPECT_EQ(invoke({ { "cmd", "get_platform" }, { "args", Json::object() } }, headers),
        Json({ { "ok", true }, { "value", "linux" } }));
    // Leaving out "args" gives the same answer as an empty object.
    EXPECT_EQ(invoke({ { "cmd", "get_platform" } }, headers), Json({ { "ok", true }, { "value", "linux" } }));
    EXPECT_EQ(invoke({ { "cmd", "nope" } }, headers), Json({ { "ok", false }, { "error", "Command nope not found" } }));
    // A plugin command is reported under another form of its name: "plugin:window|set_title" comes
    // back as "window.set_title", with a text of its own instead of "not found".
    EXPECT_EQ(invoke({ { "cmd", "plugin:window|set_title" } }, headers),
        Json({ { "ok", false }, { "error", "window.set_title not allowed" } }));

    // These fail before a command can be chosen: no JSON, JSON that is not an object, no command,
    // and a command that is not a string. They get status 400, whereas a well-formed request for
    // an unknown command gets 200 and an error in its body.
    for (auto const* body : { "not json", "[]", R"({"args":{}})", R"({"cmd":5})" }) {
        auto response = client().Post("/__bridge/invoke", headers, body, "application/json");
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, 400) << body;
        EXPECT_EQ(Json::parse(response->body)["ok"], false) << body;
    }
}

TEST_F(BrowserTransportTest, AnswersKeepTheOrderTheirValuesWereBuiltIn)
{
    // Returns the body as text, because parsing it into Json would sort the keys and hide the
    // order under test. The doubled braces are fmt's way to write single ones.
    auto answer_text = [&](char const* name) {
        auto response = client().Post("/__bridge/invoke", authorized(), fmt::format(R"({{"cmd":"{}"}})", name),
            "application/json");
        EXPECT_TRUE(response);
        return response ? response->body : std::string();
    };
    EXPECT_EQ(answer_text("ordered_answer"), R"({"ok":true,"value":{"zeta":1,"alpha":{"y":1,"x":2}}})");
    EXPECT_EQ(answer_text("generic_answer"), R"({"ok":true,"value":{"alpha":{"x":2,"y":1},"zeta":1}})");
    EXPECT_EQ(answer_text("nope"), R"({"ok":false,"error":"Command nope not found"})");
    // A shared text goes out as it was written, inside the envelope, and stays with its owner.
    EXPECT_EQ(answer_text("shared_answer"), R"({"ok":true,"value":{"b":[1,"two"],"a":null}})");
    EXPECT_EQ(*m_shared_text, R"({"b":[1,"two"],"a":null})");

    // The page's arguments reach a command with their members in the order the page wrote them.
    auto const echoed = client().Post("/__bridge/invoke", authorized(),
        R"({"cmd":"echo","args":{"zeta":1,"alpha":{"y":1,"x":2},"zeta":3}})", "application/json");
    ASSERT_TRUE(echoed);
    // "zeta" is given twice: the later value, 3, wins but stays in the place of the first, ahead
    // of "alpha".
    EXPECT_EQ(echoed->body, R"({"ok":true,"value":{"zeta":3,"alpha":{"y":1,"x":2}}})");
}

TEST_F(BrowserTransportTest, StreamsEventsFromTheApplicationAndThePage)
{
    // Connected before the emit below, so the event is sent to an open stream and does not depend
    // on what is kept for a page that comes later.
    EventStreamReader application_event(client(), authorized());
    ASSERT_TRUE(application_event.wait_connected());
    auto message = application_event.message();
    m_events.emit("queue-state-changed", { { "tasks", Json::array() } });
    ASSERT_EQ(message.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto text = message.get();
    // The seven characters skipped are the newline and "data: ", which leaves the start of the
    // JSON; the text is then cut at the end of that line.
    auto data_at = text.find("\ndata: ") + 7;
    auto record = Json::parse(text.substr(data_at, text.find('\n', data_at) - data_at));
    EXPECT_EQ(record["event"], "queue-state-changed");
    EXPECT_EQ(record["payload"], Json({ { "tasks", Json::array() } }));
    // The id line and the record must agree, since PageReader takes the id from the record and
    // sends it back as Last-Event-ID.
    EXPECT_NE(text.find(fmt::format("id: {}\n", record["id"].get<std::uint64_t>())), std::string::npos);

    // The payload is written in the order it was built: the envelope's keys, then the payload's own.
    EventStreamReader ordered_event(client(), authorized());
    ASSERT_TRUE(ordered_event.wait_connected());
    auto ordered_message = ordered_event.message();
    // The payload has an "event" key of its own, so the envelope's name and the payload's must
    // both survive, each in its place. The answer is compared as text because parsing would lose
    // the order.
    auto ordered_id = m_events.emit("image-batch-progress",
        nlohmann::ordered_json { { "event", "complete" }, { "item", nullptr }, { "batchId", "b-1" } });
    ASSERT_EQ(ordered_message.wait_for(EVENT_PATIENCE), std::future_status::ready);
    EXPECT_NE(ordered_message.get().find(fmt::format(
                  R"(data: {{"event":"image-batch-progress","id":{},"payload":{{"event":"complete","item":null,"batchId":"b-1"}}}})",
                  ordered_id)),
        std::string::npos);

    EventStreamReader page_event(client(), authorized());
    ASSERT_TRUE(page_event.wait_connected());
    auto from_page = page_event.message();
    // An event from the page may come without a payload, and the answer to a successful emit
    // carries null as its value.
    auto emitted = client().Post("/__bridge/emit", authorized(), R"({"event":"zolta-logout-complete"})", "application/json");
    ASSERT_TRUE(emitted);
    EXPECT_EQ(Json::parse(emitted->body), Json({ { "ok", true }, { "value", nullptr } }));
    ASSERT_EQ(from_page.wait_for(EVENT_PATIENCE), std::future_status::ready);
    EXPECT_NE(from_page.get().find(R"("event":"zolta-logout-complete")"), std::string::npos);

    // A name with a space in it is turned down, and the refusal is read from the body.
    auto refused = client().Post("/__bridge/emit", authorized(), R"({"event":"no spaces"})", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(Json::parse(refused->body)["ok"], false);
}

namespace {

// Sends probes until the reader has one, or a reload record that stands for it: every event sent before it has then
// reached the reader, or was owed to it and replaced by the reload record, since a stream delivers in order.
std::uint64_t hear_probe(EventHub& events, PageReader& reader)
{
    // Each round waits for its own probe only. If a reload record with a higher id has replaced
    // it, the wait runs out and the next round sends a new one. Several probes can therefore be
    // among the records; the id returned is that of the last.
    for (;;) {
        auto probe = events.emit("probe");
        if (reader.wait_for_id(probe, std::chrono::milliseconds(200)))
            return probe;
    }
}

// The records up to the probe, checked to come in order with nothing missing that no reload record stands for.
void expect_every_event_or_a_reload(std::vector<Json> const& records, std::uint64_t first, std::uint64_t probe)
{
    // `expected` is the id that must come next. With first = 5 and the records 5, 6, a reload with
    // id 9, and 10, it goes from 5 to 6, 7, 10 and 11, so 7 to 9 count as covered. A second 6
    // would fail, as 7 is expected by then.
    std::uint64_t expected = first;
    for (auto const& record : records) {
        auto id = record["id"].get<std::uint64_t>();
        // Records from before the events under test are passed over, so they cannot upset the
        // count.
        if (id < first)
            continue;
        if (record["event"] == "zolta-events-reload") {
            // With 7 expected, a reload record may name 6, the last id read, but not 5. Adding on
            // the left avoids taking one from an unsigned number that may be zero.
            EXPECT_GE(id + 1, expected) << "a reload record names an id before the last read";
            expected = id + 1;
            // It may stand for the probe itself.
            if (id >= probe)
                return;
            continue;
        }
        EXPECT_EQ(id, expected) << "an event went missing, or came twice or out of order";
        expected = id + 1;
        if (id == probe)
            return;
    }
    ADD_FAILURE() << "the probe was not among the records";
}

}

TEST_F(BrowserTransportTest, LargeEventsOneAfterAnotherAllReachAPageWithTheirPayloads)
{
    // Each payload is larger than the stream lets wait for a page, and the page reads nothing while they are sent:
    // a run's output as its last step's and then as the flow's, and then the run's end.
    PageReader page(m_transport->port(), authorized());
    ASSERT_TRUE(page.wait_connected());
    // Held only after it is connected, since a held reader would not take in the marker that
    // wait_connected() waits for.
    page.hold();
    std::string const output(8 * 1024 * 1024, 'o');
    auto const node_done = m_events.emit("runner-event", { { "type", "node_done" }, { "output", output } });
    auto const flow_output = m_events.emit("runner-event", { { "type", "flow_output" }, { "output", output } });
    auto const flow_done = m_events.emit("runner-event", { { "type", "flow_done" }, { "success", true } });
    page.release();
    auto const probe = hear_probe(m_events, page);

    // Copied after the probe was heard; the stream delivers in order, so by then the three events
    // have been dealt with.
    auto const records = page.records();
    expect_every_event_or_a_reload(records, node_done, probe);
    std::vector<Json> received;
    for (auto const& record : records) {
        if (record["event"] == "runner-event")
            received.push_back(record);
    }
    // Stricter than the check above, which accepts a reload record in place of an event: here all
    // three must have come themselves.
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[0]["id"], node_done);
    EXPECT_EQ(received[0]["payload"], (Json { { "type", "node_done" }, { "output", output } }));
    EXPECT_EQ(received[1]["id"], flow_output);
    EXPECT_EQ(received[1]["payload"], (Json { { "type", "flow_output" }, { "output", output } }));
    EXPECT_EQ(received[2]["id"], flow_done);
    EXPECT_EQ(received[2]["payload"], (Json { { "type", "flow_done" }, { "success", true } }));
}

TEST_F(BrowserTransportTest, APageThatConnectsAgainResumesFromTheLastEventItRead)
{
    {
        SCOPED_TRACE("a page whose connection dropped");
        std::uint64_t last_read = 0;
        {
            // The reader is destroyed at the end of this block, which closes its connection, so
            // the five events below are sent while no page is listening.
            PageReader page(m_transport->port(), authorized());
            ASSERT_TRUE(page.wait_connected());
            last_read = m_events.emit("queue-state-changed", { { "items", Json::array() } });
            ASSERT_TRUE(page.wait_for_id(last_read));
        }
        std::vector<std::uint64_t> missed;
        for (int index = 0; index < 5; ++index)
            missed.push_back(m_events.emit("queue-task-detail", { { "index", index } }));

        // The id goes out as Last-Event-ID with the first connection, as it would from a page that
        // remembers where it stopped.
        PageReader page(m_transport->port(), authorized(), last_read);
        ASSERT_TRUE(page.wait_connected());
        hear_probe(m_events, page);
        std::vector<std::uint64_t> received;
        for (auto const& record : page.records()) {
            if (record["event"] != "probe")
                received.push_back(record["id"].get<std::uint64_t>());
        }
        // Exactly the five, in order. A repeat of last_read would fail here, and so would a reload
        // record, as only probes are left out.
        EXPECT_EQ(received, missed);
    }
    {
        SCOPED_TRACE("a page that fell behind");
        // Far more than the stream lets wait for a page, and more than is kept for it: its stream is cut, and it
        // is given what it missed or told to reload.
        PageReader page(m_transport->port(), authorized());
        ASSERT_TRUE(page.wait_connected());
        page.hold();
        std::string const step(200 * 1024, 's');
        // With the hundred that follow, this makes 101 events of 200 KiB, close to 20 MiB in all.
        auto const first = m_events.emit("runner-event", { { "type", "node_done" }, { "output", step } });
        for (int index = 0; index < 100; ++index)
            m_events.emit("runner-event", { { "type", "node_done" }, { "output", step } });
        page.release();
        auto const probe = hear_probe(m_events, page);
        expect_every_event_or_a_reload(page.records(), first, probe);
        // More than one connection shows that the stream was cut while the page was held and that
        // the reader came back by itself.
        EXPECT_GT(page.connections(), 1) << "the stream kept up with a page that read nothing";
    }
}

TEST_F(BrowserTransportTest, APagesLargePayloadIsItsOwnUntilItHasItWhoeverElseFetchesIt)
{
    PageReader first(m_transport->port(), authorized({ { "x-zolta-page", "tab-a" } }));
    PageReader second(m_transport->port(), authorized({ { "x-zolta-page", "tab-b" } }));
    ASSERT_TRUE(first.wait_connected());
    ASSERT_TRUE(second.wait_connected());
    // While held, the second page cannot read the event or fetch its payload, so the payload is
    // still owed to it during the fetches below.
    second.hold();
    Json const payload { { "type", "flow_output" }, { "output", std::string(1024 * 1024, 'o') } };
    auto const id = m_events.emit("runner-event", payload);
    // PageReader keeps a record only after fetching its payload, so from here on the first page
    // has had its copy.
    ASSERT_TRUE(first.wait_for_id(id));
    // Another client with the secret, and the first page fetching it again, take nothing from the second page.
    auto const path = "/__bridge/event-payload?id=" + std::to_string(id);
    // This client names no page, so its fetch must not count for either of the two.
    EXPECT_EQ(Json::parse(client().Get(path, authorized())->body)["ok"], true);
    EXPECT_EQ(Json::parse(client().Get(path, authorized({ { "x-zolta-page", "tab-a" } }))->body)["ok"], true);
    second.release();
    ASSERT_TRUE(second.wait_for_id(id));
    for (auto const& record : second.records()) {
        if (record["id"] == id) {
            EXPECT_EQ(record["payload"], payload);
        }
    }
    // Both pages have it: it is let go.
    EXPECT_EQ(Json::parse(client().Get(path, authorized({ { "x-zolta-page", "tab-b" } }))->body)["ok"], false);
}

TEST(BrowserTransportMarks, ARequestSentAgainUnderItsMarkIsRefusedAndNotCarriedOutTwice)
{
    // Set up without the fixture, because the guard has to be in the options before the transport
    // starts.
    Runtime runtime { 1 };
    EventHub events;
    AssetScope scope;
    ScriptedPlatformServices platform;
    AssetServer assets { embedded_assets(), scope };
    CommandRegistry commands;
    // Counts how often the command really runs, which the statuses alone would not show.
    int carried_out = 0;
    MUST(commands.add({ "count", CommandMode::Sync, [&carried_out](Json const&) -> Result<nlohmann::ordered_json> {
                           return ++carried_out;
                       } }));
    Bridge bridge(std::move(commands), platform, events, scope, runtime);
    BrowserTransportOptions options;
    options.extra_guard = test_request_guard();
    ASSERT_TRUE(options.extra_guard) << "a test build guards against requests sent again";
    auto transport = MUST(BrowserTransport::start(bridge, assets, std::move(options)));
    auto const url = transport->url();
    httplib::Client client("127.0.0.1", transport->port());
    // Without a mark the header is left out altogether, which is different from sending an empty
    // one.
    auto const post = [&](std::optional<std::string> mark) {
        httplib::Headers headers { { "x-zolta-bridge-token", url.substr(url.find("token=") + 6) } };
        if (mark)
            headers.emplace("x-zolta-test-request", *mark);
        return client.Post("/__bridge/invoke", headers, R"({"cmd":"count","args":{}})", "application/json");
    };

    auto first = post("mark-1");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    auto again = post("mark-1");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 409);
    // The header says why the request was refused, so this 409 can be told from one with another
    // cause.
    EXPECT_EQ(again->get_header_value("x-zolta-test-request"), "repeated");
    EXPECT_EQ(post("mark-2")->status, 200);
    EXPECT_EQ(post(std::nullopt)->status, 200);
    EXPECT_EQ(post(std::nullopt)->status, 200);
    // Four of the five requests ran: the first with mark-1, the one with mark-2, and the two
    // without a mark, which are not held to be repeats of each other. The repeated mark-1 added
    // nothing.
    EXPECT_EQ(carried_out, 4);
    // There is no fixture to do this: the transport is stopped and the runtime shut down before
    // the locals are destroyed.
    transport->stop();
    runtime.shutdown();
}

TEST_F(BrowserTransportTest, StopsWhileAnEventStreamIsOpen)
{
    EventStreamReader reader(client(), authorized());
    ASSERT_TRUE(reader.wait_connected());
    // The reader sets this promise when its Get returns, so the future becomes ready only if
    // stopping the transport also ends the open stream.
    auto finished = reader.finished();
    m_transport->stop();
    EXPECT_EQ(finished.wait_for(EVENT_PATIENCE), std::future_status::ready);
    // The stream must have left the hub as well, or later events would still be passed to a sink
    // whose client is gone.
    EXPECT_EQ(m_events.sink_count(), 0u);
}

TEST_F(BrowserTransportTest, ServesLocalFilesOnlyInsideTheAssetScope)
{
    // The escapes are tried plain, with encoded dots and with encoded slashes. "%252e%252e" is
    // decoded only once, to a folder literally named "%2e%2e", which does not exist; hence 404 and
    // not 403.
    auto library = (m_dir / "library").string();
    // The clip is 16 bytes of header and then ten digits, so bytes 18 to 20 are the digits at
    // places 2 to 4, "234", sent with status 206.
    struct Case {
        std::string query;
        httplib::Headers headers;
        int status;
        std::string body;
    } const cases[] = {
        { library + "/clip.mp4", {}, 200, clip_bytes() },
        { library + "/clip.mp4", { { "Range", "bytes=18-20" } }, 206, "234" },
        { library + "/settings.json", {}, 403, "Forbidden" },
        { library + "/notes.png", {}, 403, "Forbidden" },
        { library + "/missing.mp4", {}, 404, "Not Found" },
        { library + "/../outside/secret.txt", {}, 403, "Forbidden" },
        { library + "/%2e%2e/outside/secret.txt", {}, 403, "Forbidden" },
        { library + "/%2E%2E%2Foutside%2Fsecret.txt", {}, 403, "Forbidden" },
        { library + "/%252e%252e/outside/secret.txt", {}, 404, "Not Found" },
        { library + "/link.txt", {}, 403, "Forbidden" },
        { (m_dir / "outside/secret.txt").string(), {}, 403, "Forbidden" },
    };
    for (auto const& test : cases) {
        // The test writes the query as a browser would send it: slashes kept, the encodings left as given.
        auto response = client().Get("/__bridge/asset?path=" + test.query, authorized(test.headers));
        ASSERT_TRUE(response) << test.query;
        EXPECT_EQ(response->status, test.status) << test.query;
        EXPECT_EQ(response->body, test.body) << test.query;
    }
}

TEST_F(BrowserTransportTest, ServesTheEmbeddedAssetsAndNothingElse)
{
    auto index = client().Get("/", authorized());
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    // The first header keeps other pages from showing the interface in a frame; the second keeps a
    // browser from guessing another content type.
    EXPECT_EQ(index->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_EQ(index->get_header_value("X-Content-Type-Options"), "nosniff");

    // The secret is sent along, so these are answers about the path. Dot segments are not resolved
    // to /index.html, plain or encoded, although that file exists.
    for (auto const* path : { "/nope.js", "/assets/%2e%2e/index.html", "/assets/../index.html", "/__bridge/unknown" }) {
        auto response = client().Get(path, authorized());
        ASSERT_TRUE(response) << path;
        EXPECT_EQ(response->status, 404) << path;
    }
    // The path is known and only the method is wrong, so the answer is 405 and not 404.
    auto wrong_method = client().Delete("/__bridge/invoke", authorized());
    ASSERT_TRUE(wrong_method);
    EXPECT_EQ(wrong_method->status, 405);
}

TEST(BrowserTransportPort, ReadsTheFixedPortFromTheEnvironment)
{
    // Zero means that no port is fixed, which is what an unset, an empty and a "0" variable give.
    // No value means the text was refused: 65536 is one more than 16 bits hold, and a sign,
    // trailing letters or a leading space are not overlooked.
    struct Case {
        char const* value;
        std::optional<std::uint16_t> port;
    } const cases[] = {
        { nullptr, 0 }, { "", 0 }, { "0", 0 }, { "4120", 4120 }, { "65535", 65535 },
        { "65536", std::nullopt }, { "-1", std::nullopt }, { "12ab", std::nullopt }, { " 80", std::nullopt },
    };
    for (auto const& test : cases) {
        if (test.value)
            setenv("ZOLTA_UI_PORT", test.value, 1);
        else
            unsetenv("ZOLTA_UI_PORT");
        auto port = ui_port_from_environment();
        // Compares first whether there is a port at all; the numbers are compared only when both
        // sides have one.
        EXPECT_EQ(port.has_value(), test.port.has_value()) << (test.value ? test.value : "(unset)");
        if (port && test.port) {
            EXPECT_EQ(*port, *test.port);
        }
    }
    // The environment belongs to the whole process, so the last case's value must not stay behind
    // for tests that run later.
    unsetenv("ZOLTA_UI_PORT");
}
