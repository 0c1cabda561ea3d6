// Hand-written MessagePack for the tests: each part is hex bytes, optionally followed by a quote
// and ASCII text that runs to the end of the part ("a8 'protocol"); parts are joined in order. Golden vectors are spelled out this way, never produced by the
// encoder under test.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace velto::protocol::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes wire(std::initializer_list<std::string_view> parts) {
  Bytes out;
  for (std::string_view part : parts) {
    // Text runs from a quote to the end of its part.
    const std::size_t quote = part.find('\'');
    const std::string_view text = quote == std::string_view::npos ? std::string_view() : part.substr(quote + 1);
    std::string digits;
    for (char c : part.substr(0, quote)) {
      if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2) {
      out.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    }
    out.insert(out.end(), text.begin(), text.end());
  }
  return out;
}

inline Bytes concat(std::initializer_list<Bytes> pieces) {
  Bytes out;
  for (const auto& piece : pieces) out.insert(out.end(), piece.begin(), piece.end());
  return out;
}

inline std::string hex(const Bytes& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace velto::protocol::test
