// The application configuration compiled into the program (config/): identity, the window "main",
// the updater's settings, the permission table of the shell's own page operations, the default
// icon, and the embedded page files. Built once at start-up, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/image_codec.hpp"
#include "shell/embedded_files.hpp"
#include "updater/semver.hpp"

namespace velto::shell {

struct WindowConfig {
  std::string label;  // "main"
  std::string page;   // "index.html"
  std::string title;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool visible = false;
  bool decorations = true;
  std::string theme;  // "dark"
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool focus = true;
  bool file_drop = true;  // files dropped on the window are reported to the page
  bool shadow = true;
  bool zoom_hotkeys = false;
  bool incognito = false;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;  // release-manifest addresses
  std::string public_key;              // base64 of a minisign public-key file
  std::string windows_install_mode;    // "passive"
  nlohmann::json settings;             // the three above as the updater takes them
};

// One operation of the shell that pages may call, with the window labels it is granted to ("main";
// "*" matches any run of characters). Only pages of our own origin are granted anything.
struct PermissionEntry {
  std::string operation;
  std::vector<std::string> windows;
};

struct PermissionTable {
  std::vector<PermissionEntry> granted;
  // Whether a page of `origin` in the window `window_label` may call `operation`.
  bool permits(std::string_view operation, std::string_view window_label, std::string_view origin) const;
};

struct PackageInfo {
  std::string name;
  updater::SemVer version;
};

struct ApplicationContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  WindowConfig main_window;
  std::optional<std::string> dev_url;  // a development build's page server; none here
  std::vector<std::string> icon_files;
  std::vector<std::string> packaged_programs;
  UpdaterConfig updater;
  PackageInfo package;
  PermissionTable permissions;
  platform::RgbaImage default_icon;                // 32 × 32 RGBA
  std::span<const std::uint8_t> default_icon_png;  // the same image as a PNG (the tray's image)
  EmbeddedFileTable files;
};

// Builds the context from the compiled-in configuration and the given page files. No input or
// output. A built-in value that does not parse is a broken build: it ends the process.
ApplicationContext generated_context(EmbeddedFileTable files);

// Builds the context on a thread of its own with an 8 MiB stack and waits for it.
ApplicationContext run_context_thread(EmbeddedFileTable files);

}  // namespace velto::shell
