#pragma once

// The user's acceptance of the usage policy: which version was accepted and when, and the installation's device
// id, which exists from the first acceptance on.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/record.h"

namespace zolta {

class WorkerState;

// The policy version this build asks the user to accept.
inline constexpr std::string_view CURRENT_POLICY_VERSION = "v1.1";

struct PolicyConsentStatus {
    // True only when the stored version is exactly the current one.
    bool accepted = false;
    std::optional<std::string> version;
    // Whole seconds since the Unix epoch.
    std::optional<std::int64_t> accepted_at;
    std::string current_version;
    std::optional<std::string> device_id;

    static constexpr std::string_view json_name = "PolicyConsentStatus";
    static constexpr auto json_fields()
    {
        using R = PolicyConsentStatus;
        return json::fields(json::required("accepted", &R::accepted),
            json::optional("version", &R::version),
            json::optional("acceptedAt", &R::accepted_at),
            json::required("currentVersion", &R::current_version),
            json::optional("deviceId", &R::device_id));
    }
    bool operator==(PolicyConsentStatus const&) const = default;
};

Result<PolicyConsentStatus> get_policy_consent_status(WorkerState& state);

// Records acceptance of `version`, which must be the current version exactly (no trimming, case-sensitive);
// makes the device id on the first acceptance and keeps it afterwards. Saves the settings.
Result<PolicyConsentStatus> record_policy_consent(WorkerState& state, std::string_view version);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::PolicyConsentStatus)
