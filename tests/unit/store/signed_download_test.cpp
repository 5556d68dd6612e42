/*
 * Checks which signed store packages are accepted and which key they are checked against.
 * payload_text builds the JSON that a test signer signs and wraps with its hash and signature, and
 * verify_signed_download has to return the flow or refuse the package. The refusals start from a
 * good package with one thing changed, or from a correctly signed payload with the wrong content.
 * The remaining tests cover the logged form of key ids, the download path, the built-in key and
 * the conditions under which the environment may replace it.
 */
#include <cctype>
#include <memory>
#include <vector>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto.h"
#include "core/text.h"
#include "store/signed_download.h"
#include "support/scoped_environment.h"
#include "support/test_signer.h"

namespace {

using zolta::SignedDownload;
using zolta::store::StoreErrorKind;

// Returns the exact text that gets signed. Passing another slug, version or kind therefore gives a
// package whose hash and signature are right while its content is wrong, which a change made after
// signing cannot do.
std::string payload_text(std::string const& slug, std::string const& version, std::string const& kind)
{
    return nlohmann::json { { "slug", slug }, { "version", version }, { "kind", kind },
        { "flow", { { "id", slug }, { "nodes", nlohmann::json::array() } } } }
        .dump();
}

// The URL-safe and standard base64 alphabets differ in two characters, so "a-b_" becomes "a+b/"
// and text without either comes back unchanged. The argument is a copy, so the caller's signature
// is left alone.
std::string to_standard_alphabet(std::string text)
{
    for (auto& character : text) {
        if (character == '-')
            character = '+';
        else if (character == '_')
            character = '/';
    }
    return text;
}

TEST(SignedDownloadTest, AValidPackageYieldsItsVersionAndFlow)
{
    TestSigner signer;
    auto const package = signer.package(payload_text("demo", "1.2.0", "zolta-store-flow/v1"));
    // Asked with the version and without one: when none is requested, the version in the signed
    // payload is accepted and reported.
    for (std::optional<std::string_view> version : { std::optional<std::string_view>("1.2.0"), std::optional<std::string_view>() }) {
        auto verified = zolta::store::verify_signed_download(signer.public_pem(), "demo", version, package);
        ASSERT_TRUE(verified) << verified.error().display();
        EXPECT_EQ(verified->version, "1.2.0");
        EXPECT_EQ(verified->flow["id"], "demo");
    }
}

TEST(SignedDownloadTest, EveryTamperedPackageIsABadSignature)
{
    TestSigner signer;
    TestSigner stranger;
    // Kept apart from the package so that the stranger can sign the very same bytes with another
    // key.
    auto const good_payload = payload_text("demo", "1.2.0", "zolta-store-flow/v1");
    auto const good = signer.package(good_payload);

    struct Case {
        std::string name;
        SignedDownload package;
        // Empty means that no particular version is asked for. The view may outlive the case list,
        // as it points at a string literal.
        std::optional<std::string_view> version;
    };
    // Each call changes a fresh copy, so good stays intact for the later cases and for the
    // wrong-key check at the end.
    auto with = [&](auto change) {
        SignedDownload changed = good;
        change(changed);
        return changed;
    };
    // The same signature in the standard alphabet, when it holds a character the two alphabets write differently.
    std::string standard_signature = to_standard_alphabet(*good.signature);

    // The first four cases and the last are signed by the right key and must fail on their
    // content. The others damage the hash, the payload or the signature, or leave one out.
    std::vector<Case> cases = {
        { "other kind", signer.package(payload_text("demo", "1.2.0", "zolta-store-flow/v2")), std::nullopt },
        { "kind in capitals", signer.package(payload_text("demo", "1.2.0", "Zolta-Store-Flow/v1")), std::nullopt },
        { "other slug", signer.package(payload_text("other", "1.2.0", "zolta-store-flow/v1")), std::nullopt },
        { "other version", signer.package(payload_text("demo", "1.2.1", "zolta-store-flow/v1")), "1.2.0" },
        { "hash in capitals", with([](SignedDownload& p) {
              // Capitals spell the same hash value, yet the package is refused: the text has to
              // match exactly. The cast matters because toupper is undefined for negative char
              // values.
              for (auto& c : *p.signed_hash) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c))); }), std::nullopt },
        { "wrong hash", with([&](SignedDownload& p) { p.signed_hash = zolta::sha256_hex("other"); }), std::nullopt },
        { "signature with padding", with([&](SignedDownload& p) { *p.signature += "=="; }), std::nullopt },
        { "payload without padding", with([&](SignedDownload& p) {
              while (!p.signed_payload->empty() && p.signed_payload->back() == '=') p.signed_payload->pop_back(); }), std::nullopt },
        { "stranger's signature", with([&](SignedDownload& p) { p.signature = zolta::base64url_encode_unpadded(stranger.sign(good_payload)); }), std::nullopt },
        { "no signature", with([](SignedDownload& p) { p.signature.reset(); }), std::nullopt },
        { "no payload", with([](SignedDownload& p) { p.signed_payload.reset(); }), std::nullopt },
        { "no hash", with([](SignedDownload& p) { p.signed_hash.reset(); }), std::nullopt },
        { "payload not a flow", signer.package(R"({"slug":"demo","kind":"zolta-store-flow/v1","flow":{}})"), std::nullopt },
    };
    // A signature with neither '-' nor '_' reads the same in both alphabets. The changed package
    // would then equal the good one and be accepted, so the case is added only when the texts
    // differ.
    if (standard_signature != *good.signature)
        cases.push_back({ "signature in standard alphabet", with([&](SignedDownload& p) { p.signature = standard_signature; }), std::nullopt });

    // The case without padding means something only when the encoding has some.
    ASSERT_EQ(good.signed_payload->back(), '=');
    for (auto const& entry : cases) {
        auto verified = zolta::store::verify_signed_download(signer.public_pem(), "demo", entry.version, entry.package);
        ASSERT_FALSE(verified) << entry.name;
        // Wrong content and absent fields are reported as the same kind of error as a signature
        // that does not match.
        EXPECT_EQ(verified.error().kind(), StoreErrorKind::BadSignature) << entry.name;
    }

    // A key that cannot be parsed must come back as a failed result; the kind of error is left
    // open here.
    auto with_wrong_key = zolta::store::verify_signed_download("not a key", "demo", std::nullopt, good);
    EXPECT_FALSE(with_wrong_key);
}

TEST(SignedDownloadTest, KeyIdsAreLoggedInDebugForm)
{
    EXPECT_EQ(zolta::store::debug_key_id(std::nullopt), "None");
    EXPECT_EQ(zolta::store::debug_key_id(std::string("k1")), "Some(\"k1\")");
    // The quote, the backslash and the line break each come out as a two-character escape, so such
    // an id cannot split a log line.
    EXPECT_EQ(zolta::store::debug_key_id(std::string("a\"b\\c\n")), "Some(\"a\\\"b\\\\c\\n\")");
}

TEST(SignedDownloadTest, TheBuiltInKeyIsAPublicEd25519KeyWithATwentyEightCharacterId)
{
    auto const& key = zolta::store::built_in_signing_key();
    EXPECT_EQ(key.key_id.size(), 28u);
    // A PEM public key of this type takes 27 characters for the opening line, 61 for the 60 base64
    // characters of its 44 bytes and 25 for the closing line, line breaks included: 113.
    EXPECT_EQ(key.public_key_pem.size(), 113u);
    EXPECT_EQ(key.public_key_pem.find("PRIVATE"), std::string::npos);
    TestSigner signer;
    // A package signed by any other key never passes the built-in one.
    auto verified = zolta::store::verify_signed_download(key.public_key_pem, "demo", std::nullopt,
        signer.package(payload_text("demo", "1", "zolta-store-flow/v1")));
    ASSERT_FALSE(verified);
    // Without a version the path has no query at all, not an empty one.
    EXPECT_EQ(zolta::store::download_path("demo", std::nullopt), "/api/store/flows/demo/download");
    EXPECT_EQ(zolta::store::download_path("demo", "1.2.0"), "/api/store/flows/demo/download?version=1.2.0");
}

// The key of a stand-in store reaches an application the test starts only through the environment, and only when
// the test hooks are switched on; anything that is not such a key leaves the built-in one in place.
TEST(SignedDownloadTest, AStandInKeyIsTakenFromTheEnvironmentOnlyWithTheTestHooks)
{
    using zolta::store::process_signing_key;
    std::string const variable(zolta::store::TEST_SIGNING_KEY_VARIABLE);
    auto const& built_in = zolta::store::built_in_signing_key();
    TestSigner signer;
    std::string const named = nlohmann::json { { "public_key_pem", signer.public_pem() }, { "key_id", "standin-1" } }.dump();
    ScopedEnvironment environment;

    // The variable holds a usable key from here on, so the next two checks depend on the switch
    // alone.
    environment.unset("ZOLTA_TEST_HOOKS");
    environment.set(variable, named);
    EXPECT_EQ(process_signing_key().key_id, built_in.key_id);
    // Setting the switch is not enough: "0" counts as off.
    environment.set("ZOLTA_TEST_HOOKS", "0");
    EXPECT_EQ(process_signing_key().key_id, built_in.key_id);

    environment.set("ZOLTA_TEST_HOOKS", "1");
    // The same process now gets another key, so the environment is looked at again on later calls
    // and not just on the first.
    auto const taken = process_signing_key();
    EXPECT_EQ(taken.key_id, "standin-1");
    EXPECT_EQ(taken.public_key_pem, signer.public_pem());

    struct Case {
        char const* what;
        std::string value;
    };
    // The switch stays at "1" for all of these, so the value itself is the reason for each
    // refusal.
    std::vector<Case> const refused {
        { "empty", "" },
        { "not JSON", "standin-1" },
        { "no key id", nlohmann::json { { "public_key_pem", signer.public_pem() } }.dump() },
        { "empty key id", nlohmann::json { { "public_key_pem", signer.public_pem() }, { "key_id", "" } }.dump() },
        { "not a key", nlohmann::json { { "public_key_pem", "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n" }, { "key_id", "k" } }.dump() },
        { "key id not a text", nlohmann::json { { "public_key_pem", signer.public_pem() }, { "key_id", 7 } }.dump() },
    };
    for (auto const& refusal : refused) {
        environment.set(variable, refusal.value);
        auto const key = process_signing_key();
        EXPECT_EQ(key.key_id, built_in.key_id) << refusal.what;
        EXPECT_EQ(key.public_key_pem, built_in.public_key_pem) << refusal.what;
    }
}

}
