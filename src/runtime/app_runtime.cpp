#include "runtime/app_runtime.hpp"

namespace velto::runtime {

std::unique_ptr<AppRuntime> load_initial_state(const std::filesystem::path& layout_path,
                                               const layout::LayoutState& default_layout,
                                               platform::SecretProtector& protector,
                                               platform::RandomSource& random) {
  layout::LayoutState live = layout::load_initial_layout(layout_path, protector, default_layout, random);
  return std::make_unique<AppRuntime>(layout_path, protector, std::move(live), default_layout, random);
}

}  // namespace velto::runtime
