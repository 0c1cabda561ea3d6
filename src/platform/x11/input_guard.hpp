// What the injector holds on the X server outlives the program: keys and buttons pressed on the
// XTest devices stay down, and the XTest keyboard's repeat stays off, when the program dies without
// letting go (a crash, SIGKILL). A guard process lets go for it: the input helper beside this
// program's executable, started as "velto-input-helper --input-guard DISPLAY", told over a socket
// what is held, and acting when the socket's far end closes without a goodbye. It releases only
// what the injector pressed (on the XTest devices: the user's own keyboard and mouse keep theirs).
#pragma once

#include <sys/types.h>

#include <array>
#include <bitset>
#include <string>

namespace velto::platform::x11 {

// The program the guard is, beside this program's executable, and the option that makes it one.
inline constexpr const char* kInputGuardProgram = "velto-input-helper";
inline constexpr const char* kInputGuardOption = "--input-guard";

// The guard's life, in the program started as one: keeps the record read from descriptor 3 until
// the far end closes, then lets go on the display ("" = $DISPLAY) of what was left held.
[[noreturn]] void run_input_guard(const std::string& display_name);

class InputGuard {
 public:
  // Starts a guard for the display ("" = $DISPLAY); without one (it could not start) every call
  // does nothing.
  explicit InputGuard(const std::string& display_name);
  // The program lets go itself: the guard ends without acting.
  ~InputGuard();
  InputGuard(const InputGuard&) = delete;
  InputGuard& operator=(const InputGuard&) = delete;

  void key(unsigned keycode, bool down);
  void button(unsigned number, bool down);
  // Whether the XTest keyboard's repeat is off by the injector's doing.
  void repeat_off(bool off);

 private:
  // Marks the entry (a key, 256 + a button, 512: the repeat) to be told, and tells the guard every
  // entry it has not been told yet, as it stands now: a change that found the socket full (the
  // guard fell behind) goes with the next one.
  void tell(unsigned entry);

  int socket_ = -1;
  pid_t pid_ = -1;
  std::bitset<256> keys_, buttons_;
  bool repeat_off_ = false;
  std::bitset<513> untold_;
};

}  // namespace velto::platform::x11
