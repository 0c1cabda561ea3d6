/*
 * Finds a newer release through its manifest and replaces the install folder with the signed
 * package named there. An install repeats the check, then verifies the signature's comment,
 * downloads the archive, verifies it, unpacks it into a staging folder, examines the result and
 * swaps it in; a failed step ends the sequence. Packages refused for what they are go into a set
 * that later checks consult, so the check and install threads share it under its own mutex. One
 * atomic flag admits a single install at a time, whether it runs on the caller's thread or on the
 * updater's.
 */
#include "updater/updater.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <system_error>

#include "common/build_flavour.hpp"
#include "common/outside_text.hpp"
#include "common/version.hpp"
#include "layout/ids.hpp"
#include "platform/atomic_file.hpp"
#include "updater/program_version.hpp"

namespace velto::updater {
namespace fs = std::filesystem;
namespace {

// Used both to build folder names and to recognise them in the sweep, so the two sides must keep
// the same form.
constexpr std::string_view kDownloadFolderPrefix = "velto-update-";

// A private folder for the download, removed with what it holds.
class DownloadFolder {
 public:
  // The pid in the name lets a later sweep tell whether the owner still runs. mkdtemp replaces the
  // six X's in place, so it needs a writable, null-terminated buffer rather than the string
  // itself.
  static Result<DownloadFolder> create(const fs::path& parent) {
    std::string pattern = (parent / (std::string(kDownloadFolderPrefix) + std::to_string(::getpid()) + "-XXXXXX")).string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr) return fail("failed to create a download folder in " + parent.string());
    return DownloadFolder(buffer.data());
  }
  // The source path is cleared explicitly because a moved-from path has no guaranteed value; if it
  // kept the old one, its destructor would delete the folder the new object owns.
  DownloadFolder(DownloadFolder&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  DownloadFolder& operator=(DownloadFolder&&) = delete;
  ~DownloadFolder() {
    std::error_code ignored;
    if (!path_.empty()) fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  explicit DownloadFolder(fs::path path) : path_(std::move(path)) {}
  fs::path path_;
};

// Clears the upgrading mark when the install sequence leaves without relaunching.
class UpgradingMark {
 public:
  explicit UpgradingMark(const std::function<void(bool)>& set) : set_(set) {}
  // Also reports false when raise() was not reached, so an install that ends before the mark is
  // set still calls the hook once.
  ~UpgradingMark() {
    if (!kept_ && set_) set_(false);
  }
  void raise() {
    if (set_) set_(true);
  }
  void keep() { kept_ = true; }
  UpgradingMark(const UpgradingMark&) = delete;
  UpgradingMark& operator=(const UpgradingMark&) = delete;

 private:
  // A reference, not a copy: the function passed in must outlive the mark. The install sequence
  // passes a member of the updater.
  const std::function<void(bool)>& set_;
  bool kept_ = false;
};

// The pid in a download folder's name; none for a name of another form.
std::optional<pid_t> download_folder_owner(std::string_view name) {
  if (!name.starts_with(kDownloadFolderPrefix)) return std::nullopt;
  name.remove_prefix(kDownloadFolderPrefix.size());
  const std::size_t dash = name.find('-');
  // After the prefix there must be one to nine digits, a dash and six more characters. For
  // "4321-a1B2c3" the dash is at 4 and the size is 11, so 11 - 4 = 7 fits. Nine digits at most
  // keep the sum below within a 32-bit pid.
  if (dash == 0 || dash == std::string_view::npos || dash > 9 || name.size() - dash != 7) return std::nullopt;
  pid_t pid = 0;
  for (char c : name.substr(0, dash)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + (c - '0');
  }
  return pid;
}

// The folder's entries are folders and regular files of one name each: a link of either kind
// would be refused by every updater that unpacks the package; and so would more entries or bytes
// than it unpacks, entries counted as make-release's tar writes them ("./" for the folder, each
// name after "./", a name too long for its header after an entry of its own).
Status check_plain_entries(const fs::path& folder, const UnpackLimits& limits) {
  std::error_code error;
  // Starts at one for the "./" entry of the folder itself, so an empty folder already counts as
  // one.
  std::uint64_t entries = 1;
  std::uint64_t bytes = 0;
  // A failed increment sets the error and ends the loop, so the error must be examined after it;
  // otherwise a partly read folder would pass as complete.
  for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::recursive_directory_iterator();
       it.increment(error)) {
    const std::string relative = it->path().lexically_relative(folder).string();
    struct stat info {};
    const std::string shown = "the entry \"" + cut_outside_text(relative) + "\"";
    // lstat describes the entry itself; stat would follow a symbolic link and hide it from the
    // link test below.
    if (::lstat(it->path().c_str(), &info) != 0) return fail("failed to read " + it->path().string() + ": " + std::strerror(errno));
    constexpr std::size_t kHeaderName = 100;  // a longer name takes an entry of its own before it
    // The sum is the name's length as the archive writes it. A file with a 98-character path gives
    // 2 + 98 = 100 and counts once; a folder with the same path gives 101 and counts twice.
    entries += 2 + relative.size() + (S_ISDIR(info.st_mode) ? 1 : 0) > kHeaderName ? 2 : 1;  // "./", a folder's "/"
    if (entries > limits.max_entries) return fail("update package refused: more than " + std::to_string(limits.max_entries) + " entries");
    if (S_ISLNK(info.st_mode)) return fail("update package refused: " + shown + " is a link");
    // Folders leave the loop here because they add no bytes and their link count is commonly above
    // one, which the hard-link test would refuse.
    if (S_ISDIR(info.st_mode)) continue;
    if (!S_ISREG(info.st_mode)) return fail("update package refused: " + shown + " is not a file or a folder");
    if (info.st_nlink != 1) return fail("update package refused: " + shown + " is a hard link");
    bytes += static_cast<std::uint64_t>(info.st_size);
    // Tested after each file, so the walk stops at the first one that passes the limit. A total
    // equal to the limit is accepted.
    if (bytes > limits.max_bytes) return fail("update package refused: more than " + std::to_string(limits.max_bytes) + " bytes unpacked");
  }
  if (error) return fail("failed to read " + folder.string() + ": " + error.message());
  return success();
}

// The folder's program must report the version its signature names. A program that could not be
// asked (not started, or too slow on a busy machine) is not held against the package.
Status check_program_version(const fs::path& program, const SemVer& version, const std::string& version_text,
                             std::chrono::milliseconds limit) {
  const ProgramVersion asked = read_program_version(program, limit);
  if (!asked.version) {
    // This text deliberately lacks the "update package refused: " start that install_package looks
    // for, so the same package can be offered and tried again.
    if (!asked.answered) return fail("the update's program could not tell its version: " + asked.version.error());
    return fail("update package refused: " + asked.version.error());
  }
  auto reported = parse_semver(*asked.version);
  // Compares parsed versions rather than raw text; an answer that does not parse counts as a
  // mismatch.
  if (!reported || !(*reported == version)) {
    return fail("update package refused: its " + program.filename().string() + " reports version " +
                cut_outside_text(*asked.version) + ", not the signed " + cut_outside_text(version_text));
  }
  return success();
}

// The newlines keep the three parts apart. A package published again under the same version but
// with another address or signature gets a new identity, so an earlier refusal does not cover it.
std::string package_identity(const UpdateInfo& update) {
  return update.version + '\n' + update.package.url + '\n' + update.package.signature;
}

}  // namespace

// The order matters: entries are examined first and the program is started last, so nothing from
// the folder runs before the links, limits, program file and marker have passed.
Status check_release_folder(const fs::path& folder, const std::string& executable_name, const SemVer& version,
                            const std::string& version_text, std::chrono::milliseconds limit,
                            const UnpackLimits& unpack_limits) {
  if (Status plain = check_plain_entries(folder, unpack_limits); !plain) return plain;
  struct stat info {};
  if (::lstat((folder / executable_name).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return fail("update package refused: it holds no " + executable_name);
  }
  // The marker must match the expected text exactly; an unreadable marker is treated like a
  // missing one.
  const std::optional<std::string> marker = platform::read_whole_file(folder / kInstallMarkerName);
  if (!marker || *marker != kInstallMarkerText) {
    return fail(std::string("update package refused: it holds no ") + kInstallMarkerName + " as an install writes it");
  }
  return check_program_version(folder / executable_name, version, version_text, limit);
}

// Works by name, type and owner alone, and ignores removal errors: a folder that cannot be removed
// stays for a later sweep.
void sweep_download_folders(const fs::path& download_dir) {
  std::error_code ignored;
  for (const auto& entry : fs::directory_iterator(download_dir, ignored)) {
    const std::optional<pid_t> owner = download_folder_owner(entry.path().filename().string());
    if (!owner) continue;
    struct stat info {};
    // lstat keeps a symbolic link with a matching name from being taken for a folder, and folders
    // of other users are left alone.
    if (::lstat(entry.path().c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid()) continue;
    // Signal 0 sends nothing and just tests whether the process exists; EPERM means it exists but
    // belongs to someone else. The test for a positive pid is needed because kill with 0 addresses
    // the caller's own process group. If a pid has been reused by another process, the folder is
    // kept.
    if (*owner > 0 && (::kill(*owner, 0) == 0 || errno == EPERM)) continue;  // its process still runs
    fs::remove_all(entry.path(), ignored);
  }
}

// Reads the comment as it stands and does not verify it, so install_package calls
// verify_trusted_comment first.
Status check_signed_version(const MinisignSignature& signature, const SemVer& version, const std::string& version_text) {
  std::optional<std::string> signed_version;
  for (const auto& [key, value] : trusted_comment_fields(signature.trusted_comment)) {
    if (key != "version") continue;
    // A second version field is refused even when it repeats the first, so the answer cannot
    // depend on which one is read.
    if (signed_version) return fail("update refused: its signature names more than one version");
    signed_version = value;
  }
  if (!signed_version) return fail("update refused: its signature does not name its version");
  auto parsed = parse_semver(*signed_version);
  if (!parsed || !(*parsed == version)) {
    return fail("update refused: its signature is for version " + cut_outside_text(*signed_version) +
                ", not for the offered " + cut_outside_text(version_text));
  }
  return success();
}

Result<UpdaterSettings> updater_settings(std::vector<std::string> endpoints, std::string public_key,
                                         const platform::AppDirs& dirs) {
  UpdaterSettings settings;
  settings.endpoints = std::move(endpoints);
  settings.public_key = std::move(public_key);
  settings.current_version = kVersion;
  auto executable = dirs.executable_path();
  if (!executable) return fail("failed to read current exe path: " + executable.error());
  // Folder and name are stored apart because the swap works on the folder, while relaunch joins
  // the two again to start the program.
  settings.install_dir = executable->parent_path();
  settings.executable_name = executable->filename().string();
  auto portable = layout::is_portable_mode(dirs);
  if (!portable) return portable.failure();
  settings.portable = *portable;
  if (is_test_build()) {
    // A variable that is unset or empty leaves the configured value in place. A set endpoint
    // replaces the whole list, so there is no fallback to the configured addresses.
    if (const char* endpoint = std::getenv(kUpdateEndpointVariable); endpoint && *endpoint) {
      settings.endpoints = {endpoint};
    }
    if (const char* key = std::getenv(kUpdatePublicKeyVariable); key && *key) settings.public_key = key;
  }
  return settings;
}

nlohmann::ordered_json update_info_json(const std::optional<UpdateInfo>& info) {
  if (!info) return nullptr;
  // What the release server wrote is outside text.
  auto shown = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(cut_outside_text(*text)) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json json;
  json["version"] = cut_outside_text(info->version);
  // This version comes from the program's own settings, not from the server, so it is passed on
  // uncut.
  json["currentVersion"] = info->current_version;
  json["date"] = shown(info->date);
  json["body"] = shown(info->body);
  return json;
}

// The sweep reads the member, since the parameter has already been moved from.
Updater::Updater(UpdaterSettings settings, UpdaterHooks hooks)
    : settings_(std::move(settings)), hooks_(std::move(hooks)) {
  sweep_download_folders(settings_.download_dir);
}

// The check thread is moved out under the lock but joined without it: that thread takes
// check_lock_ to collect its waiters, so joining while holding the lock could deadlock.
Updater::~Updater() {
  std::jthread check;
  {
    std::lock_guard hold(check_lock_);
    check = std::move(check_worker_);
  }
  if (check.joinable()) {
    check.request_stop();
    check.join();
  }
  // Holding this lock during the join is possible because the install thread's own steps do not
  // take it.
  std::lock_guard hold(worker_lock_);
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

bool Updater::is_refused(const UpdateInfo& update) const {
  std::lock_guard hold(refused_lock_);
  return refused_.contains(package_identity(update));
}

// Endpoints are tried in order, and the first one that delivers a text decides. If the first
// address fails and the second answers, the second is used; a manifest that does not parse ends
// the check without trying the rest.
Result<std::optional<UpdateInfo>> Updater::check(std::stop_token stop) const {
  auto current = parse_semver(settings_.current_version);
  if (!current) return current.failure();
  if (settings_.endpoints.empty()) return fail("no release manifest address is configured");
  std::string last_error;
  for (const auto& endpoint : settings_.endpoints) {
    auto text = download_text(endpoint, settings_.manifest_limits, stop);
    if (!text) {
      last_error = text.error();
      continue;
    }
    auto manifest = parse_release_manifest(*text);
    if (!manifest) return manifest.failure();
    // Equal versions count as no update. This comes before the platform lookup, so a manifest
    // without a package for this platform is an error only when its version is newer.
    if (compare_semver(manifest->parsed_version, *current) <= 0) return std::optional<UpdateInfo>{};
    auto package = manifest->platforms.find(settings_.platform);
    if (package == manifest->platforms.end()) {
      return fail("the release manifest offers version " + cut_outside_text(manifest->version) +
                  " but no package for " + settings_.platform);
    }
    UpdateInfo update{manifest->version, settings_.current_version, manifest->pub_date, manifest->notes, package->second};
    // A refused package looks like no update to the caller, until the manifest offers another
    // version, address or signature.
    if (is_refused(update)) return std::optional<UpdateInfo>{};
    return std::optional<UpdateInfo>{std::move(update)};
  }
  // Reached when no endpoint delivered a text; the list is not empty here, so this is the last
  // address's error.
  return fail(last_error);
}

void Updater::start_check(CheckAnswer answer) {
  std::lock_guard hold(check_lock_);
  check_waiters_.push_back(std::move(answer));
  // The answer is already queued, so the running check will deliver it.
  if (checking_) return;
  checking_ = true;
  // With checking_ false the earlier thread has left its locked section, so this join cannot
  // deadlock on check_lock_; it may still wait for that thread's answers to return.
  if (check_worker_.joinable()) check_worker_.join();  // a finished earlier check
  check_worker_ = std::jthread([this](std::stop_token stop) {
    const Result<std::optional<UpdateInfo>> found = check(stop);
    std::vector<CheckAnswer> waiting;
    {
      std::lock_guard hold_waiters(check_lock_);
      // Taking the waiters and clearing the flag under one lock leaves no gap: a caller either
      // joins this batch or finds checking_ false and starts a new check.
      waiting.swap(check_waiters_);
      checking_ = false;
    }
    // Answers run without the lock, so a slow one does not block callers that are queuing.
    for (const CheckAnswer& waiter : waiting) {
      if (waiter) waiter(found);
    }
  });
}

Result<InstallOutcome> Updater::download_and_install(const DownloadProgress& progress, std::stop_token stop) {
  // The exchange sets the flag and tells whether it was set before, in one step, so two
  // simultaneous callers cannot both pass. start_download_and_install uses the same flag.
  if (installing_.exchange(true)) return fail("an update is already being installed");
  auto outcome = install_sequence(progress, std::move(stop));
  installing_ = false;
  return outcome;
}

// Portable mode and the folder's replaceability are tested before any network access. The mark is
// created first so that its destructor covers each return below.
Result<InstallOutcome> Updater::install_sequence(const DownloadProgress& progress, std::stop_token stop) {
  UpgradingMark mark(hooks_.set_upgrading);
  if (settings_.portable) {
    return fail("this is a portable installation (portable.ini beside the program); install the update by hand");
  }
  if (auto replaceable = check_install_replaceable(settings_.install_dir); !replaceable) return replaceable.failure();
  auto update = check(stop);
  if (!update) return update.failure();
  if (!*update) return InstallOutcome::NoUpdate;
  mark.raise();
  if (auto installed = install_package(**update, progress, stop); !installed) return installed.failure();
  // Without a restart hook the new files are in place while the old program keeps running, so the
  // mark is cleared on return.
  if (!hooks_.restart) return InstallOutcome::Installed;
  if (auto restarted = relaunch(); !restarted) {
    return fail("the update to " + cut_outside_text((*update)->version) + " is installed, but the relaunch failed: " +
                restarted.error());
  }
  mark.keep();  // the process ends; the new one starts unmarked
  return InstallOutcome::Installed;
}

// Failures fall into two kinds: those passed through refuse() block this package for later checks,
// while the others, such as a failed download or a missing staging folder, leave it open to
// another try.
Status Updater::install_package(const UpdateInfo& update, const DownloadProgress& progress, std::stop_token stop) {
  // What the package is refuses it for this manifest; a download that fails may be tried again.
  auto refuse = [&](Status refusal) {
    std::lock_guard hold(refused_lock_);
    refused_.insert(package_identity(update));
    return refusal;
  };
  // A bad key is a fault of this program's settings, not of the package, so it is not recorded as
  // a refusal.
  auto key = parse_minisign_public_key(settings_.public_key);
  if (!key) return fail("the updater's public key is unusable: " + key.error());
  auto signature = parse_minisign_signature(update.package.signature);
  if (!signature) return refuse(fail("the update's signature is unusable: " + signature.error()));
  auto version = parse_semver(update.version);
  if (!version) return refuse(version.failure());
  // The comment's own signature can be verified without the archive, so a package with the wrong
  // version is refused before anything is downloaded.
  if (auto comment = verify_trusted_comment(*key, *signature); !comment) return refuse(comment);
  if (auto bound = check_signed_version(*signature, *version, update.version); !bound) return refuse(bound);
  // Lives until the function returns, so the archive is removed on success and on failure alike.
  auto folder = DownloadFolder::create(settings_.download_dir);
  if (!folder) return folder.failure();
  fs::path archive = folder->path() / "package.tar.gz";
  if (auto got = download_file(update.package.url, archive, settings_.package_limits, progress, stop,
                               settings_.file_steps);
      !got) {
    return got;
  }
  // The whole archive is verified before unpacking, so no unverified content reaches the staging
  // folder.
  if (auto verified = verify_minisign_file(*key, *signature, archive, settings_.package_limits.max_bytes); !verified) {
    return refuse(verified);
  }
  auto staged = make_staging_dir(settings_.install_dir);
  if (!staged) return staged.failure();
  // From here one status is carried through the steps: each runs only if the previous ones
  // succeeded, and a failure falls through to the shared cleanup at the end.
  auto unpacked = unpack_tar_gz(archive, *staged, settings_.unpack_limits, settings_.file_steps);
  if (unpacked) unpacked = write_install_marker(*staged);  // an uninstall still knows the folder
  if (unpacked) {
    unpacked = check_release_folder(*staged, settings_.executable_name, *version, update.version,
                                    settings_.version_answer_limit, settings_.unpack_limits);
  }
  // The start of the text is what separates a refusal from a passing failure, so changing that
  // wording in the checks would change which packages are remembered.
  if (!unpacked && unpacked.error().starts_with("update package refused: ")) unpacked = refuse(unpacked);
  // The last point at which a stop request counts; once the swap begins, the install is carried
  // through.
  if (unpacked && stop.stop_requested()) unpacked = fail("the update was cancelled");
  if (unpacked) unpacked = swap_install_folder(settings_.install_dir, *staged);
  if (!unpacked) {
    std::error_code ignored;
    fs::remove_all(*staged, ignored);
  }
  return unpacked;
}

Status Updater::start_download_and_install(DownloadProgress progress,
                                           std::function<void(Result<InstallOutcome>)> on_done) {
  std::lock_guard hold(worker_lock_);
  if (installing_.exchange(true)) return fail("an update is already being installed");
  // The flag was clear, so the earlier thread has finished its install and this waits at most for
  // its on_done to return.
  if (worker_.joinable()) worker_.join();  // a finished earlier run
  worker_ = std::jthread([this, progress = std::move(progress), on_done = std::move(on_done)](std::stop_token stop) {
    auto outcome = install_sequence(progress, stop);
    installing_ = false;
    if (on_done) on_done(std::move(outcome));
  });
  return success();
}

Status Updater::relaunch() {
  if (!hooks_.restart) return fail("relaunching is not available");
  // A second caller gets success without a second restart. The flag is reset only on failure,
  // which allows another try.
  if (relaunching_.exchange(true)) return success();
  Status restarted = hooks_.restart(settings_.install_dir / settings_.executable_name);
  if (!restarted) relaunching_ = false;
  return restarted;
}

}  // namespace velto::updater
