#include "store/store_backups.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/path_equality.h"
#include "core/text.h"
#include "flows/flow_edits.h"
#include "flows/flow_files.h"
#include "flows/flow_trust.h"
#include "json/record_codec.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"
#include "store/store_names.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::BackupEntry)

namespace zolta::store {

namespace {

// A decimal number for an unsigned 64-bit value, with an optional leading "+".
std::optional<std::uint64_t> read_backup_seconds(std::string_view text)
{
    if (text.starts_with('+'))
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::vector<std::string_view> split_on_double_dash(std::string_view text)
{
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    while (true) {
        auto const found = text.find("--", start);
        if (found == std::string_view::npos) {
            pieces.push_back(text.substr(start));
            return pieces;
        }
        pieces.push_back(text.substr(start, found - start));
        start = found + 2;
    }
}

}

std::filesystem::path backup_dir(std::filesystem::path const& user_flows_dir)
{
    return flow_edits::backup_root(user_flows_dir);
}

Result<void> backup_before_overwrite(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view version_label)
{
    auto bytes = read_document_file(flow_file_path(user_flows_dir, slug));
    if (!bytes)
        return fail("Không đọc được file flow để sao lưu: {}", bytes.error());
    auto const folder = backup_dir(user_flows_dir);
    if (auto made = make_directories(folder); !made)
        return fail("Không tạo được thư mục sao lưu: {}", made.error());
    auto const target = folder / fmt::format("{}--{}--{}.json", slug, version_label, epoch_secs());
    // Whole or not at all: a copy cut short by a crash would be offered for a restore.
    if (auto written = write_file_atomic(target, *bytes); !written)
        return fail("Không ghi được file sao lưu: {}", written.error());
    return {};
}

std::vector<BackupEntry> list_backups(std::filesystem::path const& user_flows_dir, std::string_view slug)
{
    std::vector<BackupEntry> backups;
    std::error_code error;
    std::filesystem::directory_iterator entries(backup_dir(user_flows_dir), error);
    if (error)
        return backups;
    for (auto const& entry : entries) {
        auto const stem = entry.path().stem();
        auto const& stem_native = stem.native();
        if (stem_native.empty() || !is_valid_utf8(stem_native))
            continue;
        auto const pieces = split_on_double_dash(stem_native);
        if (pieces.size() < 3 || pieces.front() != slug)
            continue;
        auto const seconds = read_backup_seconds(pieces.back());
        if (!seconds)
            continue;
        std::string label;
        for (std::size_t index = 1; index + 1 < pieces.size(); ++index) {
            if (index > 1)
                label += "--";
            label += pieces[index];
        }
        backups.push_back({ .slug = std::string(slug),
            .version = std::move(label),
            .backed_up_at = *seconds,
            .path = path_text(entry.path()) });
    }
    std::stable_sort(backups.begin(), backups.end(),
        [](BackupEntry const& a, BackupEntry const& b) { return a.backed_up_at > b.backed_up_at; });
    return backups;
}

namespace {

// The bytes of the backup at `backup_path` to restore as the flow `slug`, once the slug and the path have passed
// their checks.
Result<std::string> read_backup_to_restore(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view backup_path)
{
    // The slug names the file written, so one that could leave the flows folder is refused before anything else.
    if (!is_valid_slug(slug))
        return fail(std::string(INVALID_SLUG_MESSAGE));
    std::error_code error;
    auto const folder = std::filesystem::canonical(backup_dir(user_flows_dir), error);
    if (error)
        return fail(std::string(INVALID_BACKUP_PATH_MESSAGE));
    auto const backup = std::filesystem::canonical(std::filesystem::path(std::string(backup_path)), error);
    if (error || !path_within(backup, folder))
        return fail(std::string(INVALID_BACKUP_PATH_MESSAGE));
    // The backup is a byte copy the application made of the flow file, and goes back as it is, whatever it holds:
    // the user restores what was there, even a file no reader takes.
    auto bytes = read_document_file(backup);
    if (!bytes)
        return fail("Không đọc được file sao lưu: {}", bytes.error());
    return std::move(*bytes);
}

}

Result<void> restore_backup(std::filesystem::path const& user_flows_dir, std::string_view slug,
    std::string_view backup_path)
{
    // The copy is held whole until it is written: charged to the budget of documents, so that many restores at
    // once wait for room instead of holding a copy each.
    DocumentMemoryScope memory;
    auto bytes = TRY(read_backup_to_restore(user_flows_dir, slug, backup_path));
    // The flow in place is replaced whole or not at all: a failed write must not cost the user both versions.
    if (auto written = write_file_atomic(flow_file_path(user_flows_dir, slug), bytes); !written)
        return fail("Không ghi lại được file flow: {}", written.error());
    return {};
}

Result<void> restore_backup_and_distrust(WorkerState& state, std::string_view slug, std::string_view backup_path)
{
    DocumentMemoryScope memory;
    auto bytes = TRY(read_backup_to_restore(state.user_flows_dir(), slug, backup_path));
    // Marked before it is written, so the restored copy never stands there unreviewed.
    // NOTE: Unlike every other writer of a flow, this one may write a file no reader takes: the copy is the user's,
    // and goes back as it was made.
    auto written = flows::write_untrusted_flow(state.user_flows_dir(), state.flow_trust_path(), slug,
        flow_trust::SOURCE_RESTORE, bytes);
    if (!written) {
        if (written.error().step == flows::UntrustedWriteError::Step::Mark)
            return fail(std::move(written.error().message));
        return fail("Không ghi lại được file flow: {}", written.error().message);
    }
    return {};
}

Result<std::vector<EditSummary>> list_store_edits(WorkerState& state, std::optional<std::string_view> slug)
{
    // Listing the installed flows records their local edits first. A look that failed may have left the newest
    // edit unrecorded, and the listing would be short of it; an edit that alone could not be recorded was
    // reported, and the edits already recorded are still listed.
    TRY(installed(state));
    return flow_edits::list_edits(state.user_flows_dir(), slug);
}

Result<void> restore_store_edit(WorkerState& state, std::string_view slug, std::string_view edit_hash)
{
    return flow_edits::restore_edit(state, slug, edit_hash, [&state]() -> Result<void> {
        TRY(installed(state, EditRecording::EveryEdit));
        return {};
    });
}

}
