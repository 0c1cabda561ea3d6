// The release manifest comes from the update server. A manifest that reads has a version and, per
// platform, an http or https address; each package's signature goes on to the signature reader.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "shell/minisign.hpp"
#include "shell/release_manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto::shell;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = parse_release_manifest(text);
  if (!manifest) {
    if (!manifest.error().starts_with("invalid release manifest: ")) std::abort();
    return 0;
  }
  if (manifest->version.empty()) std::abort();
  for (const auto& [platform, package] : manifest->platforms) {
    if (!package.url.starts_with("http://") && !package.url.starts_with("https://")) {
      std::fprintf(stderr, "package address of %s is not http or https: %s\n", platform.c_str(), package.url.c_str());
      std::abort();
    }
    (void)parse_minisign_signature(package.signature);
  }
  return 0;
}
