// Host texts of saved devices and controllers: "name / 192.168.1.7:50000", pieces split at "/".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velto::discovery {

// White space at both ends removed, as the layout trims.
std::string trim(std::string_view text);
bool is_blank(std::string_view text);
// Letters A-Z count as a-z; nothing else is folded.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b);

inline constexpr std::size_t kMaxHostCandidates = 8;
// The pieces between "/", trimmed, without empty ones, sorted as bytes, without duplicates; the
// first kMaxHostCandidates of them.
std::vector<std::string> host_candidates(std::string_view host_text);

struct HostAndPort {
  std::string host;
  std::optional<std::uint16_t> port;
  bool operator==(const HostAndPort&) const = default;
};
// Splits at the last ":" when both sides are non-blank and the port is 0..65535 (an optional "+");
// otherwise the whole text trimmed without a port.
HostAndPort split_host_and_port(std::string_view text);

std::optional<std::string> first_host_name(std::string_view host_text);
std::optional<std::string> first_host_name_or(const std::optional<std::string>& host, std::string_view host_text);

enum class SubnetMatch { unknown, yes, no };
// Whether the first IPv4 candidate of the host text lies in the /24 of the address.
SubnetMatch same_ipv4_subnet(const std::string& address_text, std::string_view host_text);

// Both non-blank and equal after trimming, ignoring ASCII case.
bool same_text_ignoring_case(std::string_view a, std::string_view b);
// Some "/" piece of the host text, trimmed, equals the trimmed candidate ignoring ASCII case.
bool host_has_segment(std::string_view host_text, std::string_view candidate);

}  // namespace velto::discovery
