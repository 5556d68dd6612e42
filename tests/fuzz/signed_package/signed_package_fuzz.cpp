// The check every store package passes before anything looks at its flow. The first input byte picks the case:
//  - even: the rest is a download reply as the store sends it, checked against the built-in key and against a
//    key made here. Nobody outside holds either private key, so no reply may ever pass; the strict base64
//    readers accept each value in exactly one spelling.
//  - odd: the rest is a payload that this target signs with its own key, as an honest store would. It passes
//    exactly when it declares the store-flow kind and the requested slug and version, and then answers the
//    flow it declares; changing one byte of the package anywhere makes it fail.

#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.h"
#include "fuzz_support.h"
#include "json/strict_json.h"
#include "store/signed_download.h"

using namespace zolta;
using namespace zolta::store;

namespace {

constexpr std::string_view SLUG = "chat-ask";

struct TestKey {
    EVP_PKEY* key = nullptr;
    std::string public_pem;
};

// A key pair made once per process; its private half never leaves this program.
TestKey const& test_key()
{
    static TestKey const made = [] {
        TestKey result;
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        if (!context || EVP_PKEY_keygen_init(context) != 1 || EVP_PKEY_keygen(context, &result.key) != 1)
            std::abort();
        EVP_PKEY_CTX_free(context);
        BIO* memory = BIO_new(BIO_s_mem());
        if (!memory || PEM_write_bio_PUBKEY(memory, result.key) != 1)
            std::abort();
        char* text = nullptr;
        long const length = BIO_get_mem_data(memory, &text);
        result.public_pem.assign(text, static_cast<std::size_t>(length));
        BIO_free(memory);
        return result;
    }();
    return made;
}

std::string sign(std::string_view message)
{
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    if (!context || EVP_DigestSignInit(context, nullptr, nullptr, nullptr, test_key().key) != 1
        || EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
               reinterpret_cast<unsigned char const*>(message.data()), message.size())
            != 1)
        std::abort();
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

void check_untrusted_reply(std::string_view text)
{
    auto package = json::parse_record<SignedDownload>(text);
    if (!package)
        return;
    if (package->signed_payload) {
        if (auto decoded = base64_decode(*package->signed_payload))
            FUZZ_CHECK(base64_encode(*decoded) == *package->signed_payload);
    }
    if (package->signature) {
        if (auto decoded = base64url_decode_unpadded(*package->signature))
            FUZZ_CHECK(base64url_encode_unpadded(*decoded) == *package->signature);
    }
    for (auto const& pem : { built_in_signing_key().public_key_pem, test_key().public_pem }) {
        FUZZ_CHECK(!verify_signed_download(pem, SLUG, std::nullopt, *package));
        FUZZ_CHECK(!verify_signed_download(pem, SLUG, "1.0.0", *package));
    }
}

void check_signed_payload(std::string_view payload, std::uint8_t steer)
{
    SignedDownload package;
    package.signed_payload = base64_encode(payload);
    package.signature = base64url_encode_unpadded(sign(payload));
    package.key_id = "fuzz-key";
    package.signed_hash = sha256_hex(payload);

    std::optional<std::string_view> const version = steer & 2 ? std::optional<std::string_view>("1.0.0") : std::nullopt;
    auto const verified = verify_signed_download(test_key().public_pem, SLUG, version, package);

    auto declared = json::parse_record<SignedFlow>(payload);
    bool const acceptable = declared && declared->kind == STORE_FLOW_KIND && declared->slug == SLUG
        && (!version || declared->version == *version);
    FUZZ_CHECK(verified.has_value() == acceptable);
    if (verified) {
        FUZZ_CHECK(verified->version == declared->version);
        FUZZ_CHECK(verified->flow == declared->flow);
    } else {
        FUZZ_CHECK(verified.error() == StoreError::bad_signature());
    }

    // One changed byte in any member: the package no longer passes.
    auto member = steer >> 2 & 3;
    std::string* changed = member == 0 ? &*package.signed_payload
        : member == 1                  ? &*package.signature
                                       : &*package.signed_hash;
    if (changed->empty())
        return;
    auto const position = (steer * 31u + payload.size()) % changed->size();
    (*changed)[position] = (*changed)[position] == 'A' ? 'B' : 'A';
    FUZZ_CHECK(!verify_signed_download(test_key().public_pem, SLUG, version, package));
}

}

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    fuzz::InputReader input(fuzz::as_text(data, size));
    auto const steer = input.byte();
    auto const rest = input.rest();
    if (steer % 2 == 0)
        check_untrusted_reply(rest);
    else
        check_signed_payload(rest, steer);
    return 0;
}
