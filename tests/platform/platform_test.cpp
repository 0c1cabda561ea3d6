/*
 * Runs the platform layer against the real file system, environment and processes: secrets sealed
 * under a key file, per-user folders, whole-file replacement, the machine's name and monitor
 * scale. Tests that write files work inside a TempDir and judge the outcome from permission bits,
 * contents and the number of directory entries left behind. The random source and the file steps
 * are injected where a test needs a failure, a fixed interleaving or a record of the order of
 * calls. The setenv calls change the whole process and are not undone, so tests that run later in
 * the same process see those values.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <optional>
#include <thread>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "platform/app_dirs.hpp"
#include "platform/atomic_file.hpp"
#include "platform/fake/random.hpp"
#include "platform/machine_name.hpp"
#include "platform/monitors.hpp"
#include "platform/secret_protector.hpp"
#include "support/file_steps.hpp"
#include "support/temp_dir.hpp"

namespace velto::platform {
namespace {

namespace fs = std::filesystem;

// Gives the permission bits alone, without the file type. A path that cannot be read gives 0,
// which matches none of the modes expected below, so a missing file fails the comparison.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 0777;
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(SecretProtector, RoundTripsUnderAPrivateKeyFile) {
  test::TempDir dir;
  // Nothing here creates the folders under the temporary one, so protect has to make them along
  // with the key file.
  fs::path key = default_secret_key_file(dir.path() / "data" / kAppIdentifier);
  SodiumSecretProtector protector(key);
  auto sealed = protector.protect("0123456789abcdef");
  ASSERT_TRUE(sealed.ok()) << sealed.error();
  EXPECT_TRUE(is_protected_secret(*sealed));
  EXPECT_EQ(sealed->find("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*sealed, protector.protect("0123456789abcdef").value()) << "a fresh nonce each time";
  EXPECT_EQ(mode_of(key), 0600u);
  EXPECT_EQ(mode_of(key.parent_path()), 0700u);

  // A second protector shares only the path with the first, so it can open the text only with the
  // key stored in the file.
  SodiumSecretProtector reopened(key);
  EXPECT_EQ(reopened.unprotect(*sealed).value(), "0123456789abcdef");
}

TEST(SecretProtector, RefusesOtherKeysDamageAndPlainText) {
  test::TempDir dir;
  SodiumSecretProtector mine(dir.path() / "a" / "secret.key");
  SodiumSecretProtector other(dir.path() / "b" / "secret.key");
  std::string sealed = mine.protect("secret").value();
  // Sealing something first gives `other` a key of its own. Without it the next check would pass
  // merely because no key file exists, not because the key is the wrong one.
  ASSERT_TRUE(other.protect("x").ok());
  EXPECT_FALSE(other.unprotect(sealed).ok());
  std::string damaged = sealed;
  // An 'A' becomes 'B' and anything else becomes 'A', so the character always changes, whatever
  // the random nonce produced.
  damaged[damaged.size() - 3] = damaged[damaged.size() - 3] == 'A' ? 'B' : 'A';
  EXPECT_FALSE(mine.unprotect(damaged).ok());
  EXPECT_FALSE(mine.unprotect("v1:").ok());
  EXPECT_FALSE(mine.unprotect("not tagged").ok());
  SodiumSecretProtector without_key(dir.path() / "c" / "secret.key");
  EXPECT_FALSE(without_key.unprotect(sealed).ok());
  EXPECT_FALSE(fs::exists(dir.path() / "c" / "secret.key")) << "reading never creates a key";
}

TEST(SecretProtector, FailingGeneratorFailsProtection) {
  test::TempDir dir;
  fake::FakeRandom broken;
  // The generator's message must come out of protect unchanged, not wrapped or replaced.
  broken.fail_with("failed to read random bytes: EIO");
  SodiumSecretProtector protector(dir.path() / "secret.key", broken);
  EXPECT_EQ(protector.protect("secret").error(), "failed to read random bytes: EIO");
}

// Draws from the system's generator, but holds the first draw until released: a protector that
// found no key file waits there while another one creates it.
class HeldFirstDraw final : public RandomSource {
 public:
  Status fill(std::span<std::uint8_t> bytes) override {
    // exchange returns the old value, so exactly one caller sees false and waits. Later draws pass
    // straight through, and entered_ is set only once; setting a promise twice throws.
    if (!drawn_.exchange(true)) {
      entered_.set_value();
      released_.wait();
    }
    return system_random().fill(bytes);
  }
  // May be called once per object, since a second get_future on the same promise throws. The time
  // limit turns a protector that never draws into a false result instead of a hang.
  bool wait_until_drawing() {
    return entered_.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }
  // Must be called exactly once: until then the first draw stays blocked and joining its thread
  // would hang, and a second call throws.
  void release() { release_.set_value(); }

 private:
  std::atomic<bool> drawn_{false};
  std::promise<void> entered_;
  std::promise<void> release_;
  // Takes its future from release_, so it has to be declared after it: members are initialised in
  // declaration order.
  std::shared_future<void> released_ = release_.get_future().share();
};

TEST(SecretProtector, TwoProtectorsCreatingTheKeyAtOnceEndWithOneKey) {
  test::TempDir dir;
  fs::path key = dir.path() / "data" / "secret.key";
  HeldFirstDraw held;
  SodiumSecretProtector late(key, held);
  SodiumSecretProtector early(key);
  // Written by the racer thread and read only after join, so it needs no lock.
  std::optional<Result<std::string>> late_sealed;
  std::thread racer([&] { late_sealed.emplace(late.protect("late secret")); });
  // The answer is kept and asserted only after join. An ASSERT returns from the test at once, and
  // destroying a thread that is still joinable terminates the program.
  const bool drawing = held.wait_until_drawing();  // `late` found no key file and draws a key of its own
  auto early_sealed = early.protect("early secret");
  held.release();
  racer.join();
  ASSERT_TRUE(drawing) << "the late protector never drew a key";
  ASSERT_TRUE(early_sealed.ok()) << early_sealed.error();
  ASSERT_TRUE(late_sealed && late_sealed->ok()) << (late_sealed ? late_sealed->error() : "no result");
  // Each protector opens what the other sealed. Had `late` gone on using the key it drew itself,
  // both of these checks would fail.
  EXPECT_EQ(late.unprotect(*early_sealed).value_or("unreadable"), "early secret");
  EXPECT_EQ(early.unprotect(late_sealed->value()).value_or("unreadable"), "late secret");
  SodiumSecretProtector reopened(key);
  EXPECT_EQ(reopened.unprotect(late_sealed->value()).value_or("unreadable"), "late secret");
  EXPECT_EQ(std::distance(fs::directory_iterator(key.parent_path()), fs::directory_iterator()), 1)
      << "no temporary key file is left";
}

TEST(AppDirs, XdgFoldersNamedAfterTheIdentifier) {
  setenv("XDG_CONFIG_HOME", "/tmp/velto-xdg/config", 1);
  // The XDG rules accept absolute paths only, so this value is passed over and the data folder
  // falls back to .local/share under HOME.
  setenv("XDG_DATA_HOME", "relative/ignored", 1);
  setenv("XDG_STATE_HOME", "/tmp/velto-xdg/state", 1);
  setenv("HOME", "/home/someone", 1);
  const AppDirs& dirs = system_app_dirs();
  EXPECT_EQ(dirs.config_dir().value(), fs::path("/tmp/velto-xdg/config/com.qorin.velto"));
  EXPECT_EQ(dirs.data_dir().value(), fs::path("/home/someone/.local/share/com.qorin.velto"));
  EXPECT_EQ(dirs.log_dir().value(), fs::path("/tmp/velto-xdg/state/com.qorin.velto/logs"));
  EXPECT_EQ(dirs.executable_path().value().filename(), "platform_test");
}

TEST(AppDirs, PrivateFolderIsOwnerOnly) {
  test::TempDir dir;
  fs::path config = dir.path() / "a" / "b" / kAppIdentifier;
  ASSERT_TRUE(create_private_dir(config).ok());
  EXPECT_EQ(mode_of(config), 0700u);
  // Loosens the folder to 0744, so the second call meets an existing folder and must tighten it
  // back to 0700.
  fs::permissions(config, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(create_private_dir(config).ok());
  EXPECT_EQ(mode_of(config), 0700u);
}

TEST(AtomicFile, ReplacesWholeWithModeAndLeavesNoTemporary) {
  test::TempDir dir;
  fs::path target = dir.path() / "layout.json";
  ASSERT_TRUE(replace_file(target, "first", 0600).ok());
  ASSERT_TRUE(replace_file(target, "second", 0600).ok());
  EXPECT_EQ(read_text(target), "second");
  EXPECT_EQ(mode_of(target), 0600u);
  // A missing parent folder is an error; replace_file does not create it. The count below confirms
  // this, since layout.json is the only entry left.
  auto refused = replace_file(dir.path() / "missing" / "layout.json", "x", 0600);
  EXPECT_FALSE(refused.ok());
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

// The bytes must be on disk before the rename makes them the target, and the rename itself before
// the call answers; the mode is the caller's, not the temporary file's 0600.
TEST(AtomicFile, WritesSyncsClosesRenamesThenSyncsTheFolderAndKeepsTheMode) {
  test::TempDir dir;
  fs::path target = dir.path() / "layout.json";
  std::vector<std::string> steps;
  const FileSteps recorder = test::recording_file_steps(steps);
  ASSERT_TRUE(replace_file(target, "contents", 0640, recorder).ok());
  // The whole list is compared, so an extra, missing or reordered step fails. The checks after it
  // show that the recorder still carries out the real work.
  EXPECT_EQ(steps, (std::vector<std::string>{"write file", "fsync file", "close", "rename", "fsync folder"}));
  EXPECT_EQ(read_text(target), "contents");
  EXPECT_EQ(mode_of(target), 0640u);
}

TEST(MachineNameSources, RunsTheHostnameCommand) {
  auto output = system_machine_name_sources().run_hostname();
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->exit_code, 0);
  EXPECT_FALSE(output->standard_output.empty());
  // A variable set to nothing reads as an empty string, while one that is not set reads as
  // nullopt.
  setenv("VELTO_TEST_VARIABLE", "", 1);
  EXPECT_EQ(system_machine_name_sources().environment("VELTO_TEST_VARIABLE"), "");
  EXPECT_EQ(system_machine_name_sources().environment("VELTO_TEST_UNSET_VARIABLE"), std::nullopt);
}

TEST(Monitors, ScaleFromXResources) {
  struct Case {
    const char* resources;
    double scale;
  };
  // The scale is the dpi over 96: 144 / 96 = 1.5 and 120 / 96 = 1.25. Other resource lines are
  // skipped, and a dpi that is not a number, is negative or is absent gives 1.0.
  for (const Case& c : {Case{"Xft.dpi:\t144\n", 1.5}, Case{"Xcursor.size: 24\nXft.dpi: 120\n", 1.25},
                        Case{"Xft.dpi:\tzero\n", 1.0}, Case{"Xft.dpi: -5\n", 1.0}, Case{"", 1.0}}) {
    EXPECT_DOUBLE_EQ(scale_from_xresources(c.resources), c.scale) << c.resources;
  }
}

TEST(Monitors, NoDisplayFails) {
  // Constructing the source with an unreachable display is allowed; the failure shows up as an
  // error from each query.
  X11MonitorSource source(":9999");
  EXPECT_FALSE(source.monitors().ok());
  EXPECT_FALSE(source.primary_monitor().ok());
}

}  // namespace
}  // namespace velto::platform
