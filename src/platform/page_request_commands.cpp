/*
 * Turns three bridge commands into calls on the request broker: one hands in a page's answer, one
 * lists what is open, one lists a folder for a picker. String and boolean arguments are checked
 * here, and a wrong one fails under the command's name before anything is settled. A folder
 * listing takes its filters and mode from the open request, not from the page, which chooses only
 * the path and whether hidden entries show.
 */
#include "platform/page_request_commands.h"

#include "platform/folder_listing.h"
#include "platform/headless_platform_services.h"

namespace zolta::platform {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

Result<std::string> text_member(Json const& args, std::string_view command, std::string_view key)
{
    auto found = args.find(key);
    if (found == args.end() || !found->is_string())
        return fail("invalid args `{}` for command `{}`: expected a string", key, command);
    return found->get<std::string>();
}

// A missing or non-array list means no filters, and an entry lacking its name or extensions gets
// empty ones instead of being dropped.
std::vector<DialogFilter> filters_of(Json const& params)
{
    std::vector<DialogFilter> filters;
    auto found = params.find("filters");
    if (found == params.end() || !found->is_array())
        return filters;
    for (auto const& entry : *found)
        filters.push_back({ entry.value("name", std::string {}), entry.value("extensions", std::vector<std::string> {}) });
    return filters;
}

Result<OrderedJson> answer_request(PageRequestBroker& pages, Json const& args)
{
    constexpr std::string_view COMMAND = "answer_page_request";
    auto id = TRY(text_member(args, COMMAND, "id"));
    auto page = TRY(text_member(args, COMMAND, "page"));
    Result<Json> outcome = args.contains("value") ? args["value"] : Json(nullptr);
    // A non-null error replaces the value even when both are sent; a null one counts as absent.
    // With neither, the outcome is null, the one value check_done() accepts.
    if (auto error = args.find("error"); error != args.end() && !error->is_null()) {
        if (!error->is_string())
            return fail("invalid args `error` for command `{}`: expected a string", COMMAND);
        outcome = fail(error->get<std::string>());
    }
    auto accepted = TRY(pages.answer(id, page, std::move(outcome)));
    return OrderedJson { { "accepted", accepted } };
}

Result<OrderedJson> list_picker_folder(PageRequestBroker const& pages, Json const& args)
{
    constexpr std::string_view COMMAND = "list_picker_folder";
    auto id = TRY(text_member(args, COMMAND, "id"));
    // The kinds keep the id of another sort of request from listing folders. The result is a copy,
    // so the broker's lock is free during the listing.
    auto request = pages.open_request(id, { page_request_kind::OPEN, page_request_kind::SAVE });
    if (!request)
        return fail("Hộp chọn file này đã đóng");
    auto const& params = request->params;

    FolderListingOptions options;
    options.entries = params.value("directory", false) ? ListedEntries::FoldersOnly : ListedEntries::FoldersAndFiles;
    options.filters = filters_of(params);
    options.keep_unmatched_files = request->kind == page_request_kind::SAVE;
    if (auto hidden = args.find("showHidden"); hidden != args.end() && !hidden->is_null()) {
        if (!hidden->is_boolean())
            return fail("invalid args `showHidden` for command `{}`: expected a boolean", COMMAND);
        options.show_hidden = hidden->get<bool>();
    }
    std::string folder = params.value("startFolder", std::string("/"));
    // Without a path the listing starts at the request's own folder, or at "/" when it names none.
    if (auto path = args.find("path"); path != args.end() && !path->is_null())
        folder = TRY(text_member(args, COMMAND, "path"));
    return to_json(TRY(list_folder(folder, options)));
}

}

Result<void> add_page_request_commands(CommandRegistry& registry, PageRequestBroker& pages)
{
    // The handlers hold the broker by reference, so it must outlive them.
    TRY(registry.add({ "answer_page_request", CommandMode::Async,
        [&pages](Json const& args) { return answer_request(pages, args); } }));
    TRY(registry.add({ "list_page_requests", CommandMode::Async,
        [&pages](Json const&) -> Result<OrderedJson> { return OrderedJson(pages.open_requests()); } }));
    TRY(registry.add({ "list_picker_folder", CommandMode::Async,
        [&pages](Json const& args) { return list_picker_folder(pages, args); } }));
    return {};
}

}
