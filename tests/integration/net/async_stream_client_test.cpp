#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/unique_fd.h"
#include "net/async_http_client.h"
#include "support/held_requests.h"
#include "support/timing_slack.h"

using namespace zolta;
using namespace std::chrono_literals;

// The streaming form of the asynchronous client against a peer that the test plays by hand, byte by byte: the
// head and the pieces of a reply as they come, in chunked and in counted bodies however they are split, flow
// control that stops reading the peer, and the ways a call ends (the peer closes early, the caller cancels or
// stops it, the reader is done, the loop ends).

namespace {

// A connection the test answers on, as the peer.
class StreamPeerConnection {
public:
    explicit StreamPeerConnection(UniqueFd socket)
        : m_socket(std::move(socket))
    {
    }

    // The request's head and its counted body, as received.
    std::string read_request()
    {
        std::string received;
        while (received.find("\r\n\r\n") == std::string::npos) {
            if (!receive_into(received))
                return received;
        }
        auto const head_end = received.find("\r\n\r\n") + 4;
        std::size_t length = 0;
        if (auto at = received.find("Content-Length: "); at != std::string::npos && at < head_end)
            length = std::stoul(received.substr(at + 16));
        while (received.size() < head_end + length) {
            if (!receive_into(received))
                break;
        }
        return received;
    }

    bool write(std::string_view bytes) const
    {
        while (!bytes.empty()) {
            auto const sent = ::send(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
        return true;
    }

    // Writes what the connection takes now without waiting; answers how much that was.
    std::size_t write_what_fits(std::string_view bytes) const
    {
        auto const sent = ::send(m_socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }

    // True once the client has closed or reset the connection, within `patience`.
    bool closed_by_client(std::chrono::milliseconds patience) const
    {
        auto const deadline = std::chrono::steady_clock::now() + patience;
        char buffer[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd readable { .fd = m_socket.get(), .events = POLLIN, .revents = 0 };
            if (::poll(&readable, 1, 50) <= 0)
                continue;
            auto const count = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
            if (count <= 0)
                return true;
        }
        return false;
    }

    void close() { m_socket = UniqueFd(); }

    // Ends both directions without closing the descriptor, so that a write blocked on it on another thread
    // returns.
    void shut_down() const { ::shutdown(m_socket.get(), SHUT_RDWR); }

private:
    bool receive_into(std::string& received) const
    {
        pollfd readable { .fd = m_socket.get(), .events = POLLIN, .revents = 0 };
        if (::poll(&readable, 1, static_cast<int>(EVENT_PATIENCE.count())) <= 0)
            return false;
        char buffer[64 * 1024];
        auto const count = ::recv(m_socket.get(), buffer, sizeof(buffer), 0);
        if (count <= 0)
            return false;
        received.append(buffer, static_cast<std::size_t>(count));
        return true;
    }

    UniqueFd m_socket;
};

// A listening socket on 127.0.0.1 whose connections the test accepts one by one.
class StreamPeer {
public:
    StreamPeer()
        : m_listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address));
        ::listen(m_listener.get(), 8);
        socklen_t length = sizeof(address);
        ::getsockname(m_listener.get(), reinterpret_cast<sockaddr*>(&address), &length);
        m_port = ntohs(address.sin_port);
    }

    std::string url(std::string_view path = "/stream") const { return "http://127.0.0.1:" + std::to_string(m_port) + std::string(path); }

    // The next connection, when one comes within `patience`.
    std::optional<StreamPeerConnection> accept(std::chrono::milliseconds patience = EVENT_PATIENCE) const
    {
        pollfd readable { .fd = m_listener.get(), .events = POLLIN, .revents = 0 };
        if (::poll(&readable, 1, static_cast<int>(patience.count())) <= 0)
            return std::nullopt;
        UniqueFd connection(::accept4(m_listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.is_open())
            return std::nullopt;
        return StreamPeerConnection(std::move(connection));
    }

    // The listener goes: nothing more can connect.
    void close() { m_listener = UniqueFd(); }

private:
    UniqueFd m_listener;
    std::uint16_t m_port { 0 };
};

// What a streamed call handed over, recorded as it happened, with waits for each step.
struct StreamRecording {
    std::mutex mutex;
    std::condition_variable changed;
    std::optional<int> status;
    std::vector<HttpHeader> headers;
    std::string body;
    // Every byte handed over, kept in `body` or not.
    std::size_t received { 0 };
    // Off for bodies too large to keep: only `received` counts them.
    bool keep_body { true };
    std::size_t pieces { 0 };
    std::optional<HttpResult<HttpResponse>> outcome;
    // What the chunk handler answers once `body` holds that many bytes, and what it answers before.
    std::size_t done_at { SIZE_MAX };
    ReadControl control { ReadControl::Continue };

    bool wait(std::function<bool()> const& ready, std::chrono::milliseconds patience = EVENT_PATIENCE)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, patience, ready);
    }

    bool wait_for_body(std::size_t size) { return wait([&] { return received >= size; }); }
    bool wait_for_outcome(std::chrono::milliseconds patience = EVENT_PATIENCE) { return wait([&] { return outcome.has_value(); }, patience); }

    std::size_t body_size()
    {
        std::lock_guard lock(mutex);
        return received;
    }
};

// An event loop on a thread of its own, and calls made on it.
class StreamLoop {
public:
    StreamLoop()
        : m_thread([this] { m_context.run(); })
    {
    }

    ~StreamLoop() { end(); }

    // Stops the loop and destroys its context, as a server that stops does.
    void end()
    {
        if (!m_thread.joinable())
            return;
        m_work.reset();
        m_context.stop();
        m_thread.join();
        m_context.~io_context();
        new (&m_context) boost::asio::io_context(1);
    }

    std::shared_ptr<HttpStreamCall> stream(HttpRequest request, std::shared_ptr<StreamRecording> const& recording)
    {
        return http_stream_async(m_context.get_executor(), std::move(request),
            HttpStreamHandlers {
                .on_head = [recording](int status, std::vector<HttpHeader> const& headers) {
                    std::lock_guard lock(recording->mutex);
                    recording->status = status;
                    recording->headers = headers;
                    recording->changed.notify_all();
                    return ReadControl::Continue;
                },
                .on_chunk = [recording](std::string_view piece) {
                    std::lock_guard lock(recording->mutex);
                    if (recording->keep_body)
                        recording->body.append(piece);
                    recording->received += piece.size();
                    ++recording->pieces;
                    recording->changed.notify_all();
                    return recording->received >= recording->done_at ? ReadControl::Done : recording->control;
                },
                .done = [recording](HttpResult<HttpResponse> outcome) {
                    std::lock_guard lock(recording->mutex);
                    recording->outcome = std::move(outcome);
                    recording->changed.notify_all();
                },
            });
    }

    boost::asio::any_io_executor executor() { return m_context.get_executor(); }

    // Runs `work` on the loop and waits for it.
    void run(std::function<void()> work)
    {
        std::promise<void> ran;
        boost::asio::post(m_context, [&] {
            work();
            ran.set_value();
        });
        ran.get_future().wait();
    }

private:
    boost::asio::io_context m_context { 1 };
    std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> m_work { m_context.get_executor() };
    std::thread m_thread;
};

HttpRequest stream_request(std::string url)
{
    HttpRequest request;
    request.url = std::move(url);
    return request;
}

std::string chunk_of(std::string_view data)
{
    std::string framed;
    char size[32];
    std::snprintf(size, sizeof(size), "%zx\r\n", data.size());
    return framed.append(size).append(data).append("\r\n");
}

}

TEST(AsyncStreamClient, PiecesArriveAsThePeerSendsThemHoweverTheBodyIsFramedAndSplit)
{
    struct Write {
        std::string bytes;
        // All of the body handed over once these bytes are in.
        std::string body_so_far;
    };
    struct Case {
        char const* name;
        char const* head;
        std::vector<Write> writes;
    };
    std::vector<Case> const cases = {
        { "chunked, a chunk a write", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            { { chunk_of("data: one\n\n"), "data: one\n\n" }, { chunk_of("data: two\n\n"), "data: one\n\ndata: two\n\n" },
                { "0\r\n\r\n", "data: one\n\ndata: two\n\n" } } },
        { "chunked, framing split mid-size and mid-data", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n",
            { { "b\r", "" }, { "\ndata: o", "data: o" }, { "ne\n\n\r\n1", "data: one\n\n" },
                { "0\r\n0123456789abcdef\r\n0\r", "data: one\n\n0123456789abcdef" },
                { "\n\r\n", "data: one\n\n0123456789abcdef" } } },
        { "counted", "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n",
            { { "first half", "first half" }, { "other half", "first halfother half" } } },
        { "counted, a byte at a time", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n", { { "a", "a" }, { "b", "ab" }, { "c", "abc" } } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        StreamPeer peer;
        StreamLoop loop;
        auto recording = std::make_shared<StreamRecording>();
        auto call = loop.stream(stream_request(peer.url()), recording);
        auto connection = peer.accept();
        ASSERT_TRUE(connection);
        EXPECT_TRUE(connection->read_request().starts_with("GET /stream HTTP/1.1\r\n"));
        ASSERT_TRUE(connection->write(entry.head));
        ASSERT_TRUE(recording->wait([&] { return recording->status.has_value(); })) << "the head was not handed over alone";
        EXPECT_EQ(recording->status, 200);
        for (auto const& write : entry.writes) {
            ASSERT_TRUE(connection->write(write.bytes));
            // What these bytes complete is handed over before the peer sends any more.
            EXPECT_TRUE(recording->wait_for_body(write.body_so_far.size())) << "after " << write.bytes;
            std::lock_guard lock(recording->mutex);
            EXPECT_EQ(recording->body, write.body_so_far);
        }
        ASSERT_TRUE(recording->wait_for_outcome());
        ASSERT_TRUE(*recording->outcome) << recording->outcome->error().message;
        EXPECT_EQ((*recording->outcome)->status, 200);
        EXPECT_TRUE((*recording->outcome)->body.empty()) << "a streamed body was also kept";
    }
}

TEST(AsyncStreamClient, EachPieceIsHandedOverBeforeTheNextArrives)
{
    StreamPeer peer;
    StreamLoop loop;
    auto recording = std::make_shared<StreamRecording>();
    auto call = loop.stream(stream_request(peer.url()), recording);
    auto connection = peer.accept();
    ASSERT_TRUE(connection);
    connection->read_request();
    ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(connection->write(chunk_of("data: 1\n\n")));
    // The first event is handed over while the peer still holds the rest of its reply back.
    ASSERT_TRUE(recording->wait_for_body(9)) << "a piece waited for more of the body";
    EXPECT_EQ(recording->body, "data: 1\n\n");
    EXPECT_EQ(recording->headers.size(), 2u);
    ASSERT_TRUE(connection->write(chunk_of("data: 2\n\n") + "0\r\n\r\n"));
    ASSERT_TRUE(recording->wait_for_outcome());
    EXPECT_EQ(recording->body, "data: 1\n\ndata: 2\n\n");
}

TEST(AsyncStreamClient, AReplyThatIsNoSuccessIsReadWholeAndAPeerThatClosesEarlyFails)
{
    struct Case {
        char const* name;
        std::string reply;
        // The outcome: a reply with this body, or a failure with this partial body.
        bool succeeds;
        std::string body;
        std::string handed_over;
    };
    std::vector<Case> const cases = {
        { "a refusal", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 4\r\n\r\nbusy", true, "busy", "" },
        { "a refusal cut short", "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 40\r\n\r\nqueue is full", false,
            "queue is full", "" },
        { "a stream cut short", "HTTP/1.1 200 OK\r\nContent-Length: 40\r\n\r\nthe first", false, "", "the first" },
        { "a chunked stream cut short", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("data: a\n\n"), false,
            "", "data: a\n\n" },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        StreamPeer peer;
        StreamLoop loop;
        auto recording = std::make_shared<StreamRecording>();
        auto call = loop.stream(stream_request(peer.url()), recording);
        auto connection = peer.accept();
        ASSERT_TRUE(connection);
        connection->read_request();
        ASSERT_TRUE(connection->write(entry.reply));
        if (!entry.succeeds) {
            // Everything sent has been taken before the peer goes.
            if (!entry.handed_over.empty()) {
                ASSERT_TRUE(recording->wait_for_body(entry.handed_over.size()));
            }
            connection->close();
        }
        ASSERT_TRUE(recording->wait_for_outcome());
        EXPECT_EQ(recording->body, entry.handed_over);
        auto const& outcome = *recording->outcome;
        if (entry.succeeds) {
            ASSERT_TRUE(outcome) << outcome.error().message;
            EXPECT_EQ(outcome->body, entry.body);
            continue;
        }
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().kind, HttpErrorKind::Transport);
        EXPECT_TRUE(outcome.error().message.starts_with("error reading response body")) << outcome.error().message;
        EXPECT_TRUE(outcome.error().has_answer());
        EXPECT_EQ(outcome.error().partial_body, entry.body);
    }
}

TEST(AsyncStreamClient, APausedCallStopsReadingThePeerUntilItResumes)
{
    StreamPeer peer;
    StreamLoop loop;
    auto recording = std::make_shared<StreamRecording>();
    recording->keep_body = false;
    auto call = loop.stream(stream_request(peer.url()), recording);
    auto connection = peer.accept();
    ASSERT_TRUE(connection);
    connection->read_request();
    // Far more than the buffers of a connection on this machine hold.
    constexpr std::size_t BODY = 64 * 1024 * 1024;
    ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(BODY) + "\r\n\r\n"));
    std::string const block(64 * 1024, 'x');
    ASSERT_TRUE(connection->write(block));
    ASSERT_TRUE(recording->wait_for_body(1));
    loop.run([&] { call->pause(); });
    std::size_t const handed_before = recording->body_size();

    // The peer writes on while the connection takes its bytes, then cannot write any more.
    std::size_t sent = block.size();
    auto quiet_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - quiet_since < scaled(500ms) && sent < BODY) {
        auto const taken = connection->write_what_fits(std::string_view(block).substr(0, std::min(block.size(), BODY - sent)));
        sent += taken;
        if (taken > 0)
            quiet_since = std::chrono::steady_clock::now();
        else
            std::this_thread::sleep_for(5ms);
    }
    EXPECT_LT(sent, BODY) << "the paused call went on reading the peer";
    EXPECT_EQ(recording->body_size(), handed_before) << "pieces were handed over while paused";

    loop.run([&] { call->resume(); });
    std::thread writer([&connection, &block, sent]() mutable {
        while (sent < BODY) {
            auto const piece = std::string_view(block).substr(0, std::min(block.size(), BODY - sent));
            if (!connection->write(piece))
                return;
            sent += piece.size();
        }
    });
    // Tens of megabytes through an instrumented build take their time: the wait is for the end, not a speed.
    bool const ended = recording->wait_for_outcome();
    // A call that stalled leaves the writer blocked on a full connection: let it go before failing.
    if (!ended)
        connection->shut_down();
    writer.join();
    ASSERT_TRUE(ended) << recording->body_size() << " of " << BODY << " bytes handed over";
    ASSERT_TRUE(*recording->outcome) << recording->outcome->error().message;
    EXPECT_EQ(recording->body_size(), BODY);
    // The peer keeps the connection full, so each read finds far more than a few hundred bytes waiting.
    EXPECT_LT(recording->pieces, BODY / 2048) << "a large body was read in small steps";
}



TEST(AsyncStreamClient, ACancelOrAStopEndsTheCallAndItsConnectionAtOnce)
{
    struct Case {
        char const* name;
        std::function<void(StreamLoop&, HttpStreamCall&, std::stop_source&)> end;
    };
    std::vector<Case> const cases = {
        { "cancelled by the caller", [](StreamLoop& loop, HttpStreamCall& call, std::stop_source&) { loop.run([&] { call.cancel(); }); } },
        { "stopped through its token", [](StreamLoop&, HttpStreamCall&, std::stop_source& stop) { stop.request_stop(); } },
        { "stopped while paused", [](StreamLoop& loop, HttpStreamCall& call, std::stop_source& stop) {
             loop.run([&] { call.pause(); });
             stop.request_stop();
         } },
    };
    for (auto const& entry : cases) {
        SCOPED_TRACE(entry.name);
        StreamPeer peer;
        StreamLoop loop;
        auto recording = std::make_shared<StreamRecording>();
        std::stop_source stop;
        auto request = stream_request(peer.url());
        request.stop = stop.get_token();
        auto call = loop.stream(std::move(request), recording);
        auto connection = peer.accept();
        ASSERT_TRUE(connection);
        connection->read_request();
        ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("data: 1\n\n")));
        ASSERT_TRUE(recording->wait_for_body(9));
        auto const ended = std::chrono::steady_clock::now();
        entry.end(loop, *call, stop);
        ASSERT_TRUE(recording->wait_for_outcome(GONE_WITHIN));
        ASSERT_FALSE(*recording->outcome);
        EXPECT_EQ(recording->outcome->error().kind, HttpErrorKind::Cancelled);
        EXPECT_TRUE(connection->closed_by_client(GONE_WITHIN)) << "the connection outlived the call";
        EXPECT_LT(std::chrono::steady_clock::now() - ended, 2 * GONE_WITHIN);
    }
}

TEST(AsyncStreamClient, AReaderThatIsDoneLeavesAWholeReplysConnectionForTheNextCall)
{
    StreamPeer peer;
    StreamLoop loop;
    // The reader is done at the first event; the peer ends the reply right after it.
    auto recording = std::make_shared<StreamRecording>();
    recording->done_at = 9;
    auto call = loop.stream(stream_request(peer.url()), recording);
    auto connection = peer.accept();
    ASSERT_TRUE(connection);
    connection->read_request();
    ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("data: 1\n\n")));
    ASSERT_TRUE(recording->wait_for_body(9));
    ASSERT_TRUE(connection->write(chunk_of("ignored") + "0\r\n\r\n"));
    ASSERT_TRUE(recording->wait_for_outcome());
    ASSERT_TRUE(*recording->outcome) << recording->outcome->error().message;
    EXPECT_EQ(recording->body, "data: 1\n\n") << "a piece was handed over after the reader was done";

    // The next call goes on the same connection.
    auto next = std::make_shared<StreamRecording>();
    auto second = loop.stream(stream_request(peer.url()), next);
    EXPECT_TRUE(connection->read_request().starts_with("GET /stream HTTP/1.1\r\n")) << "the connection was not reused";
    ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"));
    ASSERT_TRUE(next->wait_for_outcome());
    EXPECT_TRUE(*next->outcome);
    EXPECT_EQ(next->body, "ok");

    // A reply that goes on after its reader is done is cut off a moment later, and counts as read.
    auto endless = std::make_shared<StreamRecording>();
    endless->done_at = 1;
    auto third = loop.stream(stream_request(peer.url()), endless);
    connection->read_request();
    ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("data: 1\n\n")));
    ASSERT_TRUE(endless->wait_for_outcome());
    EXPECT_TRUE(*endless->outcome);
    EXPECT_TRUE(connection->closed_by_client(EVENT_PATIENCE)) << "a reply that never ended kept its connection";
}

TEST(AsyncStreamClient, ARequestThatCouldNotBeSentIsHandedBackWhole)
{
    StreamPeer peer;
    auto const url = peer.url();
    peer.close();
    StreamLoop loop;
    auto recording = std::make_shared<StreamRecording>();
    auto request = stream_request(url);
    request.method = HttpMethod::Post;
    request.body = std::string(100'000, 'p');
    auto call = loop.stream(std::move(request), recording);
    ASSERT_TRUE(recording->wait_for_outcome());
    ASSERT_FALSE(*recording->outcome);
    EXPECT_TRUE(recording->outcome->error().never_sent);
    std::optional<HttpRequest> unsent;
    loop.run([&] { unsent = call->take_unsent_request(); });
    ASSERT_TRUE(unsent);
    EXPECT_EQ(unsent->url, url);
    EXPECT_EQ(unsent->body, std::string(100'000, 'p'));
    loop.run([&] { unsent = call->take_unsent_request(); });
    EXPECT_FALSE(unsent) << "handed back twice";
}

TEST(AsyncStreamClient, ALoopThatEndsLetsGoOfItsPausedCalls)
{
    StreamPeer peer;
    std::weak_ptr<StreamRecording> watched;
    std::weak_ptr<HttpStreamCall> watched_call;
    {
        StreamLoop loop;
        auto recording = std::make_shared<StreamRecording>();
        watched = recording;
        // The handlers hold what holds the call, as a relay's do: only the loop's end can let them go.
        auto holder = std::make_shared<std::shared_ptr<HttpStreamCall>>();
        *holder = http_stream_async(loop.executor(), stream_request(peer.url()),
            HttpStreamHandlers {
                .on_chunk = [recording, holder](std::string_view piece) {
                    std::lock_guard lock(recording->mutex);
                    recording->body.append(piece);
                    recording->received += piece.size();
                    recording->changed.notify_all();
                    return ReadControl::Continue;
                },
                .done = [recording, holder](HttpResult<HttpResponse>) {},
            });
        watched_call = *holder;
        auto connection = peer.accept();
        ASSERT_TRUE(connection);
        connection->read_request();
        ASSERT_TRUE(connection->write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk_of("data: 1\n\n")));
        ASSERT_TRUE(recording->wait_for_body(9));
        loop.run([&] { (*holder)->pause(); });
        recording.reset();
        holder.reset();
        loop.end();
        EXPECT_TRUE(connection->closed_by_client(EVENT_PATIENCE)) << "the loop's end left the connection open";
    }
    EXPECT_TRUE(watched.expired()) << "the loop's end kept the call's handlers";
    EXPECT_TRUE(watched_call.expired()) << "the loop's end kept the call";
}
