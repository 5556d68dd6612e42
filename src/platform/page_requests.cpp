/*
 * Keeps a table of open requests in which the first outcome wins. ask() and post() both go through
 * open(), which registers a request and emits it; from then on an answer, a timeout, the last page
 * leaving and a stop all end in settle(), which stores the outcome, removes the entry, wakes the
 * waiters and emits the closing event. One mutex guards the table, the outcomes and the shared
 * answers, and is released before events go out. Entries are shared pointers, so a waiter can
 * still read its outcome after the entry has left the table.
 */
#include "platform/page_requests.h"

#include <algorithm>
#include <vector>

namespace zolta::platform {

using Json = nlohmann::json;

namespace {

constexpr std::string_view NO_PAGE = "Không có trang Zolta nào đang mở để trả lời. Hãy mở địa chỉ Zolta in ra khi "
                                     "khởi động (dòng \"Zolta UI: …\") trong trình duyệt rồi thử lại.";
constexpr std::string_view PAGE_LEFT = "Trang Zolta đã đóng trước khi trả lời. Hãy mở lại trang rồi thử lại.";
constexpr std::string_view STOPPING = "The application is stopping";

// Whole minutes read as minutes, other times from one second up as seconds rounded down: 120000 ms
// gives "2 phút", 90000 "90 giây", 1500 "1 giây", 500 "500 ms".
std::string waited_text(std::chrono::milliseconds waited)
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(waited).count();
    if (seconds >= 60 && seconds % 60 == 0)
        return fmt::format("{} phút", seconds / 60);
    if (seconds >= 1)
        return fmt::format("{} giây", seconds);
    return fmt::format("{} ms", waited.count());
}

}

Result<Json> check_done(Json const& value)
{
    if (!value.is_null())
        return fail("Yêu cầu này không chờ giá trị nào");
    return value;
}

struct PageRequestBroker::Pending {
    std::string id;
    std::string kind;
    Json params;
    PageAnswerCheck check;
    std::string share_key;
    std::optional<Result<Json>> outcome;
    // For a posted request, which nobody waits for: when it gives up on the pages.
    std::optional<std::chrono::steady_clock::time_point> expires;

    Json event_payload() const { return Json { { "id", id }, { "kind", kind }, { "params", params } }; }
};

PageRequestBroker::PageRequestBroker(EventHub& events, std::stop_token stop)
    : m_events(events)
    , m_stop(std::move(stop))
{
    m_watch = m_events.watch_detaches([this](std::size_t sinks) { on_detach(sinks); });
}

PageRequestBroker::~PageRequestBroker()
{
    // stop() still emits closing events, so the hub must outlive the broker.
    m_watch.detach();
    stop();
}

// Moves everything but the timeout out of `request`, so callers may read only that afterwards.
std::shared_ptr<PageRequestBroker::Pending> PageRequestBroker::open(PageRequest& request)
{
    auto pending = std::make_shared<Pending>();
    pending->kind = std::move(request.kind);
    pending->params = std::move(request.params);
    pending->check = std::move(request.check);
    pending->share_key = std::move(request.share_key);
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped || m_stop.stop_requested()) {
            // Such a request never enters the table and no event is sent for it; the outcome set
            // here lets ask() return without waiting.
            pending->outcome = fail(std::string(STOPPING));
            return pending;
        }
        pending->id = fmt::format("pr-{}", m_next_id++);
        m_open.emplace(pending->id, pending);
    }
    // Registered before the count is read: a page that leaves from here on is seen by the detach watcher.
    if (m_events.sink_count() == 0) {
        settle(pending, fail(std::string(NO_PAGE)), std::nullopt);
    } else {
        m_events.emit(std::string(REQUEST_EVENT), pending->event_payload());
    }
    return pending;
}

Result<Json> PageRequestBroker::ask(PageRequest request)
{
    expire_posted();
    std::shared_ptr<Pending> pending;
    if (!request.share_key.empty()) {
        std::lock_guard lock(m_mutex);
        if (auto answered = m_shared_answers.find(request.share_key); answered != m_shared_answers.end())
            return answered->second;
        for (auto const& [id, asked] : m_open) {
            // Posted requests are not joined: they end by their own expiry, which a waiting caller
            // did not choose.
            if (asked->share_key == request.share_key && !asked->expires) {
                pending = asked;
                break;
            }
        }
    }
    if (!pending)
        pending = open(request);

    std::unique_lock lock(m_mutex);
    bool settled = m_settled.wait_for(lock, m_stop, request.timeout, [&] { return pending->outcome.has_value(); });
    if (!settled) {
        // settle() locks the same non-recursive mutex, so it is released first. Should an answer
        // arrive in that gap, settle() changes nothing and the answer is what the caller gets. A
        // timeout here ends a shared request for all who wait on it: of two waits of 30 and 60
        // seconds begun together, both end after 30.
        lock.unlock();
        settle(pending,
            m_stop.stop_requested() ? fail(std::string(STOPPING))
                                    : fail("Trang Zolta không trả lời sau {}; yêu cầu đã được huỷ.", waited_text(request.timeout)),
            std::nullopt);
        lock.lock();
    }
    // Others may wait for the same request: each takes a copy.
    return *pending->outcome;
}

Result<void> PageRequestBroker::post(PageRequest request)
{
    expire_posted();
    auto const expires = std::chrono::steady_clock::now() + request.timeout;
    auto pending = open(request);
    std::lock_guard lock(m_mutex);
    // open() may have failed it already for want of a page or because of the stop. A page quick
    // enough to have answered with a value counts as success.
    if (pending->outcome && !*pending->outcome)
        return fail(pending->outcome->error());
    pending->expires = expires;
    return {};
}

void PageRequestBroker::expire_posted()
{
    auto const now = std::chrono::steady_clock::now();
    // Collected first and settled after the loop, because settle() takes the lock and erases from
    // the map being walked.
    std::vector<std::shared_ptr<Pending>> expired;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, pending] : m_open) {
            if (pending->expires && *pending->expires <= now)
                expired.push_back(pending);
        }
    }
    for (auto const& pending : expired)
        settle(pending, fail("Không có trang Zolta nào nhận yêu cầu này; yêu cầu đã được huỷ."), std::nullopt);
}

bool PageRequestBroker::settle(std::shared_ptr<Pending> const& pending, Result<Json> outcome, std::optional<std::string> page)
{
    {
        std::lock_guard lock(m_mutex);
        // The test and the store share one lock, so of two racing outcomes exactly one is kept and
        // one closing event is sent.
        if (pending->outcome)
            return false;
        // Only a value that came from a page is remembered. Errors, timeouts and departures are
        // not, so the next caller with that key asks afresh.
        if (page && outcome && !pending->share_key.empty())
            keep_shared_answer_locked(pending->share_key, *outcome);
        pending->outcome = std::move(outcome);
        m_open.erase(pending->id);
        m_settled.notify_all();
    }
    m_events.emit(std::string(CLOSED_EVENT), Json { { "id", pending->id }, { "page", page ? Json(*page) : Json(nullptr) } });
    return true;
}

void PageRequestBroker::keep_shared_answer_locked(std::string const& share_key, Json const& value)
{
    // A key joins the order only when newly inserted, which keeps the map and the queue holding
    // the same keys; the 257th key pushes out the first.
    if (m_shared_answers.insert_or_assign(share_key, value).second)
        m_shared_order.push_back(share_key);
    while (m_shared_answers.size() > MAX_SHARED_ANSWERS) {
        m_shared_answers.erase(m_shared_order.front());
        m_shared_order.pop_front();
    }
}

Result<bool> PageRequestBroker::answer(std::string_view id, std::string_view page, Result<Json> outcome)
{
    std::shared_ptr<Pending> pending;
    {
        std::lock_guard lock(m_mutex);
        auto found = m_open.find(id);
        if (found == m_open.end())
            return false;
        pending = found->second;
    }
    // The check may read the file system, so it runs without the lock; the request may be settled meanwhile.
    if (outcome && pending->check)
        outcome = TRY(pending->check(*outcome));
    return settle(pending, std::move(outcome), std::string(page));
}

Json PageRequestBroker::open_requests()
{
    expire_posted();
    std::vector<std::shared_ptr<Pending>> open;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, pending] : m_open)
            open.push_back(pending);
    }
    // Ids count up, but "pr-10" sorts before "pr-9" as text.
    std::ranges::sort(open, [](auto const& a, auto const& b) {
        return std::pair(a->id.size(), a->id) < std::pair(b->id.size(), b->id);
    });
    Json list = Json::array();
    for (auto const& pending : open)
        list.push_back(pending->event_payload());
    return list;
}

std::optional<OpenPageRequest> PageRequestBroker::open_request(std::string_view id,
    std::initializer_list<std::string_view> kinds) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_open.find(id);
    if (found == m_open.end() || std::ranges::find(kinds, std::string_view(found->second->kind)) == kinds.end())
        return std::nullopt;
    return OpenPageRequest { found->second->kind, found->second->params };
}

void PageRequestBroker::stop()
{
    std::vector<std::shared_ptr<Pending>> open;
    {
        std::lock_guard lock(m_mutex);
        // Set under the same lock as the snapshot: a request is either in the list below or sees
        // the flag in open(), so none is left waiting.
        m_stopped = true;
        for (auto const& [id, pending] : m_open)
            open.push_back(pending);
    }
    for (auto const& pending : open)
        settle(pending, fail(std::string(STOPPING)), std::nullopt);
}

void PageRequestBroker::on_detach(std::size_t sinks)
{
    // While another page is attached it may still answer, so only the departure of the last one
    // fails the requests.
    if (sinks > 0)
        return;
    std::vector<std::shared_ptr<Pending>> open;
    {
        std::lock_guard lock(m_mutex);
        for (auto const& [id, pending] : m_open)
            open.push_back(pending);
    }
    for (auto const& pending : open)
        settle(pending, fail(std::string(PAGE_LEFT)), std::nullopt);
}

}
