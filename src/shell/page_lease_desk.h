#pragma once

// Where the application keeps what it asks of the pages of the interface, and tells them about it: the worker's
// live stream reaches the pages through here, an outside agent's request offered as a lease on its way; a run's
// event or an agent's word that opens a dialog on every page carries the key of its one answer; pages claim and
// settle leases through the commands of this desk; and the transport tells it when a page's event stream opens
// and closes.
//
// Every word to the pages goes out as the application event "page-lease" {key, state, ...}: "held" {page} once a
// page took a lease, "settled" {page, status} once it is done, "released" once its page went and it is open
// again.
// Words and the events they are about go out on the one way every event takes, in the order the leases changed,
// so a page hears a request before the word that settles it.

#include <atomic>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/page_leases.h"

namespace zolta::shell {

class AppHandle;

// The worker's live stream as the pages hear it, one event each.
inline constexpr std::string_view WORKER_EXECUTION_EVENT = "worker-execution-event";
inline constexpr std::string_view PAGE_LEASE_EVENT = "page-lease";
// The member of a relayed or run event that names the key of its lease.
inline constexpr std::string_view LEASE_MEMBER = "lease";
// What one page at a time may install: "engine-install:{engine id}", for the engines the interface knows.
inline constexpr std::string_view ENGINE_INSTALL_LOCK_PREFIX = "engine-install:";

class PageLeaseDesk {
public:
    explicit PageLeaseDesk(AppHandle& app);

    PageLeaseDesk(PageLeaseDesk const&) = delete;
    PageLeaseDesk& operator=(PageLeaseDesk const&) = delete;

    // From here on pages hold leases only while their event stream is open (a start without a window).
    void track_pages();
    // A page's event stream opened; the page counts as gone once every holder it was given has been let go.
    // Nothing for a name that cannot be a page's.
    std::shared_ptr<void> page_stream_opened(std::string_view page);

    // One event of the worker's live stream, on its way to the pages.
    void relay(nlohmann::ordered_json event);
    // A run's event, or a word of the worker's live stream, on its way to the pages: one that opens a dialog on
    // every page gets the key of its answer.
    void offer_question(nlohmann::ordered_json& event);

    // The commands: {state: "granted"|"held"|"settled"|"unknown"|"away", round}; whether a settlement was taken;
    // and the events of the open requests that no other page holds, for a page that lost events.
    Result<nlohmann::ordered_json> claim(std::string_view key, std::string_view page);
    Result<nlohmann::ordered_json> settle(std::string_view key, std::string_view page, std::string_view status);
    Result<nlohmann::ordered_json> open_requests(std::string_view page);

    platform::PageLeases& leases() { return m_leases; }

private:
    void tell(std::string_view key, std::string_view state, nlohmann::json extra = nlohmann::json::object());
    // Posts each request's outcome to the worker from the runtime, never from the caller's thread.
    void answer_unanswered(std::vector<platform::ReturnedLease> requests, std::string_view reason);
    void page_stream_closed(std::string const& page);

    AppHandle& m_app;
    platform::PageLeases m_leases;
    // Held from a lease's change until the pages have been told of it, so that words go out in order.
    std::mutex m_telling;
    std::atomic<std::uint64_t> m_next_question { 1 };
};

// The background task that follows the worker's live stream for as long as the application runs.
void relay_worker_executions(AppHandle& app, std::stop_token stop);

}
