/*
 * Carries worker events to the pages and announces who holds and settles each lease. An event
 * enters through relay, which offers an agent's request to m_leases, or attaches a question key
 * where one is due, and then emits it. A page answers through claim and settle, and a lease newly
 * taken or settled goes out as a "page-lease" event under m_telling, the same lock as the change.
 * When a page's stream holder is destroyed, its leases are announced as released and its requests
 * emitted again, while those left unanswered get an outcome posted to the worker by a runtime
 * task.
 */
#include "shell/page_lease_desk.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "platform/event_feed.h"
#include "shell/app_handle.h"
#include "state/worker_state.h"
#include "worker/agent_requests.h"
#include "worker/execution_relay.h"
#include "worker/worker_client.h"

namespace zolta::shell {

using platform::LeaseClaim;
using platform::LeaseKind;
using platform::LeaseOffer;

namespace {

// The browser engines the interface installs and shows: one install lock each, and none for any other name.
constexpr std::array<std::string_view, 5> BROWSER_ENGINES { "chrome-cdp", "cloak", "adspower", "gologin", "multilogin" };

// With "engine-install:cloak" the part after the prefix is "cloak", which is listed;
// "engine-install:other" is not, so claim treats it as an ordinary lease key. Testing the prefix
// first also keeps substr from throwing on a shorter key.
bool is_engine_lock(std::string_view key)
{
    return key.starts_with(ENGINE_INSTALL_LOCK_PREFIX)
        && std::ranges::find(BROWSER_ENGINES, key.substr(ENGINE_INSTALL_LOCK_PREFIX.size())) != BROWSER_ENGINES.end();
}

std::string_view claim_state_name(LeaseClaim state)
{
    switch (state) {
    case LeaseClaim::Granted:
        return "granted";
    case LeaseClaim::Held:
        return "held";
    case LeaseClaim::Settled:
        return "settled";
    case LeaseClaim::Away:
        return "away";
    // Shares the return after the switch with values outside the enum. Without a default label,
    // the compiler can warn when a new state has no name here.
    case LeaseClaim::Unknown:
        break;
    }
    return "unknown";
}

}

PageLeaseDesk::PageLeaseDesk(AppHandle& app)
    : m_app(app)
{
}

void PageLeaseDesk::track_pages()
{
    m_leases.track_pages();
}

// Call this with m_telling held, as claim, settle and page_stream_closed do. It must not take the
// mutex itself, because std::mutex is not recursive.
void PageLeaseDesk::tell(std::string_view key, std::string_view state, nlohmann::json extra)
{
    extra["key"] = key;
    extra["state"] = state;
    m_app.emit(std::string(PAGE_LEASE_EVENT), nlohmann::ordered_json(std::move(extra)));
}

void PageLeaseDesk::relay(nlohmann::ordered_json event)
{
    auto request = agent_request_of(event);
    if (!request) {
        // Called before m_telling is taken, because offer_question locks it itself.
        offer_question(event);
        m_app.emit(std::string(WORKER_EXECUTION_EVENT), std::move(event));
        return;
    }
    // Set before the offer, so that the event handed to the lease already names its key if
    // page_stream_closed emits it again.
    event[std::string(LEASE_MEMBER)] = request->lease_key;
    std::unique_lock lock(m_telling);
    switch (m_leases.offer(request->lease_key, LeaseKind::Request, event)) {
    case LeaseOffer::Opened:
    case LeaseOffer::Reopened:
    case LeaseOffer::Again:
        m_app.emit(std::string(WORKER_EXECUTION_EVENT), std::move(event));
        return;
    case LeaseOffer::Copy:
        // The agent asked again while a page works on it, or after it was done: it hears once.
        return;
    case LeaseOffer::NoPage:
        // Nothing is emitted to the pages on this path, so the lock is let go before the answer is
        // queued.
        lock.unlock();
        answer_unanswered({ { request->lease_key, LeaseKind::Request, std::move(event) } }, NO_PAGE_FOR_REQUEST);
        return;
    case LeaseOffer::Full:
        lock.unlock();
        answer_unanswered({ { request->lease_key, LeaseKind::Request, std::move(event) } }, TOO_MANY_REQUESTS);
        return;
    }
}

void PageLeaseDesk::offer_question(nlohmann::ordered_json& event)
{
    auto slot = question_of(event);
    if (!slot)
        return;
    // The counter makes each key new: two questions for slot "a" get "question:a:1" and
    // "question:a:2". It is atomic because it advances before the lock is taken.
    auto key = fmt::format("question:{}:{}", *slot, m_next_question++);
    std::lock_guard lock(m_telling);
    // The lease is given a null event, so page_stream_closed has nothing to emit again for it. On
    // any result but Opened, the event goes on without a lease member.
    if (m_leases.offer(key, LeaseKind::Question, nullptr, *slot) == LeaseOffer::Opened)
        event[std::string(LEASE_MEMBER)] = std::move(key);
}

Result<nlohmann::ordered_json> PageLeaseDesk::claim(std::string_view key, std::string_view page)
{
    platform::LeaseClaimAnswer answer;
    // A name that cannot be a page's never reaches the leases; the reply is then built from the
    // default answer.
    if (platform::is_page_name(page)) {
        std::lock_guard lock(m_telling);
        answer = is_engine_lock(key) ? m_leases.claim_lock(key, page) : m_leases.claim(key, page);
        if (answer.taken_now)
            tell(key, "held", { { "page", page } });
    }
    nlohmann::json reply { { "round", answer.round }, { "state", claim_state_name(answer.state) } };
    return nlohmann::ordered_json(std::move(reply));
}

Result<nlohmann::ordered_json> PageLeaseDesk::open_requests(std::string_view page)
{
    auto list = nlohmann::ordered_json::array();
    for (auto& event : m_leases.open_requests(page))
        list.push_back(std::move(event));
    return list;
}

Result<nlohmann::ordered_json> PageLeaseDesk::settle(std::string_view key, std::string_view page, std::string_view status)
{
    std::lock_guard lock(m_telling);
    // The name is checked first, so a bad one settles nothing, emits nothing and answers false.
    bool const taken = platform::is_page_name(page) && m_leases.settle(key, page);
    if (taken)
        tell(key, "settled", { { "page", page }, { "status", status } });
    return nlohmann::ordered_json(taken);
}

// The returned pointer hides the type but still destroys a PageStream, so dropping its last copy
// runs page_stream_closed. The stream refers to the desk, which must outlive each holder.
std::shared_ptr<void> PageLeaseDesk::page_stream_opened(std::string_view page)
{
    if (!platform::is_page_name(page))
        return nullptr;
    // Lets the page go when the stream's holder does, whichever thread ends the stream.
    class PageStream {
    public:
        PageStream(PageLeaseDesk& desk, std::string page)
            : m_desk(desk)
            , m_page(std::move(page))
        {
            m_desk.m_leases.page_opened(m_page);
        }
        // A copy would close the page a second time for a single opening.
        PageStream(PageStream const&) = delete;
        PageStream& operator=(PageStream const&) = delete;
        ~PageStream() { m_desk.page_stream_closed(m_page); }

    private:
        PageLeaseDesk& m_desk;
        std::string m_page;
    };
    return std::make_shared<PageStream>(*this, std::string(page));
}

void PageLeaseDesk::page_stream_closed(std::string const& page)
{
    std::unique_lock lock(m_telling);
    auto gone = m_leases.page_closed(page);
    for (auto& returned : gone.reopened) {
        // Told before the request is emitted again and under the same lock, so no other page's
        // "held" can come between the two.
        tell(returned.key, "released");
        // A request goes to the pages again, for one of them to take; a question is still shown where it was.
        if (returned.kind == LeaseKind::Request && !returned.event.is_null())
            m_app.emit(std::string(WORKER_EXECUTION_EVENT), std::move(returned.event));
    }
    lock.unlock();
    if (!gone.unanswered.empty())
        answer_unanswered(std::move(gone.unanswered), PAGE_LEFT_REQUEST);
}

void PageLeaseDesk::answer_unanswered(std::vector<platform::ReturnedLease> requests, std::string_view reason)
{
    auto state = m_app.worker_state();
    // Without a worker state there is no client to post through, and the requests are dropped.
    if (!state)
        return;
    // The task runs after this call may have returned, so it owns the requests and a copy of the
    // reason, whose view might not last that long.
    m_app.runtime().spawn_blocking([client = state->worker_client(), requests = std::move(requests),
                                       reason = std::string(reason)](std::stop_token stop) {
        for (auto const& returned : requests) {
            auto request = agent_request_of(returned.event);
            if (!request)
                continue;
            // A post that fails is not tried again, as a page's is not: the agent asks again when it hears nothing.
            (void)client.post_json(request->outcome_path, unanswered_outcome(*request, reason), stop);
        }
    });
}

void relay_worker_executions(AppHandle& app, std::stop_token stop)
{
    auto state = app.worker_state();
    if (!state)
        return;
    ExecutionRelayHooks hooks;
    // Asked of the state on each call, not captured once, so the relay gets the client the state
    // gives at that moment.
    hooks.client = [state] { return state->worker_client(); };
    hooks.on_event = [&app](nlohmann::ordered_json event) { app.page_leases().relay(std::move(event)); };
    follow_worker_executions(hooks, std::move(stop));
}

}
