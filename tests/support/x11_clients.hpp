// Other X clients for the clipboard tests: xclip as a child process (support/child.hpp), files in
// and out, and a 3840x2160 image of noise (its PNG is far above any X request size).
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/image_codec.hpp"
#include "support/child.hpp"

namespace velto::test {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

inline Bytes read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}
inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                               static_cast<std::streamsize>(bytes.size()));
}

inline platform::RgbaImage noise_4k(unsigned seed) {
  platform::RgbaImage image{3840, 2160, Bytes(3840u * 2160u * 4u)};
  std::mt19937 random(seed);
  for (auto& b : image.rgba) b = static_cast<std::uint8_t>(random());
  return image;
}

// Polls until `done` holds or `limit` passes.
template <class Fn>
bool eventually(Fn done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// Polls until `value()` stays the same for a whole `spell`, at most `limit`: a thread that has done
// what it had pending and gone quiet.
template <class Fn>
bool goes_quiet(Fn value, std::chrono::milliseconds spell, std::chrono::milliseconds limit = 5s) {
  return eventually(
      [&] {
        const auto before = value();
        std::this_thread::sleep_for(spell);
        return value() == before;
      },
      limit);
}

}  // namespace velto::test
