#pragma once

// A minisign signer for the stand-in update server and the updater's tests: a fresh Ed25519 key (never stored
// anywhere) with a random key id, its public-key file and signature files in the base64 form the application
// reads.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/evp.h>

namespace standin {

class MinisignSigner {
public:
    enum class Form {
        Digest, // "ED": signs the BLAKE2b-512 digest of the content (minisign's default)
        Plain,  // "Ed": signs the content itself
    };

    static std::optional<MinisignSigner> generate();

    // The base64 text of the public-key file.
    std::string public_key_text() const;

    // The base64 text of a signature file over `content`.
    std::string sign(std::string_view content, Form form = Form::Digest,
        std::string_view trusted_comment = "timestamp:0\tfile:package") const;

    // The same, with the trusted comment replaced after signing, so that the global signature no longer
    // covers it.
    std::string sign_with_altered_comment(std::string_view content) const;

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };

    std::string raw_sign(std::string_view message) const;

    std::shared_ptr<EVP_PKEY> m_key;
    std::array<std::uint8_t, 8> m_key_id {};
    std::string m_public_key;
};

}
