/*
 * Checks minisign verification of update packages with key pairs generated during the test. Public
 * key text is parsed first, then signatures over generated package bytes are verified against that
 * key, once from memory and once from a file. Both routes must give the same verdict and the same
 * error text. Valid signatures are also damaged one part at a time, so that each stage of the
 * check is reached.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/crypto.h"
#include "core/files.h"
#include "minisign_signer.h"
#include "platform/app_context.h"
#include "platform/update_signature.h"
#include "support/temp_dir.h"

using namespace zolta;
using namespace zolta::platform;
using standin::MinisignSigner;

namespace {

// Member order matters: trusted is read from signer's public key, so signer must be initialised
// first. other is a valid key pair that trusted knows nothing about.
struct Keys {
    MinisignSigner signer = *MinisignSigner::generate();
    MinisignSigner other = *MinisignSigner::generate();
    UpdatePublicKey trusted = *read_update_public_key(signer.public_key_text());
};

// Content larger than one read of the file check, so the digest is fed piece by piece.
std::string package_bytes()
{
    std::string bytes;
    // Numbered lines make every stretch of the content different, so pieces that were skipped or
    // digested out of order would change the result. The loop ends with the first line that
    // reaches 200,000 bytes, and each call returns the same text.
    for (int index = 0; bytes.size() < 200'000; ++index)
        bytes += "block " + std::to_string(index) + "\n";
    return bytes;
}

// The base64 text of a signature file with one of its lines replaced.
std::string with_line(std::string const& signature, std::size_t line, std::string const& replacement)
{
    auto text = *base64_decode(signature);
    std::size_t start = 0;
    for (std::size_t index = 0; index < line; ++index)
        start = text.find('\n', start) + 1;
    auto end = text.find('\n', start);
    text.replace(start, end - start, replacement);
    return base64_encode(text);
}

}

TEST(UpdateSignature, ReadsTheBuiltInKeyAndRefusesOthers)
{
    EXPECT_TRUE(read_update_public_key(app::UPDATER_PUBLIC_KEY).has_value());
    EXPECT_TRUE(read_update_public_key(std::string(app::UPDATER_PUBLIC_KEY) + "\n").has_value())
        << "a setting may end with a line break";
    // 42 bytes is the right length for a minisign key (2 for the algorithm, 8 for the key id, 32
    // for the key), so only the leading letters are wrong.
    auto not_minisign = base64_encode("untrusted comment: x\n" + base64_encode(std::string(42, 'A')) + "\n");
    for (auto const* text : { "", "not base64!", "aGVsbG8=" })
        EXPECT_EQ(read_update_public_key(text).error(), "The updater's public key is not a minisign public key") << text;
    EXPECT_FALSE(read_update_public_key(not_minisign).has_value()) << "the key line must start with Ed";
}

TEST(UpdateSignature, AcceptsOnlyTheTrustedKeysSignatureOfThesePackageBytes)
{
    Keys keys;
    auto const package = package_bytes();
    auto const valid = keys.signer.sign(package);
    struct Case {
        char const* name;
        std::string signature;
        char const* error; // nullptr: accepted
    };
    // Each damaged signature gets past the checks that come before the one it aims at. XX plus 72
    // bytes has the full 74 of a signature line (2 + 8 + 64), so only the algorithm is wrong,
    // while ED12345678 stops after 10 bytes. The plain form signs the package bytes themselves
    // instead of their digest.
    Case const cases[] = {
        { "digest form", valid, nullptr },
        { "older plain form", keys.signer.sign(package, MinisignSigner::Form::Plain), nullptr },
        { "other bytes", keys.signer.sign(package + "x"), "The update's signature does not match the downloaded package" },
        { "another key", keys.other.sign(package), "The update was signed with a key that Zolta does not trust" },
        { "altered trusted comment", keys.signer.sign_with_altered_comment(package),
            "The update's signature does not cover its trusted comment" },
        { "not base64", "%%%", "The update's signature cannot be read: it is not base64 text" },
        { "three lines", base64_encode("untrusted comment: x\nAAAA\ntrusted comment: y\n"),
            "The update's signature cannot be read: it is not a minisign signature file" },
        { "short signature line", with_line(valid, 1, base64_encode("ED12345678")),
            "The update's signature cannot be read: its signature line is not a minisign signature" },
        { "unknown algorithm", with_line(valid, 1, base64_encode("XX" + std::string(72, 'a'))),
            "The update's signature cannot be read: it uses an unknown signature algorithm" },
    };
    // One file serves all cases, since verification only reads it and the cases differ in their
    // signature alone.
    TempDir folder;
    auto file = folder / "package";
    ASSERT_TRUE(write_file_atomic(file, package));
    for (auto const& entry : cases) {
        auto in_memory = verify_update_signature(keys.trusted, entry.signature, package);
        auto on_disk = verify_update_file_signature(keys.trusted, entry.signature, file);
        if (!entry.error) {
            EXPECT_TRUE(in_memory.has_value()) << entry.name << ": " << in_memory.error();
            EXPECT_TRUE(on_disk.has_value()) << entry.name << ": " << on_disk.error();
            continue;
        }
        // error() is read next, so a signature accepted by mistake must end the test here.
        ASSERT_FALSE(in_memory.has_value()) << entry.name;
        EXPECT_EQ(in_memory.error(), entry.error) << entry.name;
        ASSERT_FALSE(on_disk.has_value()) << entry.name;
        EXPECT_EQ(on_disk.error(), entry.error) << entry.name;
    }
}

TEST(UpdateSignature, AFileChangedAfterSigningOrMissingIsRefused)
{
    Keys keys;
    TempDir folder;
    auto file = folder / "package";
    auto package = package_bytes();
    // Signed before one bit is flipped at offset 150,000. The length stays the same and the change
    // lies well into the content, so a check of the size or of the first part alone would miss it.
    auto signature = keys.signer.sign(package);
    package[150'000] ^= 1;
    ASSERT_TRUE(write_file_atomic(file, package));
    EXPECT_EQ(verify_update_file_signature(keys.trusted, signature, file).error(),
        "The update's signature does not match the downloaded package");
    EXPECT_FALSE(verify_update_file_signature(keys.trusted, signature, folder / "missing").has_value());
}
