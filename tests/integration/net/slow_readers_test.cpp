#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "net/http_server.h"
#include "net/piece_source.h"
#include "net/reader_backlog.h"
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
// An answer of which more than the spool's threshold is always left unsent, however much of it the kernel's send
// buffer takes (Linux lets it grow to 4 MiB by default).
constexpr std::size_t BEYOND_SEND_BUFFER_BYTES = 12 * 1024 * 1024;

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

// The body of a chunked answer up to its last chunk, or nothing when its framing is broken: a chunk's size that is
// no hexadecimal number, or a chunk that does not end where its size says.
std::optional<std::string> chunked_body(std::string_view framed)
{
    std::string body;
    while (true) {
        auto const line_end = framed.find("\r\n");
        if (line_end == 0 || line_end == std::string_view::npos || line_end > 8)
            return std::nullopt;
        std::size_t size = 0;
        auto const [end, error] = std::from_chars(framed.data(), framed.data() + line_end, size, 16);
        if (error != std::errc {} || end != framed.data() + line_end)
            return std::nullopt;
        framed.remove_prefix(line_end + 2);
        if (framed.size() < size + 2 || framed.substr(size, 2) != "\r\n")
            return std::nullopt;
        if (size == 0)
            return body;
        body.append(framed.substr(0, size));
        framed.remove_prefix(size + 2);
    }
}

// Clients that each asked for `path` and read the answer's head, and take its body a little at a time.
struct SlowReaderGroup {
    std::vector<RawConnection> connections;
    std::vector<std::string> received;

    void ask(std::uint16_t port, std::string_view path, std::size_t count)
    {
        for (std::size_t index = 0; index < count; ++index) {
            auto connection = RawConnection::open(port, 4096);
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)));
            ASSERT_TRUE(connection->read_until("\r\n\r\n", EVENT_PATIENCE)) << connection->last_failure();
            connections.push_back(std::move(*connection));
            received.emplace_back();
        }
    }

    void take_a_little()
    {
        for (std::size_t index = 0; index < connections.size(); ++index) {
            auto piece = connections[index].read_exactly(16 * 1024, EVENT_PATIENCE);
            ASSERT_TRUE(piece) << connections[index].last_failure();
            received[index] += *piece;
        }
    }

    // Each takes the rest, which must make `body` whole.
    void take_the_rest(std::string const& body)
    {
        for (std::size_t index = 0; index < connections.size(); ++index) {
            auto rest = connections[index].read_exactly(body.size() - received[index].size(), EVENT_PATIENCE);
            ASSERT_TRUE(rest) << connections[index].last_failure();
            EXPECT_TRUE(received[index] + *rest == body) << "client " << index << " got another body";
        }
    }
};

}

TEST(SlowReaders, ALargeAnswerReadSlowlyWaitsInAFileAndArrivesWhole)
{
    TempDir spool;
    auto const text = std::make_shared<std::string const>(numbered_text(BEYOND_SEND_BUFFER_BYTES));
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
        EXPECT_LT(received.size(), BEYOND_SEND_BUFFER_BYTES / 2);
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
            EXPECT_EQ(chunked_body(received + *rest), std::optional(*text));
        } else {
            auto rest = connection->read_exactly(BEYOND_SEND_BUFFER_BYTES - received.size(), EVENT_PATIENCE);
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

// A stream's piece that a slow client keeps waiting is on its way to a file while the pool that writes it is busy;
// meanwhile the stream goes on: its producer writes more, or the server's drain reaches its deadline and cuts the
// stream. What comes next goes out only after the piece, whole: one write at a time, in the stream's order.
TEST(SlowReaders, WhatFollowsAStreamPieceOnItsWayToAFileWaitsForIt)
{
    enum class Next {
        ProducerWrites,
        DrainCuts,
    };
    struct Case {
        std::string_view name;
        Next next;
        std::string_view after_piece;
    } const cases[] = {
        { "the producer writes more", Next::ProducerWrites, "more" },
        { "the drain's deadline cuts the stream", Next::DrainCuts, "CUT" },
    };
    // Each case on a server of its own, and each tried whatever became of the one before.
    auto const run = [](Case const& tried) {
        TempDir spool;
        auto const text = numbered_text(1024 * 1024);
        // The pool's one thread is held by a request, so that the piece's file waits to be written.
        std::promise<void> held;
        std::promise<void> release;
        auto const released = release.get_future().share();
        std::mutex writers_mutex;
        std::vector<std::shared_ptr<net::StreamWriter>> writers;
        net::HttpRouter router;
        router.add("GET", "/hold", [&](net::HttpRequest const&) {
            held.set_value();
            released.wait();
            return net::HttpResponse::text(200, "held");
        });
        router.add("GET", "/ping", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "pong"); },
            net::HandlerThread::Io);
        router.add("GET", "/stream/{size}", [&](net::HttpRequest const& request) {
            auto stream = net::open_stream({ .max_waiting_bytes = 4 * text.size(), .end_on_shutdown = "CUT" });
            if (request.path_param("size") == "large") {
                EXPECT_TRUE(stream.writer->try_write(text));
            }
            std::lock_guard lock(writers_mutex);
            writers.push_back(stream.writer);
            net::HttpResponse response;
            response.stream = stream.body;
            return response;
        }, net::HandlerThread::Io);
        net::HttpServerOptions options;
        options.io_threads = 1;
        options.max_handler_threads = 1;
        options.drain_deadline = std::chrono::milliseconds(50);
        options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
            .folder = spool.path(), .past_bytes = 64 * 1024, .after = std::chrono::milliseconds(0) };
        auto server = net::HttpServer::start(std::move(options), std::move(router));
        ASSERT_TRUE(server) << server.error();
        auto const port = (*server)->port();
        auto const ask = [port](std::string_view path, std::optional<int> receive_buffer = std::nullopt) {
            auto connection = RawConnection::open(port, receive_buffer);
            EXPECT_TRUE(connection);
            EXPECT_TRUE(connection && connection->send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)));
            return connection;
        };

        auto holder = ask("/hold");
        ASSERT_EQ(held.get_future().wait_for(EVENT_PATIENCE), std::future_status::ready);
        auto slow = ask("/stream/large", 4096);
        ASSERT_TRUE(slow);
        auto const head = slow->read_until("\r\n\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(head && head->starts_with("HTTP/1.1 200")) << slow->last_failure();
        auto const size_line = slow->read_until("\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(size_line) << "the piece did not begin";
        // The server's one event loop answers in turn: by the time it has answered this, it has seen the piece's
        // first write end and handed the rest of it to the busy pool.
        auto ping = ask("/ping");
        ASSERT_TRUE(ping && ping->read_reply(EVENT_PATIENCE));

        std::jthread stopping;
        if (tried.next == Next::ProducerWrites) {
            std::lock_guard lock(writers_mutex);
            ASSERT_TRUE(writers.at(0)->try_write(tried.after_piece));
            writers.at(0)->finish();
        } else {
            // A younger stream is cut after the slow one: once its client has the cut, the slow stream's cut has
            // run as well.
            auto younger = ask("/stream/small");
            ASSERT_TRUE(younger && younger->read_until("\r\n\r\n", EVENT_PATIENCE));
            stopping = std::jthread([&server] { (*server)->stop(net::HttpStopMode::Drain); });
            ASSERT_TRUE(younger->read_until("CUT", EVENT_PATIENCE)) << younger->last_failure();
        }
        release.set_value();

        auto const rest = slow->read_until("\r\n0\r\n\r\n", EVENT_PATIENCE);
        ASSERT_TRUE(rest) << slow->last_failure();
        auto const body = chunked_body(*size_line + *rest);
        ASSERT_TRUE(body) << "the stream's framing is broken";
        EXPECT_EQ(*body, text + std::string(tried.after_piece));
        stopping = {};
        (*server)->stop();
        EXPECT_EQ(files_in(spool.path()), 0u);
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        run(tried);
    }
}

// Many clients read one text that their answers share, all of them slowly: it waits on disk once for all of them,
// not once for each, and each still gets it whole.
TEST(SlowReaders, ReadersOfOneSharedTextWaitOnOneFileForAllOfThem)
{
    constexpr std::size_t READERS = 6;
    TempDir spool;
    // More than the kernel holds for a client that takes little.
    auto text = std::make_shared<std::string const>(numbered_text(2 * ANSWER_BYTES));
    net::HttpRouter router;
    router.add("GET", "/shared", [&](net::HttpRequest const&) {
        net::HttpResponse response;
        response.pieces = std::make_shared<net::TextSource>(std::vector<std::shared_ptr<std::string const>> { text });
        return response;
    });
    net::HttpServerOptions options;
    // Past one piece of an answer, so that only what is left of the whole text goes to disk.
    options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
        .folder = spool.path(), .past_bytes = 256 * 1024, .after = std::chrono::milliseconds(50) };
    auto server = net::HttpServer::start(std::move(options), std::move(router));
    ASSERT_TRUE(server) << server.error();

    SlowReaderGroup readers;
    ASSERT_NO_FATAL_FAILURE(readers.ask((*server)->port(), "/shared", READERS));
    // Each takes a little now and then until every answer has let go of the text for the file.
    std::uintmax_t most_on_disk = 0;
    auto const deadline = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (text.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_NO_FATAL_FAILURE(readers.take_a_little());
        most_on_disk = std::max(most_on_disk, bytes_in(spool.path()));
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(text.use_count(), 1) << "an answer still holds the text";
    EXPECT_EQ(files_in(spool.path()), 1u);
    EXPECT_LE(most_on_disk, text->size()) << "the text waited on disk more than once";

    readers.take_the_rest(*text);
    auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
    while (files_in(spool.path()) > 0 && std::chrono::steady_clock::now() < gone)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(files_in(spool.path()), 0u);
    (*server)->stop();
}

// Clients that each read an answer of their own slowly: what waits on disk for them stays within the spool's
// total and leaves the disk the free space it must keep. An answer past either waits in memory, and arrives whole
// all the same.
TEST(SlowReaders, WhatWaitsOnDiskStaysWithinTheSpoolsTotalAndTheFreeSpaceKept)
{
    constexpr std::size_t READERS = 5;
    // More than the kernel holds for a client that takes little.
    constexpr std::size_t TEXT_BYTES = 2 * ANSWER_BYTES;
    struct Case {
        std::string_view name;
        std::uint64_t max_bytes;
        std::uint64_t keep_free_bytes;
        // The most that may wait on disk at once.
        std::uint64_t most_on_disk;
    } const cases[] = {
        // Room for the texts of two answers: less than what the rests of all five would take.
        { "the spool's total", 2 * TEXT_BYTES, 0, 2 * TEXT_BYTES },
        // More free space than any disk has.
        { "the free space kept", 1024 * TEXT_BYTES, std::numeric_limits<std::uint64_t>::max() / 2, 0 },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        TempDir spool;
        auto const text = numbered_text(TEXT_BYTES);
        net::HttpRouter router;
        router.add("GET", "/own", [&](net::HttpRequest const&) { return net::HttpResponse::text(200, text); });
        net::HttpServerOptions options;
        options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
            .folder = spool.path(), .past_bytes = 256 * 1024, .after = std::chrono::milliseconds(50) };
        // The memory share is more than all the answers: only what goes to disk is bounded here.
        options.reader_backlog = std::make_shared<net::ReaderBacklog>(net::ReaderBacklogLimits {
            .memory_bytes = 1024 * TEXT_BYTES, .disk_bytes = tried.max_bytes, .keep_free_bytes = tried.keep_free_bytes });
        auto server = net::HttpServer::start(std::move(options), std::move(router));
        ASSERT_TRUE(server) << server.error();

        SlowReaderGroup readers;
        ASSERT_NO_FATAL_FAILURE(readers.ask((*server)->port(), "/own", READERS));
        // Each takes a little now and then, for many times as long as an answer is let go on before its rest
        // would go to disk.
        std::uintmax_t most_on_disk = 0;
        auto const until = std::chrono::steady_clock::now() + 20 * std::chrono::milliseconds(50);
        while (std::chrono::steady_clock::now() < until) {
            ASSERT_NO_FATAL_FAILURE(readers.take_a_little());
            most_on_disk = std::max(most_on_disk, bytes_in(spool.path()));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_LE(most_on_disk, tried.most_on_disk);
        readers.take_the_rest(text);
        (*server)->stop();
        EXPECT_EQ(files_in(spool.path()), 0u);
    }
}

namespace {

// A bound over what waits for readers whose memory share is small beside the answers of a few slow clients.
std::shared_ptr<net::ReaderBacklog> small_backlog(std::uint64_t disk_bytes, std::uint64_t keep_free_bytes)
{
    return std::make_shared<net::ReaderBacklog>(net::ReaderBacklogLimits {
        .memory_bytes = ANSWER_BYTES, .disk_bytes = disk_bytes, .keep_free_bytes = keep_free_bytes });
}

// The routes of the tests of the bound: an answer's own text, a text answers share, a stream's piece, and work that
// costs nothing to answer (on the I/O thread) or a handler on the pool.
net::HttpRouter bounded_routes(std::shared_ptr<std::string const> const& text)
{
    net::HttpRouter router;
    router.add("GET", "/own", [text](net::HttpRequest const&) { return net::HttpResponse::text(200, *text); });
    router.add("GET", "/shared", [text](net::HttpRequest const&) {
        net::HttpResponse response;
        response.pieces = std::make_shared<net::TextSource>(std::vector<std::shared_ptr<std::string const>> { text });
        return response;
    });
    router.add("GET", "/stream", [text](net::HttpRequest const&) {
        auto stream = net::open_stream({ .max_waiting_bytes = 2 * text->size() });
        EXPECT_TRUE(stream.writer->try_write(*text));
        stream.writer->finish();
        net::HttpResponse response;
        response.stream = stream.body;
        return response;
    });
    router.add("GET", "/health", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "ok"); },
        net::HandlerThread::Io);
    router.add("GET", "/work", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "done"); });
    return router;
}

// The status of the answer to `path`, asked on a connection of its own.
int status_of(std::uint16_t port, std::string_view path)
{
    auto connection = RawConnection::open(port);
    if (!connection || !connection->send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", path)))
        return 0;
    auto const reply = connection->read_reply(EVENT_PATIENCE);
    if (!reply || !reply->starts_with("HTTP/1.1 "))
        return 0;
    return std::stoi(reply->substr(9, 3));
}

}

// Answers far under the spool's threshold wait in memory only while what waits for readers there stays within its
// share: past it, what slow clients keep waiting goes to disk, whatever it is made of, and still arrives whole.
TEST(SlowReaders, PastTheMemoryShareAnswersUnderTheSpoolsThresholdGoToDisk)
{
    constexpr std::size_t READERS = 2;
    TempDir spool;
    auto const text = std::make_shared<std::string const>(numbered_text(BEYOND_SEND_BUFFER_BYTES));
    auto const backlog = small_backlog(std::uint64_t { 1 } << 40, 0);
    net::HttpServerOptions options;
    options.reader_backlog = backlog;
    // Far above the answers: only the memory share sends them to disk.
    options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
        .folder = spool.path(), .past_bytes = 16 * BEYOND_SEND_BUFFER_BYTES, .after = std::chrono::milliseconds(50) };
    auto server = net::HttpServer::start(std::move(options), bounded_routes(text));
    ASSERT_TRUE(server) << server.error();

    for (std::string const path : { "/own", "/shared", "/stream" }) {
        SCOPED_TRACE(path);
        SlowReaderGroup readers;
        ASSERT_NO_FATAL_FAILURE(readers.ask((*server)->port(), path, READERS));
        // Each takes a little now and then, for many times as long as an answer is let go on before it would go to
        // disk.
        std::uintmax_t most_on_disk = 0;
        auto const until = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(2000));
        while (std::chrono::steady_clock::now() < until && most_on_disk == 0) {
            ASSERT_NO_FATAL_FAILURE(readers.take_a_little());
            most_on_disk = std::max(most_on_disk, bytes_in(spool.path()));
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_GT(most_on_disk, 0u) << "nothing went to disk past the memory share";
        if (path == "/stream") {
            for (std::size_t index = 0; index < READERS; ++index) {
                auto rest = readers.connections[index].read_until("\r\n0\r\n\r\n", EVENT_PATIENCE);
                ASSERT_TRUE(rest) << readers.connections[index].last_failure();
                EXPECT_EQ(chunked_body(readers.received[index] + *rest), std::optional(*text));
            }
        } else {
            readers.take_the_rest(*text);
        }
        auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while ((files_in(spool.path()) > 0 || backlog->figures().in_memory > 0) && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(files_in(spool.path()), 0u);
        EXPECT_EQ(backlog->figures().in_memory, 0u) << "an answer still counts after it was sent";
    }
    (*server)->stop();
}

// Once the memory share is taken and the disk takes no more (no share of it is left, or its file system is at the
// floor), the whole bound is reached: new work is refused with 503 while health is answered, and work is taken
// again once the readers have taken what waited for them.
TEST(SlowReaders, OnceTheWholeBoundIsReachedNewWorkIsRefusedAndHealthIsAnswered)
{
    struct Case {
        std::string_view name;
        std::uint64_t disk_bytes;
        std::uint64_t keep_free_bytes;
    } const cases[] = {
        { "no disk share", 0, 0 },
        { "the floor", std::uint64_t { 1 } << 40, std::numeric_limits<std::uint64_t>::max() / 2 },
    };
    for (auto const& tried : cases) {
        SCOPED_TRACE(tried.name);
        TempDir spool;
        auto const text = std::make_shared<std::string const>(numbered_text(BEYOND_SEND_BUFFER_BYTES));
        auto const backlog = small_backlog(tried.disk_bytes, tried.keep_free_bytes);
        net::HttpServerOptions options;
        options.reader_backlog = backlog;
        options.slow_answer_spool = net::HttpServerOptions::SlowAnswerSpool {
            .folder = spool.path(), .past_bytes = 256 * 1024, .after = std::chrono::milliseconds(50) };
        auto server = net::HttpServer::start(std::move(options), bounded_routes(text));
        ASSERT_TRUE(server) << server.error();
        auto const port = (*server)->port();

        SlowReaderGroup readers;
        ASSERT_NO_FATAL_FAILURE(readers.ask(port, "/own", 1));
        // The reader takes a little now and then, until its answer has tried the disk and found no room.
        auto const until = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(2000));
        while (std::chrono::steady_clock::now() < until && !backlog->full()) {
            ASSERT_NO_FATAL_FAILURE(readers.take_a_little());
            std::this_thread::sleep_for(10ms);
        }
        EXPECT_EQ(status_of(port, "/work"), 503) << "new work was taken on past the whole bound";
        EXPECT_EQ(status_of(port, "/health"), 200);
        EXPECT_EQ(files_in(spool.path()), 0u);

        readers.take_the_rest(*text);
        auto const gone = std::chrono::steady_clock::now() + EVENT_PATIENCE;
        while (backlog->full() && std::chrono::steady_clock::now() < gone)
            std::this_thread::sleep_for(5ms);
        EXPECT_EQ(status_of(port, "/work"), 200) << "work was refused once the readers had it all";
        (*server)->stop();
    }
}
