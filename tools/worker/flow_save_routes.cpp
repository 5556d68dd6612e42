// Saving a flow document into the flows folder, as the store's install asks for it.
//
//   POST /runner/flows/{slug}   {"flow", "overwrite"} -> 200 {"warnings": [{code, message, hint, node_id}]}
//
// The flow is written, indented, to "{slug}.json" of the flows folder (QUORVEX_FLOWS_DIR), replacing the file
// at once so that a reader never sees half of it. Refusals answer a plain text reason: 400 for a slug that is
// not 1 to 64 ASCII letters, digits, "_" and "-" beginning with a letter or digit (so the name cannot leave
// the folder), 422 for a body without an object "flow" or with an "overwrite" that is not a boolean, 409 when
// the file exists and "overwrite" is not true, 500 when no flows folder was given or the file cannot be
// written.

#include <filesystem>
#include <string>
#include <system_error>

#include "core/files.h"
#include "http_replies.h"
#include "routes.h"

namespace standin {

namespace {

bool is_saved_flow_slug(std::string const& slug)
{
    if (slug.empty() || slug.size() > 64)
        return false;
    for (std::size_t index = 0; index < slug.size(); ++index) {
        char const character = slug[index];
        bool const alphanumeric = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9');
        if (!alphanumeric && (index == 0 || (character != '_' && character != '-')))
            return false;
    }
    return true;
}

void handle_save_flow(StandinState& state, httplib::Request const& request, httplib::Response& response)
{
    std::string const slug = request.matches[1];
    if (!is_saved_flow_slug(slug)) {
        reply_text(response, 400, "Invalid flow slug: " + slug);
        return;
    }
    nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) {
        reply_text(response, 422, "Request body must be a JSON object");
        return;
    }
    auto flow = body.find("flow");
    if (flow == body.end() || !flow->is_object()) {
        reply_text(response, 422, "Field `flow` must be an object");
        return;
    }
    auto overwrite_member = body.find("overwrite");
    if (overwrite_member != body.end() && !overwrite_member->is_boolean()) {
        reply_text(response, 422, "Field `overwrite` must be a boolean");
        return;
    }
    bool const overwrite = overwrite_member != body.end() && overwrite_member->get<bool>();

    auto const& flows_dir = state.config().flows_dir;
    if (flows_dir.empty()) {
        reply_text(response, 500, "No flows folder was given to the worker");
        return;
    }
    auto const target = flows_dir / (slug + ".json");
    auto const text = flow->dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    // Without "overwrite" the name is claimed as the file is written, so of two saves of one new flow at once
    // exactly one succeeds.
    zolta::Result<zolta::NewFile> written = zolta::NewFile::Created;
    if (!overwrite)
        written = zolta::create_file_exclusive(target, text);
    else if (auto replaced = zolta::write_file_atomic(target, text); !replaced)
        written = zolta::fail(replaced.error());
    if (!written) {
        reply_text(response, 500, "Cannot write the flow file: " + written.error());
        return;
    }
    if (*written == zolta::NewFile::Taken) {
        reply_text(response, 409, "Flow already exists: " + slug);
        return;
    }
    reply_json(response, 200, { { "warnings", flow_warnings(*flow) } });
}

}

void register_flow_save_routes(httplib::Server& server, StandinState& state)
{
    server.Post(R"(/runner/flows/([^/]+))", [&state](httplib::Request const& request, httplib::Response& response) {
        handle_save_flow(state, request, response);
    });
}

}
