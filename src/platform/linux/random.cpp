/*
 * Fills buffers with random bytes from the Linux kernel, through one source shared by the whole
 * process.
 */
#include "platform/random.hpp"

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/random.h>

namespace velto::platform {
namespace {

class GetrandomSource final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> bytes) override {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // It may return fewer bytes than asked, so each pass goes on from done until the span is
      // full.
      ssize_t n = getrandom(bytes.data() + done, bytes.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(std::string("failed to read random bytes: ") + std::strerror(errno));
      }
      done += static_cast<std::size_t>(n);
    }
    return success();
  }
};

}  // namespace

RandomSource& system_random() {
  static GetrandomSource source;
  return source;
}

}  // namespace velto::platform
