#pragma once

// The signature check of application updates. Updates are signed with minisign: the maker's public key and
// each package's signature travel as the base64 text of a minisign file (the public-key file: a comment line
// and a key line; the signature file: an untrusted comment, the signature line, a trusted comment and the
// global signature). Both signature forms are accepted: "ED" signs the BLAKE2b-512 digest of the package,
// the older "Ed" signs the package itself. A package is accepted only when the signature names the trusted
// key, signs exactly the package's bytes, and the global signature covers the trusted comment.

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/result.h"

namespace zolta::platform {

struct UpdatePublicKey {
    std::array<std::uint8_t, 8> key_id {};
    std::array<std::uint8_t, 32> key {};
};

// Reads the base64 text of a minisign public-key file.
Result<UpdatePublicKey> read_update_public_key(std::string_view base64_text);

// Checks a signature (the base64 text of a minisign signature file) over `content`.
Result<void> verify_update_signature(UpdatePublicKey const& key, std::string_view signature_base64,
    std::string_view content);

// The same over the bytes of a file, read piece by piece.
Result<void> verify_update_file_signature(UpdatePublicKey const& key, std::string_view signature_base64,
    std::filesystem::path const& file);

}
