/*
 * Finds flow files by id and decides from the flow-trust file whether a flow may run. An id passes
 * is_flow_id before it becomes part of a path, and the user's folder is searched ahead of the
 * built-in one. look_up_trust keeps an unreadable trust file apart from a missing entry, and
 * review_refusal answers the two differently. No result is kept here between calls.
 */
#include "flow_documents.h"

#include <system_error>

#include <fmt/format.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/state_file.h"
#include "http_replies.h"

namespace standin {

namespace fs = std::filesystem;

fs::path bundled_flows_dir()
{
    std::error_code error;
    // Linux keeps the running program's path behind this link, so the result does not depend on
    // the working directory. A failure gives an empty path, which flow_file_path skips.
    fs::path const self = fs::read_symlink("/proc/self/exe", error);
    if (error || !self.has_parent_path())
        return {};
    return self.parent_path() / "flows";
}

bool is_flow_id(std::string const& id)
{
    if (id.empty())
        return false;
    // Neither "." nor "/" passes, so an id such as "../x" cannot lead out of the folder it is
    // joined to.
    for (char const character : id) {
        bool const allowed = (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z')
            || (character >= '0' && character <= '9') || character == '-' || character == '_';
        if (!allowed)
            return false;
    }
    return true;
}

std::optional<fs::path> flow_file_path(StandinConfig const& config, std::string const& flow_id)
{
    if (!is_flow_id(flow_id))
        return std::nullopt;
    for (auto const& folder : { config.flows_dir, bundled_flows_dir() }) {
        if (folder.empty())
            continue;
        std::error_code error;
        fs::path candidate = folder / (flow_id + ".json");
        // This overload reports failure through the error code instead of throwing; a file that
        // cannot be examined counts as absent and the next folder is tried.
        if (fs::is_regular_file(candidate, error))
            return candidate;
    }
    return std::nullopt;
}

std::optional<nlohmann::json> load_flow_document(StandinConfig const& config, std::string const& flow_id)
{
    auto path = flow_file_path(config, flow_id);
    if (!path)
        return std::nullopt;
    auto text = zolta::read_file(*path);
    if (!text)
        return std::nullopt;
    auto flow = nlohmann::json::parse(*text, nullptr, false);
    if (flow.is_discarded())
        return std::nullopt;
    return flow;
}

std::optional<fs::path> flow_trust_path(StandinConfig const& config)
{
    auto found = config.launch.environment.find("QUORVEX_FLOW_TRUST");
    if (found == config.launch.environment.end() || found->second.empty())
        return std::nullopt;
    return fs::path(found->second);
}

TrustLookup look_up_trust(StandinConfig const& config, std::string const& flow_id)
{
    auto path = flow_trust_path(config);
    if (!path)
        return std::nullopt;
    auto text = zolta::read_state_file_bytes(*path);
    if (!text)
        return std::unexpected(text.error());
    if (!*text)
        return std::nullopt;
    // An empty file does not parse and so is an error, unlike a missing file, which means no
    // entry.
    auto file = nlohmann::json::parse(**text, nullptr, false);
    if (file.is_discarded() || !file.is_object())
        return std::unexpected(std::string("the file does not parse"));
    if (!file.contains("flows"))
        return std::nullopt;
    if (!file["flows"].is_object())
        return std::unexpected(std::string("the file does not parse"));
    auto entry = file["flows"].find(flow_id);
    if (entry == file["flows"].end() || !entry->is_object())
        return std::nullopt;
    // A missing or non-text member reads as empty text. An empty state is not "approved", so
    // review_refusal then answers "untrusted".
    auto text_of = [&](char const* key) {
        auto member = entry->find(key);
        return member != entry->end() && member->is_string() ? member->get<std::string>() : std::string();
    };
    auto first_run = entry->find("first_run_done");
    return std::optional(TrustRecord {
        .state = text_of("state"),
        .source = text_of("source"),
        .hash = text_of("hash"),
        .first_run_done = first_run != entry->end() && first_run->is_boolean() && first_run->get<bool>(),
    });
}

std::optional<TrustRecord> read_trust_record(StandinConfig const& config, std::string const& flow_id)
{
    // An error and a missing entry both come out as none, so a decision to run needs look_up_trust
    // instead.
    return look_up_trust(config, flow_id).value_or(std::nullopt);
}

std::optional<std::string> user_flow_hash(StandinConfig const& config, std::string const& flow_id)
{
    if (config.flows_dir.empty() || !is_flow_id(flow_id))
        return std::nullopt;
    auto bytes = zolta::read_file(config.flows_dir / (flow_id + ".json"));
    if (!bytes)
        return std::nullopt;
    // The digest covers the raw bytes, so even a change of indentation makes an approved flow
    // "modified".
    return zolta::sha256_hex(*bytes);
}

std::optional<Refusal> review_refusal(StandinConfig const& config, std::string const& flow_id)
{
    if (flow_id.empty())
        return std::nullopt;
    auto lookup = look_up_trust(config, flow_id);
    if (!lookup) {
        // Nothing is known of the user's flows then, not even which of them have an entry: only a built-in flow
        // that no file of the user's shadows is known to be trusted.
        auto path = flow_file_path(config, flow_id);
        if (path && !config.flows_dir.empty() && path->parent_path() != config.flows_dir)
            return std::nullopt;
        nlohmann::json detail = {
            { "code", "flow_review_required" },
            { "flow_id", flow_id },
            { "reason", "trust_unreadable" },
            { "message", fmt::format("The flow-trust file could not be read ({}); a flow not known to be trusted "
                                     "does not run until it can be.", lookup.error()) },
        };
        return Refusal { 403, "application/json", json_text(nlohmann::json { { "detail", detail } }), std::nullopt };
    }
    auto const& record = *lookup;
    if (!record)
        return std::nullopt;
    // The state is tested first, so an unapproved flow is "untrusted" whether or not its file
    // changed. A user file that is missing or unreadable has no hash, which differs from every
    // recorded one and gives "modified".
    std::optional<std::string> reason;
    if (record->state != "approved")
        reason = "untrusted";
    else if (user_flow_hash(config, flow_id) != record->hash)
        reason = "modified";
    if (!reason)
        return std::nullopt;
    StreamScript script;
    script.refuse = "flow_review_required";
    script.reason = *reason;
    return refusal_of(script, flow_id);
}

std::optional<fs::path> covers_dir(StandinConfig const& config)
{
    if (config.flows_dir.empty())
        return std::nullopt;
    // For a flows folder /data/flows this gives /data/flow-covers, whether or not that folder
    // exists.
    return config.flows_dir.parent_path() / "flow-covers";
}

}
