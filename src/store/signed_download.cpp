/*
 * Fetches a store package and lets its flow out only once it is proven to be signed by the
 * expected key and to be the one asked for. download_verified requests the package, compares its
 * key id and passes it to verify_signed_download, which checks signature, hash, JSON and identity
 * in that order. The key comes from the caller; process_signing_key picks one for the process, and
 * a mutex guards the key that can be set for it.
 */
#include "store/signed_download.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.h"
#include "core/trust_override.h"
#include "json/record_codec.h"
#include "json/strict_json.h"
#include "store/store_client.h"

ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SignedDownload)
ZOLTA_JSON_INSTANTIATE_RECORD(zolta::SignedFlow)

namespace zolta::store {

namespace {

// NOTE: This is the public half of the store's signing key. The private half never leaves the store's signing
// service; a build for another store replaces both values together.
constexpr std::string_view BUILT_IN_PUBLIC_KEY_PEM = "-----BEGIN PUBLIC KEY-----\n"
                                                     "MCowBQYDK2VwAyEAO8HkG6WJ2q0BY/AOoPkQ+tG1YkMKSrtU9FWfc5LH6XI=\n"
                                                     "-----END PUBLIC KEY-----\n";
// A package must carry exactly this id when the built-in key is in use; another id is refused
// before its signature is looked at.
constexpr std::string_view BUILT_IN_KEY_ID = "zolta-store-ed25519-2026-v01";

// Guards g_process_signing_key, which set_process_signing_key may replace while another thread
// copies it.
std::mutex g_signing_key_mutex;
std::optional<StoreSigningKey> g_process_signing_key;

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Gives null both for text that is no PEM public key and for a key of another type, so callers
// need one check only. The BIO reads straight from the caller's text without copying it; both are
// done with before the return.
std::unique_ptr<EVP_PKEY, PkeyFree> read_ed25519_public_key(std::string_view pem)
{
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return nullptr;
    std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
    if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return nullptr;
    return key;
}

bool ed25519_verifies(EVP_PKEY* key, std::string_view message, std::string_view signature)
{
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // The digest argument is null because Ed25519 does its own hashing; OpenSSL refuses a named
    // digest with such a key.
    if (!context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key) != 1)
        return false;
    // Compared with 1 on purpose: a mismatch gives 0, but other errors may give a negative number,
    // which would count as true in a plain test.
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()),
               signature.size(), reinterpret_cast<unsigned char const*>(message.data()), message.size())
        == 1;
}

// The stand-in store's key that a test named in the environment, in test builds only. A variable that could
// replace the key in the application people run would let anyone who sets it hand the application packages of
// their own, so other builds never look at it.
std::optional<StoreSigningKey> test_signing_key_from_environment()
{
    auto named = trust_override(TEST_SIGNING_KEY_VARIABLE);
    if (!named)
        return std::nullopt;
    auto parsed = json::parse_json(*named, json::DuplicateKeys::LastWins);
    // Broken JSON, a value that is no object, and a missing or non-text member all become empty
    // text, so the single check below catches each of them.
    auto const text_member = [&parsed](char const* name) -> std::string {
        if (!parsed || !parsed->is_object())
            return "";
        auto member = parsed->find(name);
        return member != parsed->end() && member->is_string() ? member->get<std::string>() : "";
    };
    StoreSigningKey key { text_member("public_key_pem"), text_member("key_id") };
    if (key.key_id.empty() || !read_ed25519_public_key(key.public_key_pem)) {
        // The built-in key stays, so every package of the stand-in fails its check; this line says why.
        write_stderr_line(fmt::format("store: {} is not a stand-in store's key; the built-in key stays\n",
            TEST_SIGNING_KEY_VARIABLE));
        return std::nullopt;
    }
    return key;
}

}

// Built on first use and kept until the process ends, so the reference stays valid for callers
// that hold on to it.
StoreSigningKey const& built_in_signing_key()
{
    static StoreSigningKey const key { std::string(BUILT_IN_PUBLIC_KEY_PEM), std::string(BUILT_IN_KEY_ID) };
    return key;
}

// A key set for the process wins, then one named in the environment, then the built-in one. The
// result is a copy, so a later set_process_signing_key does not change a key already handed out.
StoreSigningKey process_signing_key()
{
    {
        // The lock ends with this block, so the environment lookup and its possible line on
        // standard error happen without it.
        std::lock_guard lock(g_signing_key_mutex);
        if (g_process_signing_key)
            return *g_process_signing_key;
    }
    if (auto key = test_signing_key_from_environment())
        return std::move(*key);
    return built_in_signing_key();
}

void set_process_signing_key(StoreSigningKey key)
{
    std::lock_guard lock(g_signing_key_mutex);
    g_process_signing_key = std::move(key);
}

// Writes by length, as a string_view need not end in a null byte. The caller supplies the line
// feed.
void write_stderr_line(std::string_view line)
{
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

StoreResult<VerifiedFlow> verify_signed_download(std::string_view public_key_pem, std::string_view slug,
    std::optional<std::string_view> version, SignedDownload const& package)
{
    // Nearly every failure gives this same error, so the caller is not told which check failed;
    // the memory refusal below is the exception.
    auto const refused = [] { return store_fail(StoreError::bad_signature()); };
    if (!package.signed_payload || !package.signature || !package.signed_hash)
        return refused();
    // The payload is plain base64 while the signature is base64url without padding, so the two
    // decoders cannot be swapped. Signature and hash both cover the decoded bytes, not the encoded
    // text.
    auto payload = base64_decode(*package.signed_payload);
    if (!payload)
        return refused();
    auto key = read_ed25519_public_key(public_key_pem);
    if (!key)
        return refused();
    auto signature = base64url_decode_unpadded(*package.signature);
    // The signature is checked before the payload is parsed, so the JSON parser only sees bytes
    // signed with the given key.
    if (!signature || !ed25519_verifies(key.get(), *payload, *signature))
        return refused();
    if (sha256_hex(*payload) != *package.signed_hash)
        return refused();
    // The flow inside is a document from outside like any other: refused when its values would take too much
    // memory, in the words the page's bridge uses.
    auto document = json::parse_request_json(*payload, json::DuplicateKeys::Refuse);
    if (!document && json::is_memory_refusal(document.error()))
        return store_fail(StoreError::other(std::move(document).error()));
    if (!document)
        return refused();
    auto flow = json::read_record<SignedFlow>(*document);
    if (!flow)
        return refused();
    // Frees the parsed tree, which can be large; from here on only the record read from it is
    // used.
    document = nlohmann::json();
    // A good signature shows who made the package, not that it answers this request. If "a" at
    // 1.2.0 was asked for, a properly signed "b", or "a" at 1.1.0, is refused here. With no
    // version given, any signed version passes, and the result tells which one it was.
    if (flow->kind != STORE_FLOW_KIND || flow->slug != slug || (version && flow->version != *version))
        return refused();
    return VerifiedFlow { std::move(flow->version), std::move(flow->flow) };
}

// Neither value is escaped, so both must already be fit for a URL; preview_update checks them with
// is_valid_slug and is_valid_version first.
std::string download_path(std::string_view slug, std::optional<std::string_view> version)
{
    if (version)
        return fmt::format("/api/store/flows/{}/download?version={}", slug, *version);
    return fmt::format("/api/store/flows/{}/download", slug);
}

std::string debug_key_id(std::optional<std::string> const& key_id)
{
    if (!key_id)
        return "None";
    std::string out = "Some(\"";
    for (char character : *key_id) {
        auto const byte = static_cast<unsigned char>(character);
        switch (character) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\0':
            out += "\\0";
            break;
        default:
            // Bytes from 0x80 up are copied unchanged, which keeps UTF-8 letters whole. The
            // unsigned copy matters: as a signed char they would be negative and pass for control
            // characters.
            if (byte < 0x20 || byte == 0x7F)
                out += fmt::format("\\u{{{:x}}}", byte);
            else
                out += character;
        }
    }
    out += "\")";
    return out;
}

StoreResult<VerifiedFlow> download_verified(std::string_view session_cookie, std::string_view slug,
    std::optional<std::string_view> version, StoreSigningKey const& key, DiagnosticSink const& diagnostic)
{
    auto package = TRY_STORE(get_json<SignedDownload>(session_cookie, download_path(slug, version)));
    // A package without a key id is treated like one with a foreign id. Checking it first gives a
    // key mismatch its own diagnostic instead of a plain signature failure.
    if (!package.key_id || *package.key_id != key.key_id) {
        diagnostic(fmt::format("store: {}: khoá ký không nhận ra ({})\n", slug, debug_key_id(package.key_id)));
        return store_fail(StoreError::bad_signature());
    }
    auto verified = verify_signed_download(key.public_key_pem, slug, version, package);
    // The error is handed back as it came, so a refusal over memory keeps its own message.
    if (!verified) {
        diagnostic(fmt::format("store: {}: chữ ký không hợp lệ, không cài\n", slug));
        return verified;
    }
    return verified;
}

}
