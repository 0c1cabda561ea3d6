// The local keyboard's autorepeat: after how long a held key starts repeating, how often it then
// repeats, and which keys repeat at all (modifiers usually do not).
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>

namespace velto::platform {

struct KeyRepeatInfo {
  std::chrono::milliseconds delay{660};
  std::chrono::milliseconds interval{40};
  std::bitset<256> repeating;  // by Windows virtual-key code

  bool repeats(std::uint16_t vk) const { return vk < repeating.size() && repeating.test(vk); }
};

class KeyRepeatSource {
 public:
  virtual ~KeyRepeatSource() = default;
  // The current settings; none when autorepeat is off or cannot be read. Safe from any thread.
  virtual std::optional<KeyRepeatInfo> read() = 0;
};

}  // namespace velto::platform
