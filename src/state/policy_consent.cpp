/*
 * Reads and records the policy acceptance held in the worker state. Recording refuses a wrong
 * version before it changes anything, settles the device id, sets version and time, persists, then
 * answers through the status function.
 */
#include "state/policy_consent.h"

#include <algorithm>

#include "core/time.h"
#include "json/record_codec.h"
#include "state/worker_state.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::PolicyConsentStatus)

namespace zolta {

Result<PolicyConsentStatus> get_policy_consent_status(WorkerState& state)
{
    PolicyConsentStatus status;
    status.version = TRY(state.policy_consent_version().snapshot());
    status.accepted_at = TRY(state.policy_consent_accepted_at().snapshot());
    status.device_id = TRY(state.device_id().snapshot());
    // An absent version compares unequal, so this is false before any acceptance.
    status.accepted = status.version == CURRENT_POLICY_VERSION;
    status.current_version = std::string(CURRENT_POLICY_VERSION);
    return status;
}

Result<PolicyConsentStatus> record_policy_consent(WorkerState& state, std::string_view version)
{
    auto device_id = TRY(state.device_id().snapshot());
    // A clock before the epoch counts as 0; 1999 ms gives 1 second.
    std::int64_t now_seconds = std::max<std::int64_t>(now_millis(), 0) / 1000;
    if (version != CURRENT_POLICY_VERSION)
        return fail("Policy version mismatch: expected {}, got {}", CURRENT_POLICY_VERSION, version);
    // Only a candidate: the block below drops it if another acceptance stored an id first.
    if (!device_id)
        device_id = state::generate_secret();

    // Stored only where none exists yet, so two acceptances racing on a new installation keep one device id.
    TRY(state.device_id().with([&](std::optional<std::string>& stored) {
        if (!stored)
            stored = device_id;
    }));
    TRY(state.policy_consent_version().set(std::string(version)));
    TRY(state.policy_consent_accepted_at().set(now_seconds));
    TRY(state.persist_all());
    // Read back from the state, so the answer carries the id that was kept, not the local
    // candidate.
    return get_policy_consent_status(state);
}

}
