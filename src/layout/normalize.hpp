// Bringing a stored layout into the form the running program relies on: this machine's device
// rebuilt from the default layout (the user's screen positions kept), known values only, port
// bounds, missing credentials drawn afresh, incomplete controllers dropped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "layout/records.hpp"
#include "platform/random.hpp"

namespace velto::layout {

// The hosts of the former sample layout: a stored device at either resets the whole layout. They lie
// in a /24 that home and office networks almost never use, so a real peer cannot trigger the reset.
inline constexpr const char* kSampleHostA = "10.255.255.201";
inline constexpr const char* kSampleHostB = "10.255.255.202";

// The default must come from build_default_layout (its first device is this machine). Fails only
// when drawing a missing credential fails.
Result<LayoutState> normalize_layout(LayoutState stored, LayoutState default_layout,
                                     platform::RandomSource& random = platform::system_random());

std::string normalize_modifier_target(const std::string& value, const std::string& fallback);
bool keep_stored_device(const std::string& local_device_id, const Device& device);
std::vector<PairedController> keep_complete_controllers(const std::vector<PairedController>& controllers);
std::vector<Screen> restore_screen_positions(std::vector<Screen> fresh, const Device& stored);
// The QUIC port that goes with a transport port: the next one (65535 stays), at least 1024.
std::uint16_t quic_port_after(std::uint16_t transport_port);
// The QUIC port a layout or device record is reached at: its quicPort (at least 1024, where the
// transport binds), else the one after its transport port (never the transport port itself, which
// is the discovery socket).
std::uint16_t reachable_quic_port(std::uint16_t quic_port, std::uint16_t transport_port);

}  // namespace velto::layout
