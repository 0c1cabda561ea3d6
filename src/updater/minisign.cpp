/*
 * Turns minisign key and signature text into fixed-size byte arrays and checks Ed25519 signatures
 * over a message or a file. Parsing and checking are separate steps: a parsed signature is only
 * well formed, and nothing in it is proven until a verify function succeeds. The three verify
 * functions share one order: ready libsodium, compare key ids, then do the signature work. Both
 * full checks end in check_signatures, which finishes with the same global signature check that
 * verify_trusted_comment runs alone.
 */
#include "updater/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <vector>

#include "layout/ids.hpp"
#include "quic_transport/identity.hpp"
#include "common/outside_text.hpp"

namespace velto::updater {
namespace {

constexpr std::string_view kUntrustedPrefix = "untrusted comment:";
// The closing blank belongs to the prefix: the parser cuts it off, and the global signature covers
// only the text after it.
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

// sodium_init returns 1 when the library is already set up, so only a negative result is a failure
// and each verify function can call this again.
Status ready_sodium() {
  if (sodium_init() < 0) return fail("libsodium failed to initialise");
  return success();
}

// The file text: as given when it starts with its comment line, else decoded from base64.
Result<std::string> file_text(std::string_view given, std::string_view what) {
  std::string text = layout::trim_text(given);
  // Base64 has no colon or blank, so text with this prefix cannot be mistaken for an encoded file.
  if (text.starts_with(kUntrustedPrefix)) return text;
  auto decoded = transport::decode_base64(text);
  if (!decoded) return fail(std::string(what) + " is neither minisign text nor base64 of it: " + decoded.error());
  std::string inner(decoded->begin(), decoded->end());
  // Catches base64 of something else, such as the key line pasted alone: it decodes to bytes that
  // begin with "Ed", not with the comment.
  if (!inner.starts_with(kUntrustedPrefix)) {
    return fail(std::string(what) + " does not start with \"untrusted comment:\"");
  }
  return inner;
}

// Splits at newlines and drops a closing '\r' and empty lines at the end: "a\r\nb\n\n" gives "a"
// and "b". Empty lines in between stay and count towards the line totals the parsers demand.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// The exact size is a promise to the parsers, which then index and copy at fixed offsets without
// checking again.
Result<std::vector<std::uint8_t>> decode_line(const std::string& line, std::size_t size, std::string_view what) {
  auto bytes = transport::decode_base64(line);
  if (!bytes) return fail(std::string(what) + " is not valid base64: " + bytes.error());
  if (bytes->size() != size) {
    return fail(std::string(what) + " has " + std::to_string(bytes->size()) + " bytes, expected " + std::to_string(size));
  }
  return bytes;
}

// The id is only a label that gives a clearer message for a wrong key; a match proves nothing
// until the signature checks pass.
Status check_key_id(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (key.key_id == signature.key_id) return success();
  return fail("signature was made with a different key (key id " + minisign_key_id_text(signature.key_id) +
              ", expected " + minisign_key_id_text(key.key_id) + ")");
}

Status check_global_signature(const MinisignPublicKey& key, const MinisignSignature& signature) {
  // The signed bytes are the 64 signature bytes followed directly by the comment, so a 20-byte
  // comment makes 84 bytes. Another order or a separator would make the check fail.
  std::vector<std::uint8_t> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global.data(), global.size(), key.key.data()) != 0) {
    return fail("signature verification failed: the trusted comment does not match its global signature");
  }
  return success();
}

// The package signature over the message (or its hash), then the trusted comment's.
Status check_signatures(const MinisignPublicKey& key, const MinisignSignature& signature, const std::uint8_t* message,
                        std::size_t size) {
  if (crypto_sign_verify_detached(signature.signature.data(), message, size, key.key.data()) != 0) {
    return fail("signature verification failed: the package does not match its signature");
  }
  return check_global_signature(key, signature);
}

}  // namespace

std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  std::uint64_t number = 0;
  // Goes from the last byte to the first, as the first is the lowest: 01 02 and six zero bytes
  // give 0x0201, shown as "201". The test before the decrement lets the unsigned index stop after
  // 0.
  for (std::size_t i = key_id.size(); i-- > 0;) number = (number << 8) | key_id[i];
  char digits[17];
  std::snprintf(digits, sizeof digits, "%" PRIX64, number);
  return digits;
}

Result<MinisignPublicKey> parse_minisign_public_key(std::string_view text) {
  auto whole = file_text(text, "public key");
  if (!whole) return whole.failure();
  auto lines = lines_of(*whole);
  if (lines.size() != 2) return fail("public key must have 2 lines, found " + std::to_string(lines.size()));
  // 42 bytes: 2 for the algorithm, 8 for the key id, 32 for the key, hence the offsets 2 and 10
  // below.
  auto bytes = decode_line(lines[1], 42, "public key");
  if (!bytes) return bytes.failure();
  if ((*bytes)[0] != 'E' || (*bytes)[1] != 'd') return fail("public key is not an Ed25519 minisign key");
  MinisignPublicKey key;
  std::copy_n(bytes->begin() + 2, 8, key.key_id.begin());
  std::copy_n(bytes->begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignSignature> parse_minisign_signature(std::string_view text) {
  auto whole = file_text(text, "signature");
  if (!whole) return whole.failure();
  auto lines = lines_of(*whole);
  if (lines.size() != 4) return fail("signature must have 4 lines, found " + std::to_string(lines.size()));
  // 74 bytes: 2 for the algorithm, 8 for the key id, 64 for the signature.
  auto bytes = decode_line(lines[1], 74, "signature");
  if (!bytes) return bytes.failure();
  MinisignSignature signature;
  std::string algorithm{static_cast<char>((*bytes)[0]), static_cast<char>((*bytes)[1])};
  // The two marks differ only in case; "Ed" leaves prehashed false.
  if (algorithm == "ED") {
    signature.prehashed = true;
  } else if (algorithm != "Ed") {
    return fail("signature algorithm \"" + cut_outside_text(algorithm) + "\" is not supported");
  }
  std::copy_n(bytes->begin() + 2, 8, signature.key_id.begin());
  std::copy_n(bytes->begin() + 10, 64, signature.signature.begin());
  if (!lines[2].starts_with(kTrustedPrefix)) return fail("signature has no trusted comment line");
  signature.trusted_comment = lines[2].substr(kTrustedPrefix.size());
  auto global = decode_line(lines[3], 64, "global signature");
  if (!global) return global.failure();
  std::copy(global->begin(), global->end(), signature.global_signature.begin());
  return signature;
}

// Splits only, without checking any signature. "time:17\tfile:a:b" gives (time, 17) and (file,
// a:b); repeated names are all kept, and a word that starts with a colon is skipped.
std::vector<std::pair<std::string, std::string>> trusted_comment_fields(std::string_view comment) {
  std::vector<std::pair<std::string, std::string>> fields;
  while (!comment.empty()) {
    const std::size_t end = std::min(comment.find_first_of(" \t"), comment.size());
    const std::string_view word = comment.substr(0, end);
    if (const std::size_t colon = word.find(':'); colon != std::string_view::npos && colon > 0) {
      fields.emplace_back(std::string(word.substr(0, colon)), std::string(word.substr(colon + 1)));
    }
    // Steps over the separator too; after the last word there is none, and min keeps the step
    // within the text.
    comment.remove_prefix(std::min(end + 1, comment.size()));
  }
  return fields;
}

Status verify_trusted_comment(const MinisignPublicKey& key, const MinisignSignature& signature) {
  if (auto ready = ready_sodium(); !ready) return ready;
  if (auto same = check_key_id(key, signature); !same) return same;
  return check_global_signature(key, signature);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature, std::string_view message) {
  if (auto ready = ready_sodium(); !ready) return ready;
  if (auto same = check_key_id(key, signature); !same) return same;
  const auto* data = reinterpret_cast<const std::uint8_t*>(message.data());
  if (!signature.prehashed) return check_signatures(key, signature, data, message.size());
  // The unkeyed 64-byte hash stands in for the message. verify_minisign_file must use the same
  // length and no key, or the two would disagree on the same bytes.
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(), data, message.size(), nullptr, 0);
  return check_signatures(key, signature, digest.data(), digest.size());
}

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature,
                            const std::filesystem::path& file, std::uint64_t max_bytes) {
  if (auto ready = ready_sodium(); !ready) return ready;
  // Done before the file is opened, so a wrong key costs no reading.
  if (auto same = check_key_id(key, signature); !same) return same;
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("failed to open " + file.string() + " for its signature check");
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  // Without prehashing this grows to the file's size, at most max_bytes; with it, only one chunk
  // is held at a time.
  std::vector<std::uint8_t> whole;  // the plain signature covers the file itself
  std::vector<char> chunk(64 * 1024);
  std::uint64_t total = 0;
  while (in) {
    in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    // The last read usually comes up short and sets the stream's fail state, yet its bytes count;
    // they are handled before the loop tests the stream again.
    auto got = static_cast<std::size_t>(in.gcount());
    if (got == 0) break;
    total += got;
    // Counts bytes really read, before they are hashed or stored; a file of exactly max_bytes
    // passes.
    if (total > max_bytes) return fail("package is larger than " + std::to_string(max_bytes) + " bytes");
    const auto* data = reinterpret_cast<const std::uint8_t*>(chunk.data());
    if (signature.prehashed) {
      crypto_generichash_update(&state, data, got);
    } else {
      whole.insert(whole.end(), data, data + got);
    }
  }
  // Tests bad() alone, because reaching the end of the file also sets the fail bit.
  if (in.bad()) return fail("failed to read " + file.string() + " for its signature check");
  if (!signature.prehashed) return check_signatures(key, signature, whole.data(), whole.size());
  std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return check_signatures(key, signature, digest.data(), digest.size());
}

}  // namespace velto::updater
