#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "net/http_server.h"
#include "net/piece_source.h"
#include "support/folder_files.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// An answer that its client reads slowly is not kept in memory until the client has it: once one write of it has
// gone on for a while with much of it unsent, the rest waits in a file and goes out from there, whole and in
// order, whatever the answer was made of (its own text, texts shared with other answers, a piece of a stream).

namespace {

constexpr std::size_t ANSWER_BYTES = 4 * 1024 * 1024;

// Text whose every stretch is different, so that a piece sent twice or out of order shows.
std::string numbered_text(std::size_t bytes)
{
    std::string text;
    text.reserve(bytes + 16);
    for (std::size_t index = 0; text.size() < bytes; ++index)
        text += fmt::format("{:08}\n", index);
    text.resize(bytes);
    return text;
}

// The body of a chunked answer, its framing taken off.
std::string without_chunks(std::string_view framed)
{
    std::string body;
    while (true) {
        auto const line_end = framed.find("\r\n");
        auto const size = std::stoul(std::string(framed.substr(0, line_end)), nullptr, 16);
        if (size == 0)
            return body;
        body.append(framed.substr(line_end + 2, size));
        framed.remove_prefix(line_end + 2 + size + 2);
    }
}

}

TEST(SlowReaders, ALargeAnswerReadSlowlyWaitsInAFileAndArrivesWhole)
{
    TempDir spool;
    auto const text = std::make_shared<std::string const>(numbered_text(ANSWER_BYTES));
    net::HttpRouter router;
    router.add("GET", "/text", [&](net::HttpRequest const&) { return net::HttpResponse::text(200, *text); });
    router.add("GET", "/shared", [&](net::HttpRequest const&) {
        net::HttpResponse response;
        response.pieces = std::make_shared<net::TextSource>(std::vector<std::shared_ptr<std::string const>> { text });
        return response;
    });
    router.add("GET", "/stream", [&](net::HttpRequest const&) {
        auto stream = net::open_stream();
        EXPECT_TRUE(stream.writer->try_write(*text));
        stream.writer->finish();
        net::HttpResponse response;
        response.stream = stream.body;
        return response;
    });
    net::HttpServerOptions options;
    options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
        .folder = spool.path(), .past_bytes = 1024 * 1024, .after = std::chrono::milliseconds(100) };
    auto server = net::HttpServer::start(std::move(options), std::move(router));
    ASSERT_TRUE(server) << server.error();

    for (std::string const path : { "/text", "/shared", "/stream" }) {
        SCOPED_TRACE(path);
        auto connection = RawConnection::open((*server)->port(), 4096);
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)));
        auto const head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(head) << connection->last_failure();
        ASSERT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
        // The client takes a little now and then: before long the rest is in a file.
        std::string received;
        auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (files_in(spool.path()) == 0 && std::chrono::steady_clock::now() < deadline) {
            auto piece = connection->read_exactly(1024, EVENT_PATIENCE);
            ASSERT_TRUE(piece) << connection->last_failure();
            received += *piece;
            std::this_thread::sleep_for(10ms);
        }
        ASSERT_EQ(files_in(spool.path()), 1u) << "the answer was not put in a file";
        EXPECT_LT(received.size(), ANSWER_BYTES / 2);
        if (path == "/shared") {
            // Once the rest is in the file, the answer lets go of the text it shares.
            auto const let_go = std::chrono::steady_clock::now() + EVENT_PATIENCE;
            while (text.use_count() > 1 && std::chrono::steady_clock::now() < let_go)
                std::this_thread::sleep_for(5ms);
            EXPECT_EQ(text.use_count(), 1) << "the answer still holds the shared text";
        }
        if (path == "/stream") {
            auto rest = connection->read_until("\r\n0\r\n\r\n", EVENT_PATIENCE);
            ASSERT_TRUE(rest) << connection->last_failure();
            EXPECT_EQ(without_chunks(received + *rest), *text);
        } else {
            auto rest = connection->read_exactly(ANSWER_BYTES - received.size(), EVENT_PATIENCE);
            ASSERT_TRUE(rest) << connection->last_failure();
            EXPECT_EQ(received + *rest, *text);
        }
        // The file goes with the answer.
        auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (files_in(spool.path()) > 0 && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(files_in(spool.path()), 0u);
    }

    // A client that reads at once never costs a file.
    auto connection = RawConnection::open((*server)->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send("GET /text HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    auto const reply = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->ends_with(*text));
    EXPECT_EQ(files_in(spool.path()), 0u);
    (*server)->stop();
}
