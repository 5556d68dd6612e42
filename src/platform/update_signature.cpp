/*
 * Reads minisign keys and signatures from their base64 wrapping and checks them with OpenSSL's
 * Ed25519 against a package held in memory or in a file. Both entry points take the same path:
 * parse the signature, check its key id and trusted comment, then check the package bytes or their
 * BLAKE2b-512 digest, as the signature's form asks. The package is therefore not hashed or read
 * when the signature itself is already refused. Every step reports through a result, and a failure
 * inside OpenSSL also ends in refusal.
 */
#include "platform/update_signature.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "core/crypto.h"
#include "core/text.h"

namespace zolta::platform {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
// The space after the colon belongs to the prefix: it is cut off with it, because the global
// signature covers only the text that follows.
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// "Ed" followed by the key id and the key, or by the key id and the signature.
constexpr std::size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr std::size_t SIGNATURE_BYTES = 2 + 8 + 64;
constexpr std::size_t GLOBAL_SIGNATURE_BYTES = 64;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

enum class SignedForm {
    Plain,  // "Ed": the signature covers the package itself
    Digest, // "ED": the signature covers the package's BLAKE2b-512 digest
};

// The signatures are held as decoded raw bytes, with the algorithm mark and key id already taken
// off `signature`, so both are 64 bytes long and can go straight to ed25519_verifies.
struct ParsedSignature {
    SignedForm form { SignedForm::Digest };
    std::array<std::uint8_t, 8> key_id {};
    std::string signature;
    std::string trusted_comment;
    std::string global_signature;
};

// The lines of a decoded minisign file, without their line ends; a final empty line is dropped.
std::vector<std::string_view> file_lines(std::string_view text)
{
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        // Dropping the carriage return lets files with CRLF line ends decode. It also matters for
        // the trusted comment, whose bytes must match exactly what was signed.
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// Undoes the outer of two base64 layers. The result is the text of a minisign file, whose key and
// signature lines are base64 again and are decoded by the callers.
Result<std::string> decode_outer(std::string_view base64_text, std::string_view what)
{
    auto decoded = base64_decode(trim(base64_text));
    if (!decoded)
        return fail("{} is not base64 text", what);
    return *decoded;
}

Result<ParsedSignature> parse_signature(std::string_view signature_base64)
{
    auto const unreadable = [](std::string_view why) { return fail("The update's signature cannot be read: {}", why); };
    auto text = decode_outer(signature_base64, "it");
    if (!text)
        return unreadable(text.error());
    auto lines = file_lines(*text);
    // The line count is tested first, so the fixed indexes used here and below stay in range.
    // Lines after the fourth are ignored.
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) || !lines[2].starts_with(TRUSTED_PREFIX))
        return unreadable("it is not a minisign signature file");
    auto signature = base64_decode(lines[1]);
    // The exact size, 2 + 8 + 64 = 74 bytes, is what makes the fixed offsets used below valid.
    if (!signature || signature->size() != SIGNATURE_BYTES)
        return unreadable("its signature line is not a minisign signature");
    auto global = base64_decode(lines[3]);
    if (!global || global->size() != GLOBAL_SIGNATURE_BYTES)
        return unreadable("its global signature is not a minisign signature");

    ParsedSignature parsed;
    std::string_view algorithm(signature->data(), 2);
    if (algorithm == "ED")
        parsed.form = SignedForm::Digest;
    else if (algorithm == "Ed")
        parsed.form = SignedForm::Plain;
    else
        return unreadable("it uses an unknown signature algorithm");
    // Bytes 0 and 1 hold the algorithm mark, 2 to 9 the key id, and 10 to 73 the signature.
    std::copy_n(signature->begin() + 2, 8, parsed.key_id.begin());
    parsed.signature = signature->substr(10);
    parsed.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
    parsed.global_signature = std::move(*global);
    return parsed;
}

bool ed25519_verifies(UpdatePublicKey const& key, std::string_view message, std::string_view signature)
{
    std::unique_ptr<EVP_PKEY, PkeyFree> public_key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.key.data(), key.key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> context(EVP_MD_CTX_new());
    // No digest is named, because Ed25519 does its own hashing and takes the message in one call.
    // That is why callers must hold the whole message in memory.
    if (!public_key || !context || EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, public_key.get()) != 1)
        return false;
    // Only a return of 1 means a match; 0 and negative values, which stand for a mismatch or an
    // error, both count as not verified.
    return EVP_DigestVerify(context.get(), reinterpret_cast<unsigned char const*>(signature.data()), signature.size(),
               reinterpret_cast<unsigned char const*>(message.data()), message.size())
        == 1;
}

// Feeds BLAKE2b-512 piece by piece.
class Blake2b {
public:
    Blake2b()
        : m_context(EVP_MD_CTX_new())
    {
        m_ready = m_context && EVP_DigestInit_ex(m_context.get(), EVP_blake2b512(), nullptr) == 1;
    }

    // After one failed step `m_ready` stays false and later pieces are skipped, so callers need
    // not check each update; finish() reports the failure.
    void update(std::string_view bytes)
    {
        if (m_ready)
            m_ready = EVP_DigestUpdate(m_context.get(), bytes.data(), bytes.size()) == 1;
    }

    std::optional<std::string> finish()
    {
        // The buffer has room for the largest digest OpenSSL can give and is then cut to the real
        // length, 64 bytes here. The digest stays raw bytes, not hex, as it is the message that
        // was signed.
        std::string digest(EVP_MAX_MD_SIZE, '\0');
        unsigned int length = 0;
        if (!m_ready
            || EVP_DigestFinal_ex(m_context.get(), reinterpret_cast<unsigned char*>(digest.data()), &length) != 1)
            return std::nullopt;
        digest.resize(length);
        return digest;
    }

private:
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> m_context;
    bool m_ready { false };
};

// Checks the parts of a signature that do not depend on the package: the key it names and the global
// signature over the trusted comment.
Result<void> check_envelope(UpdatePublicKey const& key, ParsedSignature const& parsed)
{
    if (parsed.key_id != key.key_id)
        return fail("The update was signed with a key that Zolta does not trust");
    // The signed message is the 64 raw signature bytes followed directly by the comment text,
    // which ties the comment to this one signature.
    if (!ed25519_verifies(key, parsed.signature + parsed.trusted_comment, parsed.global_signature))
        return fail("The update's signature does not cover its trusted comment");
    return {};
}

// `signed_bytes` must suit the form: the package itself for Plain, its digest for Digest. The
// caller makes that choice.
Result<void> check_package(UpdatePublicKey const& key, ParsedSignature const& parsed, std::string_view signed_bytes)
{
    if (!ed25519_verifies(key, signed_bytes, parsed.signature))
        return fail("The update's signature does not match the downloaded package");
    return {};
}

}

Result<UpdatePublicKey> read_update_public_key(std::string_view base64_text)
{
    auto const refused = [] { return fail("The updater's public key is not a minisign public key"); };
    auto text = decode_outer(base64_text, "The updater's public key");
    if (!text)
        return refused();
    auto lines = file_lines(*text);
    if (lines.size() < 2 || !lines[0].starts_with(UNTRUSTED_PREFIX))
        return refused();
    auto bytes = base64_decode(lines[1]);
    // A key file carries "Ed" whichever form its signatures use, so "ED" is not accepted here. The
    // size test keeps the copies from offsets 2 and 10 within the 42 bytes.
    if (!bytes || bytes->size() != PUBLIC_KEY_BYTES || bytes->substr(0, 2) != "Ed")
        return refused();
    UpdatePublicKey key;
    std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
    std::copy_n(bytes->begin() + 10, 32, key.key.begin());
    return key;
}

Result<void> verify_update_signature(UpdatePublicKey const& key, std::string_view signature_base64,
    std::string_view content)
{
    auto parsed = TRY(parse_signature(signature_base64));
    TRY(check_envelope(key, parsed));
    if (parsed.form == SignedForm::Plain)
        return check_package(key, parsed, content);
    Blake2b digest;
    digest.update(content);
    auto hashed = digest.finish();
    if (!hashed)
        return fail("Cannot compute the digest of the update package");
    return check_package(key, parsed, *hashed);
}

Result<void> verify_update_file_signature(UpdatePublicKey const& key, std::string_view signature_base64,
    std::filesystem::path const& file)
{
    auto parsed = TRY(parse_signature(signature_base64));
    TRY(check_envelope(key, parsed));
    std::ifstream input(file, std::ios::binary);
    if (!input)
        return fail("Cannot read the downloaded update {}", quoted_path(file));
    Blake2b digest;
    std::string whole;
    std::string buffer(1 << 16, '\0');
    // The last read usually comes up short and sets the stream's fail state, yet gcount() still
    // tells how many bytes arrived. A file of 100000 bytes gives pieces of 65536 and 34464, and
    // then the loop ends.
    while (input) {
        input.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::string_view piece(buffer.data(), static_cast<std::size_t>(input.gcount()));
        // The Plain form needs the whole file in memory for the single verify call, while the
        // Digest form needs no more than the 64 KiB buffer.
        if (parsed.form == SignedForm::Plain)
            whole.append(piece);
        else
            digest.update(piece);
    }
    // Reaching the end of the file also stops the loop, so bad() is what tells a real read error
    // from a normal end.
    if (input.bad())
        return fail("Cannot read the downloaded update {}", quoted_path(file));
    if (parsed.form == SignedForm::Plain)
        return check_package(key, parsed, whole);
    auto hashed = digest.finish();
    if (!hashed)
        return fail("Cannot compute the digest of the update package");
    return check_package(key, parsed, *hashed);
}

}
