#pragma once

// Signed flow packages: the one download of the store and the check every package passes before anything else
// looks at it. A package passes only when it names the expected signing key, carries a valid Ed25519 signature
// of the store's key over the exact payload bytes and the SHA-256 of those bytes, and its payload declares the
// store-flow kind and the slug (and version, when one was asked for) that the caller requested. Every failed
// check is the one error BadSignature; the reason goes to standard error only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.h"
#include "store/store_error.h"

namespace zolta {

// The download endpoint's reply. Every member may be missing (absent or null).
struct SignedDownload {
    // Standard base64 (padded) of the UTF-8 JSON text of a SignedFlow.
    std::optional<std::string> signed_payload;
    // The Ed25519 signature over the decoded payload bytes, base64url without padding.
    std::optional<std::string> signature;
    std::optional<std::string> key_id;
    // SHA-256 of the decoded payload bytes, 64 lower-case hexadecimal digits.
    std::optional<std::string> signed_hash;

    static constexpr std::string_view json_name = "SignedDownload";
    static constexpr auto json_fields()
    {
        using R = SignedDownload;
        return json::fields(json::optional("signed_payload", &R::signed_payload),
            json::optional("signature", &R::signature),
            json::optional("key_id", &R::key_id),
            json::optional("signed_hash", &R::signed_hash));
    }
    bool operator==(SignedDownload const&) const = default;
};

// The signed payload.
struct SignedFlow {
    std::string slug;
    std::string version;
    std::string kind;
    nlohmann::json flow;

    static constexpr std::string_view json_name = "SignedFlow";
    static constexpr auto json_fields()
    {
        using R = SignedFlow;
        return json::fields(json::required("slug", &R::slug),
            json::required("version", &R::version),
            json::required("kind", &R::kind),
            json::required("flow", &R::flow));
    }
    bool operator==(SignedFlow const&) const = default;
};

}

ZOLTA_JSON_DECLARE_RECORD(zolta::SignedDownload)
ZOLTA_JSON_DECLARE_RECORD(zolta::SignedFlow)

namespace zolta::store {

inline constexpr std::string_view STORE_FLOW_KIND = "zolta-store-flow/v1";

// The public half of the key the store signs its packages with, and the identifier under which the store names
// it. Only a public key is ever carried by the application.
struct StoreSigningKey {
    // An Ed25519 SubjectPublicKeyInfo in PEM form.
    std::string public_key_pem;
    std::string key_id;
};

// The key built into the application.
StoreSigningKey const& built_in_signing_key();

// Names the stand-in store's key for a whole application process, so that a test can start the application
// against that store: the JSON object {"public_key_pem", "key_id"} the stand-in reports. Only builds made with
// ZOLTA_TEST_HOOKS read it, and only when the variable ZOLTA_TEST_HOOKS is "1" too.
inline constexpr std::string_view TEST_SIGNING_KEY_VARIABLE = "ZOLTA_STORE_SIGNING_KEY";

// The key this process verifies with: the built-in one unless a test replaced it with the key of the stand-in
// store it runs against, in its own process through set_process_signing_key (which comes first) or in an
// application it starts through TEST_SIGNING_KEY_VARIABLE.
StoreSigningKey process_signing_key();
void set_process_signing_key(StoreSigningKey key);

// A package that passed every check.
struct VerifiedFlow {
    std::string version;
    nlohmann::json flow;
};

// Writes one diagnostic line (the text carries its own final line feed).
using DiagnosticSink = std::function<void(std::string_view line)>;

// Writes to standard error.
void write_stderr_line(std::string_view line);

// Checks a package against the key, the requested slug and the requested version (any version when none).
// Pure; the only error is BadSignature.
StoreResult<VerifiedFlow> verify_signed_download(std::string_view public_key_pem, std::string_view slug,
    std::optional<std::string_view> version, SignedDownload const& package);

// "/api/store/flows/{slug}/download", with "?version={version}" when one is requested; both inserted as they are,
// so callers check their characters first.
std::string download_path(std::string_view slug, std::optional<std::string_view> version);

// Downloads the package of `slug` (the given version, else the store's current one) and verifies it.
StoreResult<VerifiedFlow> download_verified(std::string_view session_cookie, std::string_view slug,
    std::optional<std::string_view> version, StoreSigningKey const& key, DiagnosticSink const& diagnostic = write_stderr_line);

// How a key id stands in the log: None, or Some("id") with special characters escaped.
std::string debug_key_id(std::optional<std::string> const& key_id);

}
