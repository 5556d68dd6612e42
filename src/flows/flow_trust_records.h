#pragma once

// The records of the flow-trust file `flow-trust.json`, which the worker reads before it runs a flow, and of the
// trust answers sent to the web UI. snake_case keys; see json/record.h for the reading and writing rules.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"
#include "json/record.h"

namespace zolta {

// What the application knows about one flow's approval. `state` and `source` are kept as whatever text the file
// holds: only the exact text "approved" counts as an approval.
struct TrustEntry {
    std::string state;
    std::string source;
    // The SHA-256 digest (64 lower-case hexadecimal digits) of the flow file when the entry was last written.
    std::string hash;
    // RFC 3339 in UTC; null in untrusted entries.
    std::optional<std::string> approved_at;
    bool first_run_done = false;

    static constexpr std::string_view json_name = "TrustEntry";
    static constexpr auto json_fields()
    {
        using R = TrustEntry;
        return json::fields(json::required("state", &R::state),
            json::required("source", &R::source),
            json::required("hash", &R::hash),
            json::optional("approved_at", &R::approved_at),
            json::optional("first_run_done", &R::first_run_done));
    }
    bool operator==(TrustEntry const&) const = default;
};

// An entry as the web UI reads it, with whether an approved flow's file has changed since its approval.
struct TrustView {
    std::string state;
    std::string source;
    std::string hash;
    std::optional<std::string> approved_at;
    bool first_run_done = false;
    bool modified = false;

    static constexpr std::string_view json_name = "TrustView";
    static constexpr auto json_fields()
    {
        using R = TrustView;
        return json::fields(json::required("state", &R::state),
            json::required("source", &R::source),
            json::required("hash", &R::hash),
            json::optional("approved_at", &R::approved_at),
            json::optional("first_run_done", &R::first_run_done),
            json::required("modified", &R::modified));
    }
    bool operator==(TrustView const&) const = default;
};

// The whole trust file. std::map keeps the flow ids in ascending byte order, the order the file is written in.
struct TrustFile {
    std::uint32_t version = 1;
    std::map<std::string, TrustEntry> flows;

    bool operator==(TrustFile const&) const = default;
};

// Reads the file's text: keys in any order, unknown keys skipped, a repeated key anywhere refused, a missing
// `version` read as 1 and a missing `flows` as empty. The error is the reader's message.
Result<TrustFile> parse_trust_file(std::string_view text);

// The file's text: pretty-printed with two spaces, `version` then `flows`, no line break at the end.
std::string trust_file_text(TrustFile const& file);

}

ZOLTA_JSON_DECLARE_RECORD(zolta::TrustEntry)
ZOLTA_JSON_DECLARE_RECORD(zolta::TrustView)
