#include "store/store_install.h"

#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/text.h"
#include "flows/flow_files.h"
#include "flows/flow_trust.h"
#include "json/record.h"
#include "json/strict_json.h"
#include "net/http_status.h"
#include "state/worker_state.h"
#include "store/flow_update_records.h"
#include "store/signed_download.h"
#include "store/store_backups.h"
#include "store/store_context.h"
#include "store/store_covers.h"
#include "store/store_names.h"

namespace zolta::store {

namespace {

// The copies that keep the user's work before the file is replaced: an edited store flow goes to the edit
// history and the backup folder under its installed version, a flow that never came from the store to the
// backup folder under "local". A copy that cannot be made fails the install before anything is replaced, and so
// does a file that cannot be read for the moment's reason: it may hold an edit.
StoreResult<void> keep_safety_copies(std::filesystem::path const& flows_dir, std::string_view slug,
    Manifest const& manifest)
{
    auto known = manifest.find(std::string(slug));
    if (known == manifest.end()) {
        if (auto backed_up = backup_before_overwrite(flows_dir, slug, LOCAL_BACKUP_LABEL); !backed_up)
            return store_fail(StoreError::other(backed_up.error()));
        return {};
    }
    auto modified = record_local_edit(flows_dir, slug, known->second, EditRecording::EveryEdit);
    if (!modified)
        return store_fail(StoreError::other(modified.error()));
    if (!*modified || !**modified)
        return {};
    if (auto backed_up = backup_before_overwrite(flows_dir, slug, known->second.version); !backed_up)
        return store_fail(StoreError::other(backed_up.error()));
    return {};
}

}

bool flow_is_running(std::string_view run_list_body, std::string_view slug)
{
    auto parsed = json::parse_json(run_list_body, json::DuplicateKeys::LastWins);
    if (!parsed || !parsed->is_object())
        return false;
    auto runs = parsed->find("runs");
    if (runs == parsed->end() || !runs->is_array())
        return false;
    for (auto const& run : *runs) {
        if (!run.is_object())
            continue;
        auto flow_id = run.find("flow_id");
        auto status = run.find("status");
        if (flow_id == run.end() || status == run.end() || !flow_id->is_string() || !status->is_string())
            continue;
        auto const& run_status = status->get_ref<std::string const&>();
        if (flow_id->get_ref<std::string const&>() == slug && (run_status == "running" || run_status == "queued"))
            return true;
    }
    return false;
}

StoreResult<InstalledEntry> install_flow(StoreContext const& context, std::string_view slug,
    std::optional<std::string_view> version, bool overwrite)
{
    auto& state = *context.state;
    auto cookie = context.load_session_cookie();
    if (!cookie)
        return store_fail(StoreError::other(cookie.error()));
    if (!*cookie)
        return store_fail(StoreError::not_logged_in());
    if (!is_valid_slug(slug))
        return store_fail(StoreError::other(std::string(INVALID_SLUG_MESSAGE)));
    if (version && !is_valid_version(*version))
        return store_fail(StoreError::other(std::string(INVALID_VERSION_MESSAGE)));

    auto verified = TRY_STORE(download_verified(**cookie, slug, version, context.signing_key, context.diagnostic));
    // A flow that would stand in the flows folder unreadable (never listed, never run, its id taken) is not
    // installed: nothing is written for it.
    if (auto readable = flows::flow_file_text(verified.flow); !readable)
        return store_fail(StoreError::other(fmt::format("Không cài được flow: {}", readable.error())));

    auto const& flows_dir = state.user_flows_dir();
    auto const target = flow_file_path(flows_dir, slug);
    auto const read = read_manifest(state.store_manifest_path());
    if (!read)
        return store_fail(StoreError::other(read.error()));
    auto const& manifest = *read;
    std::error_code exists_error;
    bool const existing = std::filesystem::exists(target, exists_error);
    bool const known = manifest.contains(std::string(slug));
    if (existing && !overwrite)
        return store_fail(known ? StoreError::locally_modified() : StoreError::name_clash(std::string(slug)));

    if (existing) {
        // NOTE: The run list is asked before the worker is started, so a worker that is down lets the install
        // go on: nothing can be running in it.
        auto runs = state.worker_client().get("/runner/runs");
        if (runs && flow_is_running(runs->body, slug))
            return store_fail(StoreError::flow_running());
        TRY_STORE(keep_safety_copies(flows_dir, slug, manifest));
    }

    if (auto ready = context.ensure_worker_running(); !ready)
        return store_fail(StoreError::other(ready.error()));

    nlohmann::json body = nlohmann::json::object();
    body["flow"] = std::move(verified.flow);
    body["overwrite"] = overwrite;
    auto saved = state.worker_client().post_json(fmt::format("/runner/flows/{}", slug), body);
    if (!saved)
        return store_fail(StoreError::network(fmt::format("Worker: {}", saved.error().message)));
    if (!is_success_status(saved->status))
        return store_fail(StoreError::worker_rejected(std::string(trim(lossy_utf8(saved->body)))));
    std::vector<FlowWarning> warnings;
    if (auto reply = json::parse_record<FlowWarningsReply>(saved->body))
        warnings = std::move(reply->warnings);

    auto written = read_document_file(target);
    if (!written)
        return store_fail(StoreError::other(fmt::format("Đọc lại file flow sau khi cài thất bại: {}", written.error())));
    auto const installed_at = epoch_secs();
    ManifestEntry const entry { .flow_id = std::string(slug),
        .version = verified.version,
        .installed_at = installed_at,
        .source_hash = sha256_hex(*written) };
    if (auto recorded = write_manifest_entry(state.store_manifest_path(), slug, entry); !recorded)
        return store_fail(StoreError::other(recorded.error()));
    if (auto trusted = flow_trust::on_store_installed(state.flow_trust_path(), flows_dir, slug); !trusted)
        return store_fail(StoreError::other(trusted.error()));

    store_covers::spawn_cache_store_covers(context, std::nullopt);

    return InstalledEntry { .slug = std::string(slug),
        .flow_id = std::string(slug),
        .version = std::move(verified.version),
        .installed_at = installed_at,
        .locally_modified = false,
        .warnings = std::move(warnings) };
}

}
