/*
 * Binds the store commands to the functions that fetch, install, compare and restore flows.
 * Commands that go to the store build a fresh StoreContext from the call, which lends those
 * functions the session, the worker's start, events and background tasks; commands on cached
 * copies, backups and edits get the application state or a folder from it instead. Failures leave
 * by two paths: a store error becomes its display text, and TRY passes on failures of argument
 * reading and of the other functions.
 */
#include "shell/commands/command_domains.h"

#include "account/session_cookie.h"
#include "flows/flow_edits.h"
#include "shell/background_tasks.h"
#include "state/worker_state.h"
#include "store/flow_updates.h"
#include "store/install_manifest.h"
#include "store/store_backups.h"
#include "store/store_catalog.h"
#include "store/store_context.h"
#include "store/store_install.h"

namespace zolta::shell {

using nlohmann::ordered_json;

namespace {

// The store's reach into the application: the process's stored session, the worker's start-up (ended early by
// the application's exit), events to the interface and the runtime's background tasks.
store::StoreContext store_context(CommandCall const& call)
{
    AppHandle& app = call.app();
    // Captured by value below, together with the stop token, so the worker's start-up callback
    // does not refer back to this function's locals. The emit and spawn callbacks hold a reference
    // to the application, which must therefore outlive the context and its copies.
    auto state = app.worker_state();
    auto stop = app.runtime().stop_token();
    return {
        .state = state,
        .load_session_cookie = [] { return auth::load_session_cookie(); },
        .ensure_worker_running = [state, stop] { return ensure_worker_running(*state, stop); },
        .emit = [&app](std::string event, ordered_json payload) { app.emit(std::move(event), std::move(payload)); },
        .spawn = [&app](std::function<void(std::stop_token)> task) { app.spawn_task(std::move(task)); },
        .signing_key = store::process_signing_key(),
        .diagnostic = store::write_stderr_line,
    };
}

template<typename T>
CommandResult store_reply(store::StoreResult<T> result)
{
    // The value may be read only past this test, since a failed result holds none; the error goes
    // to the page as text.
    if (!result)
        return fail(result.error().display());
    return to_reply(*result);
}

}

void bind_store_commands(CommandBindings& bindings)
{
    bindings.bind("store_list_catalog", [](CommandCall const& call) -> CommandResult {
        return store_reply(store::fetch_catalog(store_context(call)));
    });
    bindings.bind("store_list_flows", [](CommandCall const& call) -> CommandResult {
        auto catalog = store::fetch_catalog(store_context(call));
        // Checked by hand because the reply is just the flows: store_reply would send the whole
        // catalogue.
        if (!catalog)
            return fail(catalog.error().display());
        return to_reply(catalog->flows);
    });
    bindings.bind("store_get_flow", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        return store_reply(store::fetch_flow(store_context(call), slug));
    });
    bindings.bind("store_cached_catalog", [](CommandCall const& call) -> CommandResult {
        auto catalog = store::cached_catalog(call.state());
        // Having no cached copy is a normal answer, not a failure: the page receives null.
        return catalog ? to_reply(*catalog) : ordered_json(nullptr);
    });
    bindings.bind("store_cached_flow", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        auto detail = store::cached_flow(call.state(), slug);
        return detail ? to_reply(*detail) : ordered_json(nullptr);
    });

    bindings.bind("store_install_flow", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        auto version = TRY(call.args().optional_text("version"));
        auto overwrite = TRY(call.args().boolean("overwrite"));
        // The view points into version, which stays alive until the install call returns. With no
        // version given it stays empty, and install_flow can tell that from an empty string.
        std::optional<std::string_view> requested;
        if (version)
            requested = *version;
        return store_reply(store::install_flow(store_context(call), slug, requested, overwrite));
    });
    bindings.bind("store_installed",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(store::installed(call.state()))); });
    bindings.bind("store_sync_state",
        [](CommandCall const& call) -> CommandResult { return to_reply(TRY(store::sync_state(call.state()))); });

    bindings.bind("store_check_updates", [](CommandCall const& call) -> CommandResult {
        return store_reply(store::check_updates(store_context(call)));
    });
    bindings.bind("store_preview_update", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        auto version = TRY(call.args().text("version"));
        return to_reply(TRY(store::preview_update(store_context(call), slug, version)));
    });

    bindings.bind("store_list_backups", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        // Needs just the folder of user flows and the slug, so no store context is built.
        return to_reply(store::list_backups(call.state().user_flows_dir(), slug));
    });
    bindings.bind("store_restore_backup", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        auto backup_path = TRY(call.args().path("backupPath"));
        // A failure leaves through TRY; success has nothing to report, so the reply is null.
        TRY(store::restore_backup_and_distrust(call.state(), slug, backup_path));
        return ordered_json(nullptr);
    });
    bindings.bind("store_list_edits", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().optional_text("slug"));
        // Stays empty when no slug was given and is passed on as such. A given slug is viewed in
        // place, so it must outlive the call below.
        std::optional<std::string_view> wanted;
        if (slug)
            wanted = *slug;
        return to_reply(TRY(store::list_store_edits(call.state(), wanted)));
    });
    bindings.bind("store_restore_edit", [](CommandCall const& call) -> CommandResult {
        auto slug = TRY(call.args().text("slug"));
        auto edit_hash = TRY(call.args().text("editHash"));
        TRY(store::restore_store_edit(call.state(), slug, edit_hash));
        return ordered_json(nullptr);
    });
}

}
