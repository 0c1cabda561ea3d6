/*
 * Turns each injected event into one text line and appends it to an already open file. The
 * overrides only build the words; line() adds the newline, writes and reports the result. The
 * opener creates the descriptor and hands it to the injector, which owns it and closes it when
 * destroyed. No held keys are tracked, so release_all leaves a single marker, not one line per
 * key.
 */
#include "recording_injector.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace velto::helper {
namespace {

using platform::InjectedButton;
using platform::InjectResult;

const char* button_name(InjectedButton button) {
  switch (button) {
    case InjectedButton::Left: return "left";
    case InjectedButton::Right: return "right";
    case InjectedButton::Middle: return "middle";
    case InjectedButton::Back: return "back";
    case InjectedButton::Forward: return "forward";
  }
  // Reached only by a value outside the enumerators, which is then recorded as left.
  return "left";
}

class RecordingInjector final : public platform::InputInjector {
 public:
  explicit RecordingInjector(int fd) : fd_(fd) {}
  ~RecordingInjector() override { close(fd_); }
  RecordingInjector(const RecordingInjector&) = delete;
  RecordingInjector& operator=(const RecordingInjector&) = delete;

  InjectResult key(std::uint16_t vk, bool down) override {
    return line("key " + std::to_string(vk) + (down ? " down" : " up"));
  }
  InjectResult move_absolute(std::int32_t x, std::int32_t y) override {
    return line("move " + std::to_string(x) + " " + std::to_string(y));
  }
  InjectResult move_relative(std::int32_t dx, std::int32_t dy) override {
    return line("move-by " + std::to_string(dx) + " " + std::to_string(dy));
  }
  InjectResult button(InjectedButton button, bool down) override {
    return line(std::string("button ") + button_name(button) + (down ? " down" : " up"));
  }
  InjectResult wheel_vertical(std::int32_t notches) override { return line("wheel-v " + std::to_string(notches)); }
  InjectResult wheel_horizontal(std::int32_t notches) override { return line("wheel-h " + std::to_string(notches)); }
  void release_all() override { (void)line("release-all"); }

 private:
  // A short write counts as a refusal just like an error, and the code passed on is 0, not errno.
  InjectResult line(std::string text) {
    text += '\n';
    // One write per line with O_APPEND, so a reader never sees half a line.
    if (write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) return platform::refused(0);
    return platform::injected();
  }

  int fd_;
};

}  // namespace

Result<std::unique_ptr<platform::InputInjector>> open_recording_injector(const std::filesystem::path& file) {
  // Lines from earlier runs stay, since nothing truncates the file. A symbolic link as the last
  // part of the path makes the open fail.
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("open injection record " + file.string() + ": " + std::strerror(errno));
  return std::unique_ptr<platform::InputInjector>(std::make_unique<RecordingInjector>(fd));
}

}  // namespace velto::helper
