// FNV-1a in chunks on several threads. Only the state's low byte feeds back into what a byte does:
// two states that share their low byte keep sharing it, and their difference is multiplied by the
// prime at each byte. So a chunk C whose true start state H has the low byte L hashes as
//   FNV(H, C) = FNV(L, C) + (H - L) * P^|C|   (mod 2^64),
// and every FNV(L, C) can run on its own thread once the L are known. The low byte's own chain
// splits by nibbles: the low nibble l <- 3(l ^ b) mod 16 ignores the high one, and the high one
// h <- c(x) + 3(h ^ b >> 4) mod 16 needs only x, the low nibble of l ^ b (c(x) is what 0xb3 * x
// carries into the high nibble). A nibble's map over a chunk, from each of the 16 starts at once, is
// a 16-byte vector that one byte shuffle a byte composes. So three passes over each chunk: the low
// nibble's map; the high nibble's map along the low nibbles, known once the maps of the chunks before
// are; the chain from the low byte, known once their high maps are. The chains are joined in order.
#include "common/fnv1a.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <vector>

#include "common/work_threads.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define VELTO_FNV1A_SHUFFLES 1
#else
#define VELTO_FNV1A_SHUFFLES 0
#endif

namespace velto {
namespace {

std::uint64_t fnv1a_from(std::uint64_t hash, const std::uint8_t* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) hash = fnv1a_step(hash, bytes[i]);
  return hash;
}

#if VELTO_FNV1A_SHUFFLES

// A thread walks a group of this many chunks at once, a byte of each in turn: their chains do not
// depend on one another, so the processor overlaps them.
constexpr std::size_t kLanes = 8;
// Groups a thread at least, taken as threads come free: a thread slowed by other work holds the rest
// back less. A group's bytes stay within a core's cache.
constexpr std::size_t kGroupsPerThread = 4;
constexpr std::size_t kGroupBytes = std::size_t{512} << 10;

struct Chunk {
  const std::uint8_t* data = nullptr;
  std::size_t size = 0;
  // A nibble's value at the end for each at the start: the low nibble's, then the high one's along
  // the chunk's low nibbles.
  alignas(16) std::array<std::uint8_t, 16> low_map{};
  alignas(16) std::array<std::uint8_t, 16> high_map{};
  std::uint8_t low = 0;                            // the true state's low nibble, then low byte, at the start
  std::uint64_t hash = 0;                          // the chain over the chunk from `low` alone
};

using NibbleSteps = std::array<std::array<std::uint8_t, 16>, 256>;

// The low nibble's step for the byte b at index b: entry l is 3(l ^ b) mod 16.
alignas(16) constexpr NibbleSteps kLowSteps = [] {
  NibbleSteps steps{};
  for (unsigned b = 0; b < 256; ++b) {
    for (unsigned l = 0; l < 16; ++l) steps[b][l] = static_cast<std::uint8_t>(((l ^ b) * 3) & 15);
  }
  return steps;
}();

// The high nibble's step at index (b & 0xf0) | x, which is b ^ l for the low nibble l before the
// byte: entry h is c(x) + 3(h ^ b >> 4) mod 16.
alignas(16) constexpr NibbleSteps kHighSteps = [] {
  NibbleSteps steps{};
  for (unsigned i = 0; i < 256; ++i) {
    const unsigned x = i & 15, high = i >> 4, carry = ((x * 0xb3) >> 4) & 15;
    for (unsigned h = 0; h < 16; ++h) steps[i][h] = static_cast<std::uint8_t>((carry + 3 * (h ^ high)) & 15);
  }
  return steps;
}();

[[gnu::target("ssse3")]] inline __m128i load(const std::array<std::uint8_t, 16>& bytes) {
  return _mm_load_si128(static_cast<const __m128i*>(static_cast<const void*>(bytes.data())));
}

[[gnu::target("ssse3")]] inline void store(std::array<std::uint8_t, 16>& bytes, __m128i value) {
  _mm_store_si128(static_cast<__m128i*>(static_cast<void*>(bytes.data())), value);
}

// Entry s of the result is step's entry map[s]: the map followed by the step.
[[gnu::target("ssse3")]] inline __m128i then(__m128i map, const std::array<std::uint8_t, 16>& step) {
  return _mm_shuffle_epi8(load(step), map);
}

// The chunks of a group differ in size by one byte at most and shrink along the group, so all walk
// the last one's size together and the longer ones take one byte more.
[[gnu::target("ssse3")]] void map_low_nibbles(Chunk* lanes) {
  const std::size_t common = lanes[kLanes - 1].size;
  const __m128i identity = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i maps[kLanes];
  const std::uint8_t* data[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) maps[k] = identity, data[k] = lanes[k].data;
  for (std::size_t i = 0; i < common; ++i) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) maps[k] = then(maps[k], kLowSteps[data[k][i]]);
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (lanes[k].size > common) maps[k] = then(maps[k], kLowSteps[data[k][common]]);
    store(lanes[k].low_map, maps[k]);
  }
}

// Along each chunk's low nibbles, known from its start on.
[[gnu::target("ssse3")]] void map_high_nibbles(Chunk* lanes) {
  const std::size_t common = lanes[kLanes - 1].size;
  const __m128i identity = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  __m128i maps[kLanes];
  const std::uint8_t* data[kLanes];
  unsigned low[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) maps[k] = identity, data[k] = lanes[k].data, low[k] = lanes[k].low;
  for (std::size_t i = 0; i < common; ++i) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) {
      const unsigned index = data[k][i] ^ low[k];
      maps[k] = then(maps[k], kHighSteps[index]);
      low[k] = (index * 3) & 15;
    }
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    if (lanes[k].size > common) maps[k] = then(maps[k], kHighSteps[data[k][common] ^ low[k]]);
    store(lanes[k].high_map, maps[k]);
  }
}

void hash_from_low_bytes(Chunk* lanes) {
  const std::size_t common = lanes[kLanes - 1].size;
  std::uint64_t hashes[kLanes];
  const std::uint8_t* data[kLanes];
  for (std::size_t k = 0; k < kLanes; ++k) hashes[k] = lanes[k].low, data[k] = lanes[k].data;
  for (std::size_t i = 0; i < common; ++i) {
#pragma GCC unroll 8
    for (std::size_t k = 0; k < kLanes; ++k) hashes[k] = fnv1a_step(hashes[k], data[k][i]);
  }
  for (std::size_t k = 0; k < kLanes; ++k) {
    lanes[k].hash = lanes[k].size > common ? fnv1a_step(hashes[k], data[k][common]) : hashes[k];
  }
}

std::uint64_t power_of_prime(std::size_t exponent) {
  std::uint64_t power = 1;
  for (std::uint64_t base = kFnv1aPrime; exponent != 0; exponent >>= 1, base *= base) {
    if (exponent & 1) power *= base;
  }
  return power;
}

// Each group is taken by one thread through all three passes, so that its bytes are read again
// while still in the processor's cache. Before a pass it waits until the groups before it have
// mapped what it needs; those were taken earlier and never wait for a later one.
std::uint64_t fnv1a_in_chunks(std::span<const std::uint8_t> bytes, std::size_t threads) {
  const std::size_t groups = std::max(threads * kGroupsPerThread, bytes.size() / kGroupBytes);
  std::vector<Chunk> chunks(groups * kLanes);
  const std::size_t size = bytes.size() / chunks.size(), longer = bytes.size() % chunks.size();
  for (std::size_t j = 0, at = 0; j < chunks.size(); at += chunks[j].size, ++j) {
    chunks[j].data = bytes.data() + at;
    chunks[j].size = size + (j < longer ? 1 : 0);
  }
  enum Stage : int { kLowMapped = 1, kHighMapped = 2 };
  const std::unique_ptr<std::atomic<int>[]> stages(new std::atomic<int>[groups]());
  auto reach = [&](std::size_t group, int stage) {
    stages[group].store(stage, std::memory_order_release);
    stages[group].notify_all();
  };
  // The nibble at the start of `group`, through the maps of every chunk before it.
  auto nibble_before = [&](std::size_t group, int stage, unsigned nibble, std::array<std::uint8_t, 16> Chunk::*map) {
    for (std::size_t earlier = 0; earlier < group; ++earlier) {
      for (int now = stages[earlier].load(std::memory_order_acquire); now < stage;
           now = stages[earlier].load(std::memory_order_acquire)) {
        stages[earlier].wait(now, std::memory_order_acquire);
      }
      for (std::size_t k = 0; k < kLanes; ++k) nibble = (chunks[earlier * kLanes + k].*map)[nibble];
    }
    return nibble;
  };
  run_on_threads(groups, threads, [&](std::size_t group) {
    Chunk* lanes = &chunks[group * kLanes];
    map_low_nibbles(lanes);
    reach(group, kLowMapped);
    unsigned nibble = nibble_before(group, kLowMapped, kFnv1aOffsetBasis & 15, &Chunk::low_map);
    for (std::size_t k = 0; k < kLanes; ++k) {
      lanes[k].low = static_cast<std::uint8_t>(nibble);
      nibble = lanes[k].low_map[nibble];
    }
    map_high_nibbles(lanes);
    reach(group, kHighMapped);
    nibble = nibble_before(group, kHighMapped, (kFnv1aOffsetBasis >> 4) & 15, &Chunk::high_map);
    for (std::size_t k = 0; k < kLanes; ++k) {
      lanes[k].low = static_cast<std::uint8_t>(lanes[k].low | nibble << 4);
      nibble = lanes[k].high_map[nibble];
    }
    hash_from_low_bytes(lanes);
  });
  std::uint64_t hash = kFnv1aOffsetBasis;
  for (const Chunk& chunk : chunks) hash = chunk.hash + (hash - chunk.low) * power_of_prime(chunk.size);
  return hash;
}

#endif

}  // namespace

std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes) {
  return fnv1a_64(bytes, bytes.size() < kThreadedWorkBytes ? 1 : work_threads());
}

std::uint64_t fnv1a_64(std::span<const std::uint8_t> bytes, std::size_t threads) {
#if VELTO_FNV1A_SHUFFLES
  static const bool shuffles = __builtin_cpu_supports("ssse3");
  if (threads > 1 && !bytes.empty() && shuffles) return fnv1a_in_chunks(bytes, threads);
#else
  static_cast<void>(threads);
#endif
  return fnv1a_from(kFnv1aOffsetBasis, bytes.data(), bytes.size());
}

}  // namespace velto
