#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "core/crypto.h"
#include "store/signed_download.h"

// A key pair made for one test program only, so a package can be signed the way the store signs it.
class TestSigner {
public:
    TestSigner()
    {
        EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
        EVP_PKEY* key = nullptr;
        EVP_PKEY_keygen_init(context);
        EVP_PKEY_keygen(context, &key);
        EVP_PKEY_CTX_free(context);
        m_key.reset(key);
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_PUBKEY(bio, key);
        char* data = nullptr;
        long const length = BIO_get_mem_data(bio, &data);
        m_public_pem.assign(data, static_cast<std::size_t>(length));
        BIO_free(bio);
    }

    std::string const& public_pem() const { return m_public_pem; }

    std::string sign(std::string_view message) const
    {
        std::string signature(64, '\0');
        std::size_t length = signature.size();
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get());
        EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
            reinterpret_cast<unsigned char const*>(message.data()), message.size());
        EVP_MD_CTX_free(context);
        return signature;
    }

    zolta::SignedDownload package(std::string const& payload) const
    {
        return { zolta::base64_encode(payload), zolta::base64url_encode_unpadded(sign(payload)), "key",
            zolta::sha256_hex(payload) };
    }

private:
    struct KeyFree {
        void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
    };
    std::unique_ptr<EVP_PKEY, KeyFree> m_key;
    std::string m_public_pem;
};
