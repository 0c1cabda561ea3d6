// The release manifest the updater reads: the latest version, its notes and date, and per platform
// the package's address with the minisign signature of the package.
//
//   {"version": "0.9.14", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../velto-linux-x86_64.tar.gz",
//                                   "signature": "untrusted comment: ...\n...\n"}}}
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "updater/semver.hpp"

namespace velto::updater {

struct UpdatePackage {
  std::string url;        // http or https
  std::string signature;  // the minisign signature file, as text or base64
};

struct ReleaseManifest {
  std::string version;
  SemVer parsed_version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, UpdatePackage> platforms;
};

// The key of this machine's package: "linux-" and the processor ("x86_64", "aarch64", ...).
std::string this_platform_key();

// Fails with "invalid release manifest: {why}".
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

}  // namespace velto::updater
