// The release manifest comes from the update server. A manifest that reads has a version and, per
// platform, an http or https address; each package's signature goes on to the signature reader.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "updater/minisign.hpp"
#include "updater/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::updater;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_release_manifest(text);
  if (!manifest) {
    if (!manifest.error().starts_with("invalid release manifest: ")) std::abort();
    return 0;
  }
  if (manifest->version.empty()) std::abort();
  for (const auto& [platform, package] : manifest->platforms) {
    // The scheme is read as URLs are, in any case ("Https://" is https).
    std::string scheme = package.url.substr(0, package.url.find(':'));
    for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (package.url.find("://") != scheme.size() || (scheme != "http" && scheme != "https")) {
      std::fprintf(stderr, "package address of %s is not http or https: %s\n", platform.c_str(), package.url.c_str());
      std::abort();
    }
    (void)parse_minisign_signature(package.signature);
  }
  return 0;
}
