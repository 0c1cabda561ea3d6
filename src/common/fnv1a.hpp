// 64-bit FNV-1a, the hash inside the clipboard's content fingerprints.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace velto {

inline constexpr std::uint64_t kFnv1aOffsetBasis = 0xcbf29ce484222325ull;
inline constexpr std::uint64_t kFnv1aPrime = 0x100000001b3ull;

constexpr std::uint64_t fnv1a_step(std::uint64_t hash, std::uint8_t byte) { return (hash ^ byte) * kFnv1aPrime; }

// The hash of the bytes from the offset basis; from kThreadedWorkBytes on it is taken in chunks on
// several threads, with the same result.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes);
inline std::uint64_t fnv1a_64(std::string_view text) {
  return fnv1a_64(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The same in chunks on `threads` threads whatever the length (1: the plain chain), so that tests
// and benchmarks can choose.
std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes, std::size_t threads);

}  // namespace velto
