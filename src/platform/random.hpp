// The operating system's cryptographic random generator.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "common/result.hpp"

namespace velto::platform {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills every byte, or fails with the cause; never falls back to a weaker source.
  virtual Status fill(std::span<std::uint8_t> bytes) = 0;
};

// getrandom(2).
RandomSource& system_random();

}  // namespace velto::platform
