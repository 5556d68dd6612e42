#include "flows/flow_files.h"

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

#include "core/document_memory.h"
#include "core/files.h"
#include "core/state_file.h"
#include "core/text.h"
#include "flows/flow_file_reads.h"
#include "flows/flow_trust.h"
#include "flows/starter_flows.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "state/worker_state.h"
#include "store/install_manifest.h"
#include "store/store_covers.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::flows::DeleteFlowResult)

namespace zolta::flows {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

namespace {

constexpr std::string_view FLOW_FILE_EXTENSION = ".json";
constexpr std::string_view FLOW_LARGER_THAN = "the flow would be larger than ";
constexpr std::string_view FLOW_HOLDS_TOO_MANY_VALUES
    = "the flow holds too many values to be read back once written: they would take too much memory";

// Modification time in whole seconds since the Unix epoch, following links; 0 when it cannot be read or lies
// before the epoch.
std::int64_t flow_file_mtime_seconds(fs::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || info.st_mtim.tv_sec < 0)
        return 0;
    return static_cast<std::int64_t>(info.st_mtim.tv_sec);
}

bool flow_path_exists(fs::path const& path)
{
    std::error_code error;
    return fs::exists(path, error);
}

bool is_regular_flow_cover(fs::path const& path)
{
    std::error_code error;
    return fs::is_regular_file(path, error);
}

template<typename Document>
std::optional<std::string> flow_text_member(Document const& document, char const* key)
{
    if (!document.is_object())
        return std::nullopt;
    auto found = document.find(key);
    if (found == document.end() || !found->is_string())
        return std::nullopt;
    return found->template get<std::string>();
}

struct FlowCoverContext {
    fs::path const& covers_dir;
    // None while the trust file cannot be read: which flows have an entry is not known then.
    std::set<std::string> const* trusted_ids;
    std::set<std::string> const& store_slugs;
};

void apply_flow_cover_rule(FlowFileSummary& summary, Json const& document, FlowCoverContext const& context)
{
    auto cover = flow_text_member(document, "cover_image");
    if (cover && !cover->empty()) {
        if (*cover != CAPTURED_COVER_MARKER) {
            summary.cover_image = *cover;
            return;
        }
        auto captured = context.covers_dir / fmt::format("{}.jpg", summary.id);
        summary.cover_auto = true;
        if (is_regular_flow_cover(captured)) {
            summary.cover_image = path_text(captured);
            summary.cover_version = flow_file_mtime_seconds(captured);
            return;
        }
    }
    // A flow the user keeps a trust entry for, and that is not from the store, never borrows a store cover that
    // happens to carry its id; nor does one that may have an entry, while the trust file cannot be read.
    bool const may_borrow = context.store_slugs.contains(summary.id)
        || (context.trusted_ids && !context.trusted_ids->contains(summary.id));
    if (!may_borrow)
        return;
    if (auto stored = store_covers::cached_store_cover(context.covers_dir, summary.id)) {
        summary.cover_image = path_text(*stored);
        summary.cover_version = flow_file_mtime_seconds(*stored);
        summary.cover_auto = true;
    }
}

// The summary of one entry of a flows folder; none for an entry that is no readable flow. A flow that could not
// be read for the moment's reason (core/state_file.h) is an error: the listing would be short without it.
Result<std::optional<FlowFileSummary>> flow_summary_of_entry(fs::path const& path, FlowCoverContext const& context)
{
    if (path.extension().native() != FLOW_FILE_EXTENSION)
        return std::nullopt;
    std::string id = path.stem().native();
    if (id.empty() || id.starts_with('.') || !is_valid_utf8(id))
        return std::nullopt;
    // A file that says it is empty holds no flow, and is left out unopened. So is a file of /proc or /sys linked
    // into the folder, which says the same and may read on to the cap: a listing never reads one.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        auto const error = os_error_text(errno);
        if (is_passing_failure(error))
            return fail("{}: {}", path_text(path), error);
        return std::nullopt;
    }
    if (info.st_size == 0)
        return std::nullopt;
    auto members = read_shared_flow_summary_members(path);
    if (!members) {
        if (is_passing_failure(members.error().message))
            return fail("{}: {}", path_text(path), members.error().message);
        return std::nullopt;
    }
    std::shared_ptr<Json const> const document = std::move(*members);

    FlowFileSummary summary;
    summary.id = std::move(id);
    summary.modified_at = flow_file_mtime_seconds(path);
    summary.title = flow_text_member(*document, "title");
    summary.description = flow_text_member(*document, "description");
    if (document->is_object()) {
        if (auto tags = document->find("tags"); tags != document->end() && tags->is_array()) {
            for (auto const& tag : *tags) {
                if (tag.is_string())
                    summary.tags.push_back(tag.get<std::string>());
            }
        }
    }
    apply_flow_cover_rule(summary, *document, context);
    // One unreadable input empties the whole list rather than showing a flow with half its inputs.
    if (document->is_object()) {
        if (auto inputs = document->find("inputs"); inputs != document->end() && inputs->is_array()) {
            if (auto read = json::read_record<std::vector<FlowInputDef>>(*inputs))
                summary.inputs = std::move(*read);
        }
    }
    summary.file_path = path_text(path);
    return std::optional(std::move(summary));
}

// The generic form keeps every object's members in ascending order of their names.
std::string flow_document_text_of(Json const& document)
{
    return json::dump_json(document, json::JsonStyle::Pretty);
}

}

FlowFolders flow_folders_of(WorkerState const& state)
{
    return FlowFolders {
        .user_flows_dir = state.user_flows_dir(),
        .bundled_flows_dir = resolve_bundled_flows_dir(state),
        .covers_dir = state.flow_covers_dir(),
        .flow_trust_path = state.flow_trust_path(),
        .store_manifest_path = state.store_manifest_path(),
    };
}

bool is_valid_flow_id(std::string_view id)
{
    for (char character : id) {
        bool const allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '_' || character == '-';
        if (!allowed)
            return false;
    }
    return true;
}

Result<void> check_flow_id_length(std::string_view id)
{
    if (id.size() > MAX_FLOW_ID_BYTES)
        return fail(std::string(FLOW_ID_TOO_LONG));
    return {};
}

std::string new_flow_id_too_long(std::string_view new_id)
{
    return fmt::format("Invalid flow ID: the new id \"{}\" would be longer than {} bytes, too long for a file name",
        new_id, MAX_FLOW_ID_BYTES);
}

std::string flow_file_name(std::string_view id)
{
    return fmt::format("{}{}", id, FLOW_FILE_EXTENSION);
}

std::mutex& flow_trust_changes_mutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string flow_document_text(OrderedJson const& document)
{
    // Every object's members in ascending order of their names, as the generic form keeps them.
    return json::dump_sorted_json(document, json::JsonStyle::Pretty);
}

Result<void> check_flow_text_reads_back(std::string_view text)
{
    if (text.size() > MAX_FLOW_FILE_BYTES)
        return fail("{}{} MiB once written", FLOW_LARGER_THAN, MAX_FLOW_FILE_BYTES / (1024 * 1024));
    // Read through by the rule every flow file is read by (flow_file_reads.h), without building it.
    if (auto readable = json::check_ordered_request_json(text, json::DuplicateKeys::LastWins); !readable) {
        if (json::is_memory_refusal(readable.error()))
            return fail("{}", FLOW_HOLDS_TOO_MANY_VALUES);
        return fail("the flow could not be read back once written: {}", readable.error());
    }
    return {};
}

bool is_flow_too_large(std::string_view error)
{
    return error.find(FLOW_LARGER_THAN) != std::string_view::npos
        || error.find(FLOW_HOLDS_TOO_MANY_VALUES) != std::string_view::npos;
}

Result<std::string> flow_file_text(Json const& document)
{
    auto text = flow_document_text_of(document);
    TRY(check_flow_text_reads_back(text));
    return text;
}

Result<std::string> flow_file_text(OrderedJson const& document)
{
    // Written straight from the order-keeping form: a copy in the generic form would hold the document twice.
    auto text = flow_document_text(document);
    TRY(check_flow_text_reads_back(text));
    return text;
}

Result<void> write_flow_document(fs::path const& target, OrderedJson const& document)
{
    // The user's only copy of the flow is replaced whole or not at all, and the worker, which reads flow files
    // while they change, never sees a file half written.
    auto const text = TRY(flow_file_text(document));
    TRY(write_file_atomic(target, text));
    remember_written_flow_summary(target, document, text.size());
    return {};
}

std::expected<void, UntrustedWriteError> write_untrusted_flow(fs::path const& user_flows_dir,
    fs::path const& trust_path, std::string_view id, std::string_view source, std::string_view text)
{
    std::lock_guard lock(flow_trust_changes_mutex());
    auto mark = flow_trust::mark_untrusted_before_writing(trust_path, id, source, text);
    if (!mark)
        return std::unexpected(UntrustedWriteError { UntrustedWriteError::Step::Mark, std::move(mark).error() });
    if (auto written = write_file_atomic(user_flows_dir / flow_file_name(id), text); !written) {
        // A file that reached its name keeps its mark, or it would run unreviewed.
        if (is_in_place_failure(written.error()))
            return std::unexpected(UntrustedWriteError { UntrustedWriteError::Step::Write,
                saved_but_marked_for_review(id, written.error()) });
        flow_trust::put_back(trust_path, *mark);
        return std::unexpected(UntrustedWriteError { UntrustedWriteError::Step::Write, std::move(written).error() });
    }
    return {};
}

std::string saved_but_marked_for_review(std::string_view id, std::string_view error)
{
    return fmt::format("{}; the flow '{}' is saved and stays marked for review", error, id);
}

std::optional<fs::path> find_flow_file(FlowFolders const& folders, std::string_view id)
{
    auto user_file = folders.user_flows_dir / flow_file_name(id);
    if (flow_path_exists(user_file))
        return user_file;
    if (folders.bundled_flows_dir) {
        auto bundled_file = *folders.bundled_flows_dir / flow_file_name(id);
        if (flow_path_exists(bundled_file))
            return bundled_file;
    }
    return std::nullopt;
}

Result<FlowListing> read_flow_summaries_from_dir(fs::path const& folder, fs::path const& covers_dir,
    fs::path const& flow_trust_path, fs::path const& store_manifest_path)
{
    auto const could_not_list = [&folder](std::string_view error) {
        return fail("Could not list the flows of {}: {}", quoted_path(folder), error);
    };
    FlowListing listing;
    // The trust file only chooses covers here. One that cannot be read for a lasting reason takes no flow out of
    // the listing, which says so instead; one that cannot be read now fails it, as a flow file would.
    std::set<std::string> trusted_ids;
    auto trust = flow_trust::read_trust(flow_trust_path);
    if (trust) {
        for (auto const& [id, entry] : trust->flows)
            trusted_ids.insert(id);
    } else if (is_passing_failure(trust.error())) {
        return fail("Could not list the flows: {}", trust.error());
    } else {
        listing.trust_unreadable = std::move(trust).error();
    }
    // The store's own reader: a manifest it finds corrupt installs nothing, here as in the store.
    std::set<std::string> store_slugs;
    auto manifest = store::read_manifest(store_manifest_path);
    if (!manifest)
        return fail("Could not list the flows: {}: {}", quoted_path(store_manifest_path), manifest.error());
    for (auto const& [slug, entry] : *manifest)
        store_slugs.insert(slug);
    FlowCoverContext const context { covers_dir, trust ? &trusted_ids : nullptr, store_slugs };

    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (fs::directory_iterator end; !error && entries != end; entries.increment(error)) {
        auto summary = flow_summary_of_entry(entries->path(), context);
        if (!summary)
            return could_not_list(summary.error());
        if (*summary)
            listing.flows.push_back(std::move(**summary));
    }
    // A folder that is not there, or that can never be read, lists what it gave; one that cannot be read now is
    // neither empty nor shorter than it is.
    if (error && is_passing_failure(os_error_text(error.value())))
        return could_not_list(os_error_text(error.value()));
    return listing;
}

Result<FlowListing> list_flow_files(FlowFolders const& folders)
{
    std::map<std::string, FlowFileSummary> by_id;
    FlowListing listing;
    if (folders.bundled_flows_dir) {
        auto bundled = TRY(read_flow_summaries_from_dir(*folders.bundled_flows_dir, folders.covers_dir,
            folders.flow_trust_path, folders.store_manifest_path));
        for (auto& summary : bundled.flows) {
            if (is_starter_flow(summary.id))
                by_id.insert_or_assign(summary.id, std::move(summary));
        }
        listing.trust_unreadable = std::move(bundled.trust_unreadable);
    }
    auto user = TRY(read_flow_summaries_from_dir(folders.user_flows_dir, folders.covers_dir, folders.flow_trust_path,
        folders.store_manifest_path));
    for (auto& summary : user.flows)
        by_id.insert_or_assign(summary.id, std::move(summary));
    if (user.trust_unreadable)
        listing.trust_unreadable = std::move(user.trust_unreadable);

    listing.flows.reserve(by_id.size());
    for (auto& [id, summary] : by_id)
        listing.flows.push_back(std::move(summary));
    return listing;
}

Result<std::shared_ptr<std::string const>> load_flow_file(FlowFolders const& folders, std::string_view id)
{
    TRY(check_flow_id_length(id));
    if (!is_valid_flow_id(id))
        return fail("Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
    auto path = find_flow_file(folders, id);
    if (!path)
        return fail("Flow file not found: {}", flow_file_name(id));
    auto text = read_shared_flow_text(*path);
    if (!text) {
        if (text.error().step == FlowReadError::Step::Read)
            return fail("Failed to read flow file: {}", text.error().message);
        return fail(flow_parse_failure("Failed to parse flow JSON", text.error().message));
    }
    return std::move(*text);
}

Result<std::string> save_flow_file(FlowFolders const& folders, OrderedJson const& document)
{
    auto id = flow_text_member(document, "id");
    if (!id)
        return fail("Flow JSON must have an 'id' field");
    TRY(check_flow_id_length(*id));
    if (!is_valid_flow_id(*id))
        return fail("Invalid flow ID: only alphanumeric, underscore, and hyphen are allowed");
    auto target = folders.user_flows_dir / flow_file_name(*id);
    if (auto written = write_flow_document(target, document); !written)
        return fail("Failed to write flow file: {}", written.error());
    flow_trust::refresh_hash(folders.flow_trust_path, folders.user_flows_dir, *id);
    return path_text(target);
}

Result<void> save_flow_meta(FlowFolders const& folders, std::string_view id, FlowMetaUpdate const& update)
{
    TRY(check_flow_id_length(id));
    if (!is_valid_flow_id(id))
        return fail("Invalid flow ID");
    auto source = find_flow_file(folders, id);
    if (!source)
        return fail("Flow not found: {}", id);
    DocumentMemoryScope memory;
    auto text = read_flow_text(*source);
    if (!text)
        return fail("Read error: {}", text.error());
    auto document = parse_flow_document(*text);
    std::string().swap(*text);
    if (!document)
        return fail(flow_parse_failure("Parse error", document.error()));
    if (!document->is_object())
        return fail("Flow JSON is not an object");

    auto set_or_remove = [&document](char const* key, std::optional<std::string> const& value) {
        if (value)
            (*document)[key] = *value;
        else
            document->erase(key);
    };
    set_or_remove("title", update.title);
    set_or_remove("description", update.description);
    (*document)["tags"] = update.tags;
    set_or_remove("cover_image", update.cover_image);

    // Editing a built-in flow's metadata creates the user's copy, which shadows the built-in file from then on.
    auto target = folders.user_flows_dir / flow_file_name(id);
    (void)make_directories(folders.user_flows_dir);
    if (auto written = write_flow_document(target, *document); !written)
        return fail("Write error: {}", written.error());
    flow_trust::refresh_hash(folders.flow_trust_path, folders.user_flows_dir, std::string(id));
    return {};
}

Result<DeleteFlowResult> delete_flow_file(FlowFolders const& folders, std::string_view id)
{
    TRY(check_flow_id_length(id));
    if (!is_valid_flow_id(id))
        return fail("Flow ID không hợp lệ: chỉ cho chữ, số, gạch dưới và gạch ngang");
    bool const has_bundled_copy
        = folders.bundled_flows_dir && flow_path_exists(*folders.bundled_flows_dir / flow_file_name(id));
    auto removed = remove_user_flow_file(folders.user_flows_dir, folders.flow_trust_path, id);
    if (!removed)
        return fail("Không xoá được file flow: {}", removed.error());
    if (!*removed) {
        if (has_bundled_copy)
            return fail("'{}' là flow đi kèm app, không xoá được.", id);
        return fail("Không tìm thấy flow '{}'.", id);
    }
    return DeleteFlowResult { .deleted = true, .reverted_to_bundled = has_bundled_copy };
}

Result<bool> remove_user_flow_file(fs::path const& user_flows_dir, fs::path const& trust_path, std::string_view id)
{
    std::lock_guard lock(flow_trust_changes_mutex());
    // unlink rather than a recursive removal: only a flow file is ever deleted here, never a folder.
    if (::unlink((user_flows_dir / flow_file_name(id)).c_str()) != 0) {
        if (errno == ENOENT)
            return false;
        return fail(os_error_text(errno));
    }
    flow_trust::forget(trust_path, std::string(id));
    return true;
}

}
