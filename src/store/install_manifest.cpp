/*
 * Keeps the record of installed store flows on disk and compares it with the flow files actually
 * in the user's folder. An install goes through write_manifest_entry, which locks, reads, changes
 * one entry and replaces the file by a rename. The listing and the sync state start from
 * read_manifest and take no lock. The listing hashes each flow file against the hash stored at
 * install, and hands a differing file to the edit history before reporting it as modified.
 */
#include "store/install_manifest.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/state_file.h"
#include "core/text.h"
#include "flows/flow_edits.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::ManifestEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::InstalledEntry)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SyncState)

namespace zolta::store {

namespace {

constexpr std::chrono::milliseconds MANIFEST_RENAME_RETRY_PAUSE { 50 };

void write_manifest_diagnostic(std::string const& line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

}

// The extension is appended to the slug, not swapped in, so a dot in a slug survives: "a.b" gives
// "a.b.json".
std::filesystem::path flow_file_path(std::filesystem::path const& user_flows_dir, std::string_view slug)
{
    return user_flows_dir / fmt::format("{}.json", slug);
}

std::string manifest_text(Manifest const& manifest)
{
    // Written piece by piece rather than built as a value first, whose order-keeping objects find each new key by
    // walking through the keys before it.
    json::JsonTextWriter out(json::JsonStyle::Pretty);
    out.begin_object();
    for (auto const& [slug, entry] : manifest) {
        out.key(slug);
        json::write_json_text(out, entry);
    }
    out.end_object();
    return out.take();
}

Result<Manifest> parse_manifest(std::string_view text)
{
    auto value = TRY(json::parse_json_strict(text));
    if (!value.is_object())
        return fail(json::invalid_type(value, "a map"));
    Manifest manifest;
    // One entry that does not fit ManifestEntry fails the whole parse; no partial manifest is
    // returned, since writing one back would drop the other entries.
    for (auto const& [slug, member] : value.get_ref<nlohmann::json::object_t const&>())
        manifest.emplace(slug, TRY(json::read_record<ManifestEntry>(member)));
    return manifest;
}

namespace {

// The manifest by the rule for the application's own files, with the line on standard error for a corrupt one.
Result<StateRead<Manifest>> read_manifest_state(std::filesystem::path const& manifest_path)
{
    auto read = read_state_file<Manifest>(manifest_path, [](std::string_view bytes) -> Result<Manifest> {
        // Checked ahead of the parser so that bad bytes are reported as an encoding problem, not
        // as a JSON syntax error.
        if (!is_valid_utf8(bytes))
            return fail("stream did not contain valid UTF-8");
        return parse_manifest(bytes);
    });
    if (!read)
        return fail("Không đọc được manifest: {}", read.error());
    if (read->corrupt)
        write_manifest_diagnostic(fmt::format(
            "store: manifest {} corrupt, treating as empty: {}\n", quoted_path(manifest_path), *read->corrupt));
    return read;
}

}

Result<Manifest> read_manifest(std::filesystem::path const& manifest_path)
{
    // Only the value is passed on and the corrupt mark is lost, so code that means to write the
    // manifest back must start from read_manifest_state instead.
    return std::move(TRY(read_manifest_state(manifest_path)).value);
}

Result<void> write_manifest_entry(std::filesystem::path const& manifest_path, std::string_view slug,
    ManifestEntry const& entry)
{
    // The lock must be taken before the read. If two installs both read a manifest holding only A,
    // and one adds B and the other C, the later rename would leave A and C and lose B.
    auto held = MANIFEST_LOCK.lock();
    if (!held)
        return fail(std::string(MANIFEST_LOCK_BROKEN_MESSAGE));
    auto read = TRY(read_manifest_state(manifest_path));
    // Installing a slug again replaces its old version, time and hash.
    read.value.insert_or_assign(std::string(slug), entry);
    // The whole read result is handed over, not just the map, because it also says whether the old
    // file was corrupt and has to be kept aside first.
    return rewrite_state_file(
        manifest_path, read, [&](Manifest const& manifest) { return write_manifest_atomic(manifest_path, manifest); });
}

// Takes no lock itself. The temporary name is the same for each call on one path, so concurrent
// callers would write into each other's file; write_manifest_entry calls it with MANIFEST_LOCK
// held.
Result<void> write_manifest_atomic(std::filesystem::path const& manifest_path, Manifest const& manifest)
{
    auto temporary = manifest_path;
    // Replaces ".json" with ".json.tmp", so the temporary lies in the manifest's own folder and
    // the rename stays within one file system.
    temporary.replace_extension("json.tmp");
    // Writing a map of plain records cannot fail here: invalid UTF-8 is replaced rather than refused, so the
    // serialisation failure the format allows for never arises.
    auto const text = manifest_text(manifest);
    if (auto written = write_file_in_place(temporary, text); !written)
        return fail("Không ghi được manifest tạm: {}", written.error());

    std::error_code error;
    // Until this succeeds the old manifest stays in place untouched, so a failed write costs the
    // new entry but not the existing ones.
    std::filesystem::rename(temporary, manifest_path, error);
    if (error) {
        std::this_thread::sleep_for(MANIFEST_RENAME_RETRY_PAUSE);
        error.clear();
        std::filesystem::rename(temporary, manifest_path, error);
        if (error) {
            // The removal gets its own error code so that the rename's error is still there for
            // the message below.
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return fail("Không ghi được manifest: {}", os_error_text(error.value()));
        }
    }
    return {};
}

std::uint64_t epoch_secs()
{
    auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // A clock set before 1970 gives a negative count; cast directly, -1 would become
    // 18446744073709551615.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

Result<std::optional<bool>> record_local_edit(std::filesystem::path const& user_flows_dir, std::string_view slug,
    ManifestEntry const& entry, EditRecording recording)
{
    // NOTE: The file is found by the slug, not by `flow_id`: the store always installs under the slug.
    auto bytes = read_document_file(flow_file_path(user_flows_dir, slug));
    if (!bytes) {
        // Only a failure that may pass is an error. Any other leaves nothing to compare, and the
        // empty result makes installed() skip the flow.
        if (is_passing_failure(bytes.error()))
            return fail("Không đọc được file flow {}: {}", slug, bytes.error());
        return std::optional<bool>();
    }
    auto const current_hash = sha256_hex(*bytes);
    if (current_hash == entry.source_hash)
        return std::optional<bool>(false);
    // Capture gets the very bytes that were hashed, not a second read, so the content and its hash
    // agree even if the file changes meanwhile.
    auto captured = flow_edits::capture(user_flows_dir, slug, entry.version, entry.source_hash, *bytes, current_hash);
    if (!captured && recording == EditRecording::EveryEdit)
        return fail("Không lưu được bản sửa của {}: {}", slug, captured.error());
    // The answer rests on the hashes alone: with BestEffort, a flow whose edit could not be
    // captured still counts as modified.
    return std::optional<bool>(true);
}

Result<std::vector<InstalledEntry>> installed(std::filesystem::path const& user_flows_dir,
    std::filesystem::path const& manifest_path, EditRecording recording)
{
    std::vector<InstalledEntry> entries;
    // Runs over a snapshot of the manifest, so an entry written meanwhile appears only in the next
    // listing. One failing flow ends the whole listing with its error.
    for (auto const& [slug, entry] : TRY(read_manifest(manifest_path))) {
        auto const modified = TRY(record_local_edit(user_flows_dir, slug, entry, recording));
        if (!modified)
            continue;
        // No validation happens here, so the warnings start out empty.
        entries.push_back({ .slug = slug,
            .flow_id = entry.flow_id,
            .version = entry.version,
            .installed_at = entry.installed_at,
            .locally_modified = *modified,
            .warnings = {} });
    }
    return entries;
}

Result<std::vector<InstalledEntry>> installed(WorkerState& state, EditRecording recording)
{
    return installed(state.user_flows_dir(), state.store_manifest_path(), recording);
}

Result<SyncState> sync_state(std::filesystem::path const& user_flows_dir, std::filesystem::path const& manifest_path)
{
    SyncState result;
    for (auto const& [slug, entry] : TRY(read_manifest(manifest_path))) {
        std::error_code error;
        bool const exists = std::filesystem::exists(flow_file_path(user_flows_dir, slug), error);
        // A failing check counts the file as present.
        if (!exists && !error)
            result.removed.push_back(slug);
    }

    std::error_code error;
    // A folder that cannot be opened, such as one not created yet, leaves the local list empty
    // without failing the call.
    std::filesystem::directory_iterator entries(user_flows_dir, error);
    if (!error) {
        for (auto const& entry : entries) {
            auto const name = lossy_utf8(entry.path().filename().native());
            if (!name.ends_with(".json"))
                continue;
            // Cuts the five characters of ".json": "news.json" gives the id "news". A hidden file
            // such as ".draft.json" gives ".draft" and is skipped below.
            auto id = name.substr(0, name.size() - 5);
            if (id.starts_with("."))
                continue;
            result.local.push_back(std::move(id));
        }
    }
    // Directory order is unspecified, so the ids are sorted; the removed list already follows the
    // map's slug order.
    std::sort(result.local.begin(), result.local.end());
    return result;
}

Result<SyncState> sync_state(WorkerState& state)
{
    return sync_state(state.user_flows_dir(), state.store_manifest_path());
}

}
