/*
 * Checks how events of the agent stream are sorted for the pages. One function picks out requests
 * that need an answer and derives a lease key, the route for the outcome and the status to report
 * on failure. Another names the dialog question an event raises, if it raises one. Both give
 * nothing for events that lack a needed field, so the tables mix complete events with near misses.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "worker/agent_requests.h"

using namespace zolta;
using OrderedJson = nlohmann::ordered_json;

TEST(AgentRequests, EachKindHasItsKeyItsOutcomeRouteAndItsFailureStatus)
{
    struct Case {
        char const* event;
        std::optional<AgentRequest> expected;
    };
    // The lease key joins a kind name and the request id as it stands, spaces included. A slug or
    // flow id placed in the route is percent-encoded, so "a/b" becomes "a%2Fb" and stays one path
    // segment. Approval reports failure as "invalid", the other kinds as "failed". Field types
    // count too: a numeric code is refused where a string is needed.
    Case const cases[] = {
        { R"({"type":"store_update_request","request_id":"r1","slug":"a/b","version":"1.2"})",
            AgentRequest { "agent:store:r1", "r1", "/runner/flows/a%2Fb/store-update-result", "failed" } },
        // The store's two kinds share their ids, as the pages' one set of them does.
        { R"({"type":"store_install_request","request_id":"r1","slug":"dang-bai"})",
            AgentRequest { "agent:store:r1", "r1", "/runner/flows/dang-bai/store-install-result", "failed" } },
        { R"({"type":"proxy_change_request","request_id":"p 1","action":"create"})",
            AgentRequest { "agent:proxy:p 1", "p 1", "/runner/proxies/change-result", "failed" } },
        { R"({"type":"profile_notes_request","request_id":"n1","profile_id":"pr1"})",
            AgentRequest { "agent:notes:n1", "n1", "/runner/profiles/notes-result", "failed" } },
        { R"({"type":"flow_approve_request","request_id":"a1","flow_id":"f/1","code":"123"})",
            AgentRequest { "agent:approve:a1", "a1", "/runner/flows/f%2F1/approve-result", "invalid" } },
        // A request that lacks what its kind needs is not one the pages take, nor are the stream's other events.
        { R"({"type":"store_update_request","request_id":"r1","slug":"a"})", std::nullopt },
        { R"({"type":"proxy_change_request","request_id":"","action":"create"})", std::nullopt },
        { R"({"type":"flow_approve_request","request_id":"a1","flow_id":"f1","code":7})", std::nullopt },
        { R"({"type":"flow_review_request","flow_id":"f1"})", std::nullopt },
        { R"({"type":"run_finished","run_id":"r1","request_id":"r1"})", std::nullopt },
        { R"(["store_update_request"])", std::nullopt },
    };
    for (auto const& test : cases) {
        // Parsing throws on malformed text, so a row has to be valid JSON even when it is meant to
        // be refused, like the array in the last row.
        auto found = agent_request_of(OrderedJson::parse(test.event));
        // Asserting that both sides agree makes it valid to read both of them below; when neither
        // holds a request, there is nothing more to compare.
        ASSERT_EQ(found.has_value(), test.expected.has_value()) << test.event;
        if (!found)
            continue;
        EXPECT_EQ(found->lease_key, test.expected->lease_key) << test.event;
        EXPECT_EQ(found->request_id, test.expected->request_id) << test.event;
        EXPECT_EQ(found->outcome_path, test.expected->outcome_path) << test.event;
        EXPECT_EQ(found->failure_status, test.expected->failure_status) << test.event;
    }
    // Index 4 is the flow_approve_request row, chosen because its failure status differs from the
    // others. A row inserted above it would make this pick another event.
    auto approval = agent_request_of(OrderedJson::parse(cases[4].event));
    // The outcome for an unanswered request reuses that request's own failure status and carries
    // the given reason as its detail.
    EXPECT_EQ(unanswered_outcome(*approval, PAGE_LEFT_REQUEST),
        (nlohmann::json { { "request_id", "a1" }, { "status", "invalid" }, { "detail", PAGE_LEFT_REQUEST } }));
}

TEST(AgentRequests, TheEventsThatOpenADialogOnEveryPage)
{
    struct Case {
        char const* event;
        std::optional<std::string_view> question;
    };
    // The field that names the error depends on the event type: "error" uses code, "node_error"
    // uses error_code, and a node_error with only code raises no question. Content is needed as
    // well: a blank folder name, a sensitive page without a host or an empty flow_id opens
    // nothing. A review question can come from an error's review_required object or from a
    // flow_review_request event.
    Case const cases[] = {
        { R"({"type":"error","blocked_folders":["/home/u/docs"],"review_required":null})", "folder-grant" },
        { R"({"type":"error","blocked_folders":[""],"review_required":null})", std::nullopt },
        { R"({"type":"node_error","error_code":"sensitive_page_blocked","host":"accounts.example.com"})", "sensitive-page" },
        { R"({"type":"node_error","error_code":"sensitive_page_blocked"})", std::nullopt },
        { R"({"type":"node_error","error_code":"engine_not_installed"})", "engine-missing" },
        { R"({"type":"error","code":"engine_not_installed"})", "engine-missing" },
        { R"({"type":"node_error","code":"engine_not_installed"})", std::nullopt },
        { R"({"type":"error","blocked_folders":[],"review_required":{"flow_id":"f1","reason":"untrusted"}})", "flow-review" },
        { R"({"type":"error","blocked_folders":[],"review_required":null,"error":"hỏng"})", std::nullopt },
        { R"({"type":"node_done","node_id":"a"})", std::nullopt },
        { R"({"type":"flow_review_request","flow_id":"f1","note":"xem giúp"})", "flow-review" },
        { R"({"type":"flow_review_request","flow_id":""})", std::nullopt },
    };
    for (auto const& test : cases)
        EXPECT_EQ(question_of(OrderedJson::parse(test.event)), test.question) << test.event;
}
