#pragma once

// The requests outside agents make through the worker's live stream, and what the pages put to the person while
// a run goes on, as the application sees them on their way to the pages: which event is which, the key a page
// takes it by (page_leases.h), and, for an agent's request, where its outcome goes and what it is when no page
// can carry it out. The pages carry the requests out themselves (the interface's agent-request handler); the
// members each kind needs are the ones that handler needs.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace zolta {

struct AgentRequest {
    // "agent:{family}:{request_id}": the store's update and install requests share one family, as their ids do.
    std::string lease_key;
    std::string request_id;
    // The worker's route for the outcome, ids encoded.
    std::string outcome_path;
    // The status a failure of this kind is reported with.
    std::string failure_status;
};

std::optional<AgentRequest> agent_request_of(nlohmann::ordered_json const& event);

// The outcome of a request that no page could carry out: the failure of its kind, with the reason.
nlohmann::json unanswered_outcome(AgentRequest const& request, std::string_view reason);

// The reasons an outcome gives when no page carried the request out.
inline constexpr std::string_view NO_PAGE_FOR_REQUEST
    = "Không có trang Zolta nào đang mở để nhận yêu cầu này; hãy nhờ người dùng mở Zolta rồi gửi lại.";
inline constexpr std::string_view PAGE_LEFT_REQUEST
    = "Trang Zolta đã đóng trước khi làm xong yêu cầu này; hãy gửi lại khi người dùng mở lại Zolta.";
inline constexpr std::string_view TOO_MANY_REQUESTS = "Zolta đang có quá nhiều yêu cầu chờ người dùng; hãy thử lại sau.";

// The dialog a run's event, or an outside agent's word on the worker's live stream, opens on every page
// ("folder-grant", "sensitive-page", "engine-missing", "flow-review"), or nothing. A later one of the same kind
// replaces it on the page.
std::optional<std::string_view> question_of(nlohmann::ordered_json const& event);

}
