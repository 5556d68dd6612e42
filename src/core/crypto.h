#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace zolta {

// SHA-256 of the bytes as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Cryptographically random bytes.
std::string random_bytes(std::size_t count);

// A fresh secret: 32 random bytes in URL-safe base64 without padding (43 characters). Used for tokens,
// instance ids, API keys and device ids.
std::string generate_secret();

std::string base64_encode(std::string_view bytes);
std::string base64url_encode_unpadded(std::string_view bytes);

// Strict decoders: they refuse white space, a wrong alphabet, wrong or missing padding and encodings whose
// unused trailing bits are not zero, so every value has exactly one accepted form.
Result<std::string> base64_decode(std::string_view text);
Result<std::string> base64url_decode_unpadded(std::string_view text);

// Compares two secrets in time that does not depend on where they differ.
bool constant_time_equals(std::string_view a, std::string_view b);

}
