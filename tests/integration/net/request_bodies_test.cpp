#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/files.h"
#include "json/strict_json.h"
#include "net/http_server.h"
#include "support/folder_files.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/slow_clients.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// Request bodies: the memory they hold (never what they announce), the least rate they must keep, and the files
// large ones go to as they arrive.

namespace {

constexpr std::size_t KIB = 1024;
constexpr std::size_t MIB = 1024 * KIB;

std::string body_head(std::string const& path, std::size_t length)
{
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n", path, length);
}

std::string chunked_head(std::string const& path)
{
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n", path);
}

std::string as_chunk(std::string_view bytes)
{
    return fmt::format("{:x}\r\n{}\r\n", bytes.size(), bytes);
}

// The bytes of a body that tell where they lie, so a body put together wrongly is seen.
std::string numbered_bytes(std::size_t count)
{
    std::string bytes;
    bytes.reserve(count);
    for (std::size_t index = 0; bytes.size() < count; ++index)
        bytes += fmt::format("{:08x}", index);
    bytes.resize(count);
    return bytes;
}

std::string reply_body(std::string const& reply)
{
    return reply.substr(reply.find("\r\n\r\n") + 4);
}

// Routes that tell how the body reached them: "/echo" answers its size, "/held" the same once the test lets
// it go, "/where" whether it came in memory or in a file, and that file's bytes when they equal the body sent.
net::HttpRouter body_router(std::shared_ptr<HeldRequests> const& held, std::string expected = {})
{
    net::HttpRouter router;
    router.add("POST", "/echo", [](net::HttpRequest const& request) { return net::HttpResponse::text(200, std::to_string(request.body.size())); });
    router.add("POST", "/held", [held](net::HttpRequest const& request) {
        return held->hold(request, net::HttpResponse::text(200, std::to_string(request.body.size())));
    });
    router.add("POST", "/where", [expected = std::move(expected)](net::HttpRequest const& request) {
        if (!request.body_file)
            return net::HttpResponse::text(200, fmt::format("memory {} {}", request.body.size(), request.body == expected));
        auto const& file = *request.body_file;
        auto stored = read_file(file.path());
        bool const same = stored && *stored == expected && file.size() == expected.size() && request.body.empty();
        return net::HttpResponse::text(200, fmt::format("file {} {}", file.size(), same));
    });
    return router;
}

// The server makes and removes a body's file on its own thread, when a head arrives or a connection closes,
// which this side cannot see happen: the folder is looked at until it holds `count` files.
bool files_within(std::filesystem::path const& folder, std::size_t count, std::chrono::milliseconds patience = EVENT_PATIENCE)
{
    auto const deadline = std::chrono::steady_clock::now() + patience;
    while (files_in(folder) != count) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

std::optional<double> small_post_ms(std::uint16_t port)
{
    return answer_time_ms(port, body_head("/echo", 100) + std::string(100, 's'));
}

}

TEST(RequestBodies, AnnouncedLengthsTakeNoMemoryAndDrippingBodiesAreCut)
{
    auto held = std::make_shared<HeldRequests>();
    // Memory for two announced bodies at most, were lengths counted; the grace scaled down from seconds.
    auto server = net::HttpServer::start({ .max_body_memory = 64 * 1024 * 1024, .body_grace = 1500ms }, body_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();

    struct Drip {
        char const* name;
        std::string head;
        std::string drop;
    };
    std::vector<Drip> const drips {
        { "announced lengths", body_head("/echo", 32 * 1024 * 1024), "d" },
        { "chunks", chunked_head("/echo"), as_chunk("d") },
    };
    for (auto const& drip : drips) {
        std::vector<RawConnection> drippers;
        for (int index = 0; index < 9; ++index) {
            auto connection = RawConnection::open(port);
            ASSERT_TRUE(connection && connection->send(drip.head + drip.drop)) << drip.name;
            drippers.push_back(std::move(*connection));
        }
        auto const began = std::chrono::steady_clock::now();
        // Small requests go on being answered at once while the drip goes on.
        for (int probe = 0; probe < 3; ++probe) {
            auto const took = small_post_ms(port);
            ASSERT_TRUE(took) << drip.name << ": a small POST was refused";
            EXPECT_LT(*took, PROMPT_ANSWER_MS) << drip.name;
            for (auto& dripper : drippers)
                (void)dripper.send(drip.drop);
        }
        // Far below the least rate: each is cut once its grace has passed, with a 408, long before a body that
        // sends nothing is cut for it (30 s).
        for (auto& dripper : drippers) {
            auto reply = dripper.read_until("\r\n\r\n", EVENT_PATIENCE);
            ASSERT_TRUE(reply) << drip.name << ": a dripping body was never cut";
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 408")) << drip.name << ": " << *reply;
        }
        EXPECT_LT(std::chrono::steady_clock::now() - began, scaled(15s)) << drip.name;
    }
    (*server)->stop();
}

TEST(RequestBodies, ABodyThatFindsNoRoomWaitsWithoutItsRateRunningAndThenGoesOn)
{
    auto held = std::make_shared<HeldRequests>();
    // A short grace and a least rate that the body meets only without the wait: one that waited for memory (a
    // second at least, below) with its rate clock running would be cut long before its turn came, while the
    // whole body, read from the connection's buffers, has many seconds to spare. The wait for memory itself
    // lasts as long as the test may: a slow machine must not see it end before the memory is given back.
    auto server = net::HttpServer::start({ .max_body_memory = 256 * KIB,
                                             .small_body_bytes = 16 * KIB,
                                             .body_memory_wait = EVENT_PATIENCE,
                                             .min_body_bytes_per_second = 32 * KIB,
                                             .body_grace = 200ms },
        body_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    std::string const large(600 * KIB, 'L');

    // The first body is larger than all the memory: it goes past the limit alone, and its handler holds it.
    auto first = RawConnection::open(port);
    ASSERT_TRUE(first && first->send(body_head("/held", large.size()) + large));
    ASSERT_TRUE(held->wait_for_entered(1));
    // The second finds no room and waits, unanswered.
    auto second = RawConnection::open(port);
    ASSERT_TRUE(second && second->send(body_head("/held", large.size()) + large));
    EXPECT_FALSE(second->read_until("\r\n\r\n", scaled(1s))) << second->unread();
    // A small body is taken all the same.
    auto const small = small_post_ms(port);
    ASSERT_TRUE(small) << "a small POST was held up by the large bodies";
    EXPECT_LT(*small, PROMPT_ANSWER_MS);

    held->release();
    auto answered_first = first->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(answered_first);
    EXPECT_EQ(reply_body(*answered_first), std::to_string(large.size()));
    auto answered_second = second->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(answered_second) << "the waiting body never went on";
    EXPECT_TRUE(answered_second->starts_with("HTTP/1.1 200")) << *answered_second;
    EXPECT_EQ(reply_body(*answered_second), std::to_string(large.size()));
    (*server)->stop();
}

TEST(RequestBodies, ABodyThatWaitsTooLongForMemoryGets503)
{
    auto held = std::make_shared<HeldRequests>();
    auto server = net::HttpServer::start(
        { .max_body_memory = 256 * KIB, .small_body_bytes = 16 * KIB, .body_memory_wait = 300ms }, body_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    std::string const large(600 * KIB, 'L');

    auto first = RawConnection::open(port);
    ASSERT_TRUE(first && first->send(body_head("/held", large.size()) + large));
    ASSERT_TRUE(held->wait_for_entered(1));
    auto second = RawConnection::open(port);
    ASSERT_TRUE(second && second->send(body_head("/held", large.size())));
    (void)second->send(large);
    auto refused = second->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(refused) << "the wait for memory never ended";
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 503")) << *refused;
    EXPECT_TRUE(second->closed_by_server(EVENT_PATIENCE));
    held->release();
    ASSERT_TRUE(first->read_reply(EVENT_PATIENCE));
    (*server)->stop();
}

TEST(RequestBodies, BodiesThatAllGrowPastTheMemoryStillAllEnd)
{
    auto held = std::make_shared<HeldRequests>();
    auto server = net::HttpServer::start({ .max_body_memory = 256 * KIB, .small_body_bytes = 16 * KIB }, body_router(held));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();

    // Three bodies, each larger than all the memory, sent side by side a piece at a time: each takes what
    // memory there is before any is whole. Were each to wait for the others, none would ever end.
    constexpr std::size_t LENGTH = 600 * KIB;
    constexpr std::size_t PIECE = 16 * KIB;
    std::vector<RawConnection> senders;
    for (int index = 0; index < 3; ++index) {
        auto connection = RawConnection::open(port);
        ASSERT_TRUE(connection && connection->send(body_head("/echo", LENGTH)));
        senders.push_back(std::move(*connection));
    }
    std::vector<std::jthread> threads;
    for (auto& sender : senders) {
        threads.emplace_back([&sender] {
            for (std::size_t sent = 0; sent < LENGTH; sent += PIECE)
                (void)sender.send(std::string(PIECE, 'p'));
        });
    }
    threads.clear();
    for (auto& sender : senders) {
        auto reply = sender.read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << "a body never ended";
        EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
        EXPECT_EQ(reply_body(*reply), std::to_string(LENGTH));
    }
    (*server)->stop();
}

TEST(RequestBodies, BodiesPastTheRoutesSizeReachItInAFileThatGoesWithTheRequest)
{
    TempDir spool;
    auto const folder = spool / "incoming";
    constexpr std::size_t PAST = 64 * KIB;
    auto held = std::make_shared<HeldRequests>();
    auto const guard = [folder](net::HttpRequest const&, net::BodyAllowance& body) -> std::optional<net::HttpResponse> {
        body.spool = net::BodyAllowance::Spool { folder, PAST };
        return std::nullopt;
    };

    struct Case {
        char const* name;
        std::size_t length;
        bool chunked;
        char const* where;
    };
    Case const cases[] {
        { "a short announced body", 10 * KIB, false, "memory" },
        { "a body announced at the size", PAST, false, "memory" },
        { "a long announced body", 300 * KIB, false, "file" },
        { "a short chunked body", 10 * KIB, true, "memory" },
        // Begun in memory, moved to its file once it grows past the size.
        { "a long chunked body", 300 * KIB, true, "file" },
    };
    for (auto const& test : cases) {
        auto const bytes = numbered_bytes(test.length);
        auto server = net::HttpServer::start({}, body_router(held, bytes), guard);
        ASSERT_TRUE(server) << server.error();
        auto connection = RawConnection::open((*server)->port());
        ASSERT_TRUE(connection);
        if (test.chunked) {
            ASSERT_TRUE(connection->send(chunked_head("/where")));
            for (std::size_t offset = 0; offset < bytes.size(); offset += 7000)
                ASSERT_TRUE(connection->send(as_chunk(std::string_view(bytes).substr(offset, 7000))));
            ASSERT_TRUE(connection->send("0\r\n\r\n"));
        } else {
            ASSERT_TRUE(connection->send(body_head("/where", bytes.size()) + bytes));
        }
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply) << test.name;
        EXPECT_EQ(reply_body(*reply), fmt::format("{} {} true", test.where, test.length)) << test.name;
        // The file went before the answer did.
        EXPECT_EQ(files_in(folder), 0u) << test.name;
        (*server)->stop();
    }
}

TEST(RequestBodies, ABodysFileGoesWhenItsClientLeavesOrTheServerStops)
{
    TempDir spool;
    auto const folder = spool / "incoming";
    auto held = std::make_shared<HeldRequests>();
    auto const guard = [folder](net::HttpRequest const&, net::BodyAllowance& body) -> std::optional<net::HttpResponse> {
        body.spool = net::BodyAllowance::Spool { folder, 16 * KIB };
        return std::nullopt;
    };
    auto server = net::HttpServer::start({}, body_router(held), guard);
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();

    // A client that leaves halfway through its body.
    auto leaving = RawConnection::open(port);
    ASSERT_TRUE(leaving && leaving->send(body_head("/echo", 1024 * KIB) + std::string(100 * KIB, 'h')));
    ASSERT_TRUE(files_within(folder, 1)) << "the body did not go to a file";
    leaving->abort();
    EXPECT_TRUE(files_within(folder, 0)) << "the file of a body whose client left stayed";

    // A body whose handler holds it, and one on its way, when the server stops.
    auto handled = RawConnection::open(port);
    ASSERT_TRUE(handled && handled->send(body_head("/held", 100 * KIB) + std::string(100 * KIB, 'k')));
    ASSERT_TRUE(held->wait_for_entered(1));
    auto arriving = RawConnection::open(port);
    ASSERT_TRUE(arriving && arriving->send(body_head("/echo", 1024 * KIB) + std::string(100 * KIB, 'a')));
    ASSERT_TRUE(files_within(folder, 2));
    (*server)->stop();
    EXPECT_EQ(files_in(folder), 0u);
}

// What a handler makes of a body counts with the bodies: a document whose values find no room waits for it,
// and is refused when none comes, while a small document is read at once.
TEST(RequestBodies, TheValuesOfADocumentCountWithTheBodiesAndWaitForRoom)
{
    auto held = std::make_shared<HeldRequests>();
    net::HttpRouter router;
    auto read = [held](net::HttpRequest const& request, bool hold) {
        auto document = json::parse_request_json(request.body, json::DuplicateKeys::LastWins);
        if (!document)
            return net::HttpResponse::text(503, document.error());
        auto answer = net::HttpResponse::text(200, document->is_array() ? std::to_string(document->size()) : "object");
        return hold ? held->hold(request, std::move(answer)) : answer;
    };
    router.add("POST", "/read", [read](net::HttpRequest const& request) { return read(request, false); });
    router.add("POST", "/read-held", [read](net::HttpRequest const& request) { return read(request, true); });
    // Bodies of this test are all small ones: only what is made of them waits.
    auto server = net::HttpServer::start({ .max_body_memory = MIB, .small_body_bytes = 256 * KIB, .body_memory_wait = 500ms },
        std::move(router));
    ASSERT_TRUE(server) << server.error();
    auto const port = (*server)->port();
    // Some 120 KB of text whose values take about four megabytes: past what a small document may take.
    std::string large = "[{}";
    for (int index = 1; index < 40'000; ++index)
        large += ",{}";
    large += "]";
    auto const post = [&](std::string const& path, std::string const& body) {
        auto connection = RawConnection::open(port);
        EXPECT_TRUE(connection && connection->send(body_head(path, body.size()) + body));
        return connection;
    };

    // The first goes past the limit alone, and its handler keeps its values.
    auto first = post("/read-held", large);
    ASSERT_TRUE(held->wait_for_entered(1));
    // The second finds no room until it gives up.
    auto second = post("/read", large);
    auto refused = second->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->starts_with("HTTP/1.1 503")) << *refused;
    EXPECT_EQ(reply_body(*refused), "no memory is free to read the document now; try again later");
    // A small document is read at once all the same.
    auto const began = std::chrono::steady_clock::now();
    auto small = post("/read", R"({"name":"small"})");
    auto answered_small = small->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(answered_small);
    EXPECT_EQ(reply_body(*answered_small), "object");
    auto const took_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
    EXPECT_LT(took_ms, PROMPT_ANSWER_MS);

    // Once the first is done, its memory serves the next.
    held->release();
    auto answered_first = first->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(answered_first);
    EXPECT_EQ(reply_body(*answered_first), "40000");
    auto third = post("/read", large);
    auto answered_third = third->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(answered_third);
    EXPECT_EQ(reply_body(*answered_third), "40000");
    (*server)->stop();
}
