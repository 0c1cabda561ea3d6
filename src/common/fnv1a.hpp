// 64-bit FNV-1a, the hash inside the clipboard's content fingerprints.
#pragma once

#include <cstdint>

namespace velto {

inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;

constexpr std::uint64_t fnv1a_step(std::uint64_t hash, std::uint8_t byte) { return (hash ^ byte) * 0x100000001b3ull; }

}  // namespace velto
