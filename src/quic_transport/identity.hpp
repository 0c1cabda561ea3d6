// This machine's transport identity: a self-signed ECDSA P-256 certificate and its private key,
// stored as two files, and the strict base64 that turns the certificate into transportPublicKey.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace velto::transport {

struct TransportIdentity {
  std::vector<std::uint8_t> certificate;  // DER
  std::vector<std::uint8_t> private_key;  // PKCS#8 DER, fixed-width EC scalar
  std::string transportPublicKey;         // base64 of the certificate DER
};

// Reads the pair from identity_dir; a missing, empty, unreadable or mismatched pair is replaced by
// a new identity, written through temporary files and renames with mode 0600.
Result<TransportIdentity> load_or_create_transport_identity(const std::filesystem::path& identity_dir);

// A new key pair and certificate (in memory only).
Result<TransportIdentity> generate_transport_identity();

// Success when the certificate parses and carries the public key of the private key.
Status check_identity_pair(const std::vector<std::uint8_t>& certificate,
                           const std::vector<std::uint8_t>& private_key);

// Standard base64 (RFC 4648 alphabet) with "=" padding.
std::string encode_base64(const std::vector<std::uint8_t>& bytes);
// Strict decoding: only the standard alphabet, length a multiple of 4, canonical padding.
Result<std::vector<std::uint8_t>> decode_base64(std::string_view text);

}  // namespace velto::transport
