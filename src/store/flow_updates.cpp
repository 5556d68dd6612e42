/*
 * Builds one update query from the whole install manifest, and turns a single store version into
 * the worker's warnings about it. The preview runs as a chain: session, argument check, verified
 * download, running worker, validation. The first link that fails ends it with its own message.
 * Neither function writes to the manifest or the flows folder.
 */
#include "store/flow_updates.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/record.h"
#include "net/http_status.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"
#include "store/signed_download.h"
#include "store/store_client.h"
#include "store/store_context.h"
#include "store/store_names.h"

namespace zolta::store {

StoreResult<std::vector<FlowUpdateInfo>> check_updates(StoreContext const& context)
{
    auto const cookie = context.session_cookie_or_empty();
    auto const read = read_manifest(context.state->store_manifest_path());
    if (!read)
        return store_fail(StoreError::other(read.error()));
    auto const& manifest = *read;
    if (manifest.empty())
        return std::vector<FlowUpdateInfo> {};
    CheckUpdatesRequest request;
    for (auto const& [slug, entry] : manifest)
        request.flows.push_back({ slug, entry.version });
    auto reply = TRY_STORE((post_json<CheckUpdatesResponse>(cookie, CHECK_UPDATES_PATH, request)));
    return std::move(reply.updates);
}

Result<std::vector<FlowWarning>> preview_update(StoreContext const& context, std::string_view slug,
    std::string_view version)
{
    auto cookie = TRY(context.load_session_cookie());
    if (!cookie)
        return fail(StoreError::not_logged_in().display());
    // Both values become part of the download path, so they are checked before a request is built
    // from them.
    if (!is_valid_slug(slug) || !is_valid_version(version))
        return fail("slug hoặc version không hợp lệ.");
    auto verified = download_verified(*cookie, slug, version, context.signing_key, context.diagnostic);
    if (!verified)
        return fail("Không tải được bản xem trước: {}", verified.error().display());
    // The worker is asked for only after the package has passed its checks; a refused package
    // never gets this far.
    if (auto ready = context.ensure_worker_running(); !ready)
        return fail("Worker chưa sẵn sàng để kiểm cảnh báo: {}", ready.error());

    nlohmann::json body = nlohmann::json::object();
    body["flow"] = std::move(verified->flow);
    auto reply = context.state->worker_client().post_json("/runner/validate", body);
    if (!reply)
        return fail("Không kiểm được cảnh báo an toàn: {}", reply.error().message);
    // An HTTP error still arrives as a reply, so the status is checked before the body is read as
    // warnings.
    if (!is_success_status(reply->status))
        return fail("Không kiểm được cảnh báo an toàn (HTTP {}).", http_status_text(reply->status));
    auto warnings = json::parse_record<FlowWarningsReply>(reply->body);
    if (!warnings)
        return fail("Kết quả kiểm cảnh báo không đọc được: {}", warnings.error());
    return std::move(warnings->warnings);
}

}
