// Protection of a secret at rest for the current user: an authenticated cipher under a random
// per-user key kept in a file only the user can read. A protected value is text tagged "v1:", so
// that it can be told apart from a secret stored in plain text.
#pragma once

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "platform/random.hpp"

namespace velto::platform {

inline constexpr std::string_view kProtectedSecretTag = "v1:";

// Whether the stored text claims to be a protected value.
bool is_protected_secret(std::string_view stored);

class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  // The tagged text to store in place of the secret.
  virtual Result<std::string> protect(std::string_view secret) = 0;
  // The secret of a tagged text; fails when the text was not protected by this user's key.
  virtual Result<std::string> unprotect(std::string_view stored) = 0;
};

// XChaCha20-Poly1305 (libsodium) under a 32-byte key in key_file (mode 0600, created on the first
// protect, its folder 0700): "v1:" + base64(nonce || ciphertext).
class SodiumSecretProtector final : public SecretProtector {
 public:
  explicit SodiumSecretProtector(std::filesystem::path key_file, RandomSource& random = system_random());
  ~SodiumSecretProtector() override;
  SodiumSecretProtector(const SodiumSecretProtector&) = delete;
  SodiumSecretProtector& operator=(const SodiumSecretProtector&) = delete;

  Result<std::string> protect(std::string_view secret) override;
  Result<std::string> unprotect(std::string_view stored) override;

 private:
  using Key = std::array<unsigned char, 32>;
  // The key from the file; with create, a new key is made when the file does not exist.
  Result<Key> key(bool create);

  std::filesystem::path key_file_;
  RandomSource& random_;
  std::mutex mutex_;
  std::optional<Key> key_;
};

// The key file's usual place: "secret.key" in the user's data folder.
std::filesystem::path default_secret_key_file(const std::filesystem::path& data_dir);

}  // namespace velto::platform
