#pragma once

// One-time review codes: the user can hand a flow's review to an outside AI agent, which approves the flow by
// presenting the code the review dialog gave it. A code approves only the flow it was issued for, only while the
// flow file still has the digest the user saw, for at most 30 minutes, and at most once; five wrong codes for a
// flow cancel that flow's codes. Codes live in memory only and are lost when the application exits.
//
// NOTE: Codes are secrets handed to the agent: they are never logged, and a presented code is compared with every
// pending code in constant time.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/guarded.h"
#include "core/result.h"
#include "flows/flow_trust_records.h"

namespace zolta {
class WorkerState;
}

namespace zolta::flow_trust {

// A flow the worker will not run before the user has reviewed it, read from the worker's refusal.
struct FlowReviewRequest {
    std::string flow_id;
    // The worker's reason, or "untrusted" when it gives none as text.
    std::string reason;

    bool operator==(FlowReviewRequest const&) const = default;
};

// The flow of a {"detail": {"code": "flow_review_required", "flow_id": ..., "reason": ...}} reply; nothing for
// any other text, JSON or not. Never fails.
std::optional<FlowReviewRequest> review_required_of(std::string_view reply_text);

namespace review_codes {

using Clock = std::chrono::steady_clock;

// The capital letters without I, L and O, and the digits 2 to 9.
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_LENGTH = 8;
// A code whose age in whole seconds exceeds 1,799 is dropped by the next purge.
inline constexpr std::chrono::seconds CODE_LIFETIME { 1800 };
inline constexpr std::uint32_t MAX_WRONG_TRIES = 5;

inline constexpr std::string_view CHANGED_BEFORE_ISSUE_MESSAGE
    = "Flow vừa bị đổi sau khi hộp này mở. Hãy mở lại hộp duyệt.";
inline constexpr std::string_view WRONG_CODE_MESSAGE
    = "Mã duyệt không đúng hoặc đã hết hạn. Nhờ người dùng bấm lại \"Nhờ agent duyệt\" trong Zolta.";

struct PendingReview {
    std::string flow_id;
    // The digest the user saw when the code was issued: 64 lower-case hexadecimal digits.
    std::string expected_hash;
    Clock::time_point issued_at;
};

// The pending codes and the wrong-try counters of the process.
struct ReviewCodes {
    std::map<std::string, PendingReview> pending;
    std::map<std::string, std::uint32_t> wrong_tries;

    // Drops every code whose age in whole seconds is 1,800 or more.
    void purge(Clock::time_point now);

    // Stores a freshly drawn code for the flow and clears the flow's wrong tries. Earlier codes of the flow stay
    // valid.
    void add(std::string code, std::string flow_id, std::string expected_hash, Clock::time_point now);

    // Spends the code when it is pending for exactly this flow and answers the digest it was issued with;
    // otherwise counts a wrong try for the flow (cancelling its codes at the fifth) and answers nothing. The code
    // is compared with every pending code in constant time.
    std::optional<std::string> redeem(std::string_view flow_id, std::string_view normalized_code);
};

// The table of the process, behind its lock ("Failed to lock review codes"). Never written to disk.
extern Guarded<ReviewCodes> CODES;

// A new code: 8 characters, each uniform over the alphabet, from the system's cryptographic random source.
std::string generate_code();

// Strips surrounding white space and turns ASCII lower-case letters into capitals.
std::string normalize_code(std::string_view code);

// The two code operations on a given table and clock; the commands below use the process's table and the
// monotonic clock. The review-code lock is released before the trust file is touched.
Result<std::string> issue(Guarded<ReviewCodes>& table, std::filesystem::path const& user_flows_dir,
    std::string_view flow_id, std::string_view expected_hash, Clock::time_point now);
Result<TrustEntry> approve_with(Guarded<ReviewCodes>& table, std::filesystem::path const& trust_path,
    std::filesystem::path const& user_flows_dir, std::string_view flow_id, std::string_view code,
    Clock::time_point now);

}

// The commands of the web UI.

// issue_flow_review_code: a new code for the flow when its file still has the digest the dialog showed.
Result<std::string> issue_flow_review_code(WorkerState& state, std::string_view flow_id,
    std::string_view expected_hash);

// approve_flow_with_code: approves the flow with the digest the code was issued for; answers the new entry.
Result<TrustEntry> approve_flow_with_code(WorkerState& state, std::string_view flow_id, std::string_view code);

// mark_flow_first_run_done: records the flow's first run in its trust entry, when it has one and the first run is
// not recorded yet; otherwise the file is not rewritten.
Result<void> mark_flow_first_run_done(std::filesystem::path const& trust_path, std::string_view flow_id);
Result<void> mark_flow_first_run_done(WorkerState& state, std::string_view flow_id);

}
