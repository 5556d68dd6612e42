#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/document_room.h"
#include "net/http_server.h"
#include "support/held_requests.h"
#include "support/raw_connection.h"
#include "support/temp_dir.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// How long a connection lives: a client that ends its side still gets its answer, one that leaves is seen to
// leave, a session owes its answer whatever else completes meanwhile, a slow reader gets all of it, and an
// answer given after the server has gone touches nothing.

namespace {

// An answer's body of `length` bytes made as it is sent, which fulfils `released` once the server has let go of
// it.
class GeneratedPieces final : public net::PieceSource {
public:
    GeneratedPieces(std::uint64_t length, std::shared_ptr<std::promise<void>> released)
        : m_length(length)
        , m_released(std::move(released))
    {
    }
    ~GeneratedPieces() override { m_released->set_value(); }

    std::uint64_t length() const override { return m_length; }
    Result<void> next(std::size_t count, std::string& target) override
    {
        target.assign(count, 'x');
        return {};
    }

private:
    std::uint64_t m_length;
    std::shared_ptr<std::promise<void>> m_released;
};

class ConnectionLifetimeTest : public ::testing::Test {
protected:
    void start(net::HttpServerOptions options = {})
    {
        net::HttpRouter router;
        router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
        router.add("GET", "/inline", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "inline"); },
            net::HandlerThread::Io);
        router.add("GET", "/held", [held = held](net::HttpRequest const& request) {
            return held->hold(request, net::HttpResponse::text(200, "held"));
        });
        router.add("GET", "/slow", [](net::HttpRequest const&) {
            std::this_thread::sleep_for(200ms);
            return net::HttpResponse::text(200, "slow");
        });
        router.add_async("GET", "/async", [](net::HttpRequest, net::HttpResponder responder) {
            responder.reply_from_pool([] {
                std::this_thread::sleep_for(200ms);
                return net::HttpResponse::text(200, "async");
            });
        });
        router.add("GET", "/stream", [this](net::HttpRequest const&) {
            auto stream = net::open_stream();
            {
                std::lock_guard lock(mutex);
                writers.push_back(stream.writer);
            }
            writer_added.notify_all();
            net::HttpResponse response;
            response.content_type = "text/event-stream";
            response.stream = std::move(stream.body);
            return response;
        });
        router.add("GET", "/file", [this](net::HttpRequest const&) {
            auto source = net::FileSource::open(file_path);
            if (!source)
                return net::HttpResponse::text(404, source.error());
            net::HttpResponse response = net::HttpResponse::text(200, {}, "application/octet-stream");
            response.pieces = std::move(*source);
            return response;
        });
        router.add("GET", "/pieces", [this](net::HttpRequest const&) {
            net::HttpResponse response = net::HttpResponse::text(200, {}, "application/octet-stream");
            std::lock_guard lock(mutex);
            response.pieces = std::move(pieces);
            return response;
        });
        auto started = net::HttpServer::start(std::move(options), std::move(router));
        ASSERT_TRUE(started) << started.error();
        server = std::move(*started);
    }

    void TearDown() override
    {
        held->release();
        if (server)
            server->stop();
    }

    std::shared_ptr<net::StreamWriter> wait_for_writer()
    {
        std::unique_lock lock(mutex);
        if (!writer_added.wait_for(lock, EVENT_PATIENCE, [&] { return !writers.empty(); }))
            return nullptr;
        return writers.front();
    }

    std::shared_ptr<HeldRequests> held = std::make_shared<HeldRequests>();
    std::mutex mutex;
    std::condition_variable writer_added;
    std::vector<std::shared_ptr<net::StreamWriter>> writers;
    std::filesystem::path file_path;
    // The body of "/pieces", handed to the one request that asks for it.
    std::shared_ptr<net::PieceSource> pieces;
    std::unique_ptr<net::HttpServer> server;
};

std::string ask(std::string const& path, std::string const& extra_headers = "")
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra_headers + "\r\n";
}

}

TEST_F(ConnectionLifetimeTest, AClientThatEndsItsSideAfterAskingIsStillAnswered)
{
    start();
    // As `nc -N` and some scripts do: the request, then the end of the client's input while it reads on.
    for (std::string const path : { "/inline", "/slow", "/async", "/short" }) {
        for (std::string const connection_header : { "Connection: close\r\n", "" }) {
            auto connection = RawConnection::open(server->port());
            ASSERT_TRUE(connection);
            ASSERT_TRUE(connection->send(ask(path, connection_header)));
            connection->shut_down_sending();
            auto reply = connection->read_reply(EVENT_PATIENCE);
            ASSERT_TRUE(reply) << path << " " << connection_header << ": no answer";
            EXPECT_TRUE(reply->starts_with("HTTP/1.1 200")) << *reply;
            EXPECT_TRUE(reply->ends_with(path.substr(1))) << *reply;
            EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE)) << path << ": the connection stayed open";
        }
    }
    // Two requests sent at once before the end of input are both answered.
    auto both = RawConnection::open(server->port());
    ASSERT_TRUE(both && both->send(ask("/slow") + ask("/short")));
    both->shut_down_sending();
    auto first = both->read_reply(EVENT_PATIENCE);
    auto second = both->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(first && second);
    EXPECT_TRUE(first->ends_with("slow")) << *first;
    EXPECT_TRUE(second->ends_with("short")) << *second;
}

TEST_F(ConnectionLifetimeTest, AHandlerLearnsThatItsClientLeftEvenWithAnotherRequestSentBehindIt)
{
    start();
    for (bool pipelined : { false, true }) {
        held = std::make_shared<HeldRequests>();
        server->stop();
        start();
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection);
        ASSERT_TRUE(connection->send(ask("/held") + (pipelined ? ask("/short") : "")));
        ASSERT_TRUE(held->wait_for_entered(1));
        connection->abort();
        EXPECT_TRUE(held->wait_for_gone(GONE_WITHIN)) << (pipelined ? "with" : "without")
                                                      << " a request behind: the handler waited on for a client that had left";
    }
}

TEST_F(ConnectionLifetimeTest, AQuietStreamWhoseRequestEndsWithAnExtraLineEndStillReachesItsEnd)
{
    // A short idle time: a session that let itself go with it would end the stream long before its producer.
    start({ .keep_alive = 200ms });
    auto connection = RawConnection::open(server->port());
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(ask("/stream") + "\r\n"));
    auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_TRUE(head->starts_with("HTTP/1.1 200")) << *head;
    auto writer = wait_for_writer();
    ASSERT_TRUE(writer);
    // Quiet for several idle times: nothing is waited on here but the time itself.
    std::this_thread::sleep_for(1s);
    ASSERT_TRUE(writer->write("data: late\n\ndata: [DONE]\n\n")) << "the stream ended while its producer was quiet";
    writer->finish();
    auto body = connection->read_chunked_body(EVENT_PATIENCE);
    ASSERT_TRUE(body);
    EXPECT_EQ(*body, "data: late\n\ndata: [DONE]\n\n");
    // The extra line end was no request: the connection serves the next one.
    ASSERT_TRUE(connection->send(ask("/short")));
    auto next = connection->read_reply(EVENT_PATIENCE);
    ASSERT_TRUE(next);
    EXPECT_TRUE(next->ends_with("short")) << *next;
}

TEST_F(ConnectionLifetimeTest, AClientThatReadsSlowlyButSteadilyGetsTheWholeFile)
{
    TempDir dir;
    file_path = dir / "big.bin";
    std::string content;
    content.reserve(8 * 1024 * 1024);
    for (int index = 0; content.size() < 8 * 1024 * 1024; ++index)
        content += fmt::format("{:08}", index);
    std::ofstream(file_path, std::ios::binary) << content;
    // The time without progress is far longer than any pause of a client that takes a kilobyte every ten
    // milliseconds, however busy the machine. At that pace, though, the room for the next piece of the answer
    // comes only after many such times: a server that counted from the start of a write instead of from the last
    // byte the client took would cut this client during its slow part.
    constexpr auto IDLE = 3s;
    start({ .write_idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(IDLE * TIMING_SLACK) });
    auto connection = RawConnection::open(server->port(), 4096);
    ASSERT_TRUE(connection);
    ASSERT_TRUE(connection->send(ask("/file")));
    auto head = connection->read_until("\r\n\r\n", EVENT_PATIENCE);
    ASSERT_TRUE(head);
    EXPECT_NE(head->find(fmt::format("Content-Length: {}\r\n", content.size())), std::string::npos) << *head;
    // Slowly for twice that time, then the rest at once.
    auto const slow_until = std::chrono::steady_clock::now() + 2 * IDLE;
    std::string received;
    while (received.size() < content.size()) {
        bool const slow = std::chrono::steady_clock::now() < slow_until;
        auto const wanted = std::min<std::size_t>(slow ? 1024 : 64 * 1024, content.size() - received.size());
        auto piece = connection->read_exactly(wanted, EVENT_PATIENCE);
        ASSERT_TRUE(piece) << "cut after " << received.size() << " of " << content.size() << " bytes";
        received += *piece;
        if (slow)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(received == content);
}

TEST_F(ConnectionLifetimeTest, AClientThatTakesNothingIsGivenUp)
{
    // The answer's pieces come from a source that tells when the server has let go of it: the session closed.
    constexpr std::size_t LENGTH = 16 * 1024 * 1024;
    auto released = std::make_shared<std::promise<void>>();
    pieces = std::make_shared<GeneratedPieces>(LENGTH, released);
    start({ .write_idle_timeout = 300ms });
    auto connection = RawConnection::open(server->port(), 4096);
    ASSERT_TRUE(connection && connection->send(ask("/pieces")));
    ASSERT_TRUE(connection->read_until("\r\n\r\n", EVENT_PATIENCE));
    // The reader takes nothing more; the server gives up once nothing was taken for its time.
    ASSERT_EQ(released->get_future().wait_for(EVENT_PATIENCE), std::future_status::ready) << "a client that took nothing kept its answer";
    std::size_t drained = 0;
    while (auto piece = connection->read_exactly(4096, EVENT_PATIENCE))
        drained += piece->size();
    EXPECT_LT(drained, LENGTH) << "a client that took nothing kept its answer coming";
}

TEST(HttpResponderLifetime, AnAnswerGivenAfterTheServerHasGoneTouchesNothing)
{
    std::promise<net::HttpResponder> kept;
    net::HttpRouter router;
    router.add_async("GET", "/later", [&kept](net::HttpRequest, net::HttpResponder responder) { kept.set_value(responder); });
    auto server = net::HttpServer::start({}, std::move(router));
    ASSERT_TRUE(server) << server.error();
    auto connection = RawConnection::open((*server)->port());
    ASSERT_TRUE(connection && connection->send(ask("/later")));
    auto future = kept.get_future();
    ASSERT_EQ(future.wait_for(EVENT_PATIENCE), std::future_status::ready);
    auto responder = std::make_optional(future.get());

    (*server)->stop();
    server->reset();
    // Another thread answers and lets the last copy go, long after the loops and the server have gone.
    std::thread([responder = std::move(responder)]() mutable {
        responder->reply(net::HttpResponse::text(200, "too late"));
        responder->reply_from_pool([] { return net::HttpResponse::text(200, "too late"); });
        responder.reset();
    }).join();
    EXPECT_TRUE(connection->closed_by_server(EVENT_PATIENCE));
}

TEST(HttpServerLoops, AnExceptionOnAnEventLoopEndsOnlyItsOwnWork)
{
    net::HttpRouter router;
    router.add_async("GET", "/throws-on-the-loop", [](net::HttpRequest, net::HttpResponder responder) {
        boost::asio::post(responder.executor(), [] { throw std::runtime_error("thrown on the loop"); });
        responder.reply(net::HttpResponse::text(200, "posted"));
    });
    router.add("GET", "/short", [](net::HttpRequest const&) { return net::HttpResponse::text(200, "short"); });
    auto server = net::HttpServer::start({ .io_threads = 1 }, std::move(router));
    ASSERT_TRUE(server) << server.error();
    for (int round = 0; round < 3; ++round) {
        auto connection = RawConnection::open((*server)->port());
        ASSERT_TRUE(connection && connection->send(ask("/throws-on-the-loop")));
        auto reply = connection->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(reply);
        EXPECT_TRUE(reply->ends_with("posted")) << *reply;
        // The one loop still serves everyone.
        auto next = RawConnection::open((*server)->port());
        ASSERT_TRUE(next && next->send(ask("/short")));
        auto served = next->read_reply(EVENT_PATIENCE);
        ASSERT_TRUE(served) << "round " << round;
        EXPECT_TRUE(served->ends_with("short")) << *served;
    }
}

TEST_F(ConnectionLifetimeTest, AClientThatClosesOrResetsWhileItsHandlerWaitsForRoomIsGoneAtOnce)
{
    // A door whose large share one room holds: the handler's room waits there for as long as its caller is there.
    DocumentDoor door(64 * 1024 * 1024);
    auto held_room = door.admit(48 * 1024 * 1024, {});
    ASSERT_TRUE(held_room);
    auto ended = std::make_shared<std::promise<std::string>>();
    net::HttpRouter router;
    router.add("GET", "/room", [&door, ended](net::HttpRequest const& request) {
        auto room = door.admit(40 * 1024 * 1024, request.caller());
        ended->set_value(room ? std::string("admitted") : room.error());
        return net::HttpResponse::text(room ? 200 : 503, room ? "room" : room.error());
    });
    auto started = net::HttpServer::start({}, std::move(router));
    ASSERT_TRUE(started) << started.error();
    server = std::move(*started);

    for (bool const reset : { false, true }) {
        SCOPED_TRACE(reset ? "the connection is reset" : "the client closes its side, as a browser closing its tab");
        *ended = std::promise<std::string>();
        auto outcome = ended->get_future();
        auto connection = RawConnection::open(server->port());
        ASSERT_TRUE(connection && connection->send(ask("/room")));
        while (door.waiting() == 0)
            std::this_thread::sleep_for(1ms);
        auto const left = std::chrono::steady_clock::now();
        if (reset)
            connection->abort();
        else
            connection->shut_down_sending();
        ASSERT_EQ(outcome.wait_for(EVENT_PATIENCE), std::future_status::ready);
        EXPECT_EQ(outcome.get(), NO_ROOM_FOR_DOCUMENT);
        EXPECT_LT(std::chrono::steady_clock::now() - left, scaled(2s)) << "the wait outlived its caller";
        EXPECT_EQ(door.waiting(), 0u);
    }
}
