/*
 * Sorts events in two independent ways: as an agent's request, with its lease key, outcome route
 * and failure status, or as a question that opens a dialog. Both readings leave the event
 * unchanged and answer nothing for one they do not recognise. A request that no page carried out
 * is turned into its failure outcome from the stored record alone, without the event.
 */
#include "worker/agent_requests.h"

#include <fmt/format.h>

#include "net/url_text.h"

namespace zolta {

namespace {

// An absent member, one of another type and an empty string all count as missing, so callers need
// a single test.
std::optional<std::string> event_text(nlohmann::ordered_json const& event, char const* key)
{
    auto found = event.find(key);
    // The type test has to come before get_ref, which throws on a value that is not a string.
    if (found == event.end() || !found->is_string() || found->get_ref<std::string const&>().empty())
        return std::nullopt;
    return found->get<std::string>();
}

bool event_has_text(nlohmann::ordered_json const& event, char const* key)
{
    return event_text(event, key).has_value();
}

}

std::optional<AgentRequest> agent_request_of(nlohmann::ordered_json const& event)
{
    if (!event.is_object())
        return std::nullopt;
    auto const type = event_text(event, "type");
    auto const request_id = event_text(event, "request_id");
    if (!type || !request_id)
        return std::nullopt;
    // Dereferences request_id, so it may be called only after the check above. Family "store" with
    // id "r1" gives the key "agent:store:r1".
    auto request = [&](std::string_view family, std::string path, std::string_view failure) {
        return AgentRequest { fmt::format("agent:{}:{}", family, *request_id), *request_id, std::move(path), std::string(failure) };
    };
    // The members each kind must have are those without which the pages do not take it as that request.
    if (*type == "store_update_request" && event_has_text(event, "slug") && event_has_text(event, "version"))
        return request("store", fmt::format("/runner/flows/{}/store-update-result", encode_path_segment(*event_text(event, "slug"))), "failed");
    // An install needs no version, while an update without one falls through to the end and is no
    // request at all.
    if (*type == "store_install_request" && event_has_text(event, "slug"))
        return request("store", fmt::format("/runner/flows/{}/store-install-result", encode_path_segment(*event_text(event, "slug"))), "failed");
    if (*type == "proxy_change_request" && event_has_text(event, "action"))
        return request("proxy", "/runner/proxies/change-result", "failed");
    if (*type == "profile_notes_request" && event_has_text(event, "profile_id"))
        return request("notes", "/runner/profiles/notes-result", "failed");
    // The code must be present but is not kept in the record. This kind reports failure as
    // "invalid" where the others say "failed".
    if (*type == "flow_approve_request" && event_has_text(event, "flow_id") && event_has_text(event, "code"))
        return request("approve", fmt::format("/runner/flows/{}/approve-result", encode_path_segment(*event_text(event, "flow_id"))), "invalid");
    return std::nullopt;
}

nlohmann::json unanswered_outcome(AgentRequest const& request, std::string_view reason)
{
    // Three pairs that each begin with a string make nlohmann build an object, not an array.
    return { { "request_id", request.request_id }, { "status", request.failure_status }, { "detail", reason } };
}

// The first match wins, so the order of the tests ranks the dialogs: an error with both a blocked
// folder and a review_required flow gives "folder-grant".
std::optional<std::string_view> question_of(nlohmann::ordered_json const& event)
{
    if (!event.is_object())
        return std::nullopt;
    // event_text never yields an empty string, so "" stands only for a missing type and matches
    // none of the kinds below.
    auto const type = event_text(event, "type").value_or("");
    if (type == "error") {
        if (auto folders = event.find("blocked_folders"); folders != event.end() && folders->is_array()) {
            for (auto const& folder : *folders) {
                // One usable entry is enough; a list that is empty or holds only blanks like ""
                // goes on to the later tests.
                if (folder.is_string() && !folder.get_ref<std::string const&>().empty())
                    return "folder-grant";
            }
        }
    }
    // The type is not looked at here, so an event of any type, or of none, can open this dialog.
    if (event_text(event, "error_code") == "sensitive_page_blocked" && event_has_text(event, "host"))
        return "sensitive-page";
    // The two event types carry the same code under different keys: error_code for node_error,
    // code for error.
    if ((type == "node_error" && event_text(event, "error_code") == "engine_not_installed")
        || (type == "error" && event_text(event, "code") == "engine_not_installed"))
        return "engine-missing";
    if (type == "error") {
        // The flow id is read from the nested object, not from the event itself.
        if (auto review = event.find("review_required"); review != event.end() && review->is_object() && event_has_text(*review, "flow_id"))
            return "flow-review";
    }
    // An agent asks the person to review a flow: the same dialog, with the agent's note.
    if (type == "flow_review_request" && event_has_text(event, "flow_id"))
        return "flow-review";
    return std::nullopt;
}

}
