// What the connections of one server share: their register (oldest first, for giving some up when the server
// is full), the requests in progress, the memory of bodies in flight, and the answers handlers give through a
// responder from any thread. Also the budget of connections the limit of open files allows.

#include <algorithm>
#include <array>
#include <exception>

#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/freed_memory.h"
#include "net/http_session.h"

namespace zolta::net {

namespace {

// What the process keeps for everything but the servers' connections: at least this many descriptors, and at
// least this share of the limit.
constexpr std::size_t RESERVED_DESCRIPTORS = 256;
constexpr std::size_t RESERVED_SHARE = 8;
// The fewest and the most connections a server keeps: a limit of open files in the hundreds of thousands would
// otherwise let idle connections take gigabytes.
constexpr std::size_t MIN_CONNECTIONS = 32;
constexpr std::size_t MAX_CONNECTIONS = 16 * 1024;
// When room is needed, this share of the budget is given up at once, so that a flood of new connections does
// not look over every connection for each one.
constexpr std::size_t SHED_SHARE = 64;

std::size_t open_file_limit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    if (limit.rlim_cur == RLIM_INFINITY)
        return MAX_CONNECTIONS * 4;
    return static_cast<std::size_t>(limit.rlim_cur);
}

}

std::size_t connection_budget(std::size_t servers)
{
    auto const limit = open_file_limit();
    auto const reserved = std::max(RESERVED_DESCRIPTORS, limit / RESERVED_SHARE);
    auto const left = limit > reserved ? limit - reserved : 0;
    return std::clamp(left / std::max<std::size_t>(servers, 1), MIN_CONNECTIONS, MAX_CONNECTIONS);
}

}

namespace zolta::net::detail {

namespace asio = boost::asio;

ServerCore::ServerCore(HttpServerOptions server_options, HttpRouter server_router, HttpGuard server_guard)
    : options(std::move(server_options))
    , router(std::move(server_router))
    , guard(std::move(server_guard))
    , backlog(options.reader_backlog ? options.reader_backlog : process_reader_backlog())
    , answer_spool(options.slow_answer_spool ? std::make_unique<AnswerSpool>(*options.slow_answer_spool, backlog) : nullptr)
    , handlers({ .max_threads = std::max<std::size_t>(options.max_handler_threads, 1),
          .min_threads = 0,
          .idle_timeout = std::chrono::seconds(5) })
    , connection_limit(options.max_connections > 0 ? options.max_connections : connection_budget(1))
{
}

std::uint64_t ServerCore::add(std::shared_ptr<HttpSession> const& session)
{
    std::lock_guard lock(m_mutex);
    auto const serial = m_next_serial++;
    m_sessions.emplace(serial, Entry { session.get(), session });
    ++m_open;
    return serial;
}

void ServerCore::remove(std::uint64_t serial)
{
    std::lock_guard lock(m_mutex);
    m_sessions.erase(serial);
    m_changed.notify_all();
}

void ServerCore::note_closed()
{
    std::lock_guard lock(m_mutex);
    --m_open;
}

std::vector<std::shared_ptr<HttpSession>> ServerCore::sessions() const
{
    std::vector<std::shared_ptr<HttpSession>> alive;
    std::lock_guard lock(m_mutex);
    for (auto const& [serial, entry] : m_sessions) {
        if (auto held = entry.weak.lock())
            alive.push_back(std::move(held));
    }
    return alive;
}

std::size_t ServerCore::shed_batch() const
{
    return std::max<std::size_t>(1, connection_limit / SHED_SHARE);
}

std::vector<std::shared_ptr<HttpSession>> ServerCore::pick_locked(std::size_t count)
{
    // One look over the connections, oldest first, keeps the first `count` of each kind; then the kinds are
    // taken in the order they are given up.
    constexpr std::array ORDER { Sheddable::Lingering, Sheddable::Unstarted, Sheddable::Idle, Sheddable::Body };
    std::array<std::vector<HttpSession*>, ORDER.size()> found;
    for (auto const& [serial, entry] : m_sessions) {
        auto const kind = entry.session->sheddable().load(std::memory_order_relaxed);
        auto const rank = std::ranges::find(ORDER, kind) - ORDER.begin();
        if (rank == std::ssize(ORDER) || found[rank].size() >= count)
            continue;
        found[rank].push_back(entry.session);
        if (rank == 0 && found[0].size() >= count)
            break;
    }
    std::vector<std::shared_ptr<HttpSession>> picked;
    for (std::size_t rank = 0; rank < ORDER.size() && picked.size() < count; ++rank) {
        for (auto* session : found[rank]) {
            if (picked.size() >= count)
                break;
            auto expected = ORDER[rank];
            // The session may have moved on since it was looked at; it is then left alone.
            if (!session->sheddable().compare_exchange_strong(expected, Sheddable::Picked))
                continue;
            ++m_picked;
            if (auto held = session->weak_from_this().lock())
                picked.push_back(std::move(held));
            else
                --m_picked; // already on its way out
        }
    }
    return picked;
}

void ServerCore::post_shed(std::vector<std::shared_ptr<HttpSession>> const& picked)
{
    for (auto const& session : picked)
        asio::post(session->executor(), [session] { session->shed(); });
}

bool ServerCore::make_room()
{
    std::vector<std::shared_ptr<HttpSession>> picked;
    {
        std::lock_guard lock(m_mutex);
        if (m_open - std::min(m_picked, m_open) < connection_limit)
            return true;
        picked = pick_locked(shed_batch());
    }
    post_shed(picked);
    return !picked.empty();
}

std::size_t ServerCore::shed(std::size_t count)
{
    std::vector<std::shared_ptr<HttpSession>> picked;
    {
        std::lock_guard lock(m_mutex);
        picked = pick_locked(count);
    }
    post_shed(picked);
    return picked.size();
}

void ServerCore::unpick()
{
    std::lock_guard lock(m_mutex);
    if (m_picked > 0)
        --m_picked;
}

BodyMemory::~BodyMemory()
{
    if (bytes > 0)
        core.release_body(bytes, owner);
    if (bytes >= LARGE_RELEASE_BYTES)
        note_large_release();
}

bool BodyMemory::take(std::size_t more, bool small)
{
    if (!core.reserve_values(more, small, owner))
        return false;
    bytes += more;
    return true;
}

bool ServerCore::reserve_values(std::size_t bytes, bool small, HttpSession const* session)
{
    auto const deadline = std::chrono::steady_clock::now() + options.body_memory_wait;
    std::unique_lock lock(m_body_mutex);
    while (!reserve_locked(bytes, small, session)) {
        if (stopping || m_body_room.wait_until(lock, deadline) == std::cv_status::timeout)
            return false;
    }
    return true;
}

void ServerCore::stop_value_waits()
{
    // Under the lock, so that a wait that has not yet seen `stopping` is already waiting when woken.
    std::lock_guard lock(m_body_mutex);
    m_body_room.notify_all();
}

bool ServerCore::reserve_locked(std::size_t bytes, bool small, HttpSession const* session)
{
    auto const limit = options.max_body_memory;
    bool const fits = small || m_body_past_limit == session || (m_body_bytes <= limit && bytes <= limit - m_body_bytes);
    if (!fits) {
        // Bodies that all wait for each other would never end: one of them may go past the limit.
        if (m_body_past_limit)
            return false;
        m_body_past_limit = session;
    }
    m_body_bytes += bytes;
    return true;
}

bool ServerCore::reserve_body(std::size_t bytes, bool small, std::shared_ptr<HttpSession> const& session)
{
    std::lock_guard lock(m_body_mutex);
    if (reserve_locked(bytes, small, session.get()))
        return true;
    m_body_waiters.push_back(session);
    return false;
}

void ServerCore::release_body(std::size_t bytes, HttpSession const* session)
{
    std::vector<std::weak_ptr<HttpSession>> waiters;
    {
        std::lock_guard lock(m_body_mutex);
        m_body_bytes -= std::min(bytes, m_body_bytes);
        if (m_body_past_limit == session)
            m_body_past_limit = nullptr;
        waiters.swap(m_body_waiters);
    }
    m_body_room.notify_all();
    // Every waiting body tries again on its own loop; those that still find no room wait again. Only until the
    // server begins to stop: the loops go once their threads and the handlers have ended, so a post that passed
    // this test still finds its loop. (A waiting body of a draining server gets its 503 when its wait ends.)
    // NOTE: Not under the life's lock, which is held where a session may go, and with it its body's memory.
    if (waiters.empty() || stopping)
        return;
    for (auto const& weak : waiters) {
        if (auto waiting = weak.lock())
            asio::post(waiting->executor(), [waiting] { waiting->retry_body(); });
    }
}

void ServerCore::begin_request()
{
    std::lock_guard lock(m_mutex);
    ++m_requests;
}

void ServerCore::end_request()
{
    std::lock_guard lock(m_mutex);
    --m_requests;
    m_changed.notify_all();
}

bool ServerCore::wait_for_requests(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_requests == 0; });
}

bool ServerCore::wait_for_sessions(std::chrono::steady_clock::time_point deadline)
{
    std::unique_lock lock(m_mutex);
    return m_changed.wait_until(lock, deadline, [&] { return m_sessions.empty(); });
}

HttpResponderState::HttpResponderState(std::shared_ptr<HttpSession> const& answered_session)
    : session(answered_session)
    , life(answered_session->core().life)
    , core(&answered_session->core())
    , loop(answered_session->loop())
{
}

HttpResponderState::~HttpResponderState()
{
    // A handler that lost its responder without answering must not leave the client waiting.
    if (answered)
        return;
    try {
        deliver(HttpResponse::text(500, "Internal Server Error"));
    } catch (std::exception const&) {
    }
}

void HttpResponderState::deliver(HttpResponse response, bool close_after) const
{
    try {
        std::lock_guard lock(life->mutex);
        if (!life->alive)
            return;
        // NOTE: The session goes, if this was its last holder, while the server surely still has its loops.
        if (auto held = session.lock())
            held->post_answer(std::move(response), close_after);
    } catch (std::exception const&) {
        // Nothing could be posted (no memory): the connection ends with the server or its deadline.
    }
}

bool HttpResponderState::to_pool(std::function<void()> task) const
{
    try {
        std::lock_guard lock(life->mutex);
        return life->alive && core->handlers.post(std::move(task));
    } catch (std::exception const&) {
        return false;
    }
}

}

namespace zolta::net {

HttpResponder::HttpResponder(std::shared_ptr<detail::HttpResponderState> state)
    : m_state(std::move(state))
{
}

boost::asio::any_io_executor const& HttpResponder::executor() const
{
    return m_state->loop;
}

void HttpResponder::reply(HttpResponse response) const
{
    if (m_state->take())
        m_state->deliver(std::move(response));
}

void HttpResponder::reply_from_pool(std::function<HttpResponse()> work) const
{
    auto state = m_state;
    // No exception leaves a thread of the pool: a handler's becomes a 500 answer, and one thrown while the
    // answer is handed over (no memory) leaves the answer to the responder's last copy.
    bool const posted = state->to_pool([state, work = std::move(work)] {
        try {
            HttpResponse response;
            try {
                response = work();
            } catch (...) {
                response = HttpResponse::text(500, "Internal Server Error");
            }
            HttpResponder(state).reply(std::move(response));
        } catch (...) {
        }
    });
    if (!posted && state->take())
        state->deliver(HttpResponse::text(503, "Service Unavailable"), true);
}

void HttpResponder::post(std::function<void()> work) const
{
    loop_poster()(std::move(work));
}

std::function<void(std::function<void()> work)> HttpResponder::loop_poster() const
{
    return [life = m_state->life, loop = m_state->loop](std::function<void()> work) {
        try {
            std::lock_guard lock(life->mutex);
            if (life->alive)
                boost::asio::post(loop, std::move(work));
        } catch (std::exception const&) {
            // Nothing could be posted (no memory): the work is dropped, and its responder answers when it goes.
        }
    };
}

void HttpResponder::run_on_pool(std::function<void()> work) const
{
    auto state = m_state;
    bool const posted = state->to_pool([state, work = std::move(work)] {
        try {
            work();
        } catch (...) {
            try {
                HttpResponder(state).reply(HttpResponse::text(500, "Internal Server Error"));
            } catch (...) {
            }
        }
    });
    if (!posted && state->take())
        state->deliver(HttpResponse::text(503, "Service Unavailable"), true);
}

}
