// The text of layout.json, which is read from disk and holds records that peers sent. A layout that
// reads must write, read back to the same text, and normalise against this machine's default layout.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "layout/default_layout.hpp"
#include "layout/json.hpp"
#include "layout/normalize.hpp"
#include "platform/fake/random.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  platform::fake::FakeRandom random;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto layout = layout::deserialize_layout_state_text(text, random);
  if (!layout) return 0;
  auto written = layout::serialize_layout_state(*layout);
  if (!written) {
    std::fprintf(stderr, "a layout that reads does not write: %s\n", written.error().c_str());
    std::abort();
  }
  // The compact form leaves the pair secret out, so the check compares what is written.
  auto again = layout::deserialize_layout_state_text(*written, random);
  auto rewritten = again ? layout::serialize_layout_state(*again) : Result<std::string>(again.failure());
  if (!rewritten || *rewritten != *written) {
    std::fprintf(stderr, "a written layout does not read back the same:\n%s\n%s\n", written->c_str(),
                 rewritten ? rewritten->c_str() : rewritten.error().c_str());
    std::abort();
  }
  layout::MachineFacts facts;
  facts.monitors = {platform::Monitor{"HDMI-1", 0, 0, 1920, 1080, 1.0}};
  facts.primary = facts.monitors[0];
  facts.discovery_port = 47833;
  facts.machine_name = "DESK";
  facts.local_address = "192.0.2.20";
  facts.device_name = "DESK";
  auto fallback = layout::build_default_layout(facts, random);
  if (!fallback) std::abort();
  (void)layout::normalize_layout(std::move(*layout), std::move(*fallback), random);
  return 0;
}
