/*
 * Starts an HTTP server and checks answers whose bodies are sent piece by piece: streams written
 * to later, files from disk and texts held in memory. The fixture registers the routes. A request
 * to /stream gives the body of a new stream to the response and leaves its writer in Producers,
 * where the test's thread fetches it by order of opening. Clients speak over raw connections, so
 * heads, chunk framing and closed connections can be checked as they arrive. A test calls start()
 * before any helper that needs the port, and sets file_path or shared_texts before the request
 * that reads them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/freed_memory.h"
#include "net/http_server.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

namespace {

// The writers of the streams the server has opened, for the test to write into as a producer would.
class Producers {
public:
    // Called from the route handler while the test's thread may be waiting in wait_for(), so the
    // mutex guards the list on both sides.
    void add(std::shared_ptr<net::StreamWriter> writer)
    {
        std::lock_guard lock(m_mutex);
        m_writers.push_back(std::move(writer));
        m_added.notify_all();
    }

    // Returns the writer of the stream opened at position `index`, counted from 0, or null when it
    // has not appeared within EVENT_PATIENCE. The list keeps its own share of the writer, so a
    // test that drops its pointer does not destroy the writer.
    std::shared_ptr<net::StreamWriter> wait_for(std::size_t index)
    {
        std::unique_lock lock(m_mutex);
        // The condition is checked before the first wait, so a writer added earlier is returned at
        // once. Index 0 needs a size of at least 1, hence the strict comparison.
        if (!m_added.wait_for(lock, EVENT_PATIENCE, [&] { return m_writers.size() > index; }))
            return nullptr;
        return m_writers[index];
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_added;
    std::vector<std::shared_ptr<net::StreamWriter>> m_writers;
};

class StreamedAnswersTest : public ::testing::Test {
protected:
    void start(net::HttpServerOptions options = {}, net::StreamOptions stream_options = {})
    {
        net::HttpRouter router;
        // `stream_options` is captured by value because the handler runs long after start() has
        // returned.
        router.add("GET", "/stream", [this, stream_options](net::HttpRequest const&) {
            auto stream = net::open_stream(stream_options);
            // The writer must be handed over before the response is returned: a client that has
            // read the head can then rely on its writer being in the list, in the order of the
            // requests.
            producers.add(stream.writer);
            net::HttpResponse response;
            response.content_type = "text/event-stream";
            response.stream = std::move(stream.body);
            return response;
        });
        router.add("GET", "/file", [this](net::HttpRequest const& request) {
            auto source = net::FileSource::open(file_path);
            if (!source)
                return net::HttpResponse::text(404, source.error());
            // Without `first` the whole file is sent. The two parameters go together: a request
            // that names `first` must also name `length`, and both must be decimal numbers.
            if (auto first = request.query_value("first"))
                (*source)->select(std::stoull(std::string(*first)), std::stoull(std::string(*request.query_value("length"))));
            // The text is left empty because the body comes from `pieces`; the call supplies the
            // status and the content type.
            net::HttpResponse response = net::HttpResponse::text(200, {}, "application/octet-stream");
            response.pieces = std::move(*source);
            return response;
        });
        router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
        router.add("GET", "/texts", [this](net::HttpRequest const&) {
            net::HttpResponse response = net::HttpResponse::json(200, {});
            response.pieces = std::make_shared<net::TextSource>(shared_texts);
            return response;
        });
        router.add("GET", "/large", [](net::HttpRequest const&) {
            return net::HttpResponse::text(200, std::string(LARGE_ANSWER_BYTES, 'x'));
        });
        auto started = net::HttpServer::start(std::move(options), std::move(router));
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    void TearDown() override
    {
        // Null when a test never started the server or when starting it failed, since a failed
        // ASSERT in start() leaves only start() itself.
        if (server)
            server->stop();
    }

    // Opens a stream and reads its head.
    std::optional<RawConnection> open_stream(std::string const& method = "GET")
    {
        auto connection = RawConnection::open(server->port());
        if (!connection || !connection->send(method + " /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            return std::nullopt;
        auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
        // The length of a stream is unknown when its head goes out, so the body has to be chunked.
        // A failure is recorded with ADD_FAILURE because the ASSERT macros cannot be used in a
        // function that returns a value.
        if (!head || !head->starts_with("HTTP/1.1 200") || head->find("Transfer-Encoding: chunked") == std::string::npos) {
            ADD_FAILURE() << (head ? *head : std::string("no head"));
            return std::nullopt;
        }
        return connection;
    }

    // A client with its stream open, and the writer of that stream, which has written its first frame.
    struct Streaming {
        RawConnection client;
        std::shared_ptr<net::StreamWriter> writer;
    };
    // Takes the writer at index 0, so this must open the first stream of the test. The frame it
    // writes stays unread in the connection, and each test decides how to consume it.
    std::optional<Streaming> open_first_stream()
    {
        auto client = open_stream();
        auto writer = producers.wait_for(0);
        if (!client || !writer || !writer->write("data: 1\n\n"))
            return std::nullopt;
        return Streaming { std::move(*client), std::move(writer) };
    }

    static constexpr std::size_t LARGE_ANSWER_BYTES = 4 * 1024 * 1024;

    // The handlers capture the fixture and use these members, so they are declared before the
    // server and are destroyed after it.
    Producers producers;
    std::filesystem::path file_path;
    std::vector<std::shared_ptr<std::string const>> shared_texts;
    std::unique_ptr<net::HttpServer> server;
};

// Waits until `stop` is requested; false after `patience`.
bool stopped_within(std::stop_token const& stop, std::chrono::milliseconds patience)
{
    // A stop requested before this point is not missed, because std::stop_callback then runs its
    // function in the constructor. `on_stop` is declared after the promise and so is destroyed
    // first, and its destructor waits for a callback running on another thread, so the promise
    // outlives its use.
    std::promise<void> requested;
    std::stop_callback on_stop(stop, [&requested] { requested.set_value(); });
    return requested.get_future().wait_for(patience) == std::future_status::ready;
}

}

// With one stream already open, 200 more may add at most 3 threads. A thread per stream would add
// 200, so the small margin cannot hide it.
TEST_F(StreamedAnswersTest, OpenStreamsHoldNoThreadAndTheirProducersWriteLater)
{
    start();
    // One stream first, so that the pools have what they keep anyway.
    auto first = open_stream();
    ASSERT_TRUE(first);
    auto const threads_before = thread_count();
    std::vector<RawConnection> clients;
    constexpr std::size_t STREAMS = 200;
    for (std::size_t index = 0; index < STREAMS; ++index) {
        auto client = open_stream();
        ASSERT_TRUE(client) << "stream " << index;
        clients.push_back(std::move(*client));
    }
    EXPECT_LE(thread_count(), threads_before + 3) << "open streams hold threads";

    for (std::size_t index = 0; index < STREAMS; ++index) {
        // Index 0 belongs to `first`, which stays open and unwritten, so clients[0] pairs with
        // writer 1 and gets "data: 0". The pairing holds because open_stream() returns only after
        // the head has arrived, which fixes the order of opening.
        auto writer = producers.wait_for(index + 1);
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->write(fmt::format("data: {}\n\n", index)));
        writer->finish();
    }
    // Reading starts after all streams were written and finished. Each body carries its own index,
    // so a frame delivered to the wrong client would show.
    for (std::size_t index = 0; index < STREAMS; ++index) {
        auto body = clients[index].read_chunked_body(EVENT_PATIENCE);
        ASSERT_TRUE(body) << "stream " << index;
        EXPECT_EQ(*body, fmt::format("data: {}\n\n", index));
    }
    // A finished stream leaves its connection to the next request.
    ASSERT_TRUE(clients[0].send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = clients[0].read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
}

TEST_F(StreamedAnswersTest, TheKeepAliveGoesOutOnlyWhenTheStreamWasQuiet)
{
    // A period far longer than any pause between two frames written 20 ms apart, however busy the machine.
    start({}, { .keep_alive = scaled(3s), .keep_alive_bytes = ": keep-alive\n\n" });
    auto client = open_stream();
    ASSERT_TRUE(client);
    auto writer = producers.wait_for(0);
    ASSERT_TRUE(writer);
    // Frames every 20 ms for longer than the period: no comment between them.
    auto const busy_until = std::chrono::steady_clock::now() + scaled(4500ms);
    int frames = 0;
    while (std::chrono::steady_clock::now() < busy_until) {
        ASSERT_TRUE(writer->write("data: x\n\n"));
        ++frames;
        std::this_thread::sleep_for(20ms);
    }
    std::string received;
    // read_until() returns what came before the frame along with it, so a comment sent between two
    // frames would end up in `received`. Reading exactly as many frames as were written leaves a
    // comment sent after the last one for the check below.
    for (int index = 0; index < frames; ++index) {
        auto frame = client->read_until("data: x\n\n", EVENT_PATIENCE);
        ASSERT_TRUE(frame) << "frame " << index;
        received += *frame;
    }
    EXPECT_EQ(received.find("keep-alive"), std::string::npos) << "a comment went out while frames flowed";
    // Quiet for the period: the comment comes.
    EXPECT_TRUE(client->read_until(": keep-alive\n\n", EVENT_PATIENCE));
}

TEST_F(StreamedAnswersTest, AClientThatLeavesEndsTheStreamAtOnce)
{
    start();
    auto streaming = open_first_stream();
    ASSERT_TRUE(streaming);
    auto writer = std::move(streaming->writer);
    streaming->client.abort();
    // The stream has no keep-alive that would find the client gone: only watching the connection tells.
    EXPECT_TRUE(stopped_within(writer->stop_token(), EVENT_PATIENCE)) << "the producer was not told that its client left";
    // The write comes after the wait for the stop, because a write made before the server has
    // noticed the departure could still be accepted.
    EXPECT_FALSE(writer->write("data: 2\n\n"));

    // A HEAD request gets the head alone, and the stream it would have had ends at once.
    auto head_only = RawConnection::open(server->port());
    ASSERT_TRUE(head_only && head_only->send("HEAD /stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto head = head_only->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    // The HEAD request ran the same handler as a GET, so its writer is the second in the list
    // although no body is sent.
    auto unsent = producers.wait_for(1);
    ASSERT_TRUE(unsent);
    EXPECT_TRUE(stopped_within(unsent->stop_token(), EVENT_PATIENCE));
    // The same connection is used again on purpose: any body bytes sent after the HEAD answer
    // would come ahead of this reply's status line.
    ASSERT_TRUE(head_only->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto next = head_only->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << "the HEAD answer carried a body: " << *next;
}

TEST_F(StreamedAnswersTest, ADrainLetsAStreamFinish)
{
    start();
    auto streaming = open_first_stream();
    ASSERT_TRUE(streaming);
    auto& [client, writer] = *streaming;
    // The first chunk: its frame and the line end that closes it.
    ASSERT_TRUE(client.read_until("data: 1\n\n\r\n", EVENT_PATIENCE));

    // Draining blocks until the open stream has finished, so it runs on another thread while this
    // one plays the producer. The future must be kept, because the destructor of one from
    // std::async would wait for the drain right here.
    auto stopped = std::async(std::launch::async, [this] { server->stop(net::HttpStopMode::Drain); });
    // No new connection is taken meanwhile.
    bool refused = false;
    // The other thread may not have begun the drain yet, so the first attempts may still connect.
    // The loop ends with the first refusal or when patience runs out.
    for (auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE; !refused && std::chrono::steady_clock::now() < deadline;) {
        refused = !RawConnection::open(server->port());
        if (!refused)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "a draining server still accepted connections";
    EXPECT_EQ(stopped.wait_for(scaled(200ms)), std::future_status::timeout) << "the drain did not wait for the stream";

    ASSERT_TRUE(writer->write("data: 2\n\n"));
    ASSERT_TRUE(writer->write("data: [DONE]\n\n"));
    writer->finish();
    // The first chunk was consumed whole, line end included, so this reading begins at the next
    // chunk and returns just the two later frames.
    auto rest = client.read_chunked_body(EVENT_PATIENCE);
    ASSERT_TRUE(rest);
    EXPECT_EQ(*rest, "data: 2\n\ndata: [DONE]\n\n");
    EXPECT_EQ(stopped.wait_for(EVENT_PATIENCE), std::future_status::ready);
    EXPECT_TRUE(client.closed_by_server(EVENT_PATIENCE));
}

TEST_F(StreamedAnswersTest, AStreamThatOutlivesTheDrainDeadlineIsEndedWithItsClosingWords)
{
    start({ .drain_deadline = 300ms }, { .end_on_shutdown = "data: cut\n\n" });
    auto streaming = open_first_stream();
    ASSERT_TRUE(streaming);
    auto& [client, writer] = *streaming;

    auto const began = std::chrono::steady_clock::now();
    // Nobody finishes this stream, so the call can run on the test's own thread and return when
    // the deadline has passed.
    server->stop(net::HttpStopMode::Drain);
    // The bound lies a little below the 300 ms deadline to allow for timer inaccuracy, yet a drain
    // that cut the stream immediately would fail it.
    EXPECT_GE(std::chrono::steady_clock::now() - began, 250ms);
    auto body = client.read_chunked_body(EVENT_PATIENCE);
    ASSERT_TRUE(body) << "the stream did not end properly";
    // The first frame was never read, so it comes ahead of the closing words. A complete chunked
    // body shows that the stream was ended and not just cut off.
    EXPECT_EQ(*body, "data: 1\n\ndata: cut\n\n");
    EXPECT_TRUE(client.closed_by_server(EVENT_PATIENCE));
    EXPECT_TRUE(writer->stop_token().stop_requested());
}

TEST_F(StreamedAnswersTest, FilesGoOutFromDiskWithTheirRanges)
{
    TempDir dir;
    file_path = dir / "big.bin";
    std::string content;
    // Each eight bytes hold their own number, so a range taken from the wrong offset cannot match:
    // offset 1,000,000 begins with "00125000". The loop stops at 3,145,808 bytes, the first
    // multiple of 8 that reaches the limit.
    for (int index = 0; content.size() < 3 * 1024 * 1024 + 77; ++index)
        content += fmt::format("{:08}", index);
    std::ofstream(file_path, std::ios::binary) << content;
    // The kept-alive connection waits for its next request from the moment the last answer is in the socket's
    // buffers, and this client reads megabytes from there before it asks again: a slow machine's reading may
    // take longer than the usual wait, which this case is not about.
    net::HttpServerOptions options;
    options.keep_alive = EVENT_PATIENCE;
    start(options);

    struct Case {
        std::string target;
        std::string expected;
    };
    // The last case asks for 10 bytes starting 3 before the end. The range is cut to what exists,
    // so the answer has a Content-Length of 3 and the body "225".
    std::vector<Case> const cases {
        { "/file", content },
        { "/file?first=1000000&length=1500000", content.substr(1000000, 1500000) },
        { fmt::format("/file?first={}&length=10", content.size() - 3), content.substr(content.size() - 3) },
    };
    // All requests share one connection, so an answer with more or fewer bytes than announced
    // would also spoil the reply after it.
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    for (auto const& test : cases) {
        ASSERT_TRUE(connection->send("GET " + test.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.target;
        auto const split = reply->find("\r\n\r\n");
        EXPECT_NE(reply->find(fmt::format("Content-Length: {}\r\n", test.expected.size())), std::string::npos) << test.target;
        EXPECT_TRUE(reply->substr(split + 4) == test.expected) << test.target;
    }
    // A HEAD request learns the length alone.
    ASSERT_TRUE(connection->send("HEAD /file HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    // Only the head is read here: its Content-Length names the full size although no body follows,
    // and waiting for those bytes would never succeed.
    auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find(fmt::format("Content-Length: {}\r\n", content.size())), std::string::npos) << *head;
    ASSERT_TRUE(connection->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto next = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->starts_with("HTTP/1.1 200")) << *next;
}

TEST_F(StreamedAnswersTest, TextsHeldInMemoryGoOutWholeToEveryClientAndAreLetGoOnceSent)
{
    std::string large;
    for (int index = 0; large.size() < 2 * 1024 * 1024 + 5; ++index)
        large += fmt::format("{:08}", index);
    // The empty text in the third place must not end the answer early, since the closing brace
    // comes after it. With `large` at 2,097,160 bytes, the announced length is 9 + 2,097,160 + 0 +
    // 1 = 2,097,170.
    shared_texts = { std::make_shared<std::string const>("{\"value\":"), std::make_shared<std::string const>(large),
        std::make_shared<std::string const>(""), std::make_shared<std::string const>("}") };
    std::string const expected = "{\"value\":" + large + "}";
    start();

    // All three requests are sent before any reply is read, so several answers can draw on the
    // same texts at once.
    std::vector<std::optional<RawConnection>> clients;
    for (int index = 0; index < 3; ++index) {
        clients.push_back(RawConnection::open(server->port()));
        ASSERT_TRUE(clients.back() && clients.back()->send("GET /texts HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    }
    for (auto& client : clients) {
        auto reply = client->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply);
        auto const split = reply->find("\r\n\r\n");
        EXPECT_NE(reply->find(fmt::format("Content-Length: {}\r\n", expected.size())), std::string::npos);
        EXPECT_TRUE(reply->substr(split + 4) == expected);
    }
    // Sent: the answers hold none of the texts any longer.
    for (auto const& text : shared_texts)
        EXPECT_EQ(text.use_count(), 1);
}

TEST_F(StreamedAnswersTest, WhatALargeAnswerLeavesFreeIsHandedBackOnceItIsOut)
{
    start();
    auto given_back = std::make_shared<std::promise<void>>();
    auto first_time = std::make_shared<std::once_flag>();
    // The callback may run more than once, and setting a promise a second time throws, so the
    // once_flag lets only the first call through. Both objects are shared pointers captured by
    // value, which keeps them alive as long as the callback.
    FreedMemoryReturner returner({ .quiet = 20ms, .at_most = 200ms },
        [given_back, first_time] { std::call_once(*first_time, [&] { given_back->set_value(); }); });
    // One future serves both waits below: a wait that times out does not use it up.
    auto const returned = given_back->get_future();

    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send("GET /short HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_TRUE(connection->read_reply(EVENT_PATIENCE));
    EXPECT_EQ(returned.wait_for(scaled(300ms)), std::future_status::timeout) << "given back after a small answer";

    ASSERT_TRUE(connection->send("GET /large HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    // Subtracts the head and the 4 bytes of the blank line that ends it, which leaves the size of
    // the body.
    EXPECT_EQ(reply->size() - reply->find("\r\n\r\n") - 4, LARGE_ANSWER_BYTES);
    EXPECT_EQ(returned.wait_for(EVENT_PATIENCE), std::future_status::ready);
}
