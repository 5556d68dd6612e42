// The flow file routes: list, save, read, delete and duplicate the JSON documents that describe flows. Saves,
// deletions and copies happen in the user's flows folder only; the built-in flows folder is read by the list,
// read and duplicate routes and never changed. A flow saved over REST is marked untrusted, so the user reviews
// it before it runs (its mark is written before its file); deleting a flow drops its trust entry. Nothing here
// is sent to the web UI.

#include <map>
#include <optional>

#include <fmt/format.h>

#include "core/text.h"
#include "flows/flow_file_reads.h"
#include "flows/flow_files.h"
#include "flows/flow_transfer.h"
#include "flows/flow_trust.h"
#include "flows/starter_flows.h"
#include "json/strict_json.h"
#include "net/http_server.h"
#include "rest_api/flow_run_support.h"
#include "rest_api/rest_replies.h"
#include "rest_api/route_groups.h"
#include "rest_api/route_table.h"
#include "rest_api/state_route_support.h"
#include "state/worker_state.h"

namespace zolta::rest_api {

using net::HttpRequest;
using net::HttpResponse;

namespace {

constexpr std::string_view FLOW_FILE_INVALID_ID = "Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed";
constexpr std::string_view FLOW_FILE_DELETE_INVALID_ID = "Invalid flow ID";
// The header of a flow listing that tells what the listing could not take into account (the trust file that could
// not be read, named), as percent-encoded UTF-8: the message and the path it names need not be ASCII, which is
// all a header value carries safely.
constexpr std::string_view FLOW_LIST_NOTICE_HEADER = "x-zolta-notice";

// Flow ids name files inside the flows folders, so an id must be non-empty and hold only ASCII letters,
// digits, "_" and "-" before any file is touched.
bool is_usable_flow_file_id(std::string_view id)
{
    return !id.empty() && is_valid_flow_id(id);
}

HttpResponse rest_list_flows(RestContext& context, HttpRequest const&)
{
    auto const& state = *context.state;
    auto read_folder = [&](std::filesystem::path const& folder) {
        return flows::read_flow_summaries_from_dir(folder, state.flow_covers_dir(), state.flow_trust_path(),
            state.store_manifest_path());
    };
    // Ordered by id in ascending byte order; a user flow replaces the built-in flow of the same id. A folder that
    // could not be listed whole fails the listing rather than leave its flows out.
    std::map<std::string, FlowFileSummary> by_id;
    std::optional<std::string> trust_unreadable;
    if (auto bundled = flows::resolve_bundled_flows_dir(state)) {
        auto summaries = read_folder(*bundled);
        if (!summaries)
            return rest_error(500, summaries.error());
        for (auto& summary : summaries->flows)
            by_id.insert_or_assign(summary.id, std::move(summary));
        trust_unreadable = std::move(summaries->trust_unreadable);
    }
    auto summaries = read_folder(state.user_flows_dir());
    if (!summaries)
        return rest_error(500, summaries.error());
    for (auto& summary : summaries->flows)
        by_id.insert_or_assign(summary.id, std::move(summary));
    if (summaries->trust_unreadable)
        trust_unreadable = std::move(summaries->trust_unreadable);

    std::vector<FlowFileSummary> listing;
    listing.reserve(by_id.size());
    for (auto& [id, summary] : by_id)
        listing.push_back(std::move(summary));
    auto reply = json_reply(200, json::to_json_text(listing));
    // The body stays the list that clients read; that the trust file could not be read goes beside it.
    if (trust_unreadable)
        reply.headers.emplace_back(std::string(FLOW_LIST_NOTICE_HEADER), net::percent_encode(*trust_unreadable));
    return reply;
}

// POST /flows and PUT /flows/:id: the body's own id names the file; the path id plays no part.
HttpResponse rest_save_flow(RestContext& context, HttpRequest const& request)
{
    // Read in the order-keeping form: the file keeps the members in the order the client wrote them.
    auto document = read_ordered_json_value_body(request);
    if (!document)
        return std::move(document).error();
    auto id_member = document->is_object() ? document->find("id") : document->end();
    if (!document->is_object() || id_member == document->end() || !id_member->is_string())
        return rest_error(400, "Flow JSON must have an 'id' field");
    std::string const id = id_member->get<std::string>();
    if (auto refusal = long_flow_id_refusal(id))
        return std::move(*refusal);
    if (!is_usable_flow_file_id(id))
        return rest_error(400, FLOW_FILE_INVALID_ID);

    auto const& state = *context.state;
    auto const target = state.user_flows_dir() / flows::flow_file_name(id);
    // A document that the application could not read back once written is the client's to change.
    auto text = flows::flow_file_text(*document);
    if (!text)
        return rest_error(flows::is_flow_too_large(text.error()) ? 413 : 422, fmt::format("Write error: {}", text.error()));
    // A flow that came in over REST must be reviewed before it runs, even when an earlier version was approved:
    // its mark is written first, so the new content never stands there unmarked, and it is the digest of the
    // text written, so a deletion racing the save cannot make the mark fail. Saves and deletions of flows take
    // turns, so each answers what it did.
    auto written = flows::write_untrusted_flow(state.user_flows_dir(), state.flow_trust_path(), id,
        flow_trust::SOURCE_REST, *text);
    if (!written) {
        if (written.error().step == flows::UntrustedWriteError::Step::Mark)
            return rest_error(500, fmt::format("Trust ledger error: {}", written.error().message));
        return rest_error(500, fmt::format("Write error: {}", written.error().message));
    }
    nlohmann::json reply = { { "id", id }, { "ok", true }, { "path", path_text(target) } };
    return json_reply(200, json::dump_json(reply));
}

HttpResponse rest_get_flow(RestContext& context, HttpRequest const& request)
{
    std::string const id(request.path_param("id"));
    if (auto refusal = long_flow_id_refusal(id))
        return std::move(*refusal);
    if (!is_usable_flow_file_id(id))
        return rest_error(400, FLOW_FILE_INVALID_ID);
    auto path = find_rest_flow_file(*context.state, id);
    if (!path)
        return rest_error(404, path.error());
    auto text = flows::read_shared_flow_text(*path);
    if (!text) {
        auto const& error = text.error().message;
        if (text.error().step == flows::FlowReadError::Step::Read)
            return rest_error(500, fmt::format("Read error: {}", error));
        return rest_error(stored_document_status(error), flows::flow_parse_failure("Parse error", error));
    }
    // The document's text, shared with every other client reading the same flow meanwhile, goes out as it is.
    auto reply = json_reply(200, {});
    reply.pieces = std::make_shared<net::TextSource>(std::vector { std::move(*text) });
    return reply;
}

// Deleting an id without a user file is no error, also when another deletion took the file a moment before. The
// built-in folder is never touched, so a built-in flow of the same id shows again afterwards.
HttpResponse rest_delete_flow(RestContext& context, HttpRequest const& request)
{
    std::string const id(request.path_param("id"));
    if (auto refusal = long_flow_id_refusal(id))
        return std::move(*refusal);
    if (!is_usable_flow_file_id(id))
        return rest_error(400, FLOW_FILE_DELETE_INVALID_ID);
    auto const& state = *context.state;
    if (auto removed = flows::remove_user_flow_file(state.user_flows_dir(), state.flow_trust_path(), id); !removed)
        return rest_error(500, fmt::format("Delete error: {}", removed.error()));
    nlohmann::json reply = { { "ok", true } };
    return json_reply(200, json::dump_json(reply));
}

HttpResponse rest_duplicate_flow(RestContext& context, HttpRequest const& request)
{
    auto copy_id = flows::duplicate_flow_inner(*context.state, request.path_param("id"));
    if (!copy_id)
        return rest_error_from_message(copy_id.error());
    nlohmann::json reply = { { "id", *copy_id }, { "ok", true } };
    return json_reply(200, json::dump_json(reply));
}

}

void add_flow_file_routes(RouteTable& table)
{
    table.add("GET", "/api/v1/flows", KeyCheck::Required, rest_list_flows);
    table.add("POST", "/api/v1/flows", KeyCheck::Required, rest_save_flow);
    table.add("GET", "/api/v1/flows/:id", KeyCheck::Required, rest_get_flow);
    table.add("PUT", "/api/v1/flows/:id", KeyCheck::Required, rest_save_flow);
    table.add("DELETE", "/api/v1/flows/:id", KeyCheck::Required, rest_delete_flow);
    table.add("POST", "/api/v1/flows/:id/duplicate", KeyCheck::Required, rest_duplicate_flow);
}

}
