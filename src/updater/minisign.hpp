// minisign signatures, checked with libsodium: the public key, the signature file of a package
// (plain Ed25519 "Ed" or over the BLAKE2b-512 hash of the file, "ED"), and the global signature
// that binds the trusted comment to it. A signature made by another key (another key id) is
// refused before any check.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace velto::updater {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key as the updater settings carry it: the two-line public-key file ("untrusted comment: ...",
// then the key in base64), either as it stands or whole in base64.
Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text);

// A signature file (four lines), as it stands or whole in base64.
Result<MinisignSignature> parse_minisign_signature(std::string_view text);

// The key id as minisign prints it: the little-endian number in upper-case hex, without leading
// zeros.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

// The key:value fields of a trusted comment, in their order; fields are separated by tabs or
// blanks, and a field's value runs from its first colon to the next separator. Words without a
// colon are skipped.
std::vector<std::pair<std::string, std::string>> trusted_comment_fields(std::string_view comment);

// Checks only the global signature, which binds the trusted comment to the signature: a comment
// can be read and trusted before the file it signs is at hand.
Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature);

// Checks the signature of a message held in memory.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message);

// Checks the signature of a file, read in pieces; a file larger than max_bytes is refused.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file, std::uint64_t max_bytes);

}  // namespace velto::updater
