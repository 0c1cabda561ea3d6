/*
 * Checks that starting from a stored layout file keeps the stored language, mends a theme value
 * that does not fit, takes the device name from this machine, and holds the machine's default
 * unchanged beside the live layout.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "layout/default_layout.hpp"
#include "layout/json.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/app_runtime.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

layout::LayoutState machine_default() {
  layout::MachineFacts facts;
  facts.monitors = {{"A", 0, 0, 1920, 1080, 1.0}};
  facts.discovery_port = 47833;
  facts.device_name = "Box";
  return layout::build_default_layout(facts).value();
}

TEST(AppRuntime, StartsAroundTheNormalisedStoredLayout) {
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  layout::LayoutState fallback = machine_default();
  layout::LayoutState stored = fallback;
  stored.language = "en";
  stored.themeMode = "Dark";
  stored.devices[0].name = "Old name";
  // The temporary stream closes at the end of this statement, so the whole file is written out
  // before it is loaded.
  std::ofstream(dir.path() / "layout.json") << layout::serialize_layout_file(stored, protector).value();

  auto runtime = load_initial_state(dir.path() / "layout.json", fallback, protector);
  layout::LayoutState live = runtime->store.live_copy();
  EXPECT_EQ(live.language, "en");
  // "Dark" with a capital comes back as "system", not as "dark".
  EXPECT_EQ(live.themeMode, "system");
  EXPECT_EQ(live.devices[0].name, "Box");
  EXPECT_EQ(live.pairSecret, fallback.pairSecret);
  EXPECT_EQ(runtime->store.default_copy(), fallback);
  EXPECT_EQ(runtime->store.layout_path(), dir.path() / "layout.json");
}

}  // namespace
}  // namespace velto::runtime
