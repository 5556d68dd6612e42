#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "platform/event_hub.h"

namespace zolta::platform {

// Checks a page's answer to one kind of request and turns it into the result the caller receives. An answer it
// refuses leaves the request open for a better one.
using PageAnswerCheck = std::function<Result<nlohmann::json>(nlohmann::json const& value)>;

// The check of a request that waits for no value: the page answers null once it has done what was asked.
Result<nlohmann::json> check_done(nlohmann::json const& value);

struct PageRequest {
    std::string kind;
    nlohmann::json params;
    std::chrono::milliseconds timeout;
    PageAnswerCheck check; // empty: any value is the result
    // Names a question that several callers may ask for one purpose (the pages that take turns at one lease):
    // a caller asking while it is open waits for the same answer instead of asking again, and the answer a page
    // gave is kept for a caller that asks after it came. Empty: every ask is a question of its own.
    std::string share_key {};
};

struct OpenPageRequest {
    std::string kind;
    nlohmann::json params;
};

// Hands what a desktop would show (dialogs, pickers, links, notices) to the pages attached to the event hub and
// waits for the first of them to answer. Without a window the page is the only place a person can be asked,
// so every request fails at once when no page listens, and when the last page goes while it waits.
//
// A request reaches the pages as the event "page-request" {id, kind, params}; a page answers through
// answer() (the bridge command `answer_page_request`). Once a request is settled, by an answer or otherwise,
// "page-request-closed" {id, page} tells every page to close what it shows for it; `page` names the page
// whose answer won, or is null.
class PageRequestBroker {
public:
    static constexpr std::string_view REQUEST_EVENT = "page-request";
    static constexpr std::string_view CLOSED_EVENT = "page-request-closed";

    // `stop` is the application's: a request waiting when it fires fails at once.
    PageRequestBroker(EventHub& events, std::stop_token stop);
    ~PageRequestBroker();

    PageRequestBroker(PageRequestBroker const&) = delete;
    PageRequestBroker& operator=(PageRequestBroker const&) = delete;

    // Sends the request to every attached page and waits for the first accepted answer, the request's timeout,
    // the last page's departure or the stop, whichever comes first. A request with a share key that is open
    // already is waited for rather than sent again; one that a page answered before is answered at once.
    Result<nlohmann::json> ask(PageRequest request);

    // Sends the request to every attached page and answers at once, without waiting for an answer: for what a
    // page only shows (a path, a file, a link) to a caller that must not wait. Fails, as ask() does, when no
    // page listens or the application stops. The request stays open for pages that attach meanwhile until a
    // page answers it, the last page leaves, the stop, or its timeout passes (noticed at the broker's next
    // request or listing).
    Result<void> post(PageRequest request);

    // A page's answer: a value, or an error text that becomes the caller's error. Answers whether it was the
    // first; a later one, or one for a request that is no longer open, changes nothing. Fails for a value the
    // request's check refuses.
    Result<bool> answer(std::string_view id, std::string_view page, Result<nlohmann::json> outcome);

    // Every open request as its event carries it, oldest first, for a page that attaches while they wait.
    nlohmann::json open_requests();

    // An open request of one of these kinds.
    std::optional<OpenPageRequest> open_request(std::string_view id, std::initializer_list<std::string_view> kinds) const;

    // Fails the requests that wait and every later one (the application is stopping).
    void stop();

private:
    struct Pending;

    // Registers a request and sends it to the pages; fails it at once when none listens.
    std::shared_ptr<Pending> open(PageRequest& request);
    // Settles the posted requests whose timeout has passed.
    void expire_posted();
    // Answers whether this outcome was the first.
    bool settle(std::shared_ptr<Pending> const& pending, Result<nlohmann::json> outcome, std::optional<std::string> page);
    void on_detach(std::size_t sinks);
    // Keeps a page's answer to a shared question for whoever asks it next.
    void keep_shared_answer_locked(std::string const& share_key, nlohmann::json const& value);

    EventHub& m_events;
    std::stop_token m_stop;

    mutable std::mutex m_mutex;
    std::condition_variable_any m_settled;
    std::map<std::string, std::shared_ptr<Pending>, std::less<>> m_open;
    std::uint64_t m_next_id { 1 };
    bool m_stopped { false };
    // The answers pages gave to shared questions, the oldest let go first past MAX_SHARED_ANSWERS.
    static constexpr std::size_t MAX_SHARED_ANSWERS = 256;
    std::map<std::string, nlohmann::json, std::less<>> m_shared_answers;
    std::deque<std::string> m_shared_order;

    // Last, so that it detaches before the rest goes.
    EventHub::Attachment m_watch;
};

}
