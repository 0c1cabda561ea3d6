/*
 * Takes apart host texts that may hold several names and addresses, and compares them.
 * trimmed_pieces does the splitting; host_candidates sorts and limits its result for the look-ups,
 * while host_has_segment searches the pieces directly. The port is split off a single piece
 * afterwards, by split_host_and_port.
 */
#include "discovery/host_text.hpp"

#include <algorithm>

#include "discovery/local_address.hpp"
#include "layout/ids.hpp"

namespace velto::discovery {
namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::vector<std::string> trimmed_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  // With <=, a text ending in "/" gets one more round with an empty piece, which is dropped; start
  // then passes the size and the loop ends.
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string_view::npos) slash = text.size();
    std::string piece = trim(text.substr(start, slash - start));
    if (!piece.empty()) pieces.push_back(std::move(piece));
    start = slash + 1;
  }
  return pieces;
}

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Tested after each digit, so value stays far below the 32-bit limit however long the text is:
    // 65535 passes, 65536 gives none.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::string trim(std::string_view text) { return layout::trim_text(text); }

bool is_blank(std::string_view text) { return layout::is_blank(text); }

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string> host_candidates(std::string_view host_text) {
  auto pieces = trimmed_pieces(host_text);
  std::sort(pieces.begin(), pieces.end());
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  // A host text can come from a peer: it never makes more than a handful of look-ups.
  if (pieces.size() > kMaxHostCandidates) pieces.resize(kMaxHostCandidates);
  return pieces;
}

HostAndPort split_host_and_port(std::string_view text) {
  const std::size_t colon = text.rfind(':');
  if (colon != std::string_view::npos) {
    std::string host = trim(text.substr(0, colon));
    std::string port_text = trim(text.substr(colon + 1));
    if (!host.empty() && !port_text.empty()) {
      // A port that does not parse leaves the colon in the host: "name:abc" comes back whole,
      // without a port.
      if (auto port = parse_port(port_text)) return HostAndPort{std::move(host), port};
    }
  }
  return HostAndPort{trim(text), std::nullopt};
}

std::optional<std::string> first_host_name(std::string_view host_text) {
  for (const auto& candidate : host_candidates(host_text)) {
    auto split = split_host_and_port(candidate);
    if (!is_blank(split.host)) return split.host;
  }
  return std::nullopt;
}

std::optional<std::string> first_host_name_or(const std::optional<std::string>& host, std::string_view host_text) {
  // A host that is present wins as it stands, even when empty; the host text is consulted only for
  // nullopt.
  if (host) return host;
  return first_host_name(host_text);
}

SubnetMatch same_ipv4_subnet(const std::string& address_text, std::string_view host_text) {
  auto address = parse_ipv4(address_text);
  if (!address) return SubnetMatch::unknown;
  for (const auto& candidate : host_candidates(host_text)) {
    auto other = parse_ipv4(split_host_and_port(candidate).host);
    if (!other) continue;
    return (*address >> 8) == (*other >> 8) ? SubnetMatch::yes : SubnetMatch::no;
  }
  return SubnetMatch::unknown;
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  const std::string left = trim(a);
  const std::string right = trim(b);
  if (left.empty() || right.empty()) return false;
  return equals_ignoring_ascii_case(left, right);
}

bool host_has_segment(std::string_view host_text, std::string_view candidate) {
  const std::string wanted = trim(candidate);
  if (wanted.empty()) return false;
  for (const auto& piece : trimmed_pieces(host_text)) {
    if (equals_ignoring_ascii_case(piece, wanted)) return true;
  }
  return false;
}

}  // namespace velto::discovery
