#include "flows/flow_trust.h"

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/document_memory.h"
#include "core/files.h"
#include "core/outside_file.h"
#include "core/state_file.h"
#include "core/text.h"
#include "flows/flow_files.h"
#include "state/worker_state.h"

namespace zolta::flow_trust {

namespace fs = std::filesystem;

namespace {

constexpr auto TRUST_RENAME_RETRY_DELAY = std::chrono::milliseconds(50);

void write_trust_diagnostic(std::string const& line)
{
    std::string with_newline = line + "\n";
    std::fwrite(with_newline.data(), 1, with_newline.size(), stderr);
    std::fflush(stderr);
}

bool is_trust_flow_id_character(char character)
{
    return (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
        || (character >= '0' && character <= '9') || character == '-' || character == '_';
}

// Writes the bytes to a fresh temporary file beside the target and flushes them to disk. The name carries a
// random part so that a writer outside this process can never share or pre-plant it, and this process's id so
// that a later start leaves it alone while this process lives.
Result<fs::path> write_trust_temporary(fs::path const& trust_path, std::string_view bytes)
{
    auto temporary = trust_path;
    temporary += temporary_name_suffix();
    TRY(write_new_file(temporary, [bytes](int fd) { return write_all(fd, bytes); }));
    return temporary;
}

Result<void> rename_trust_file(fs::path const& from, fs::path const& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return fail(os_error_text(errno));
    return {};
}

// The trust file's text as a TrustFile: bytes that are not UTF-8 are as damaged as text that does not parse.
constexpr std::string_view NOT_UTF8 = "stream did not contain valid UTF-8";

Result<TrustFile> parse_trust_bytes(std::string_view bytes)
{
    if (!is_valid_utf8(bytes))
        return fail(std::string(NOT_UTF8));
    return parse_trust_file(bytes);
}

// The trust file by the rule for the application's own files, with the line on standard error for a damaged one.
Result<StateRead<TrustFile>> read_trust_state(fs::path const& trust_path)
{
    auto read = read_state_file<TrustFile>(trust_path, parse_trust_bytes);
    if (!read)
        return fail("Không đọc được sổ tin cậy {}: {}", quoted_path(trust_path), read.error());
    // Bytes that are not text read as empty without a word, as they always have; text that does not parse is
    // reported.
    if (read->corrupt && *read->corrupt != NOT_UTF8)
        write_trust_diagnostic(
            fmt::format("flow-trust: {} hỏng, coi như rỗng: {}", path_text(trust_path), *read->corrupt));
    return read;
}

// The digests of approved flows' files that trust views computed, each with the version of the file it was
// computed from, so that a view hashes a file again only once it changed: the views are asked for often, on the
// lane of the cheap commands, and an approved flow may be tens of megabytes. A file changed in place that keeps
// its size, its modification time and its inode would keep its old digest here; every writer of this
// application replaces a flow file by a rename, and the worker, which decides what runs, hashes the file itself.
class ViewedDigests {
public:
    struct Version {
        dev_t device;
        ino_t inode;
        off_t size;
        std::int64_t modified_seconds;
        long modified_nanoseconds;

        bool operator==(Version const&) const = default;
    };

    std::optional<std::string> find(std::string const& path, Version const& version)
    {
        std::lock_guard lock(m_mutex);
        auto found = m_digests.find(path);
        if (found == m_digests.end() || found->second.first != version)
            return std::nullopt;
        return found->second.second;
    }

    void keep(std::string path, Version const& version, std::string digest)
    {
        std::lock_guard lock(m_mutex);
        // A bound on what is kept; a view of more approved flows than this only hashes some of them again.
        if (m_digests.size() >= MAX_KEPT && !m_digests.contains(path))
            m_digests.clear();
        m_digests.insert_or_assign(std::move(path), std::pair(version, std::move(digest)));
    }

private:
    static constexpr std::size_t MAX_KEPT = 4096;

    std::mutex m_mutex;
    std::map<std::string, std::pair<Version, std::string>> m_digests;
};

ViewedDigests& viewed_digests()
{
    static ViewedDigests digests;
    return digests;
}

// hash_of_flow_file for a view: the digest kept for the file's current version, else the digest of its bytes,
// kept for that version.
Result<std::string> viewed_hash_of_flow_file(fs::path const& user_flows_dir, std::string_view flow_id)
{
    TRY(check_flow_id(flow_id));
    auto const path = user_flows_dir / fmt::format("{}.json", flow_id);
    auto file = open_outside_file(path);
    if (!file)
        return fail("Không đọc được file flow '{}': {}", flow_id, file.error());
    struct stat status {};
    if (::fstat(file->fd.get(), &status) != 0)
        return fail("Không đọc được file flow '{}': {}", flow_id, os_error_text(errno));
    ViewedDigests::Version const version { status.st_dev, status.st_ino, status.st_size, status.st_mtim.tv_sec,
        status.st_mtim.tv_nsec };
    if (auto kept = viewed_digests().find(path.native(), version))
        return std::move(*kept);
    auto bytes = read_opened_file(*file, MAX_DOCUMENT_FILE_BYTES);
    if (!bytes)
        return fail("Không đọc được file flow '{}': {}", flow_id, bytes.error());
    auto digest = sha256_hex(*bytes);
    viewed_digests().keep(path.native(), version, digest);
    return digest;
}

TrustEntry new_untrusted_entry(std::string_view source, std::string hash)
{
    return TrustEntry { .state = std::string(STATE_UNTRUSTED),
        .source = std::string(source),
        .hash = std::move(hash),
        .approved_at = std::nullopt,
        .first_run_done = false };
}

// The entry of `flow_id`: the exact key, else the first key in ascending byte order equal to it ignoring ASCII
// case.
TrustEntry const* trust_entry_ignoring_case(TrustFile const& file, std::string_view flow_id)
{
    if (auto exact = file.flows.find(std::string(flow_id)); exact != file.flows.end())
        return &exact->second;
    for (auto const& [key, entry] : file.flows) {
        if (equals_ignoring_ascii_case(key, flow_id))
            return &entry;
    }
    return nullptr;
}

}

Result<TrustLock::Held> TrustLock::acquire()
{
    std::unique_lock lock(m_mutex);
    if (m_broken.load(std::memory_order_acquire))
        return fail(std::string(LOCK_BROKEN_MESSAGE));
    return Held(this, std::move(lock));
}

Result<void> check_flow_id(std::string_view flow_id)
{
    TRY(flows::check_flow_id_length(flow_id));
    if (flow_id.empty())
        return fail(std::string(INVALID_FLOW_ID_MESSAGE));
    for (char character : flow_id) {
        if (!is_trust_flow_id_character(character))
            return fail(std::string(INVALID_FLOW_ID_MESSAGE));
    }
    return {};
}

Result<std::string> hash_of_flow_file(fs::path const& user_flows_dir, std::string_view flow_id)
{
    // Every caller has checked the id already; checking again keeps a stray id from naming a file outside the
    // flows folder.
    TRY(check_flow_id(flow_id));
    auto bytes = read_document_file(user_flows_dir / fmt::format("{}.json", flow_id));
    if (!bytes)
        return fail("Không đọc được file flow '{}': {}", flow_id, bytes.error());
    return sha256_hex(*bytes);
}

Result<TrustFile> read_trust(fs::path const& trust_path)
{
    return std::move(TRY(read_trust_state(trust_path)).value);
}

Result<void> update_trust(fs::path const& trust_path, std::function<bool(TrustFile&)> const& change)
{
    auto held = TRY(TRUST_LOCK.acquire());
    // Under the lock nothing waits for room: the holder waited for may need the lock to finish. The file is
    // bounded by its cap; what it takes is only counted.
    DocumentMemoryScope const under_lock(RoomWait::Counted);
    auto read = TRY(read_trust_state(trust_path));
    if (!change(read.value))
        return {};
    read.value.version = 1;
    return rewrite_state_file(trust_path, read, [&](TrustFile const& file) { return write_trust_atomic(trust_path, file); });
}

Result<void> write_trust_atomic(fs::path const& trust_path, TrustFile const& file)
{
    // Serialising a TrustFile cannot fail: the writer replaces invalid UTF-8 instead of throwing, so the message
    // "Không serialize được sổ tin cậy: {}" has no way to arise here.
    auto text = trust_file_text(file);
    auto temporary = write_trust_temporary(trust_path, text);
    if (!temporary)
        return fail("Không ghi được sổ tin cậy tạm: {}", temporary.error());
    if (!rename_trust_file(*temporary, trust_path)) {
        std::this_thread::sleep_for(TRUST_RENAME_RETRY_DELAY);
        auto second = rename_trust_file(*temporary, trust_path);
        if (!second) {
            std::error_code ignored;
            fs::remove(*temporary, ignored);
            return fail("Không ghi được sổ tin cậy: {}", second.error());
        }
    }
    // The new file is in place once the rename succeeded; flushing the folder only makes that survive a power
    // cut sooner, so its failure is not the write's failure.
    (void)sync_directory(trust_path.parent_path());
    return {};
}

Result<void> mark_untrusted(fs::path const& trust_path, fs::path const& user_flows_dir, std::string_view flow_id,
    std::string_view source)
{
    TRY(check_flow_id(flow_id));
    auto hash = TRY(hash_of_flow_file(user_flows_dir, flow_id));
    return update_trust(trust_path, [&](TrustFile& file) {
        file.flows.insert_or_assign(std::string(flow_id), new_untrusted_entry(source, std::move(hash)));
        return true;
    });
}

Result<MarkBeforeWriting> mark_untrusted_before_writing(fs::path const& trust_path, std::string_view flow_id,
    std::string_view source, std::string_view content)
{
    TRY(check_flow_id(flow_id));
    MarkBeforeWriting mark { .flow_id = std::string(flow_id),
        .replaced = std::nullopt,
        .written = new_untrusted_entry(source, sha256_hex(content)) };
    TRY(update_trust(trust_path, [&](TrustFile& file) {
        auto [entry, inserted] = file.flows.try_emplace(mark.flow_id, mark.written);
        if (!inserted) {
            mark.replaced = entry->second;
            entry->second = mark.written;
        }
        return true;
    }));
    return mark;
}

void put_back(fs::path const& trust_path, MarkBeforeWriting const& mark)
{
    auto restored = update_trust(trust_path, [&](TrustFile& file) {
        auto entry = file.flows.find(mark.flow_id);
        if (entry == file.flows.end() || entry->second != mark.written)
            return false;
        if (mark.replaced)
            entry->second = *mark.replaced;
        else
            file.flows.erase(entry);
        return true;
    });
    if (!restored)
        write_trust_diagnostic(
            fmt::format("flow-trust: không trả lại được dòng cũ của {}: {}", mark.flow_id, restored.error()));
}

Result<std::optional<std::string>> review_source_for_copy(fs::path const& trust_path,
    fs::path const& user_flows_dir, std::string_view copied_flow_id)
{
    auto file = TRY(read_trust(trust_path));
    auto const* entry = trust_entry_ignoring_case(file, copied_flow_id);
    if (!entry)
        return std::nullopt;
    if (entry->state == STATE_APPROVED) {
        auto hash = hash_of_flow_file(user_flows_dir, copied_flow_id);
        if (hash && *hash == entry->hash)
            return std::nullopt;
    }
    return std::optional(entry->source);
}

Result<TrustEntry> approve(fs::path const& trust_path, fs::path const& user_flows_dir, std::string_view flow_id,
    std::string_view expected_hash)
{
    TRY(check_flow_id(flow_id));
    auto hash = TRY(hash_of_flow_file(user_flows_dir, flow_id));
    if (hash != expected_hash)
        return fail(std::string(CHANGED_SINCE_REVIEW_MESSAGE));

    TrustEntry approved;
    TRY(update_trust(trust_path, [&](TrustFile& file) {
        auto existing = file.flows.find(std::string(flow_id));
        approved = TrustEntry { .state = std::string(STATE_APPROVED),
            .source = existing != file.flows.end() ? existing->second.source : std::string(SOURCE_IMPORT),
            .hash = hash,
            .approved_at = approval_time_text(std::chrono::system_clock::now()),
            .first_run_done = false };
        file.flows.insert_or_assign(std::string(flow_id), approved);
        return true;
    }));
    return approved;
}

void refresh_hash(fs::path const& trust_path, fs::path const& user_flows_dir, std::string_view flow_id)
{
    if (!check_flow_id(flow_id))
        return;
    auto hash = hash_of_flow_file(user_flows_dir, flow_id);
    if (!hash)
        return;
    auto updated = update_trust(trust_path, [&](TrustFile& file) {
        auto entry = file.flows.find(std::string(flow_id));
        if (entry == file.flows.end() || entry->second.hash == *hash)
            return false;
        entry->second.hash = *hash;
        return true;
    });
    if (!updated)
        write_trust_diagnostic(
            fmt::format("flow-trust: không cập nhật được hash của {}: {}", flow_id, updated.error()));
}

void forget(fs::path const& trust_path, std::string_view flow_id)
{
    if (!check_flow_id(flow_id))
        return;
    auto removed = update_trust(
        trust_path, [&](TrustFile& file) { return file.flows.erase(std::string(flow_id)) > 0; });
    if (!removed)
        write_trust_diagnostic(fmt::format("flow-trust: không xoá được dòng của {}: {}", flow_id, removed.error()));
}

Result<void> inherit_untrusted(fs::path const& trust_path, fs::path const& user_flows_dir,
    std::string_view copied_flow_id, std::string_view copy_flow_id)
{
    auto marked = [&]() -> Result<void> {
        auto source = TRY(review_source_for_copy(trust_path, user_flows_dir, copied_flow_id));
        if (!source)
            return {};
        return mark_untrusted(trust_path, user_flows_dir, copy_flow_id, *source);
    }();
    if (!marked)
        write_trust_diagnostic(
            fmt::format("flow-trust: không gắn dấu cho bản nhân đôi {}: {}", copy_flow_id, marked.error()));
    return marked;
}

Result<void> on_store_installed(fs::path const& trust_path, fs::path const& user_flows_dir, std::string_view flow_id)
{
    TRY(check_flow_id(flow_id));
    auto file = TRY(read_trust(trust_path));
    auto entry = file.flows.find(std::string(flow_id));
    if (entry == file.flows.end())
        return {};
    if (entry->second.state == STATE_APPROVED)
        refresh_hash(trust_path, user_flows_dir, flow_id);
    else
        forget(trust_path, flow_id);
    return {};
}

Result<std::map<std::string, TrustView>> trust_views(fs::path const& trust_path, fs::path const& user_flows_dir)
{
    auto file = TRY(read_trust(trust_path));
    std::map<std::string, TrustView> views;
    for (auto& [flow_id, entry] : file.flows) {
        bool modified = false;
        if (entry.state == STATE_APPROVED && check_flow_id(flow_id)) {
            auto hash = viewed_hash_of_flow_file(user_flows_dir, flow_id);
            // A file that cannot be read for the moment's reason says nothing about whether it changed.
            if (!hash && is_passing_failure(hash.error()))
                return fail(std::move(hash).error());
            modified = hash && *hash != entry.hash;
        }
        views.emplace(flow_id,
            TrustView { .state = std::move(entry.state),
                .source = std::move(entry.source),
                .hash = std::move(entry.hash),
                .approved_at = std::move(entry.approved_at),
                .first_run_done = entry.first_run_done,
                .modified = modified });
    }
    return views;
}

std::string approval_time_text(std::chrono::system_clock::time_point moment)
{
    using namespace std::chrono;
    auto since_epoch = duration_cast<nanoseconds>(moment.time_since_epoch());
    auto seconds = floor<std::chrono::seconds>(since_epoch);
    auto nanos = (since_epoch - seconds).count();
    auto time = static_cast<std::time_t>(seconds.count());
    std::tm parts {};
    gmtime_r(&time, &parts);

    std::string fraction;
    if (nanos != 0) {
        if (nanos % 1'000'000 == 0)
            fraction = fmt::format(".{:03}", nanos / 1'000'000);
        else if (nanos % 1'000 == 0)
            fraction = fmt::format(".{:06}", nanos / 1'000);
        else
            fraction = fmt::format(".{:09}", nanos);
    }
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}+00:00", parts.tm_year + 1900, parts.tm_mon + 1,
        parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec, fraction);
}

Result<std::map<std::string, TrustView>> get_flow_trust(WorkerState& state)
{
    return trust_views(state.flow_trust_path(), state.user_flows_dir());
}

Result<TrustEntry> approve_flow(WorkerState& state, std::string_view flow_id, std::string_view expected_hash)
{
    return approve(state.flow_trust_path(), state.user_flows_dir(), flow_id, expected_hash);
}

Result<bool> note_flow_saved_by_agent(WorkerState& state, std::string_view flow_id, bool /* overwrite */)
{
    TRY(check_flow_id(flow_id));
    refresh_hash(state.flow_trust_path(), state.user_flows_dir(), flow_id);
    return false;
}

}
