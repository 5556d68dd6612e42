/*
 * Holds the fixed list of commands the web interface may call and answers questions about it: the
 * row of a name, the lane of a synchronous command, the number of commands in each mode, and
 * whether a table is well formed. Small constexpr helpers build one ArgSpec apiece, and the rows
 * of COMMANDS are put together from them at compile time, so nothing has to be set up before the
 * first lookup. Two further lists, matched by name, pick the lane. All this data is constant with
 * static storage, so the spans and row pointers handed out stay valid for the whole run.
 */
#include "shell/command_table.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "profiles/extension_preview.h"
#include "state/queue_records.h"
#include "state/sensitive_page_records.h"
#include "state/workflow_records.h"
#include "worker/run_records.h"

namespace zolta::shell {

namespace {

// Turns the typed reader of one record into the plain function pointer that ArgSpec can hold. Each
// T gets its own instance with the same signature, which is how rows with different record types
// fit in one array.
template<json::JsonRecord T>
Result<std::any> read_any(nlohmann::json const& value)
{
    // TRY leaves with the reader's error when the JSON does not fit T. Otherwise the record goes
    // into the any under its exact type, and a std::any gives its value back only for that same
    // type, so the handler must ask for the T that the row names.
    return std::any(TRY(json::read_record<T>(value)));
}

// Like the other helpers below, apart from `record`, this leaves record_name empty and read_record
// null. The key is kept as a view, so it must come from text that outlives the table, as the
// string literals in the rows do.
constexpr ArgSpec text(std::string_view key)
{
    return { key, ArgKind::Text };
}

// The handler cannot tell an absent key from a null one. For `update_profile` that means a null
// `proxy` looks the same as no `proxy` at all.
constexpr ArgSpec optional_text(std::string_view key)
{
    return { key, ArgKind::OptionalText };
}

// A path is text that the handler hands to the file system, so one that the system would cut short at a NUL
// byte is refused with the other arguments that cannot be read, before the handler runs.
constexpr ArgSpec path(std::string_view key)
{
    return { key, ArgKind::Path };
}

// Carries the same NUL refusal as `path` once a string is given; absent and null get through to
// the handler as "not given", as with `outputDir` of `set_output_dir`.
constexpr ArgSpec optional_path(std::string_view key)
{
    return { key, ArgKind::OptionalPath };
}

// Use this where a missing flag must be an error rather than quietly count as false, as with
// `overwrite` of `store_install_flow`.
constexpr ArgSpec boolean(std::string_view key)
{
    return { key, ArgKind::Boolean };
}

// Gives the handler three cases to tell apart: true, false and "not given".
// `set_profile_headless_override` relies on the third to say that the profile has no value of its
// own in the call.
constexpr ArgSpec optional_boolean(std::string_view key)
{
    return { key, ArgKind::OptionalBoolean };
}

// A negative index is refused before the handler runs, so `move_queue_task` never sees -1 for
// `newIndex`. Whether the index lies within the queue is not checked at this level.
constexpr ArgSpec unsigned_number(std::string_view key)
{
    return { key, ArgKind::UnsignedNumber };
}

// Hands the value over without looking at its shape: a `flowJson` of null, 5 or [] passes the
// argument check, and it is for the handler to judge it. Only a missing key is refused.
constexpr ArgSpec json_value(std::string_view key)
{
    return { key, ArgKind::JsonValue };
}

// Differs from `json_value` in its treatment of null, which here counts as "not given" instead of
// arriving as a value. Choose `json_value` when null itself has to reach the handler.
constexpr ArgSpec optional_json_value(std::string_view key)
{
    return { key, ArgKind::OptionalJsonValue };
}

// The list itself is required, so a caller has to send the key even when another argument makes
// the entries irrelevant, as `mark_notifications_read` does with `ids` and `all`.
constexpr ArgSpec text_list(std::string_view key)
{
    return { key, ArgKind::TextList };
}

// Fills all four fields of ArgSpec. `record<SaveWorkflowRequest>("request")`, for instance, gives
// the key "request", the kind Record, the json_name of SaveWorkflowRequest and a pointer to
// read_any<SaveWorkflowRequest>. Changing T in a row means changing the type that the handler
// takes out as well.
template<json::JsonRecord T>
constexpr ArgSpec record(std::string_view key)
{
    return { key, ArgKind::Record, T::json_name, &read_any<T> };
}

// Short names for the rows. Since the rows are evaluated at compile time, one with more than
// CommandRow::MAX_ARGS arguments or MAX_INJECTED injected values writes past its array and does
// not build. `update_profile` already uses all eight argument slots, so a ninth needs MAX_ARGS
// raised first.
constexpr auto SYNC = CommandMode::Sync;
constexpr auto ASYNC = CommandMode::Async;
// A row that lists only APP is dispatched without a check for registered state, so its handler
// must look for any such state itself and cope with its absence.
constexpr auto APP = Injected::App;
constexpr auto STATE = Injected::State;
// Reaches the handler through the same CommandCall::state() as STATE. The two differ in the key
// that injected_key gives for them, "workerState" against "state".
constexpr auto WORKER_STATE = Injected::WorkerState;
constexpr auto API_STATE = Injected::ApiState;

// The contract with the web interface: names, modes and argument keys exactly as it calls them. Arguments are
// listed in reading order, which decides which of several bad arguments a refusal names.
constexpr CommandRow COMMANDS[] = {
    { "add_allowed_folder", SYNC, { path("path") }, { APP, STATE } },
    { "remove_allowed_folder", SYNC, { path("path") }, { STATE } },
    { "set_output_dir", SYNC, { optional_path("outputDir") }, { APP, STATE } },
    { "list_library_items", SYNC, {  }, { STATE } },
    { "open_output_file", SYNC, { path("path") }, {  } },
    { "get_policy_consent_status", SYNC, {  }, { STATE } },
    { "record_policy_consent", SYNC, { text("version") }, { STATE } },
    { "get_platform", SYNC, {  }, {  } },
    { "get_build_arch", SYNC, {  }, {  } },
    { "get_auto_start_enabled", SYNC, {  }, { STATE } },
    { "set_auto_start_enabled", SYNC, { boolean("enabled") }, { APP, STATE } },
    { "load_prompts_from_txt", SYNC, { path("filePath") }, {  } },
    { "open_folder_path", SYNC, { path("path") }, {  } },
    { "worker_status", ASYNC, {  }, { STATE } },
    { "force_restart_worker", ASYNC, {  }, { STATE } },
    { "get_worker_base_url", SYNC, {  }, { STATE } },
    { "get_worker_token", SYNC, {  }, { STATE } },
    { "get_mcp_enabled", SYNC, {  }, { STATE } },
    { "set_mcp_enabled", SYNC, { boolean("enabled") }, { STATE } },
    { "mcp_agent_status", SYNC, {  }, { STATE } },
    { "mcp_agent_setup", SYNC, { text("agent") }, { STATE } },
    { "mcp_agent_remove", SYNC, { text("agent") }, { STATE } },
    { "mcp_agent_last_seen", ASYNC, {  }, { STATE } },
    { "claim_page_lease", SYNC, { text("key"), text("page") }, { APP } },
    { "settle_page_lease", SYNC, { text("key"), text("page"), text("status") }, { APP } },
    { "list_page_leases", SYNC, { text("page") }, { APP } },
    { "claim_notice", SYNC, { text("key") }, { STATE } },
    { "run_workflow_json", ASYNC, { json_value("flowJson"), text("runId"), optional_json_value("inputVars"), optional_text("profileId"), optional_boolean("headlessOverride"), optional_boolean("keepTab") }, { APP, STATE } },
    { "signal_workflow_run", ASYNC, { text("runId"), text("signal") }, { STATE } },
    { "stop_workflow_run", ASYNC, { text("runId") }, { STATE } },
    { "run_image_workflow", ASYNC, { record<WhiskRunRequest>("request") }, { STATE } },
    { "run_image_workflow_batch", ASYNC, { record<WhiskBatchRunRequest>("request") }, { STATE } },
    { "run_image_workflow_batch_live", ASYNC, { record<WhiskBatchRunRequest>("request") }, { APP, STATE } },
    { "run_image_workflow_batch_multi_profile_live", ASYNC, { record<MultiProfileBatchRunRequest>("request") }, { APP, STATE } },
    { "list_flow_files", ASYNC, {  }, { STATE } },
    { "load_flow_file", ASYNC, { text("flowId") }, { STATE } },
    { "save_flow_file", ASYNC, { json_value("flowJson") }, { STATE } },
    { "save_flow_meta", ASYNC, { text("flowId"), optional_text("title"), optional_text("description"), text_list("tags"), optional_text("coverImage") }, { STATE } },
    { "delete_flow_file", ASYNC, { text("flowId") }, { STATE } },
    { "import_flow_file", ASYNC, { path("path") }, { STATE } },
    { "export_flow_file", ASYNC, { text("flowId"), path("path") }, { STATE } },
    { "duplicate_flow_file", ASYNC, { text("flowId") }, { STATE } },
    { "validate_workflow", ASYNC, { json_value("flowJson") }, { STATE } },
    { "list_node_types", ASYNC, {  }, { STATE } },
    { "list_workflows", SYNC, {  }, { STATE } },
    { "save_workflow", SYNC, { record<SaveWorkflowRequest>("request") }, { STATE } },
    { "delete_workflow", SYNC, { text("id") }, { STATE } },
    { "import_workflow", SYNC, { path("path") }, { STATE } },
    { "export_workflow", SYNC, { text("id"), path("path") }, { STATE } },
    { "get_flow_trust", SYNC, {  }, { STATE } },
    { "approve_flow", SYNC, { text("flowId"), text("expectedHash") }, { STATE } },
    { "note_flow_saved_by_agent", SYNC, { text("flowId"), boolean("overwrite") }, { STATE } },
    { "issue_flow_review_code", SYNC, { text("flowId"), text("expectedHash") }, { STATE } },
    { "approve_flow_with_code", SYNC, { text("flowId"), text("code") }, { STATE } },
    { "mark_flow_first_run_done", SYNC, { text("flowId") }, { STATE } },
    { "get_sensitive_page_guard", SYNC, {  }, { STATE } },
    { "set_sensitive_page_guard", SYNC, { record<SensitivePageGuard>("cfg") }, { STATE } },
    { "add_sensitive_page_exception", SYNC, { optional_text("flowId"), text("host"), optional_text("pathPrefix") }, { STATE } },
    { "list_profiles", SYNC, {  }, { STATE } },
    { "create_profile", SYNC, { text("name"), optional_text("proxy"), optional_text("proxyId"), optional_text("browserType"), optional_text("remoteProfileId"), optional_text("remoteApiUrl"), optional_text("locale") }, { STATE } },
    { "update_profile", SYNC, { text("id"), optional_text("name"), optional_text("proxy"), optional_text("proxyId"), optional_text("browserType"), optional_text("remoteProfileId"), optional_text("remoteApiUrl"), optional_text("usageNotes") }, { STATE } },
    { "delete_profile", SYNC, { text("id") }, { STATE } },
    { "set_profile_headless_override", SYNC, { text("id"), optional_boolean("headlessOverride") }, { STATE } },
    { "get_active_profile_id", SYNC, {  }, { STATE } },
    { "set_active_profile", SYNC, { text("id") }, { STATE } },
    { "open_profile", SYNC, { text("id") }, { STATE } },
    { "get_profile_settings", SYNC, {  }, { STATE } },
    { "set_profile_dir", SYNC, { optional_path("profileDir") }, { STATE } },
    { "get_profiles_base_dir", SYNC, {  }, { STATE } },
    { "set_profiles_base_dir", SYNC, { path("path") }, { STATE } },
    { "get_headless_mode", SYNC, {  }, { STATE } },
    { "set_headless_mode", SYNC, { boolean("headless") }, { STATE } },
    { "list_proxies", SYNC, {  }, { STATE } },
    { "create_proxy", SYNC, { text("name"), text("server"), optional_text("username"), optional_text("password"), text("protocol"), optional_text("notes") }, { STATE } },
    { "update_proxy", SYNC, { text("id"), optional_text("name"), optional_text("server"), optional_text("username"), optional_text("password"), optional_text("protocol"), optional_text("notes") }, { STATE } },
    { "delete_proxy", SYNC, { text("id") }, { STATE } },
    { "open_profile_browser", ASYNC, { text("id"), optional_text("url"), optional_boolean("dedicated") }, { APP, STATE } },
    { "close_profile_browser", ASYNC, { text("sessionId") }, { APP, STATE } },
    { "list_open_browsers", ASYNC, {  }, { STATE } },
    { "check_remote_profile_browser", ASYNC, { text("id") }, { STATE } },
    { "open_remote_profile_browser", ASYNC, { text("id") }, { APP, STATE } },
    { "extension_preview_file", SYNC, { text("profileId"), path("path") }, { STATE } },
    { "extension_preview_store", ASYNC, { text("profileId"), text("url") }, { STATE } },
    { "extension_install", SYNC, { text("profileId"), record<ExtensionPreview>("preview") }, { STATE } },
    { "extension_remove", SYNC, { text("profileId"), text("key") }, { STATE } },
    { "extension_set_enabled", SYNC, { text("profileId"), text("key"), boolean("enabled") }, { STATE } },
    { "get_queue_snapshot", SYNC, {  }, { STATE } },
    { "get_queue_task_detail", SYNC, { text("id") }, { STATE } },
    { "add_queue_task", SYNC, { record<SaveQueueTaskRequest>("request") }, { APP, STATE } },
    { "update_queue_task", SYNC, { text("id"), record<SaveQueueTaskRequest>("request") }, { APP, STATE } },
    { "move_queue_task", SYNC, { text("id"), unsigned_number("newIndex") }, { APP, STATE } },
    { "stop_queue_task", SYNC, { text("id") }, { APP, STATE } },
    { "retry_queue_task", SYNC, { text("id") }, { APP, STATE } },
    { "retry_failed_only_queue_task", SYNC, { text("id") }, { APP, STATE } },
    { "delete_queue_task", SYNC, { text("id") }, { APP, STATE } },
    { "get_rest_api_info", SYNC, {  }, { API_STATE, WORKER_STATE } },
    { "set_api_enabled", ASYNC, { boolean("enabled") }, { APP } },
    { "regenerate_api_key", SYNC, {  }, { STATE } },
    { "get_ai_api_enabled", SYNC, {  }, { STATE } },
    { "set_ai_api_enabled", SYNC, { boolean("enabled") }, { STATE } },
    { "get_api_profile_id", SYNC, {  }, { STATE } },
    { "set_api_profile_id", SYNC, { optional_text("profileId") }, { STATE } },
    { "get_public_url", SYNC, {  }, { STATE } },
    { "set_public_url", SYNC, { optional_text("url") }, { STATE } },
    { "login_email", ASYNC, { text("email"), text("password") }, { STATE } },
    { "register_email", ASYNC, { text("email"), text("password"), optional_text("name") }, { STATE } },
    { "request_password_reset", ASYNC, { text("email") }, {  } },
    { "login_google_start", SYNC, {  }, {  } },
    { "complete_google_login", ASYNC, { text("callbackUrl") }, { STATE } },
    { "logout", SYNC, {  }, { STATE } },
    { "get_account_profile", ASYNC, {  }, {  } },
    { "update_account_name", ASYNC, { text("name") }, {  } },
    { "get_session_expired", SYNC, {  }, {  } },
    { "get_secret_storage", SYNC, {  }, {  } },
    { "get_notifications", ASYNC, {  }, {  } },
    { "mark_notifications_read", ASYNC, { text_list("ids"), boolean("all") }, {  } },
    { "get_feedback_context", SYNC, {  }, { STATE } },
    { "read_feedback_screenshot", SYNC, { path("filePath") }, {  } },
    { "submit_feedback", ASYNC, { text("description"), optional_text("screenshotBase64"), text("appVersion"), text("os"), text("workerLogTail") }, {  } },
    { "get_telemetry_enabled", SYNC, {  }, { STATE } },
    { "set_telemetry_enabled", SYNC, { boolean("enabled") }, { STATE } },
    { "get_sentry_enabled", SYNC, {  }, { STATE } },
    { "set_sentry_enabled", SYNC, { boolean("enabled") }, { APP } },
    { "trigger_test_panic", SYNC, {  }, {  } },
    { "store_list_flows", ASYNC, {  }, { APP, STATE } },
    { "store_list_catalog", ASYNC, {  }, { APP, STATE } },
    { "store_cached_catalog", SYNC, {  }, { STATE } },
    { "store_get_flow", ASYNC, { text("slug") }, { STATE } },
    { "store_cached_flow", SYNC, { text("slug") }, { STATE } },
    { "store_install_flow", ASYNC, { text("slug"), optional_text("version"), boolean("overwrite") }, { APP, STATE } },
    { "store_installed", ASYNC, {  }, { STATE } },
    { "store_check_updates", ASYNC, {  }, { STATE } },
    { "store_preview_update", ASYNC, { text("slug"), text("version") }, { STATE } },
    { "store_sync_state", ASYNC, {  }, { STATE } },
    { "store_list_backups", ASYNC, { text("slug") }, { STATE } },
    { "store_restore_backup", ASYNC, { text("slug"), path("backupPath") }, { STATE } },
    { "store_list_edits", ASYNC, { optional_text("slug") }, { STATE } },
    { "store_restore_edit", ASYNC, { text("slug"), text("editHash") }, { STATE } },
};

// Matched against command names as text, so a renamed command must be renamed here too; a name
// found in neither lane list falls back to the Commands lane without an error. Only synchronous
// commands belong here, because the lane has no meaning for the others.
constexpr std::string_view FILE_LANE_COMMANDS[] = {
    "load_prompts_from_txt",
    "save_workflow",
    "import_workflow",
    "export_workflow",
    // The trust commands hash flow files, which may be tens of megabytes each (the first view hashes every
    // approved flow), and keep their order among themselves.
    "get_flow_trust",
    "approve_flow",
    "note_flow_saved_by_agent",
    "issue_flow_review_code",
    "approve_flow_with_code",
    "mark_flow_first_run_done",
    "extension_preview_file",
    "extension_install",
    // The worker's log is read whole, however long it has grown.
    "get_feedback_context",
    "read_feedback_screenshot",
    // The store's cached catalog and details are as large as the store's replies may be.
    "store_cached_catalog",
    "store_cached_flow",
};

// Holds the writers and not the matching readers: `set_telemetry_enabled` is listed, while
// `get_telemetry_enabled` stays on the Commands lane. A reader sent right after a writer therefore
// does not queue behind it, and a caller that needs the new value should wait for the writer's
// answer first.
constexpr std::string_view SETTINGS_LANE_COMMANDS[] = {
    "add_allowed_folder",
    "remove_allowed_folder",
    "set_output_dir",
    "record_policy_consent",
    "set_auto_start_enabled",
    "set_mcp_enabled",
    "delete_workflow",
    "set_sensitive_page_guard",
    "add_sensitive_page_exception",
    "create_profile",
    "update_profile",
    "delete_profile",
    "set_profile_headless_override",
    "set_active_profile",
    "open_profile",
    "set_profile_dir",
    "set_profiles_base_dir",
    "set_headless_mode",
    "create_proxy",
    "update_proxy",
    "delete_proxy",
    "extension_remove",
    "extension_set_enabled",
    "add_queue_task",
    "update_queue_task",
    "move_queue_task",
    "stop_queue_task",
    "retry_queue_task",
    "retry_failed_only_queue_task",
    "delete_queue_task",
    "regenerate_api_key",
    "set_ai_api_enabled",
    "set_api_profile_id",
    "set_public_url",
    "logout",
    "set_telemetry_enabled",
    "set_sentry_enabled",
};

// Compares the names pairwise, which is affordable because it runs in the compiler and costs
// nothing at startup.
constexpr bool names_are_unique()
{
    constexpr std::size_t count = std::size(COMMANDS);
    for (std::size_t first = 0; first < count; ++first) {
        // Starting one past `first` compares each pair once and never a row with itself; four rows
        // take 3 + 2 + 1 = 6 comparisons.
        for (std::size_t second = first + 1; second < count; ++second) {
            if (COMMANDS[first].name == COMMANDS[second].name)
                return false;
        }
    }
    return true;
}

// A repeated name stops the build. Without this, find_command would return the earlier of the two
// rows and the later one could never be reached.
static_assert(names_are_unique(), "every command name appears once in the table");

}

// These texts end up in the error for state that is not registered, so they are part of what a
// caller may see. The views point at string literals and stay valid.
std::string_view injected_key(Injected injected)
{
    // There is no default case, so that a compiler which warns about unhandled enumerators points
    // here when Injected gains one.
    switch (injected) {
    case Injected::App:
        return "app";
    case Injected::State:
        return "state";
    case Injected::WorkerState:
        return "workerState";
    case Injected::ApiState:
        return "apiState";
    }
    // Reached only by a value outside the four enumerators; it gives the function a defined result
    // on that path.
    return "state";
}

// The array converts to a span of its full length, so a row added to COMMANDS is included without
// a count to update.
std::span<CommandRow const> command_table()
{
    return COMMANDS;
}

// Gives null for an unknown name, which the caller must test before use. The pointer leads into
// the static table, so it can be kept, and a reference to the row can be held by a CommandCall.
CommandRow const* find_command(std::string_view name)
{
    // Searches from the front by the `name` member alone. The match is exact in case and length:
    // "store_list_flow" does not find "store_list_flows".
    auto found = std::ranges::find(COMMANDS, name, &CommandRow::name);
    return found == std::end(COMMANDS) ? nullptr : &*found;
}

std::span<std::string_view const> file_lane_commands()
{
    return FILE_LANE_COMMANDS;
}

std::span<std::string_view const> settings_lane_commands()
{
    return SETTINGS_LANE_COMMANDS;
}

// Answers for a name and does not consult COMMANDS, so an asynchronous or unknown name gets the
// Commands lane as well. Callers should ask only about synchronous commands.
platform::SyncLane sync_lane_of(std::string_view name)
{
    // The files' list is looked at first, so a name entered in both lists would run on the files'
    // lane. That agrees with the rule for commands that read a document and also save.
    if (std::ranges::find(FILE_LANE_COMMANDS, name) != std::end(FILE_LANE_COMMANDS))
        return platform::SyncLane::Files;
    if (std::ranges::find(SETTINGS_LANE_COMMANDS, name) != std::end(SETTINGS_LANE_COMMANDS))
        return platform::SyncLane::Settings;
    // The default for what neither list names: a new synchronous command lands among the cheap
    // ones until it is entered above, so one that reads large documents or rewrites the settings
    // has to be added to a list by hand.
    return platform::SyncLane::Commands;
}

// Counts the table it is given, not COMMANDS as such. Rows with the modes Sync, Async, Sync give a
// total of 3, with 2 sync and 1 async; an empty table gives zeros.
CommandCounts count_commands(std::span<CommandRow const> table)
{
    CommandCounts counts;
    for (auto const& row : table) {
        ++counts.total;
        // Whatever is not Sync counts as async, which keeps total equal to sync plus async.
        if (row.mode == CommandMode::Sync)
            ++counts.sync;
        else
            ++counts.async;
    }
    return counts;
}

// Checks any table at run time, including one built by hand, where the static_assert above covers
// the names in COMMANDS alone. It stops at the first problem and reports only that one; an empty
// table passes.
Result<void> check_command_table(std::span<CommandRow const> table)
{
    for (std::size_t index = 0; index < table.size(); ++index) {
        auto const& row = table[index];
        if (row.name.empty())
            return fail("A command of the table has no name");
        // Looks ahead through the whole rest of the table before the row's arguments are examined.
        // With the names "a", "", "a", the first row already reports "a" as repeated, and the
        // unnamed row is not reached.
        for (std::size_t later = index + 1; later < table.size(); ++later) {
            if (table[later].name == row.name)
                return fail("Command {} appears twice in the table", row.name);
        }
        // The span covers arg_count entries, not all MAX_ARGS slots. The unused slots all have an
        // empty key and would otherwise count as repeats of each other.
        auto args = row.args();
        for (std::size_t arg = 0; arg < args.size(); ++arg) {
            // A record argument is read through this pointer, so a null one has to be caught here
            // and not at the first call. The `record` helper always sets it; a hand-written
            // ArgSpec may not.
            if (args[arg].kind == ArgKind::Record && !args[arg].read_record)
                return fail("Command {} reads record argument `{}` without a reader", row.name, args[arg].key);
            // Two arguments with one key would read the same JSON member twice. For the keys "id",
            // "url", "id", the first pass finds the match at the third place and names `id`.
            for (std::size_t other = arg + 1; other < args.size(); ++other) {
                if (args[other].key == args[arg].key)
                    return fail("Command {} reads argument `{}` twice", row.name, args[arg].key);
            }
        }
    }
    return {};
}

}
