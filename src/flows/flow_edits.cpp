#include "flows/flow_edits.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/state_file.h"
#include "core/text.h"
#include "flows/flow_files.h"
#include "flows/flow_trust.h"
#include "json/record_codec.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::EditMeta)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::EditSummary)

namespace zolta::flow_edits {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view EDIT_CONTENT_SUFFIX = ".json";
constexpr std::string_view EDIT_META_SUFFIX = ".meta.json";
constexpr std::size_t EDIT_HASH_LENGTH = 64;

void write_edits_diagnostic(std::string const& line)
{
    std::string with_newline = line + "\n";
    std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
    std::fflush(stderr);
}

void report_capture_failure(std::string_view slug, std::string_view message)
{
    write_edits_diagnostic(fmt::format("flow_edits: không chụp được bản sửa của {}: {}", slug, message));
}

bool is_edit_slug_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '_' || character == '-';
}

bool is_valid_edit_slug(std::string_view slug)
{
    if (slug.empty() || slug.size() > MAX_SLUG_BYTES)
        return false;
    char first = slug.front();
    if (first == '_' || first == '-')
        return false;
    return std::ranges::all_of(slug, is_edit_slug_character);
}

fs::path edit_content_path(fs::path const& folder, std::string_view edit_hash)
{
    return folder / fmt::format("{}{}", edit_hash, EDIT_CONTENT_SUFFIX);
}

fs::path edit_meta_path(fs::path const& folder, std::string_view edit_hash)
{
    return folder / fmt::format("{}{}", edit_hash, EDIT_META_SUFFIX);
}

// Seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t edit_epoch_secs()
{
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch())
                       .count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

// A captured edit found in a slug's folder: the hash its meta file is named after, and the meta.
struct ListedEdit {
    std::string name_hash;
    EditMeta meta;
};

// The readable edits of the folder, newest first (stable, so equal times keep the listing order).
std::vector<ListedEdit> listed_edits(fs::path const& folder)
{
    std::vector<ListedEdit> edits;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error)
        return edits;
    for (fs::directory_iterator end; entries != end; entries.increment(error)) {
        if (error)
            break;
        auto name = entries->path().filename().native();
        if (name.size() != EDIT_HASH_LENGTH + EDIT_META_SUFFIX.size() || !name.ends_with(EDIT_META_SUFFIX))
            continue;
        auto name_hash = name.substr(0, EDIT_HASH_LENGTH);
        if (!is_edit_hash(name_hash))
            continue;
        if (auto meta = read_meta(folder, name_hash))
            edits.push_back(ListedEdit { std::move(name_hash), std::move(*meta) });
    }
    std::ranges::stable_sort(
        edits, [](ListedEdit const& a, ListedEdit const& b) { return a.meta.captured_at > b.meta.captured_at; });
    return edits;
}

}

bool is_edit_hash(std::string_view text)
{
    return text.size() == EDIT_HASH_LENGTH
        && std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

fs::path history_root(fs::path const& user_flows_dir)
{
    // A trailing separator names the same folder; without dropping it, parent_path() would answer the folder
    // itself.
    auto folder = user_flows_dir;
    if (!folder.has_filename() && folder.has_relative_path())
        folder = folder.parent_path();
    if (folder.empty() || folder == folder.root_path())
        return user_flows_dir / "_edits";
    return folder.parent_path() / "flows-edits";
}

fs::path backup_root(fs::path const& user_flows_dir)
{
    auto const parent = user_flows_dir.parent_path();
    if (parent.empty() || !user_flows_dir.has_relative_path())
        return user_flows_dir / "_backup";
    return parent / "flows-backup";
}

Result<fs::path> slug_dir(fs::path const& user_flows_dir, std::string_view slug)
{
    if (!is_valid_edit_slug(slug))
        return fail(std::string(INVALID_SLUG_MESSAGE));
    return history_root(user_flows_dir) / std::string(slug);
}

Result<void> capture(fs::path const& user_flows_dir, std::string_view slug, std::string_view base_version,
    std::string_view base_hash, std::string_view content, std::string_view edit_hash)
{
    auto reported = [slug](std::string message) -> Result<void> {
        report_capture_failure(slug, message);
        return fail(std::move(message));
    };
    auto folder = slug_dir(user_flows_dir, slug);
    if (!folder)
        return reported(std::move(folder).error());
    if (!is_edit_hash(edit_hash))
        return fail(std::string(INVALID_EDIT_HASH_MESSAGE));
    std::error_code error;
    auto const known = fs::symlink_status(edit_meta_path(*folder, edit_hash), error);
    if (fs::exists(known))
        return {};
    // Only an edit that is not there yet is captured: one whose presence cannot be told is not taken for either.
    if (error && error != std::errc::no_such_file_or_directory)
        return reported(os_error_text(error.value()));

    if (auto made = make_directories(*folder); !made)
        return reported(std::move(made).error());
    // Both files are replaced whole through a rename, so a capture running beside another (or a listing) never
    // sees half a file.
    if (auto written = write_file_atomic(edit_content_path(*folder, edit_hash), content); !written)
        return reported(std::move(written).error());
    EditMeta meta { .slug = std::string(slug),
        .base_version = std::string(base_version),
        .base_hash = std::string(base_hash),
        .edit_hash = std::string(edit_hash),
        .captured_at = edit_epoch_secs(),
        .state = std::string(PENDING_STATE) };
    auto meta_text = json::to_json_text(meta, json::JsonStyle::Pretty);
    if (auto written = write_file_atomic(edit_meta_path(*folder, edit_hash), meta_text); !written)
        return reported(fmt::format("Không ghi được thông tin bản sửa: {}", written.error()));
    prune(*folder);
    return {};
}

void prune(fs::path const& folder)
{
    auto edits = listed_edits(folder);
    for (std::size_t index = KEPT_EDITS_PER_SLUG; index < edits.size(); ++index) {
        // NOTE: The files to delete are named by the meta file's own name, not by the `edit_hash` written inside
        // it, so a damaged or planted meta can never point the deletion at another file.
        // The meta file goes first: it is what lists the edit, so a crash between the two removals leaves an
        // unlisted content file rather than a listed edit whose content is gone.
        std::error_code ignored;
        fs::remove(edit_meta_path(folder, edits[index].name_hash), ignored);
        fs::remove(edit_content_path(folder, edits[index].name_hash), ignored);
    }
}

std::vector<EditMeta> all_metas(fs::path const& folder)
{
    std::vector<EditMeta> metas;
    for (auto& edit : listed_edits(folder))
        metas.push_back(std::move(edit.meta));
    return metas;
}

std::optional<EditMeta> read_meta(fs::path const& folder, std::string_view edit_hash)
{
    auto text = read_file(edit_meta_path(folder, edit_hash));
    if (!text || !is_valid_utf8(*text))
        return std::nullopt;
    auto meta = json::parse_record<EditMeta>(*text);
    if (!meta)
        return std::nullopt;
    return std::move(*meta);
}

Result<std::vector<EditSummary>> list_edits(fs::path const& user_flows_dir, std::optional<std::string_view> slug)
{
    std::vector<std::string> slugs;
    if (slug) {
        slugs.emplace_back(*slug);
    } else {
        std::error_code error;
        fs::directory_iterator entries(history_root(user_flows_dir), error);
        if (error)
            return std::vector<EditSummary> {};
        for (fs::directory_iterator end; entries != end; entries.increment(error)) {
            if (error)
                break;
            std::error_code kind_error;
            if (entries->is_directory(kind_error))
                slugs.push_back(lossy_utf8(entries->path().filename().native()));
        }
    }

    std::vector<EditSummary> summaries;
    for (auto const& name : slugs) {
        auto folder = TRY(slug_dir(user_flows_dir, name));
        std::optional<std::string> current_hash;
        if (auto bytes = read_document_file(user_flows_dir / fmt::format("{}.json", name)))
            current_hash = sha256_hex(*bytes);
        else if (is_passing_failure(bytes.error()))
            return fail("Không đọc được file flow {}: {}", name, bytes.error());
        for (auto& meta : all_metas(folder)) {
            bool is_current = current_hash && *current_hash == meta.edit_hash;
            summaries.push_back(EditSummary { .slug = std::move(meta.slug),
                .edit_hash = std::move(meta.edit_hash),
                .base_version = std::move(meta.base_version),
                .captured_at = meta.captured_at,
                .is_current = is_current });
        }
    }
    std::ranges::stable_sort(
        summaries, [](EditSummary const& a, EditSummary const& b) { return a.captured_at > b.captured_at; });
    return summaries;
}

Result<void> restore_edit(fs::path const& user_flows_dir, fs::path const& trust_path, std::string_view slug,
    std::string_view edit_hash, std::function<Result<void>()> const& keep_current_content)
{
    auto folder = TRY(slug_dir(user_flows_dir, slug));
    if (!is_edit_hash(edit_hash))
        return fail(std::string(INVALID_EDIT_HASH_MESSAGE));
    if (!read_meta(folder, edit_hash))
        return fail(std::string(EDIT_NOT_FOUND_MESSAGE));

    // The bytes that were checked are the bytes written back, so a content swapped in between cannot slip past
    // the check.
    auto content = read_document_file(edit_content_path(folder, edit_hash));
    if (!content)
        return fail("Không đọc được bản sửa: {}", content.error());
    if (auto parsed = json::parse_json(*content, json::DuplicateKeys::LastWins); !parsed)
        return fail("Bản sửa không phải JSON hợp lệ: {}", parsed.error());
    // A copy that would be written unreadable would cost the user the flow in place for nothing.
    if (auto readable = flows::check_flow_text_reads_back(*content); !readable)
        return fail("Không ghi lại được file flow: {}", readable.error());

    if (keep_current_content) {
        if (auto kept = keep_current_content(); !kept)
            return fail("{}: {}", KEEP_CURRENT_FAILED, kept.error());
    }

    // Marked before it is written, so the restored copy never stands there unreviewed.
    auto written = flows::write_untrusted_flow(user_flows_dir, trust_path, slug, flow_trust::SOURCE_RESTORE, *content);
    if (!written) {
        if (written.error().step == flows::UntrustedWriteError::Step::Mark)
            return fail(std::move(written.error().message));
        return fail("Không ghi lại được file flow: {}", written.error().message);
    }
    return {};
}

Result<void> restore_edit(WorkerState& state, std::string_view slug, std::string_view edit_hash,
    std::function<Result<void>()> const& keep_current_content)
{
    return restore_edit(state.user_flows_dir(), state.flow_trust_path(), slug, edit_hash, keep_current_content);
}

}
