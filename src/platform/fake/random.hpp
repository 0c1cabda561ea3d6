// A random source that repeats a byte pattern, or fails on demand.
#pragma once

#include <string>
#include <vector>

#include "platform/random.hpp"

namespace velto::platform::fake {

// The position in the pattern carries over between fills, so results depend on the order and size
// of earlier calls.
class FakeRandom final : public RandomSource {
 public:
  explicit FakeRandom(std::vector<std::uint8_t> pattern = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef})
      : pattern_(std::move(pattern)) {}
  Status fill(std::span<std::uint8_t> bytes) override {
    if (!failure_.empty()) return fail(failure_);
    // With the default pattern a 3-byte fill gives 01 23 45 and the next fill starts at 67. The
    // pattern must hold at least one byte, as its size is the divisor.
    for (auto& b : bytes) b = pattern_[next_++ % pattern_.size()];
    return success();
  }
  void fail_with(std::string message) { failure_ = std::move(message); }
  void set_pattern(std::vector<std::uint8_t> pattern) {
    pattern_ = std::move(pattern);
    // Restarts at the new pattern's first byte, whatever was drawn before.
    next_ = 0;
  }

 private:
  std::vector<std::uint8_t> pattern_;
  std::size_t next_ = 0;
  std::string failure_;
};

}  // namespace velto::platform::fake
