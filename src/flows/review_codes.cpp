/*
 * Handles approval of a flow by a one-time code, from recognising a worker's refusal to recording
 * the approval. Issuing checks the flow file's digest, draws a code and stores it with that
 * digest; approving normalises the presented code, redeems it under the table's lock and passes
 * the stored digest on to `approve`. Expiry has no timer: both operations purge the table just
 * before they use it, so `redeem` relies on its caller having purged. The wrong-try counters live
 * in the same table and are cleared when a new code is issued for the flow.
 */
#include "flows/review_codes.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "flows/flow_trust.h"
#include "json/strict_json.h"
#include "state/worker_state.h"

namespace zolta::flow_trust {

namespace {

constexpr std::string_view REVIEW_REQUIRED_CODE = "flow_review_required";
constexpr std::string_view DEFAULT_REVIEW_REASON = "untrusted";

std::optional<std::string> review_reply_text_member(nlohmann::json const& object, char const* key)
{
    auto member = object.find(key);
    if (member == object.end() || !member->is_string())
        return std::nullopt;
    return member->get<std::string>();
}

}

std::optional<FlowReviewRequest> review_required_of(std::string_view reply_text)
{
    // A repeated key keeps its last value, as a generic JSON reader does; the depth limit of the shared parser
    // keeps a hostile reply from exhausting the stack.
    auto reply = json::parse_json(reply_text, json::DuplicateKeys::LastWins);
    if (!reply || !reply->is_object())
        return std::nullopt;
    auto detail = reply->find("detail");
    if (detail == reply->end() || !detail->is_object())
        return std::nullopt;
    // An empty optional compares unequal to any text, so a missing code is turned away by the same
    // test as a wrong one.
    if (review_reply_text_member(*detail, "code") != REVIEW_REQUIRED_CODE)
        return std::nullopt;
    auto flow_id = review_reply_text_member(*detail, "flow_id");
    if (!flow_id)
        return std::nullopt;
    return FlowReviewRequest { std::move(*flow_id),
        review_reply_text_member(*detail, "reason").value_or(std::string(DEFAULT_REVIEW_REASON)) };
}

namespace review_codes {

void ReviewCodes::purge(Clock::time_point now)
{
    // Age is floored to whole seconds first: a code 1,799.9 seconds old counts as 1,799 and stays,
    // one exactly 1,800 seconds old goes.
    std::erase_if(pending, [&](auto const& item) {
        return std::chrono::floor<std::chrono::seconds>(now - item.second.issued_at) >= CODE_LIFETIME;
    });
}

void ReviewCodes::add(std::string code, std::string flow_id, std::string expected_hash, Clock::time_point now)
{
    // This must come before `flow_id` is moved into the record below. Should the drawn code
    // already be pending, `insert_or_assign` replaces that entry, and the code then belongs to the
    // new flow alone.
    wrong_tries.erase(flow_id);
    pending.insert_or_assign(std::move(code),
        PendingReview { .flow_id = std::move(flow_id), .expected_hash = std::move(expected_hash), .issued_at = now });
}

std::optional<std::string> ReviewCodes::redeem(std::string_view flow_id, std::string_view normalized_code)
{
    // Every pending code is compared, with no early exit, so the time taken tells nothing about how much of a
    // guess was right or which code it came close to.
    auto match = pending.end();
    for (auto item = pending.begin(); item != pending.end(); ++item) {
        if (constant_time_equals(item->first, normalized_code))
            match = item;
    }
    // A real code presented for another flow falls through to the wrong-try count of the flow
    // named in the call; the code itself stays pending for its own flow.
    if (match != pending.end() && match->second.flow_id == flow_id) {
        auto expected_hash = std::move(match->second.expected_hash);
        pending.erase(match);
        return expected_hash;
    }

    // The counter starts at zero on first use. It is not reset at the limit, so until `add` clears
    // it, each further wrong try passes the test below again; the cap keeps it from wrapping to
    // zero.
    auto& tries = wrong_tries[std::string(flow_id)];
    if (tries < std::numeric_limits<std::uint32_t>::max())
        ++tries;
    if (tries >= MAX_WRONG_TRIES)
        std::erase_if(pending, [&](auto const& item) { return item.second.flow_id == flow_id; });
    return std::nullopt;
}

Guarded<ReviewCodes> CODES("review codes");

std::string generate_code()
{
    // Rejection sampling: only bytes below the largest multiple of the alphabet's size are used, so every
    // character is equally likely.
    constexpr unsigned ALPHABET_SIZE = CODE_ALPHABET.size();
    // With 31 characters this is 256 / 31 * 31 = 248: bytes 248 to 255 are dropped, and each index
    // from 0 to 30 comes from exactly eight byte values.
    constexpr unsigned ACCEPTED_BELOW = 256 / ALPHABET_SIZE * ALPHABET_SIZE;
    std::string code;
    code.reserve(CODE_LENGTH);
    while (code.size() < CODE_LENGTH) {
        for (unsigned char byte : random_bytes(CODE_LENGTH * 2)) {
            if (byte >= ACCEPTED_BELOW)
                continue;
            code.push_back(CODE_ALPHABET[byte % ALPHABET_SIZE]);
            if (code.size() == CODE_LENGTH)
                break;
        }
    }
    return code;
}

std::string normalize_code(std::string_view code)
{
    std::string out(trim(code));
    for (char& character : out) {
        if (character >= 'a' && character <= 'z')
            character = static_cast<char>(character - 'a' + 'A');
    }
    return out;
}

Result<std::string> issue(Guarded<ReviewCodes>& table, std::filesystem::path const& user_flows_dir,
    std::string_view flow_id, std::string_view expected_hash, Clock::time_point now)
{
    TRY(check_flow_id(flow_id));
    // The file is hashed before the lock is taken, so disk access does not hold up other users of
    // the table.
    auto hash = TRY(hash_of_flow_file(user_flows_dir, flow_id));
    if (hash != expected_hash)
        return fail(std::string(CHANGED_BEFORE_ISSUE_MESSAGE));
    auto code = generate_code();

    auto locked = TRY(table.lock());
    locked->purge(now);
    locked->add(code, std::string(flow_id), std::string(expected_hash), now);
    return code;
}

Result<TrustEntry> approve_with(Guarded<ReviewCodes>& table, std::filesystem::path const& trust_path,
    std::filesystem::path const& user_flows_dir, std::string_view flow_id, std::string_view code,
    Clock::time_point now)
{
    TRY(check_flow_id(flow_id));
    auto normalized = normalize_code(code);
    std::optional<std::string> expected_hash;
    {
        auto locked = TRY(table.lock());
        locked->purge(now);
        expected_hash = locked->redeem(flow_id, normalized);
    }
    // The code lock is released here, before the approval takes the trust lock: the two are never held together.
    if (!expected_hash)
        return fail(std::string(WRONG_CODE_MESSAGE));
    // The code is already spent at this point, so if `approve` fails, another attempt needs a new
    // code.
    return approve(trust_path, user_flows_dir, flow_id, *expected_hash);
}

}

Result<std::string> issue_flow_review_code(WorkerState& state, std::string_view flow_id,
    std::string_view expected_hash)
{
    return review_codes::issue(
        review_codes::CODES, state.user_flows_dir(), flow_id, expected_hash, review_codes::Clock::now());
}

Result<TrustEntry> approve_flow_with_code(WorkerState& state, std::string_view flow_id, std::string_view code)
{
    return review_codes::approve_with(review_codes::CODES, state.flow_trust_path(), state.user_flows_dir(),
        flow_id, code, review_codes::Clock::now());
}

Result<void> mark_flow_first_run_done(std::filesystem::path const& trust_path, std::string_view flow_id)
{
    TRY(check_flow_id(flow_id));
    return update_trust(trust_path, [&](TrustFile& file) {
        auto entry = file.flows.find(std::string(flow_id));
        // A flow without an entry is not given one here; false tells `update_trust` that nothing
        // changed.
        if (entry == file.flows.end() || entry->second.first_run_done)
            return false;
        entry->second.first_run_done = true;
        return true;
    });
}

Result<void> mark_flow_first_run_done(WorkerState& state, std::string_view flow_id)
{
    return mark_flow_first_run_done(state.flow_trust_path(), flow_id);
}

}
