#include "platform/drop_catcher.hpp"

namespace velto::platform {
namespace {

class NullDropCatcher final : public DropCatcher {
 public:
  void arm(const std::string&, std::int32_t, std::int32_t) override {}
  void disarm() override {}
  bool drag_entered() const override { return false; }
  void clear_drag_entered() override {}
  std::optional<std::string> take_handoff() override { return std::nullopt; }
  void spawn_drag_pull(const DragPullTarget&) override {}
  void release_left_button() override {}
};

}  // namespace

DropCatcher& null_drop_catcher() {
  // Built on the first call and shared by later ones, so callers never own it.
  static NullDropCatcher catcher;
  return catcher;
}

}  // namespace velto::platform
