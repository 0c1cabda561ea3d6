/*
 * Reads the release manifest from JSON into a ReleaseManifest, stopping at the first problem with
 * a message that names the member at fault. Each platform entry is checked, so one malformed entry
 * refuses the whole manifest even when this machine needs another. Signatures are kept as text
 * here; their form is not examined.
 */
#include "updater/release_manifest.hpp"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/outside_text.hpp"

namespace velto::updater {
namespace {

Failure invalid(const std::string& why) { return fail("invalid release manifest: " + why); }

bool is_web_address(std::string_view url) {
  std::string lower(url.substr(0, 8));
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return (lower.starts_with("http://") && url.size() > 7) || (lower.starts_with("https://") && url.size() > 8);
}

// A member that must be a non-empty text.
Result<std::string> required_text(const nlohmann::json& object, const std::string& key, const std::string& where) {
  auto found = object.find(key);
  if (found == object.end()) return invalid("\"" + where + key + "\" is missing");
  // The type test must come first, since get_ref throws on a value that is not a text.
  if (!found->is_string() || found->get_ref<const std::string&>().empty()) {
    return invalid("\"" + where + key + "\" must be a non-empty text");
  }
  return found->get<std::string>();
}

// A member that may be absent or null, else a text.
Result<std::optional<std::string>> optional_text(const nlohmann::json& object, const std::string& key) {
  auto found = object.find(key);
  // Null counts as absent, while an empty text is kept as a value.
  if (found == object.end() || found->is_null()) return std::optional<std::string>{};
  if (!found->is_string()) return invalid("\"" + key + "\" must be a text");
  return std::optional<std::string>{found->get<std::string>()};
}

}  // namespace

// Chosen when the program is built, not when it runs: a 32-bit x86 build on a 64-bit machine still
// answers "linux-i686".
std::string this_platform_key() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#elif defined(__i386__)
  return "linux-i686";
#elif defined(__arm__)
  return "linux-armv7";
#else
  return "linux-unknown";
#endif
}

Result<ReleaseManifest> parse_release_manifest(std::string_view text) {
  // The false turns exceptions off; broken JSON comes back as a discarded value, tested next.
  nlohmann::json document = nlohmann::json::parse(text, nullptr, false);
  if (document.is_discarded()) return invalid("not valid JSON");
  if (!document.is_object()) return invalid("not a JSON object");
  ReleaseManifest manifest;
  auto version = required_text(document, "version", "");
  if (!version) return version.failure();
  auto parsed = parse_semver(*version);
  if (!parsed) return invalid(parsed.error());
  manifest.version = *version;
  manifest.parsed_version = *parsed;
  auto notes = optional_text(document, "notes");
  if (!notes) return notes.failure();
  manifest.notes = *notes;
  auto date = optional_text(document, "pub_date");
  if (!date) return date.failure();
  manifest.pub_date = *date;
  auto platforms = document.find("platforms");
  if (platforms == document.end()) return invalid("\"platforms\" is missing");
  if (!platforms->is_object()) return invalid("\"platforms\" must be an object");
  for (const auto& [name, entry] : platforms->items()) {
    // The name is passed through cut_outside_text for messages only; the map below is keyed by the
    // name as given. An empty "platforms" object is accepted and leaves the map empty.
    std::string where = "platforms." + cut_outside_text(name) + ".";
    if (!entry.is_object()) return invalid("\"platforms." + cut_outside_text(name) + "\" must be an object");
    auto url = required_text(entry, "url", where);
    if (!url) return url.failure();
    if (!is_web_address(*url)) return invalid("\"" + where + "url\" must be an http or https address");
    auto signature = required_text(entry, "signature", where);
    if (!signature) return signature.failure();
    manifest.platforms.emplace(name, UpdatePackage{*url, *signature});
  }
  return manifest;
}

}  // namespace velto::updater
