#pragma once

// Flow files as the stand-in reads them: the user's flows folder the application hands over
// (QUORVEX_FLOWS_DIR), then the built-in flows folder beside the stand-in's program; and the flow-trust file
// (QUORVEX_FLOW_TRUST) that decides whether a flow may run.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "standin_config.h"
#include "stream_script.h"

namespace standin {

// The folder "flows" beside the stand-in's own program: the starter flows that ship with it.
std::filesystem::path bundled_flows_dir();

// A flow id names one file of a folder: ASCII letters, digits, "-" and "_", at least one of them.
bool is_flow_id(std::string const& id);

// The file of a flow: the user's copy, else the built-in one; nothing when neither exists.
std::optional<std::filesystem::path> flow_file_path(StandinConfig const& config, std::string const& flow_id);

// The parsed document of a flow's file; nothing when there is no file or it is not JSON.
std::optional<nlohmann::json> load_flow_document(StandinConfig const& config, std::string const& flow_id);

// A flow's entry in the flow-trust file.
struct TrustRecord {
    std::string state;
    std::string source;
    std::string hash;
    bool first_run_done { false };
};

std::optional<std::filesystem::path> flow_trust_path(StandinConfig const& config);

// The flow's entry, none (no trust file given, none there, or no entry for the flow), or why the trust file could
// not be read: any failure but a missing file, or a file that does not parse. Such a file tells nothing, so a run
// decided on it fails closed.
using TrustLookup = std::expected<std::optional<TrustRecord>, std::string>;
TrustLookup look_up_trust(StandinConfig const& config, std::string const& flow_id);
// The entry, or none for every other answer of look_up_trust: for what only shows the trust.
std::optional<TrustRecord> read_trust_record(StandinConfig const& config, std::string const& flow_id);

// SHA-256 of the user's file of the flow (the digest approvals are bound to), when it can be read.
std::optional<std::string> user_flow_hash(StandinConfig const& config, std::string const& flow_id);

// The refusal of a run of a flow that the user has not approved, or whose file changed after the approval:
// 403 {"detail": {"code": "flow_review_required", "flow_id", "reason": "untrusted" or "modified"}}. Flows
// without a trust entry (the user's own and the starter flows) run. When the trust file is there but cannot be
// read or parsed, only a built-in flow that no user file shadows runs; any other is refused with the reason
// "trust_unreadable" and a "message" that says why.
std::optional<Refusal> review_refusal(StandinConfig const& config, std::string const& flow_id);

// The folder of captured covers, "flow-covers" beside the user's flows folder.
std::optional<std::filesystem::path> covers_dir(StandinConfig const& config);

}
