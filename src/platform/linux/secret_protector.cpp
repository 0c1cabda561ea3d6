/*
 * Seals secrets into tagged text and opens them again, using libsodium's XChaCha20-Poly1305 under
 * a key kept in a file. Both directions get the key through key(), which keeps it in memory after
 * the first load; only sealing may create the file. The stored text is a tag, then base64 of
 * nonce, ciphertext and authentication tag in that order, and unprotect() takes it apart the same
 * way. Both hold mutex_ while they load and use the key.
 */
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/app_dirs.hpp"
#include "platform/secret_protector.hpp"

namespace velto::platform {
namespace {

// Authenticated with the secret but not stored beside it: if this text changes, secrets sealed
// earlier no longer open.
constexpr std::string_view kAdditionalData = "velto pair secret";
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
constexpr std::size_t kTagBytes = crypto_aead_xchacha20poly1305_ietf_ABYTES;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::string errno_text() { return std::strerror(errno); }

Status read_exact(int fd, unsigned char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = read(fd, out + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errno_text());
    // The file ended before size bytes came, so a truncated key is refused rather than used with
    // zeros at its end.
    if (n == 0) return fail("key file is too short");
    done += static_cast<std::size_t>(n);
  }
  return success();
}

Status write_exact(int fd, const unsigned char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(errno_text());
    done += static_cast<std::size_t>(n);
  }
  return success();
}

}  // namespace

bool is_protected_secret(std::string_view stored) { return stored.starts_with(kProtectedSecretTag); }

std::filesystem::path default_secret_key_file(const std::filesystem::path& data_dir) {
  return data_dir / "secret.key";
}

SodiumSecretProtector::SodiumSecretProtector(std::filesystem::path key_file, RandomSource& random)
    : key_file_(std::move(key_file)), random_(random) {}

SodiumSecretProtector::~SodiumSecretProtector() {
  if (key_) sodium_memzero(key_->data(), key_->size());
}

// Call with mutex_ held, as it reads and sets key_. With create false a missing file is an error,
// so opening a secret never makes a new key.
Result<SodiumSecretProtector::Key> SodiumSecretProtector::key(bool create) {
  if (key_) return *key_;
  Key loaded{};
  int fd = open(key_file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    Status status = read_exact(fd, loaded.data(), loaded.size());
    close(fd);
    if (!status) return fail("failed to read secret key " + key_file_.string() + ": " + status.error());
    key_ = loaded;
    return loaded;
  }
  // errno is still that of open(): only a missing file leads to a new key, while one that exists
  // but cannot be opened is left alone.
  if (errno != ENOENT || !create) return fail("failed to open secret key " + key_file_.string() + ": " + errno_text());
  if (auto dir = create_private_dir(key_file_.parent_path()); !dir) {
    return fail("failed to create secret key folder: " + dir.error());
  }
  if (auto drawn = random_.fill(loaded); !drawn) return drawn.failure();
  // A name of its own (mode 0600): two processes creating the key must not write one temporary file.
  std::string temp = key_file_.string() + ".XXXXXX";
  fd = mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return fail("failed to create secret key " + temp + ": " + errno_text());
  Status written = write_exact(fd, loaded.data(), loaded.size());
  // The bytes are flushed before link() gives them the final name, so other processes never find a
  // partly written key there.
  if (written && fsync(fd) != 0) written = fail(errno_text());
  close(fd);
  // link() refuses to replace a key another process made meanwhile, so both end up with that one.
  if (written && link(temp.c_str(), key_file_.c_str()) != 0 && errno != EEXIST) written = fail(errno_text());
  unlink(temp.c_str());
  sodium_memzero(loaded.data(), loaded.size());
  if (!written) return fail("failed to write secret key " + key_file_.string() + ": " + written.error());
  // Reads the key back from the file instead of using the one drawn here, which is not the stored
  // one if another process linked first.
  return key(false);
}

Result<std::string> SodiumSecretProtector::protect(std::string_view secret) {
  if (sodium_init() < 0) return fail("failed to initialise libsodium");
  std::lock_guard lock(mutex_);
  auto k = key(true);
  if (!k) return k.failure();
  // With a 24-byte nonce and a 16-byte tag, a 10-byte secret takes 24 + 10 + 16 = 50 bytes.
  std::vector<unsigned char> sealed(kNonceBytes + secret.size() + kTagBytes);
  // A nonce must not repeat under one key, so each call draws a new one.
  if (auto drawn = random_.fill(std::span(sealed.data(), kNonceBytes)); !drawn) return drawn.failure();
  unsigned long long sealed_size = 0;
  crypto_aead_xchacha20poly1305_ietf_encrypt(sealed.data() + kNonceBytes, &sealed_size, bytes(secret), secret.size(),
                                             bytes(kAdditionalData), kAdditionalData.size(), nullptr, sealed.data(),
                                             k->data());
  sealed.resize(kNonceBytes + sealed_size);
  std::string text(sodium_base64_encoded_len(sealed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), sealed.data(), sealed.size(), sodium_base64_VARIANT_ORIGINAL);
  // The encoded length counts a closing NUL, dropped here: 50 sealed bytes give 69, then 68
  // characters.
  text.resize(std::strlen(text.c_str()));
  return std::string(kProtectedSecretTag) + text;
}

Result<std::string> SodiumSecretProtector::unprotect(std::string_view stored) {
  if (!is_protected_secret(stored)) return fail("value is not a protected secret");
  if (sodium_init() < 0) return fail("failed to initialise libsodium");
  std::string_view encoded = stored.substr(kProtectedSecretTag.size());
  if (encoded.size() < kNonceBytes + kTagBytes) return fail("protected secret is too short");
  std::vector<unsigned char> sealed(encoded.size());
  std::size_t sealed_size = 0;
  if (sodium_base642bin(sealed.data(), sealed.size(), encoded.data(), encoded.size(), nullptr, &sealed_size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      sealed_size < kNonceBytes + kTagBytes) {
    return fail("protected secret is not valid base64");
  }
  std::lock_guard lock(mutex_);
  auto k = key(false);
  if (!k) return k.failure();
  // The size check above keeps this from wrapping below zero; exactly 40 bytes is an empty secret.
  std::string secret(sealed_size - kNonceBytes - kTagBytes, '\0');
  unsigned long long secret_size = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(reinterpret_cast<unsigned char*>(secret.data()), &secret_size,
                                                 nullptr, sealed.data() + kNonceBytes, sealed_size - kNonceBytes,
                                                 bytes(kAdditionalData), kAdditionalData.size(), sealed.data(),
                                                 k->data()) != 0) {
    return fail("protected secret does not open with this user's key");
  }
  secret.resize(secret_size);
  return secret;
}

}  // namespace velto::platform
