/*
 * Checks the hashing, secret, Base64 and comparison helpers through fixed vectors, round trips and
 * inputs that must be refused. The two Base64 forms are tested against each other's alphabet and
 * padding, so neither decoder may accept text meant only for the other.
 */
#include <gtest/gtest.h>

#include <set>

#include "core/crypto.h"

using namespace zolta;

TEST(Sha256, KnownDigests)
{
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Secret, Is43UrlSafeCharactersAndFresh)
{
    std::set<std::string> seen;
    for (int index = 0; index < 50; ++index) {
        auto secret = generate_secret();
        // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters without padding.
        ASSERT_EQ(secret.size(), 43u);
        EXPECT_EQ(secret.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
            << secret;
        auto decoded = base64url_decode_unpadded(secret);
        ASSERT_TRUE(decoded) << secret;
        EXPECT_EQ(decoded->size(), 32u);
        seen.insert(secret);
    }
    // The set drops repeats, so 50 entries mean that no two secrets were equal.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Base64, RoundTripsEveryLength)
{
    std::string bytes;
    // Lengths 0 to 39 cover the empty input and each remainder modulo 3, which decides the
    // padding.
    for (int length = 0; length < 40; ++length) {
        EXPECT_EQ(base64_decode(base64_encode(bytes)).value(), bytes);
        EXPECT_EQ(base64url_decode_unpadded(base64url_encode_unpadded(bytes)).value(), bytes);
        // The cast wraps modulo 256: length 14 gives 768, a zero byte, so embedded NULs must
        // survive too.
        bytes.push_back(static_cast<char>(length * 37 + 250));
    }
    // The bits split into 62, 63 and 60, reaching both characters in which the alphabets differ.
    EXPECT_EQ(base64_encode("\xFB\xFF"), "+/8=");
    EXPECT_EQ(base64url_encode_unpadded("\xFB\xFF"), "-_8");
}

TEST(Base64, StandardDecoderRefusesNonCanonicalText)
{
    char const* refused[] = {
        "QQ",       // missing padding
        "QQ=",      // short padding
        "QQ===",    // too much padding
        "QR==",     // non-zero trailing bits
        "QUI=QUI=", // padding in the middle
        "Q Q==",    // white space
        "-_8=",     // URL-safe alphabet
        "=",
        "Q===",
        "QUJD\n",
    };
    for (auto text : refused)
        EXPECT_FALSE(base64_decode(text)) << text;
    EXPECT_EQ(base64_decode("QQ==").value(), "A");
    EXPECT_EQ(base64_decode("").value(), "");
}

TEST(Base64, UrlDecoderRefusesPaddingAndStandardAlphabet)
{
    // "QR" leaves non-zero trailing bits, and a lone "Q" carries only 6 bits, too few for a byte.
    char const* refused[] = { "QQ==", "+/8", "QR", "Q", "QUJD=", "a b" };
    for (auto text : refused)
        EXPECT_FALSE(base64url_decode_unpadded(text)) << text;
    EXPECT_EQ(base64url_decode_unpadded("QQ").value(), "A");
}

TEST(ConstantTimeEquals, ComparesWholeValues)
{
    EXPECT_TRUE(constant_time_equals("token", "token"));
    // Differs only in the last character; the next pair shares a whole prefix but not its length.
    EXPECT_FALSE(constant_time_equals("token", "tokeN"));
    EXPECT_FALSE(constant_time_equals("token", "token2"));
    EXPECT_TRUE(constant_time_equals("", ""));
}
