/*
 * Fills the covers folder one flow at a time. The spawned task takes the flows it is given or
 * fetches the catalog itself, then passes over flows without a cover address, a valid slug or a
 * flow file on disk, and those already cached. What remains is downloaded, and status, declared
 * type, size and content are checked before a file gets its final name. The files on disk are the
 * only record of what is done, so a cover that failed is tried again by a later task.
 */
#include "store/store_covers.h"

#include <array>
#include <system_error>

#include <fmt/format.h>

#include "core/files.h"
#include "core/text.h"
#include "net/http_client.h"
#include "net/http_status.h"
#include "state/library_media_types.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"
#include "store/store_catalog.h"
#include "store/store_context.h"
#include "store/store_names.h"

namespace zolta::store_covers {

namespace {

struct CoverMediaType {
    std::string_view media_type;
    std::string_view extension;
};

// Each extension here must also stand in COVER_LOOKUP_ORDER: a cover stored under any other would
// never be found and would be downloaded again by every task. Both JPEG spellings share "jpg", so
// five types give four extensions.
constexpr std::array<CoverMediaType, 5> COVER_MEDIA_TYPES = { {
    { "image/jpeg", "jpg" },
    { "image/jpg", "jpg" },
    { "image/png", "png" },
    { "image/gif", "gif" },
    { "image/webp", "webp" },
} };

constexpr std::array<std::string_view, 4> COVER_LOOKUP_ORDER = { "jpg", "png", "webp", "gif" };

// A reply body is held in memory before it is written; anything far beyond the cover limit is cut off early
// instead of being read whole.
constexpr std::size_t COVER_TRANSFER_LIMIT = 64 * 1024 * 1024;

bool is_visible_ascii(std::string_view text)
{
    for (char character : text) {
        auto const byte = static_cast<unsigned char>(character);
        if (byte != '\t' && (byte < 0x20 || byte > 0x7E))
            return false;
    }
    return true;
}

std::filesystem::path store_covers_dir(std::filesystem::path const& covers_dir)
{
    return covers_dir / "store";
}

}

std::optional<std::string> extension_for_content_type(std::string_view content_type)
{
    // Without a ";" the search gives npos and substr keeps the whole value. "Image/PNG; q=1" is
    // cut to "Image/PNG", lower-cased to "image/png" and answered with "png".
    auto const semicolon = content_type.find(';');
    auto const media_type = ascii_lowercase(trim(content_type.substr(0, semicolon)));
    for (auto const& known : COVER_MEDIA_TYPES) {
        if (known.media_type == media_type)
            return std::string(known.extension);
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> cached_store_cover(std::filesystem::path const& covers_dir, std::string_view slug)
{
    for (auto const extension : COVER_LOOKUP_ORDER) {
        auto const path = store_covers_dir(covers_dir) / fmt::format("{}.{}", slug, extension);
        // With an error code the check does not throw: a path that cannot be examined counts as
        // not cached.
        std::error_code error;
        if (std::filesystem::is_regular_file(path, error))
            return path;
    }
    return std::nullopt;
}

Result<void> download_cover(std::string_view address, std::filesystem::path const& covers_dir, std::string_view slug,
    std::chrono::milliseconds time_limit)
{
    HttpRequest request;
    request.url = std::string(address);
    request.timeout = time_limit;
    request.max_body_bytes = COVER_TRANSFER_LIMIT;
    auto reply = http_send(request);
    if (!reply) {
        if (reply.error().kind == HttpErrorKind::BodyTooLarge)
            return fail("unexpected size > {}", COVER_TRANSFER_LIMIT);
        return fail(reply.error().message);
    }
    if (!is_success_status(reply->status))
        return fail("HTTP {}", http_status_text(reply->status));
    auto content_type = reply->header("Content-Type");
    if (!content_type || !is_visible_ascii(*content_type))
        return fail("not an image");
    auto extension = extension_for_content_type(*content_type);
    if (!extension)
        return fail("not an image");
    // A body of 6 MiB stays under the transfer limit and is refused here with its exact size; one
    // past 64 MiB has already failed above, where only the limit can be reported.
    if (reply->body.empty() || reply->body.size() > MAX_COVER_BYTES)
        return fail("unexpected size {}", reply->body.size());
    // A reply that only says it is a picture (an error page, a script) would be kept under a picture's name and
    // shown as a broken one for ever, since a cached cover is never fetched again.
    if (!sniff_image_ext(reply->body))
        return fail("not an image");

    auto const folder = store_covers_dir(covers_dir);
    TRY(make_directories(folder));
    // Writing under another name keeps a half-written picture from passing for a cached cover,
    // since the lookup asks only for "{slug}.{extension}". The rename stays within one folder, so
    // no copy between file systems is needed.
    auto const temporary = folder / fmt::format(".{}.{}.tmp", slug, *extension);
    TRY(write_file_in_place(temporary, reply->body));
    std::error_code error;
    std::filesystem::rename(temporary, folder / fmt::format("{}.{}", slug, *extension), error);
    if (error)
        return fail(os_error_text(error.value()));
    return {};
}

std::size_t cache_missing_store_covers(std::vector<StoreFlowSummary> const& flows,
    std::filesystem::path const& user_flows_dir, std::filesystem::path const& covers_dir,
    store::DiagnosticSink const& diagnostic)
{
    std::size_t stored = 0;
    for (auto const& flow : flows) {
        if (!flow.cover_image_url)
            continue;
        // The slug names the cover's file, so one that could name a file outside the covers folder is skipped.
        if (!store::is_valid_slug(flow.slug))
            continue;
        // If it cannot be found out whether the flow file exists, the flow is skipped like one
        // that is not installed.
        std::error_code error;
        if (!std::filesystem::exists(store::flow_file_path(user_flows_dir, flow.slug), error))
            continue;
        if (cached_store_cover(covers_dir, flow.slug))
            continue;
        // A failure is reported and the loop goes on, so one bad address does not hold up the
        // other covers.
        if (auto downloaded = download_cover(*flow.cover_image_url, covers_dir, flow.slug); downloaded)
            ++stored;
        else
            diagnostic(fmt::format("[store-covers] {}: {}\n", flow.slug, downloaded.error()));
    }
    return stored;
}

void spawn_cache_store_covers(store::StoreContext const& context, std::optional<std::vector<StoreFlowSummary>> flows)
{
    // The task holds its own copies because it may still run when the caller's context is gone;
    // the shared pointer keeps the worker state alive until then.
    auto state = context.state;
    auto diagnostic = context.diagnostic;
    auto emit = context.emit;
    context.spawn([state, diagnostic, emit, flows = std::move(flows)](std::stop_token) {
        std::vector<StoreFlowSummary> listed;
        if (flows) {
            listed = *flows;
        } else {
            auto catalog = store::list_catalog("");
            if (!catalog) {
                diagnostic(fmt::format("[store-covers] cannot list store: {}\n", catalog.error().display()));
                return;
            }
            listed = std::move(catalog->flows);
        }
        auto const stored
            = cache_missing_store_covers(listed, state->user_flows_dir(), state->flow_covers_dir(), diagnostic);
        // Calling an empty std::function throws, so emit is tested first.
        if (stored > 0 && emit)
            emit(std::string(COVERS_UPDATED_EVENT), nullptr);
    });
}

}
