// The minisign public key of the updater settings and the signature file of a downloaded package.
// The input is read as both; a signature that reads is checked against a fixed key over a fixed
// message (the seeds hold that key's signatures of it), and a key that reads checks a blank
// signature, which it cannot match.
#include <cstdlib>
#include <string_view>

#include "updater/minisign.hpp"

namespace {

using namespace velto::updater;

// Made with `minisign -G -W`; the seeds sign "velto" with it.
constexpr std::string_view kKey =
    "untrusted comment: minisign public key DDFCA8935F17203E\n"
    "RWQ+IBdfk6j83cwEf4jSN9DzMl3VyRmHKCvOm06TtHVD8rcFyR0GdmL1\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  static const auto fixed_key = parse_minisign_public_key(kKey);
  if (!fixed_key) std::abort();
  if (auto signature = parse_minisign_signature(text)) {
    const std::string id = minisign_key_id_text(signature->key_id);
    if (id.empty() || id.size() > 16) std::abort();
    if (verify_minisign(*fixed_key, *signature, "velto") && signature->key_id != fixed_key->key_id) std::abort();
  }
  if (auto key = parse_minisign_public_key(text)) {
    MinisignSignature blank;
    blank.key_id = key->key_id;
    if (verify_minisign(*key, blank, "velto")) std::abort();
  }
  return 0;
}
