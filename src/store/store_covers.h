#pragma once

// Local copies of the cover images of installed store flows, so that they show without the network. The cover
// task copies the covers still missing, one at a time, and tells the interface ("flow-covers-updated") when it
// stored at least one. A cached cover is never downloaded again, replaced or deleted here.
//
// Layout: `store/{slug}.{jpg|png|webp|gif}` in the covers folder, written through ".{slug}.{ext}.tmp".

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "store/signed_download.h"
#include "store/store_records.h"

namespace zolta::store {
struct StoreContext;
}

namespace zolta::store_covers {

inline constexpr std::string_view COVERS_UPDATED_EVENT = "flow-covers-updated";
inline constexpr std::size_t MAX_COVER_BYTES = 5 * 1024 * 1024;
inline constexpr std::chrono::seconds COVER_REQUEST_TIMEOUT { 20 };

// The extension for a Content-Type value (its media type, trimmed and lower-cased): jpg, png, gif or webp.
std::optional<std::string> extension_for_content_type(std::string_view content_type);

// The cached cover of a slug: the first of jpg, png, webp, gif that exists as a regular file.
std::optional<std::filesystem::path> cached_store_cover(std::filesystem::path const& covers_dir, std::string_view slug);

// Downloads one cover into the covers folder, within `time_limit` for the whole transfer.
Result<void> download_cover(std::string_view address, std::filesystem::path const& covers_dir, std::string_view slug,
    std::chrono::milliseconds time_limit = COVER_REQUEST_TIMEOUT);

// Stores the missing covers of the installed flows among `flows`; answers how many were stored.
std::size_t cache_missing_store_covers(std::vector<StoreFlowSummary> const& flows,
    std::filesystem::path const& user_flows_dir, std::filesystem::path const& covers_dir,
    store::DiagnosticSink const& diagnostic);

// Starts the cover task with the catalog's flows, or, without them, with a catalog fetched anonymously.
void spawn_cache_store_covers(store::StoreContext const& context, std::optional<std::vector<StoreFlowSummary>> flows);

}
