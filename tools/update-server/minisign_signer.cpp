/*
 * Builds the texts of minisign public keys and signatures in memory, around an Ed25519 key pair
 * made by OpenSSL. The key, the random key id and the raw public key are filled once by
 * generate(); the methods that produce text only read them. The same key id goes into both texts,
 * so a verifier can match a signature to its key. Each signature text holds two signatures: one
 * over the content or its digest, one that also covers the trusted comment.
 */
#include "minisign_signer.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include "core/crypto.h"

namespace standin {

namespace {

std::string blake2b512(std::string_view content)
{
    std::string digest(64, '\0');
    unsigned int length = 0;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestInit_ex(context, EVP_blake2b512(), nullptr);
    EVP_DigestUpdate(context, content.data(), content.size());
    EVP_DigestFinal_ex(context, reinterpret_cast<unsigned char*>(digest.data()), &length);
    EVP_MD_CTX_free(context);
    digest.resize(length);
    return digest;
}

}

std::optional<MinisignSigner> MinisignSigner::generate()
{
    EVP_PKEY* key = nullptr;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    bool made = context && EVP_PKEY_keygen_init(context) == 1 && EVP_PKEY_keygen(context, &key) == 1;
    EVP_PKEY_CTX_free(context);
    if (!made)
        return std::nullopt;
    MinisignSigner signer;
    // From here the shared pointer owns the key, so the failure returns below free it through
    // KeyFree.
    signer.m_key = std::shared_ptr<EVP_PKEY>(key, KeyFree {});
    if (RAND_bytes(signer.m_key_id.data(), static_cast<int>(signer.m_key_id.size())) != 1)
        return std::nullopt;
    std::string raw(32, '\0');
    std::size_t length = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(raw.data()), &length) != 1)
        return std::nullopt;
    signer.m_public_key = raw;
    return signer;
}

std::string MinisignSigner::public_key_text() const
{
    // Before base64 the line is 42 bytes: 2 for the tag, 8 for the key id, 32 for the public key.
    std::string key_line = "Ed";
    key_line.append(reinterpret_cast<char const*>(m_key_id.data()), m_key_id.size());
    key_line += m_public_key;
    std::string id;
    // Printed from the last byte to the first: an id of bytes 01 02 03 04 05 06 07 08 reads
    // 0807060504030201.
    for (auto byte = m_key_id.rbegin(); byte != m_key_id.rend(); ++byte)
        id += fmt::format("{:02X}", *byte);
    return zolta::base64_encode(
        fmt::format("untrusted comment: minisign public key: {}\n{}\n", id, zolta::base64_encode(key_line)));
}

std::string MinisignSigner::raw_sign(std::string_view message) const
{
    std::string signature(64, '\0');
    std::size_t length = signature.size();
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    // Ed25519 hashes internally, so no digest type is given, and the message must go through the
    // one-shot EVP_DigestSign.
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, m_key.get());
    EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
        reinterpret_cast<unsigned char const*>(message.data()), message.size());
    EVP_MD_CTX_free(context);
    signature.resize(length);
    return signature;
}

std::string MinisignSigner::sign(std::string_view content, Form form, std::string_view trusted_comment) const
{
    auto signature = raw_sign(form == Form::Digest ? blake2b512(content) : std::string(content));
    std::string line = form == Form::Digest ? "ED" : "Ed";
    line.append(reinterpret_cast<char const*>(m_key_id.data()), m_key_id.size());
    line += signature;
    // Covers the raw signature bytes followed by the comment, without the tag or key id.
    auto global = raw_sign(signature + std::string(trusted_comment));
    return zolta::base64_encode(fmt::format("untrusted comment: signature from the stand-in update server\n{}\n"
                                            "trusted comment: {}\n{}\n",
        zolta::base64_encode(line), trusted_comment, zolta::base64_encode(global)));
}

std::string MinisignSigner::sign_with_altered_comment(std::string_view content) const
{
    auto file = zolta::base64_decode(sign(content));
    auto text = file.value_or("");
    // The line of its own, not the tail of "untrusted comment: ".
    auto at = text.find("\ntrusted comment: ");
    // The searched text is 18 characters long, newline included, so the insertion lands on the
    // comment's first character.
    if (at != std::string::npos)
        text.insert(at + 18, "altered ");
    return zolta::base64_encode(text);
}

}
