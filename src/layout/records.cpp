/*
 * Supplies the default words that the records use as member initialisers and that normalising
 * partly reuses as fallbacks, and builds an empty layout with its own credentials.
 */
#include "layout/records.hpp"

#include "layout/ids.hpp"

namespace velto::layout {

std::string default_modifier_control() { return "meta"; }
std::string default_modifier_alt() { return "same"; }
// Changing this word would also change the default target of the meta modifier.
std::string default_input_mode() { return "control"; }
std::string default_machine_role() { return "unset"; }
std::string default_language() { return "cn"; }
std::string default_theme_mode() { return "system"; }
std::string default_transport_port_mode() { return "auto"; }
std::string default_edge_switch_hotkey() { return "alt+shift+k"; }
std::string default_hotkey_left() { return "alt+left"; }
std::string default_hotkey_right() { return "alt+right"; }
std::string default_hotkey_up() { return "alt+up"; }
std::string default_hotkey_down() { return "alt+down"; }
std::string default_device_source() { return "manual"; }

Result<LayoutState> default_layout_state(platform::RandomSource& random) {
  // Both credentials are drawn before the record exists, so a failure returns the error and no
  // half-filled layout.
  auto cluster = new_cluster_id(random);
  if (!cluster) return cluster.failure();
  auto secret = random_hex(32, random);
  if (!secret) return secret.failure();
  LayoutState layout;
  layout.clusterId = std::move(*cluster);
  layout.pairSecret = std::move(*secret);
  // The member's own initial value is 0, which reachable_quic_port reads as not recorded.
  layout.quicPort = kDefaultQuicPort;
  return layout;
}

}  // namespace velto::layout
