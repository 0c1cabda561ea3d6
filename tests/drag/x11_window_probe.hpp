// Where a top-level window of a given name is on a test display, as a second client sees it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace velto::test {

struct WindowGeometry {
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  bool operator==(const WindowGeometry&) const = default;
};

// The geometry of the root's child window of that name; none when there is none.
std::optional<WindowGeometry> top_level_window(const std::string& display, const std::string& name);

struct PointerState {
  int x = 0, y = 0;
  bool left_down = false;
};
PointerState pointer_state(const std::string& display);

template <class Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds limit = std::chrono::seconds(3)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return predicate();
}

}  // namespace velto::test
