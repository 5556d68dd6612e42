#pragma once

// The flow-trust file: for each flow id, whether the user approved the flow's current content, with the SHA-256
// digest of the flow file when the entry was written. The worker reads the file before it runs a flow and refuses
// one that needs review. The application's own writers serialise every read-modify-write through TRUST_LOCK and
// replace the file by a rename, so neither another writer's change nor a half-written file is ever seen.
//
// NOTE: TRUST_LOCK is never held together with the review-code lock or any lock of WorkerState.

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/crypto.h"
#include "core/result.h"
#include "flows/flow_trust_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flow_trust {

inline constexpr std::string_view STATE_APPROVED = "approved";
inline constexpr std::string_view STATE_UNTRUSTED = "untrusted";

// How a flow came in from outside.
inline constexpr std::string_view SOURCE_IMPORT = "import";
inline constexpr std::string_view SOURCE_REST = "rest";
inline constexpr std::string_view SOURCE_RESTORE = "restore";

inline constexpr std::string_view INVALID_FLOW_ID_MESSAGE = "Flow ID không hợp lệ";
inline constexpr std::string_view LOCK_BROKEN_MESSAGE = "Không khoá được sổ tin cậy";
inline constexpr std::string_view CHANGED_SINCE_REVIEW_MESSAGE
    = "Flow vừa bị đổi sau khi hộp này mở. Hãy xem lại bản mới trước khi cho chạy.";

// The process-wide lock around every read-modify-write of the trust file. It guards no data of its own. A holder
// that leaves by an exception breaks it for the rest of the process, after which every writer answers
// "Không khoá được sổ tin cậy" rather than risk building on a half-finished change.
class TrustLock {
public:
    class Held {
    public:
        Held(Held&& other) noexcept
            : m_owner(std::exchange(other.m_owner, nullptr))
            , m_lock(std::move(other.m_lock))
            , m_exceptions_at_entry(other.m_exceptions_at_entry)
        {
        }
        Held(Held const&) = delete;
        Held& operator=(Held const&) = delete;
        Held& operator=(Held&&) = delete;

        ~Held()
        {
            if (m_owner && std::uncaught_exceptions() > m_exceptions_at_entry)
                m_owner->m_broken.store(true, std::memory_order_release);
        }

    private:
        friend class TrustLock;
        Held(TrustLock* owner, std::unique_lock<std::mutex> lock)
            : m_owner(owner)
            , m_lock(std::move(lock))
            , m_exceptions_at_entry(std::uncaught_exceptions())
        {
        }

        TrustLock* m_owner;
        std::unique_lock<std::mutex> m_lock;
        int m_exceptions_at_entry;
    };

    constexpr TrustLock() = default;
    TrustLock(TrustLock const&) = delete;
    TrustLock& operator=(TrustLock const&) = delete;

    Result<Held> acquire();

    // Test hooks: leave the lock broken, as a holder that failed mid-change would, and mend it again.
    void break_for_testing() { m_broken.store(true, std::memory_order_release); }
    void repair_for_testing() { m_broken.store(false, std::memory_order_release); }

private:
    std::mutex m_mutex;
    std::atomic<bool> m_broken { false };
};

// Constant-initialised, so it exists before any code of the process can reach it.
inline constinit TrustLock TRUST_LOCK {};

// A flow id is valid when it is not empty and holds only ASCII letters, digits, hyphens and underscores;
// otherwise "Flow ID không hợp lệ". An id too long for a file name gets flows::FLOW_ID_TOO_LONG first.
Result<void> check_flow_id(std::string_view flow_id);

// The SHA-256 digest of raw bytes as 64 lower-case hexadecimal digits: the application's own, under the name
// the trust functions use.
using zolta::sha256_hex;

// The digest of the flow file `{id}.json` in the user flows folder, read as raw bytes. A read failure gives
// "Không đọc được file flow '{id}': {error}"; an invalid id gives "Flow ID không hợp lệ".
Result<std::string> hash_of_flow_file(std::filesystem::path const& user_flows_dir, std::string_view flow_id);

// The trust file by the rule for the application's own files (core/state_file.h): a missing file reads as empty;
// a damaged one (its text does not parse, or is not UTF-8) reads as empty after one line on standard error, and
// is kept aside before it is first written over; any other failure (the exit, no file handle, no memory, an I/O
// error) is "Không đọc được sổ tin cậy {quoted path}: {reason}", so that nothing decides or writes on an emptiness
// that is not there.
Result<TrustFile> read_trust(std::filesystem::path const& trust_path);

// Under TRUST_LOCK: reads the file, lets `change` edit it and writes it back (version 1) when `change` answers
// true. A read that fails changes nothing and answers why.
Result<void> update_trust(std::filesystem::path const& trust_path, std::function<bool(TrustFile&)> const& change);

// Replaces the trust file with `file` through a temporary file beside it and a rename (retried once after 50 ms).
Result<void> write_trust_atomic(std::filesystem::path const& trust_path, TrustFile const& file);

// Records the flow as untrusted with the given source and its current digest, replacing any entry.
Result<void> mark_untrusted(std::filesystem::path const& trust_path, std::filesystem::path const& user_flows_dir,
    std::string_view flow_id, std::string_view source);

// An untrusted mark written before the flow's file, with the entry it replaced.
struct MarkBeforeWriting {
    std::string flow_id;
    std::optional<TrustEntry> replaced;
    TrustEntry written;
};

// Records the flow as untrusted with the given source and the digest of `content`, the bytes about to be written
// as its file, replacing any entry. A flow from outside is marked this way before its file is put in place, so
// that whatever moment the application is killed at, the file never stands under its id without its mark (the
// worker would run it unreviewed); killed between the two, the mark waits for a file that never came, which
// asks for nothing more than a review.
Result<MarkBeforeWriting> mark_untrusted_before_writing(std::filesystem::path const& trust_path,
    std::string_view flow_id, std::string_view source, std::string_view content);

// Puts back the entry that mark_untrusted_before_writing replaced, once the file was not written after all;
// unless the entry changed since, when the later change stays. Failures go to standard error.
void put_back(std::filesystem::path const& trust_path, MarkBeforeWriting const& mark);

// The source that a copy of `copied_flow_id` must be marked untrusted with, or none when it needs no mark: when
// the copied flow has no entry, or is approved and unchanged. The copied flow's entry is found by exact id first,
// then by the first id, in ascending byte order, equal to it ignoring ASCII case. A trust file that cannot be read
// is an error: a copy is never made unmarked on a guess.
Result<std::optional<std::string>> review_source_for_copy(std::filesystem::path const& trust_path,
    std::filesystem::path const& user_flows_dir, std::string_view copied_flow_id);

// Approves the flow when its file's digest still equals `expected_hash` (exact text), keeping the entry's source
// ("import" when there was none), and answers the new entry.
Result<TrustEntry> approve(std::filesystem::path const& trust_path, std::filesystem::path const& user_flows_dir,
    std::string_view flow_id, std::string_view expected_hash);

// After a save made inside the application: brings the stored digest of an existing entry up to date, so an
// approved flow stays approved across the application's own edits. Failures go to standard error.
void refresh_hash(std::filesystem::path const& trust_path, std::filesystem::path const& user_flows_dir,
    std::string_view flow_id);

// Removes the flow's entry. Failures go to standard error.
void forget(std::filesystem::path const& trust_path, std::string_view flow_id);

// After a flow was duplicated: gives the copy an untrusted entry (with the copied flow's source) unless the
// copied flow has no entry or is approved and unchanged. The copied flow's entry is found by exact id first,
// then by the first id, in ascending byte order, equal to it ignoring ASCII case. A failure to mark the copy is
// written to standard error and answered, so the caller can take the unmarked copy away.
Result<void> inherit_untrusted(std::filesystem::path const& trust_path, std::filesystem::path const& user_flows_dir,
    std::string_view copied_flow_id, std::string_view copy_flow_id);

// Once the store has put a new file in place: an approval carries over to the new content (its digest is
// refreshed); any other entry is forgotten.
Result<void> on_store_installed(std::filesystem::path const& trust_path,
    std::filesystem::path const& user_flows_dir, std::string_view flow_id);

// Every entry of the trust file with whether an approved flow's file has changed since, in ascending byte order.
// An approved flow's file is hashed again only when its size, modification time or inode changed since it was
// last hashed here. A trust file, or an approved flow's file, that cannot be read for the moment's reason
// (core/state_file.h) is an error rather than a view that shows less than there is.
Result<std::map<std::string, TrustView>> trust_views(std::filesystem::path const& trust_path,
    std::filesystem::path const& user_flows_dir);

// The time of an approval: RFC 3339 in UTC, the fraction of a second only when it is not zero (3, 6 or 9
// digits, the fewest that hold it exactly) and the offset written "+00:00".
std::string approval_time_text(std::chrono::system_clock::time_point moment);

// The commands of the web UI.

// get_flow_trust: a missing or damaged file answers no entries; any other failure to read it is answered.
Result<std::map<std::string, TrustView>> get_flow_trust(WorkerState& state);

// approve_flow: the new entry, or why the flow was not approved.
Result<TrustEntry> approve_flow(WorkerState& state, std::string_view flow_id, std::string_view expected_hash);

// note_flow_saved_by_agent: refreshes the digest after the agent tool saved the flow; answers false. The value
// of `overwrite` changes nothing.
Result<bool> note_flow_saved_by_agent(WorkerState& state, std::string_view flow_id, bool overwrite);

}
