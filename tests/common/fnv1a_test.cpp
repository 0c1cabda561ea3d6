// FNV-1a in chunks on several threads against the plain chain.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "common/fnv1a.hpp"
#include "common/work_threads.hpp"

namespace velto {
namespace {

std::uint64_t plain_fnv1a(std::uint64_t hash, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = (hash ^ bytes[i]) * 0x100000001b3ull;
  return hash;
}

std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<std::uint8_t> bytes(size);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  return bytes;
}

// What the chunked form rests on: a chunk hashed from its start's low byte alone, shifted by the
// rest of the start, and the low byte's chain followed nibble by nibble.
TEST(Fnv1a, ChunksHashFromTheLowByteAndTheLowByteSplitsByNibbles) {
  std::mt19937_64 random(7);
  for (std::size_t size : {0, 1, 2, 17, 1000}) {
    const auto chunk = random_bytes(size, size);
    const std::uint64_t start = random(), low = start & 0xff;
    std::uint64_t power = 1;
    for (std::size_t i = 0; i < size; ++i) power *= kFnv1aPrime;
    EXPECT_EQ(plain_fnv1a(start, chunk.data(), size), plain_fnv1a(low, chunk.data(), size) + (start - low) * power)
        << size;
  }
  for (unsigned l = 0; l < 256; ++l) {
    for (unsigned b = 0; b < 256; ++b) {
      const unsigned byte_step = ((l ^ b) * 0xb3) & 0xff;
      const unsigned x = (l ^ b) & 15;
      const unsigned low_nibble = (((l & 15) ^ (b & 15)) * 3) & 15;
      const unsigned high_nibble = ((((x * 0xb3) >> 4) & 15) + 3 * ((l >> 4) ^ (b >> 4))) & 15;
      ASSERT_EQ(byte_step, high_nibble << 4 | low_nibble) << l << " " << b;
    }
  }
}

TEST(Fnv1a, ChunkedOnAnyThreadsEqualsThePlainChain) {
  struct Known {
    std::string_view text;
    std::uint64_t hash;
  };
  for (const auto& known : {Known{"", 0xcbf29ce484222325ull}, Known{"a", 0xaf63dc4c8601ec8cull},
                            Known{"foobar", 0x85944171f73967e8ull}}) {
    EXPECT_EQ(fnv1a_64(known.text), known.hash) << known.text;
    const std::span bytes(reinterpret_cast<const std::uint8_t*>(known.text.data()), known.text.size());
    for (std::size_t threads : {2, 8}) EXPECT_EQ(fnv1a_64(bytes, threads), known.hash) << known.text;
  }
  // Lengths that leave chunks empty, lengths around multiples of the chunk counts (they grow with the
  // threads), long chunks, the lengths around the one from which the threads are used unasked, and
  // one long enough to be cut into more chunks than the threads alone ask for.
  const auto bytes = random_bytes(5 * kThreadedWorkBytes + 3, 1);
  for (std::size_t size : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{63}, std::size_t{64},
                           std::size_t{65}, std::size_t{95}, std::size_t{96}, std::size_t{97}, std::size_t{255},
                           std::size_t{256}, std::size_t{257}, std::size_t{4096 * 12 - 1}, kThreadedWorkBytes - 1,
                           kThreadedWorkBytes, kThreadedWorkBytes + 4099, bytes.size()}) {
    const std::uint64_t expected = plain_fnv1a(kFnv1aOffsetBasis, bytes.data(), size);
    const std::span part(bytes.data(), size);
    EXPECT_EQ(fnv1a_64(part), expected) << size;
    for (std::size_t threads : {1, 2, 3, 8}) EXPECT_EQ(fnv1a_64(part, threads), expected) << size << " " << threads;
  }
  // Bytes whose chains leave every nibble the same or flip every bit.
  for (std::uint8_t fill : {0x00, 0xff, 0x5a}) {
    const std::vector<std::uint8_t> same(100'003, fill);
    EXPECT_EQ(fnv1a_64(same, 3), plain_fnv1a(kFnv1aOffsetBasis, same.data(), same.size())) << int{fill};
  }
}

}  // namespace
}  // namespace velto
