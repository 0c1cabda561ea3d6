// The updater module, below the shell, which drives it from the page, and the install tool, which
// borrows its swap. It offers:
//   Updater (this header)      check for a newer release; download, verify, install, relaunch
//   update_endpoint.hpp        whether a build has a release server at all
//   release_manifest.hpp       the manifest's reader;  semver.hpp  versions and their order
//   minisign.hpp               minisign keys and signatures;  update_download.hpp  bounded downloads
//   update_package.hpp         safe unpacking and the swap of the install folder
//   program_version.hpp        what "velto --version" of a folder's program says
//
// The updater: reads the release manifest, compares its version with this program's, downloads the
// package of this platform, checks its minisign signature against the configured public key,
// swaps the install folder with the unpacked package and relaunches the program through the
// restart path. The whole sequence runs in the program (on the updater's own thread when started
// with start_download_and_install), so the window going away cannot cut it short, and the
// upgrading mark that peers see is cleared in every outcome that does not end in a relaunch.
//
// A package is installed only when its signature's trusted comment names the manifest's version
// ("version:<v>"), so a genuinely signed older package cannot be offered under a newer number; a
// package refused for what it is (its signature, its comment or its contents) is not offered again
// while the manifest offers the same one. Before the swap, the unpacked program is asked its version
// ("velto --version"); a package whose program does not report the signed version is refused too.
//
// Not updated in place: a portable installation ("portable.ini" beside the executable) and an
// install folder this user cannot replace; there the install fails with a text and the page sends
// the user to the releases page.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.hpp"
#include "platform/app_dirs.hpp"
#include "updater/minisign.hpp"
#include "updater/release_manifest.hpp"
#include "updater/update_download.hpp"
#include "updater/update_package.hpp"

namespace velto::updater {

// Environment variables that replace the endpoint and the key, honoured by test builds only.
inline constexpr const char* kUpdateEndpointVariable = "VELTO_UPDATE_ENDPOINT";
inline constexpr const char* kUpdatePublicKeyVariable = "VELTO_UPDATE_PUBLIC_KEY";

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // release-manifest addresses; the first that answers is used
  std::string public_key;              // the minisign public-key file, whole in base64
  std::string current_version;
  std::string platform = this_platform_key();
  std::filesystem::path install_dir;  // the self-contained folder of the running program
  std::string executable_name;        // the program inside it, started again after an install
  bool portable = false;
  std::filesystem::path download_dir = std::filesystem::temp_directory_path();
  // A feed that trickles is given up after a minute, a package after ten minutes, whatever size the
  // server declares (the manifest is not signed: its server is not trusted for time either).
  DownloadLimits manifest_limits{std::chrono::seconds(15), std::chrono::seconds(30), 1024 * 1024,
                                 std::chrono::seconds(60)};
  DownloadLimits package_limits{std::chrono::seconds(15), std::chrono::seconds(30), 512ull * 1024 * 1024,
                                std::chrono::seconds(600)};
  // Replaces the system calls that write, sync and rename the downloaded and the unpacked files.
  platform::FileSteps file_steps;
  UnpackLimits unpack_limits;
  // How long the unpacked program may take to tell its version.
  std::chrono::milliseconds version_answer_limit{30000};
};

// The settings of this program: the release-manifest endpoints and the public key of the
// application configuration (or, in a test build, those of the environment), this program's
// version, the folder and name of the running executable, and whether the installation is portable.
Result<UpdaterSettings> updater_settings(std::vector<std::string> endpoints, std::string public_key,
                                         const platform::AppDirs& dirs = platform::system_app_dirs());

// What a check found.
struct UpdateInfo {
  std::string version;
  std::string current_version;
  std::optional<std::string> date;
  std::optional<std::string> body;  // the release notes
  UpdatePackage package;
};

// The page's form: {version, currentVersion, date, body}, or null for no update.
nlohmann::ordered_json update_info_json(const std::optional<UpdateInfo>& info);

// What the program gives the updater.
struct UpdaterHooks {
  // The upgrading flag of the runtime (peers see it in this machine's announcements).
  std::function<void(bool)> set_upgrading;
  // The restart path: ends this process with the restart exit code (2147483647) so that the
  // executable given is started again. Called on the updater's thread.
  std::function<Status(const std::filesystem::path& executable)> restart;
};

enum class InstallOutcome { Installed, NoUpdate };

using CheckAnswer = std::function<void(const Result<std::optional<UpdateInfo>>&)>;

// Download folders are named "velto-update-{pid}-XXXXXX" in the download folder; those of this
// user whose process has ended are removed.
void sweep_download_folders(const std::filesystem::path& download_dir);

// Success when the signature's trusted comment names exactly `version` in a "version:" field.
Status check_signed_version(const MinisignSignature& signature, const SemVer& version, const std::string& version_text);

// What a release's folder must be, as the updater checks the unpacked package and scripts/
// make-release (through velto-install) checks a folder before it signs it: folders and regular
// files only, each file with one name (no link of either kind), no more entries or bytes than
// `unpack_limits` lets an updater unpack from its package, the install marker as an install
// writes it, and a program `executable_name` whose "--version" ends with status 0 within `limit`
// having written the one line "velto <version>". A refusal reads "update package refused: {why}";
// a program that could not be asked (not started, or not ended in time) gives "the update's program
// could not tell its version: {why}".
Status check_release_folder(const std::filesystem::path& folder, const std::string& executable_name,
                            const SemVer& version, const std::string& version_text, std::chrono::milliseconds limit,
                            const UnpackLimits& unpack_limits);

class Updater {
 public:
  // Sweeps the download folders that killed processes left.
  Updater(UpdaterSettings settings, UpdaterHooks hooks);
  ~Updater();  // cancels a running install or check and waits for it
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // The update the manifest offers when its version is newer than this program's; none otherwise.
  Result<std::optional<UpdateInfo>> check(std::stop_token stop = {}) const;

  // The same on the updater's own thread; a call while a check runs gets that check's answer, so
  // one check runs at a time. `answer` is called on that thread and must not start another check.
  void start_check(CheckAnswer answer);

  // Checks again; with an update: marks the program upgrading, downloads, verifies, installs and
  // relaunches. NoUpdate when the second check finds none. The upgrading mark is cleared on every
  // way out but a relaunch.
  Result<InstallOutcome> download_and_install(const DownloadProgress& progress = {}, std::stop_token stop = {});

  // The same on the updater's own thread; `on_done` is called there with the outcome (it must not
  // start another install). Fails at once when an install is under way.
  Status start_download_and_install(DownloadProgress progress, std::function<void(Result<InstallOutcome>)> on_done);

  // Starts the program again through the restart path; a second call while one is under way does
  // nothing.
  Status relaunch();

  const UpdaterSettings& settings() const { return settings_; }

 private:
  Result<InstallOutcome> install_sequence(const DownloadProgress& progress, std::stop_token stop);
  Status install_package(const UpdateInfo& update, const DownloadProgress& progress, std::stop_token stop);
  bool is_refused(const UpdateInfo& update) const;

  UpdaterSettings settings_;
  UpdaterHooks hooks_;
  std::atomic<bool> installing_{false};
  std::atomic<bool> relaunching_{false};
  std::mutex worker_lock_;
  std::jthread worker_;
  mutable std::mutex refused_lock_;
  std::set<std::string> refused_;  // the packages refused, by version, address and signature
  std::mutex check_lock_;
  bool checking_ = false;
  std::vector<CheckAnswer> check_waiters_;
  std::jthread check_worker_;
};

}  // namespace velto::updater
