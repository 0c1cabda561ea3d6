// A reversible stand-in for the protector: "v1:" + the secret's bytes in hexadecimal, each XOR 0x5a.
#pragma once

#include <cstdio>

#include "platform/secret_protector.hpp"

namespace velto::platform::fake {

// Protecting is deterministic, so a test can compare stored texts directly. The configured error
// affects only protect; values already protected can still be read back.
class FakeSecretProtector final : public SecretProtector {
 public:
  Result<std::string> protect(std::string_view secret) override {
    if (!protect_error_.empty()) return fail(protect_error_);
    std::string text(kProtectedSecretTag);
    char pair[3];
    // The unsigned type keeps bytes from 0x80 up from turning negative, so each gives exactly two
    // digits. For example 'A' (0x41) becomes 0x1b, written "1b".
    for (unsigned char c : secret) {
      std::snprintf(pair, sizeof pair, "%02x", c ^ 0x5a);
      text += pair;
    }
    return text;
  }
  Result<std::string> unprotect(std::string_view stored) override {
    // The tag is checked before it is cut off by length.
    if (!is_protected_secret(stored)) return fail("value is not a protected secret");
    std::string_view hex = stored.substr(kProtectedSecretTag.size());
    // Each byte takes two digits, so an odd count means a digit was lost.
    if (hex.size() % 2 != 0) return fail("protected secret is damaged");
    std::string secret;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
      unsigned value = 0;
      if (std::sscanf(std::string(hex.substr(i, 2)).c_str(), "%02x", &value) != 1) {
        return fail("protected secret is damaged");
      }
      // XOR with the same value undoes itself: "1b" is 0x1b, and 0x1b ^ 0x5a is 0x41, 'A' again.
      secret += static_cast<char>(value ^ 0x5a);
    }
    return secret;
  }
  void fail_protect(std::string cause) { protect_error_ = std::move(cause); }

 private:
  std::string protect_error_;
};

}  // namespace velto::platform::fake
