/*
 * Wraps OpenSSL for hashing, random bytes and comparison, and implements base64 in two forms over
 * one shared encoder and decoder. The public functions choose the alphabet and whether padding is
 * used, so text must be decoded by the counterpart of the function that encoded it. Failures of
 * OpenSSL are thrown as exceptions, whereas malformed base64 input is returned as a failed Result.
 */
#include "core/crypto.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace zolta {

namespace {

constexpr std::string_view STANDARD_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view URL_SAFE_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Each 3 bytes become 4 symbols of 6 bits. A remainder of 1 byte gives 2 symbols and a remainder
// of 2 gives 3, filled up with '=' only if pad is set. The single byte "A" (65) is shifted to the
// top of the group, giving indexes 16 and 16, so the result is "QQ==" or, unpadded, "QQ".
std::string encode(std::string_view bytes, std::string_view alphabet, bool pad)
{
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t index = 0;
    // Goes through unsigned char because char may be signed, and a byte such as 0xFF would
    // otherwise spread its sign over the whole group.
    auto byte = [&](std::size_t at) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])); };
    while (index + 3 <= bytes.size()) {
        std::uint32_t group = (byte(index) << 16) | (byte(index + 1) << 8) | byte(index + 2);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        out.push_back(alphabet[group & 63]);
        index += 3;
    }
    std::size_t left = bytes.size() - index;
    if (left == 1) {
        std::uint32_t group = byte(index) << 16;
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        if (pad)
            out.append("==");
    } else if (left == 2) {
        std::uint32_t group = (byte(index) << 16) | (byte(index + 1) << 8);
        out.push_back(alphabet[(group >> 18) & 63]);
        out.push_back(alphabet[(group >> 12) & 63]);
        out.push_back(alphabet[(group >> 6) & 63]);
        if (pad)
            out.push_back('=');
    }
    return out;
}

// Accepts just the exact form its encoder writes: whitespace, symbols of the other alphabet and,
// in unpadded mode, any '=' are refused. Empty text decodes to an empty string.
Result<std::string> decode(std::string_view text, std::string_view alphabet, bool padded)
{
    // Maps each possible byte to its 6-bit value, with -1 for bytes outside the alphabet.
    std::array<int, 256> values;
    values.fill(-1);
    for (std::size_t index = 0; index < alphabet.size(); ++index)
        values[static_cast<unsigned char>(alphabet[index])] = static_cast<int>(index);

    std::string_view body = text;
    if (padded) {
        if (text.size() % 4 != 0)
            return fail("Invalid base64 length");
        std::size_t padding = 0;
        // Takes off two signs at most; a third one stays in the body and is refused later as an
        // invalid symbol.
        while (padding < 2 && !body.empty() && body.back() == '=') {
            body.remove_suffix(1);
            ++padding;
        }
        if (padding > 0 && body.size() % 4 == 0)
            return fail("Invalid base64 padding");
    }
    // A single leftover symbol carries 6 bits, too few for a byte, so unpadded text of 5 symbols
    // cannot be valid.
    if (body.size() % 4 == 1)
        return fail("Invalid base64 length");

    std::string out;
    out.reserve(body.size() * 3 / 4);
    std::uint32_t accumulator = 0;
    int bits = 0;
    for (char c : body) {
        int value = values[static_cast<unsigned char>(c)];
        if (value < 0)
            return fail("Invalid base64 symbol");
        // Older bits may fall off the top of the accumulator without harm, since at most the
        // lowest 12 are still needed. For "QQ" it reaches 1040 with 12 bits; 1040 >> 4 gives 65,
        // and the 4 bits left are zero. "QR" would leave a 1 there and be refused.
        accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((accumulator >> bits) & 0xFF));
        }
    }
    // Leftover bits must be zero: otherwise two texts would decode to the same bytes.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0)
        return fail("Invalid base64 trailing bits");
    return out;
}

}

std::string sha256_hex(std::string_view bytes)
{
    // Sized for the largest digest OpenSSL can produce; length then tells how much was filled, 32
    // bytes for SHA-256, which gives 64 hex digits.
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest {};
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 digest failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int index = 0; index < length; ++index) {
        // The high half of the byte goes first, so 0x4F is written as "4f".
        out.push_back(HEX[digest[index] >> 4]);
        out.push_back(HEX[digest[index] & 0x0F]);
    }
    return out;
}

// The result holds raw bytes, zeros included, so use its size and not a terminator. A count of
// zero returns an empty string without calling OpenSSL. The count must fit in an int, the length
// type of RAND_bytes.
std::string random_bytes(std::size_t count)
{
    std::string out(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("The system random source failed");
    return out;
}

// The 32 bytes become 43 characters: ten full groups give 40, and the remaining 2 bytes give 3.
std::string generate_secret()
{
    return base64url_encode_unpadded(random_bytes(32));
}

std::string base64_encode(std::string_view bytes)
{
    return encode(bytes, STANDARD_ALPHABET, true);
}

std::string base64url_encode_unpadded(std::string_view bytes)
{
    return encode(bytes, URL_SAFE_ALPHABET, false);
}

Result<std::string> base64_decode(std::string_view text)
{
    return decode(text, STANDARD_ALPHABET, true);
}

Result<std::string> base64url_decode_unpadded(std::string_view text)
{
    return decode(text, URL_SAFE_ALPHABET, false);
}

// For equal lengths the running time does not depend on where the contents differ, which is why
// CRYPTO_memcmp is used instead of ==. Different lengths are answered at once.
bool constant_time_equals(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}
