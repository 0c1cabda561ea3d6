// The updater against a loopback HTTP server of the test: checks, downloads with their failures
// (404, a stalled server, a truncated answer), signatures of the right and the wrong key, the
// version the signature names, releases made by scripts/make-release, the install swap in a
// temporary folder, the upgrading mark and the relaunch through the restart path.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "common/outside_text.hpp"
#include "updater/update_download.hpp"
#include "updater/updater.hpp"
#include "support/file_steps.hpp"
#include "support/http_server.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "updater/fixtures.hpp"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpRoute;
using test::SigningKey;
using test::TarBuilder;
using test::TempDir;
using test::write_text;

// Downloads the same body twice: once to follow the progress callback, whose count may not fall
// and must end at the 300000 bytes of the body, and once with recorded file steps to see the order
// in which the file is put in place.
TEST(UpdateDownload, FetchesTextAndFilesWithProgress) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.listening());
  std::string body(300000, 'b');
  server.route("/file", HttpRoute{200, body, std::nullopt, std::nullopt});
  TempDir folder;
  std::uint64_t last = 0;
  std::optional<std::uint64_t> total;
  auto got = download_file(server.url("/file"), folder.path() / "f", DownloadLimits{},
                           [&](std::uint64_t received, std::optional<std::uint64_t> whole) {
                             EXPECT_GE(received, last);
                             last = received;
                             total = whole;
                           });
  ASSERT_TRUE(got.ok()) << got.error();
  EXPECT_EQ(test::read_file_bytes(folder.path() / "f"), body);
  EXPECT_EQ(last, body.size());
  EXPECT_EQ(total, body.size());

  // The bytes are on disk before the rename makes them the file.
  std::vector<std::string> steps;
  // The recorder notes the name of each file step in `steps`. With fsync before the rename, a
  // crash cannot leave the final name on a file whose bytes had not reached the disk.
  const platform::FileSteps recorder = test::recording_file_steps(steps);
  ASSERT_TRUE(download_file(server.url("/file"), folder.path() / "g", DownloadLimits{}, {}, {}, recorder).ok());
  EXPECT_EQ(steps, (std::vector<std::string>{"write file", "fsync file", "close", "rename"}));
  EXPECT_EQ(test::read_file_bytes(folder.path() / "g"), body);
  // The exact set of names also shows that no temporary file of either download stays behind.
  EXPECT_EQ(test::file_names_in(folder.path()), (std::set<std::string>{"f", "g"}));
}

// The overall limit holds whatever size the server declares (a 512 MiB package that trickles is
// given up at the limit, not after the time its size would take). The test waits a bounded time
// for the download to end and stops it otherwise, so a limit that does not hold fails it here.
TEST(UpdateDownload, GivesUpAtTheOverallLimitWhateverSizeTheServerDeclares) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.listening());
  // The route announces 512 MiB but holds 100 bytes and stalls after 10, so the transfer cannot
  // end by itself. The manifest route does the same with 1 MiB.
  server.route("/trickle", HttpRoute{200, std::string(100, 'p'), std::size_t{512} << 20, 10});
  server.route("/manifest", HttpRoute{200, std::string(100, 'm'), std::size_t{1} << 20, 10});
  TempDir folder;
  // The other limits are set so wide that they cannot end the transfer first: the size cap of 1
  // GiB lies above the 512 MiB announced, and 3600 s is far longer than the test waits. That
  // leaves the last value, the 1 s for the whole transfer, which the expected errors name.
  const DownloadLimits limits{2s, 3600s, 1ull << 30, 1s};
  std::stop_source stop;
  auto file = std::async(std::launch::async, [&] {
    return download_file(server.url("/trickle"), folder.path() / "f", limits, {}, stop.get_token());
  });
  auto text = std::async(std::launch::async, [&] { return download_text(server.url("/manifest"), limits, stop.get_token()); });
  // Both waits share one deadline, so together they take 30 s at the longest, not 30 s for each
  // download.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  const bool ended = file.wait_until(deadline) == std::future_status::ready &&
                     text.wait_until(deadline) == std::future_status::ready;
  // The stop has to come before the assertion. The destructor of a future from std::async waits
  // for its task, so leaving the test with a download still running would hang here instead of
  // failing.
  stop.request_stop();
  ASSERT_TRUE(ended) << "the downloads were still running after 30 s";
  const Status file_got = file.get();
  const Result<std::string> text_got = text.get();
  ASSERT_FALSE(file_got.ok());
  EXPECT_EQ(file_got.error(), "download of " + server.url("/trickle") + " failed: timed out after 1 s");
  ASSERT_FALSE(text_got.ok());
  EXPECT_EQ(text_got.error(), "download of " + server.url("/manifest") + " failed: timed out after 1 s");
  EXPECT_FALSE(fs::exists(folder.path() / "f"));
}

TEST(UpdateDownload, EndsEveryBadAnswerInAnError) {
  test::LoopbackHttpServer server;
  ASSERT_TRUE(server.listening());
  server.route("/truncated", HttpRoute{200, std::string(5000, 't'), 20000, std::nullopt});
  server.route("/stalled", HttpRoute{200, std::string(5000, 's'), std::nullopt, 100});
  server.route("/big", HttpRoute{200, std::string(5000, 'g'), std::nullopt, std::nullopt});
  server.route("/error", HttpRoute{500, "oops", std::nullopt, std::nullopt});
  // The cap of 4096 bytes is meant for /big, whose body has 5000. The 1 s limits keep the stalled
  // case short.
  DownloadLimits limits{1s, 1s, 4096};
  struct Case {
    std::string path;
    std::string error;
  };
  // /missing has no route on the server, which answers it with 404. /truncated announces 20000
  // bytes and ends after 5000, while /stalled goes quiet after 100 without closing, so the two end
  // in different errors.
  const Case cases[] = {
      {"/missing", "HTTP 404"},
      {"/error", "HTTP 500"},
      {"/truncated", "Transferred a partial file"},
      {"/stalled", "Timeout was reached"},
      {"/big", "larger than 4096 bytes"},
  };
  TempDir folder;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    DownloadLimits room = limits;
    // The truncated and stalled bodies also have 5000 bytes. Under the cap of 4096 they could be
    // refused for their size, which would hide the failure their case is about, so they get 1 MiB.
    if (c.path != "/big") room.max_bytes = 1 << 20;
    auto got = download_file(server.url(c.path), folder.path() / "f", room);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().starts_with("download of " + server.url(c.path) + " failed: ")) << got.error();
    EXPECT_NE(got.error().find(c.error), std::string::npos) << got.error();
    EXPECT_FALSE(fs::exists(folder.path() / "f"));  // nothing half-written is left
  }
  // A file address must fail although such a file may well exist on the machine. The second
  // address is a loopback port on which no server is expected, so the connection itself fails.
  auto refused_scheme = download_text("file:///etc/hostname", limits);
  ASSERT_FALSE(refused_scheme.ok());
  auto closed_port = download_text("http://127.0.0.1:1/x", limits);
  ASSERT_FALSE(closed_port.ok());
}

// A trusted comment as releases carry it.
std::string release_comment(const std::string& version) {
  // The fields are separated by tabs, and the updater reads the version from them. minisign signs
  // the trusted comment together with the file's signature, so the version cannot be changed
  // without signing again.
  return "timestamp:1797000000\tfile:package.tar.gz\tversion:" + version;
}

// What the program's hooks saw.
struct HookLog {
  // The hooks take this lock because an install started with start_download_and_install calls them
  // from the updater's own thread.
  std::mutex lock;
  std::vector<bool> upgrading;
  std::vector<fs::path> restarts;
  // What the restart hook answers. Left as built it stands for success; a test that wants a failed
  // relaunch assigns an error before the install.
  Status restart_answer;
};

// Every test starts with an old install, a signed package of 0.9.14 and a manifest that offers it.
// A test changes what the server says with publish or route, builds an Updater from settings() and
// hooks(), and then looks at the install folder, the hook log and the server's hit counts. The
// server, the log and the folders last for the whole test, so loops over cases clear or rebuild
// what the case before them changed.
class UpdaterLoopback : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_minisign()) VELTO_SKIP_WITHOUT_FIXTURE("the minisign program (Debian package minisign)");
    ASSERT_TRUE(server_.listening());
    ASSERT_TRUE(key_.made() && other_key_.made());
    fs::create_directory(install_);
    write_text(install_ / "velto", "old program");
    write_text(install_ / "velto-input-helper", "old helper");
    // This file is missing from the package, so it tells a replaced folder from one into which the
    // new files were merely copied.
    write_text(install_ / "only-in-old", "x");
    // The program in the package is a shell script that prints its version, because the updater
    // runs the unpacked program with --version before it swaps the folders.
    TarBuilder()
        .entry("./", "", '5', 0755)
        .entry("./velto", new_program_, '0', 0755)
        .entry("./velto-input-helper", "new helper", '0', 0755)
        .entry("./resources/", "", '5', 0755)
        .entry("./resources/notes.txt", "release notes")
        .write_gz(package_);
    // Publishing comes after the archive is written, since both the bytes served and the signature
    // are taken from the file on disk.
    publish("0.9.14", test::read_file_bytes(package_), signed_for("0.9.14"));
  }

  // Signs package_ as it lies on disk at the time of the call. A test that writes another archive
  // there must do so before it signs, or the signature belongs to the earlier bytes. `by` chooses
  // another key for the wrong-key case; null means the key whose public half is in the settings.
  std::string signed_for(const std::string& version, const SigningKey* by = nullptr) {
    return (by ? *by : key_).sign(package_, false, release_comment(version));
  }

  // Serves the manifest of `version` and the package bytes with their signature text.
  void publish(const std::string& version, const std::string& bytes, const std::string& signature,
               HttpRoute package_route = {}) {
    // The body given in the route is overwritten, while its status, announced length and stall
    // point stay. A caller can therefore pass HttpRoute{200, "", std::nullopt, 10} and get the
    // package bytes stalling after 10.
    package_route.body = bytes;
    server_.route("/package.tar.gz", package_route);
    // The nested braces become JSON objects because nlohmann::json reads a list of pairs that
    // start with a string as an object. The package sits under the key of the platform the test
    // runs on, as the updater looks for no other.
    nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster crossing"},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{this_platform_key(), {{"url", server_.url("/package.tar.gz")}, {"signature", signature}}}}}};
    server_.route("/latest.json", HttpRoute{200, manifest.dump(), std::nullopt, std::nullopt});
  }

  // The running version is a pre-release of 0.9.13, so both 0.9.13 and 0.9.14 are newer. The
  // limits are short to keep failing transfers quick; tests that need one limit to act alone widen
  // the others in their copy.
  UpdaterSettings settings() {
    UpdaterSettings s;
    s.endpoints = {server_.url("/latest.json")};
    s.public_key = key_.public_key_base64();
    s.current_version = "0.9.13-beta.99";
    s.install_dir = install_;
    s.executable_name = "velto";
    // Downloads go into the folder that also holds the install, so one listing of it shows
    // leftovers of the download and of the swap.
    s.download_dir = folder_.path();
    s.manifest_limits = {2s, 1s, 1 << 20};
    s.package_limits = {2s, 1s, 1 << 20};
    return s;
  }

  // The hooks hold a pointer to the fixture. The updaters are locals of the test bodies and end
  // before the fixture does, which keeps that pointer valid for callbacks made while an updater is
  // being destroyed.
  UpdaterHooks hooks() {
    return UpdaterHooks{[this](bool on) {
                          std::lock_guard hold(log_.lock);
                          log_.upgrading.push_back(on);
                        },
                        [this](const fs::path& executable) {
                          std::lock_guard hold(log_.lock);
                          log_.restarts.push_back(executable);
                          return log_.restart_answer;
                        }};
  }

  // Besides the old contents this compares the exact names in the test's folder. A test that puts
  // another archive there has to remove it before calling this, and folders for releases belong in
  // a TempDir of their own.
  void expect_install_untouched() {
    EXPECT_EQ(test::read_file_bytes(install_ / "velto"), "old program");
    EXPECT_TRUE(fs::exists(install_ / "only-in-old"));
    // Nothing is left beside the install or in the download folder.
    EXPECT_EQ(test::file_names_in(folder_.path()), (std::set<std::string>{"install", "package.tar.gz"}));
  }

  // Declared first because install_ and package_ take their paths from it when they are
  // initialised. It is also destroyed last of these members, after the server has gone.
  TempDir folder_;
  fs::path install_ = folder_.path() / "install";
  fs::path package_ = folder_.path() / "package.tar.gz";
  const std::string new_program_ = test::program_of_version("0.9.14");
  test::LoopbackHttpServer server_;
  SigningKey key_;
  SigningKey other_key_;
  HookLog log_;
};

// The environment make-release is run with here: the build's velto-install.
std::string make_release_tool() { return "VELTO_INSTALL_TOOL='" + std::string(VELTO_INSTALL_TOOL) + "' "; }

// A check reads the manifest alone: the later versions are published with empty package bytes and
// the signature text "sig", and are still found or passed over by their version.
TEST_F(UpdaterLoopback, CheckFindsANewerReleaseOnly) {
  Updater updater(settings(), hooks());
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ(update_info_json(*found).dump(),
            R"({"version":"0.9.14","currentVersion":"0.9.13-beta.99","date":"2026-12-01T10:00:00Z","body":"Faster crossing"})");

  // The same version, a lower pre-release and a lower release are no news. beta.9 against beta.99
  // is compared as a number.
  for (const char* version : {"0.9.13-beta.99", "0.9.13-beta.9", "0.9.12"}) {
    publish(version, "", "sig");
    auto none = updater.check();
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_FALSE(none->has_value()) << version;
    EXPECT_EQ(update_info_json(*none), nullptr);
  }
  // As text, beta.100 would sort before beta.99; as numbers, 100 is the greater. The plain 0.9.13
  // published after it ranks above its own pre-releases.
  publish("0.9.13-beta.100", "", "sig");
  EXPECT_TRUE(updater.check()->has_value());
  publish("0.9.13", "", "sig");
  EXPECT_TRUE(updater.check()->has_value());

  // The version is newer, but the manifest names just another platform. That is reported as an
  // error and not as the absence of an update.
  server_.route("/latest.json", HttpRoute{200, R"({"version": "1.0.0", "platforms": {"other-os": {"url": "http://a/b",
      "signature": "s"}}})", std::nullopt, std::nullopt});
  EXPECT_EQ(updater.check().error(),
            "the release manifest offers version 1.0.0 but no package for " + this_platform_key());
  server_.route("/latest.json", HttpRoute{200, "{nope", std::nullopt, std::nullopt});
  EXPECT_EQ(updater.check().error(), "invalid release manifest: not valid JSON");
  server_.route("/latest.json", HttpRoute{404, "", std::nullopt, std::nullopt});
  EXPECT_EQ(updater.check().error(), "download of " + server_.url("/latest.json") + " failed: HTTP 404");

  // A feed that starts and never finishes is given up by the whole-transfer limit.
  server_.route("/latest.json", HttpRoute{200, R"({"version": "1.0.0", "platforms": {}})", std::nullopt, 5});
  auto patient = settings();
  // 3600 s for the second limit rules out the stall timeout, so the 1 s for the whole transfer has
  // to end it.
  patient.manifest_limits = {2s, 3600s, 1 << 20, 1s};
  auto given_up = Updater(patient, hooks()).check();
  ASSERT_FALSE(given_up.ok());
  EXPECT_NE(given_up.error().find("timed out after 1 s"), std::string::npos) << given_up.error();

  // Text from the feed reaches an error cut short.
  const std::string long_version = "1.0.0-" + std::string(800000, 'x');
  server_.route("/latest.json", HttpRoute{200, nlohmann::json{{"version", long_version}, {"platforms",
      nlohmann::json::object()}}.dump(), std::nullopt, std::nullopt});
  // The version is a valid pre-release of 800006 characters, so the check gets as far as looking
  // for a package. The error must hold the same cut text that cut_outside_text gives.
  auto cut = updater.check();
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error(), "the release manifest offers version " + cut_outside_text(long_version) + " but no package for " +
                             this_platform_key());
  server_.route("/latest.json", HttpRoute{200, nlohmann::json{{"version", "x" + long_version}, {"platforms",
      nlohmann::json::object()}}.dump(), std::nullopt, std::nullopt});
  // The leading x makes the text no version at all, which takes another path to an error. That
  // path must cut the text as well: under 400 characters remain of more than 800000.
  EXPECT_LT(updater.check().error().size(), 400u);
}

// Fifty checks are asked for while the first request hangs. The server must see one request, and
// all fifty callbacks must get the same answer.
TEST_F(UpdaterLoopback, ChecksAskedWhileOneRunsShareItsAnswer) {
  server_.route("/latest.json", HttpRoute{200, R"({"version": "1.0.0", "platforms": {}})", std::nullopt, 5});
  auto stalled = settings();
  // With an hour on both time limits, the check cannot time out during the test, so the answer has
  // to come from the cancellation.
  stalled.manifest_limits = {2s, 3600s, 1 << 20, 3600s};
  std::mutex lock;
  std::vector<std::string> answers;
  // The callback may run on the updater's thread, hence the lock. "found" stands for a check that
  // ended without an error, whether or not it offers an update.
  auto answer = [&](const Result<std::optional<UpdateInfo>>& found) {
    std::lock_guard hold(lock);
    answers.push_back(found ? "found" : found.error());
  };
  {
    Updater updater(stalled, hooks());
    // The loop below this waits until the request has reached the server, so that destroying the
    // updater interrupts a transfer under way and not a check that has yet to begin.
    for (int i = 0; i < 50; ++i) updater.start_check(answer);
    while (server_.hits("/latest.json") < 1) std::this_thread::sleep_for(10ms);
  }  // destroying the updater cancels the check
  EXPECT_EQ(server_.hits("/latest.json"), 1);
  // The answers can be read without the lock, as the updater that made the callbacks is gone. The
  // count shows that a cancelled check still answers everyone who asked.
  ASSERT_EQ(answers.size(), 50u);
  for (const std::string& got : answers) EXPECT_EQ(got, answers.front());
  EXPECT_NE(answers.front().find("cancelled"), std::string::npos) << answers.front();

  // A check after the last one ended asks the feed again.
  answers.clear();
  publish("0.9.14", test::read_file_bytes(package_), signed_for("0.9.14"));
  Updater updater(settings(), hooks());
  std::promise<void> second;
  // The answer is stored before the promise is set, so once the wait returns the vector holds it.
  // The third check starts after the second has answered, and so cannot share its answer.
  updater.start_check([&](const Result<std::optional<UpdateInfo>>& found) {
    answer(found);
    second.set_value();
  });
  second.get_future().wait();
  std::promise<void> third;
  updater.start_check([&](const Result<std::optional<UpdateInfo>>& found) {
    answer(found);
    third.set_value();
  });
  third.get_future().wait();
  EXPECT_EQ(answers, (std::vector<std::string>{"found", "found"}));
}

// The release server's texts reach the update card cut (a valid pre-release may be 800,000
// characters long).
TEST_F(UpdaterLoopback, CutsTheServersTextsForThePage) {
  const std::string version = "1.0.0-" + std::string(800008, 'a');
  nlohmann::json manifest = {
      {"version", version},
      {"notes", std::string(5000, 'n')},
      {"pub_date", std::string(5000, 'd')},
      {"platforms", {{this_platform_key(), {{"url", server_.url("/package.tar.gz")}, {"signature", "sig"}}}}}};
  // No package has to be served for this, as the check does not fetch it and takes the signature
  // text as it comes.
  server_.route("/latest.json", HttpRoute{200, manifest.dump(), std::nullopt, std::nullopt});
  Updater updater(settings(), hooks());
  auto found = updater.check();
  ASSERT_TRUE(found.ok()) << found.error();
  ASSERT_TRUE(found->has_value());
  const nlohmann::ordered_json shown = update_info_json(*found);
  // The limit counts the ellipsis: 6 characters of "1.0.0-", the limit less 7 of a, and the
  // ellipsis add up to kOutsideTextLimit. Body and date have no prefix, so they keep the limit
  // less 1.
  EXPECT_EQ(shown["version"], "1.0.0-" + std::string(kOutsideTextLimit - 7, 'a') + "…");
  EXPECT_EQ(shown["body"], std::string(kOutsideTextLimit - 1, 'n') + "…");
  EXPECT_EQ(shown["date"], std::string(kOutsideTextLimit - 1, 'd') + "…");
  // The running program's own version comes from the settings and is shown whole.
  EXPECT_EQ(shown["currentVersion"], "0.9.13-beta.99");
}

// The whole good path in one call: check, download, signature, unpacking, swap, relaunch. The call
// returns here because the restart hook merely records the path; the mark therefore stays set, as
// nothing ends this process.
TEST_F(UpdaterLoopback, InstallsAGoodPackageAndRelaunchesTheNewProgram) {
  Updater updater(settings(), hooks());
  std::uint64_t progress = 0;
  auto outcome = updater.download_and_install([&](std::uint64_t received, auto) { progress = received; });
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, InstallOutcome::Installed);
  // The last progress report must equal the size of the package, so the page can reach its full
  // bar.
  EXPECT_EQ(progress, fs::file_size(package_));
  EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
  EXPECT_EQ(test::read_file_bytes(install_ / "velto-input-helper"), "new helper");
  EXPECT_EQ(test::read_file_bytes(install_ / "resources/notes.txt"), "release notes");
  // The folder was exchanged whole: a file that existed in the old install alone is gone.
  EXPECT_FALSE(fs::exists(install_ / "only-in-old"));
  struct stat info {};
  ASSERT_EQ(::stat((install_ / "velto").c_str(), &info), 0);
  // The execute bits come from the mode 0755 in the archive entry. Without them the relaunch could
  // not start the new program.
  EXPECT_EQ(info.st_mode & 0111, 0111u);
  // The old folder and the download are gone once the swap succeeded.
  EXPECT_EQ(test::file_names_in(folder_.path()), (std::set<std::string>{"install", "package.tar.gz"}));
  // Marked upgrading until the relaunch ends this process; the restart starts the new program.
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{true}));
  EXPECT_EQ(log_.restarts, (std::vector<fs::path>{install_ / "velto"}));
  // The page's own relaunch after the install does not start a second program.
  EXPECT_TRUE(updater.relaunch().ok());
  // The count is still 1 from the install itself, so this relaunch succeeded without calling the
  // restart hook again.
  EXPECT_EQ(log_.restarts.size(), 1u);
}

TEST_F(UpdaterLoopback, RefusesBadPackagesAndLeavesTheInstallAndTheMarkAsTheyWere) {
  std::string good = test::read_file_bytes(package_);
  std::string signature = signed_for("0.9.14");
  std::string tampered = good;
  // Flipping one bit in the middle keeps the length, so a comparison of sizes would miss the
  // change and the signature has to catch it.
  tampered[tampered.size() / 2] ^= 0x20;
  fs::path unsigned_archive = folder_.path() / "unsafe.tar.gz";
  // This archive is signed with the right key for the right version. It gets past the signature,
  // and the refusal has to come from looking at its entries; the same holds for the archive
  // without a velto program.
  TarBuilder().entry("velto", "x", '0', 0755).entry("../escape", "x").write_gz(unsigned_archive);
  std::string unsafe = test::read_file_bytes(unsigned_archive);
  std::string unsafe_signature = key_.sign(unsigned_archive, false, release_comment("0.9.14"));
  // The path is used again for the next archive, which works because the bytes and the signature
  // of the first are already held in strings.
  TarBuilder().entry("other-program", "x", '0', 0755).write_gz(unsigned_archive);
  std::string no_program = test::read_file_bytes(unsigned_archive);
  std::string no_program_signature = key_.sign(unsigned_archive, false, release_comment("0.9.14"));
  // expect_install_untouched compares the exact names in this folder, so the helper archive has to
  // go before the cases run.
  fs::remove(unsigned_archive);
  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;
    int status;
    std::optional<std::size_t> announced_length;
    std::optional<std::size_t> stall_after;
    std::string error;
  };
  const auto none = std::optional<std::size_t>{};
  const std::string mismatch = "signature verification failed: the package does not match its signature";
  // "Truncated file" is served as a complete answer of half the bytes and fails at the signature.
  // "Truncated answer" announces 1000 bytes more than it sends and fails in the transfer.
  // "Stalled" stops halfway and runs into the 1 s limit of the settings.
  const std::vector<Case> cases = {
      {"tampered", tampered, signature, 200, none, none, mismatch},
      {"wrong key", good, signed_for("0.9.14", &other_key_), 200, none, none, "signature was made with a different key"},
      {"truncated file", good.substr(0, good.size() / 2), signature, 200, none, none, mismatch},
      {"truncated answer", good, signature, 200, good.size() + 1000, none, "Transferred a partial file"},
      {"stalled", good, signature, 200, none, good.size() / 2, "Timeout was reached"},
      {"not found", good, signature, 404, none, none, "failed: HTTP 404"},
      {"garbled signature", good, "untrusted comment: x\nAAAA\n", 200, none, none, "the update's signature is unusable"},
      {"escaping entry", unsafe, unsafe_signature, 200, none, none,
       "update package refused: the entry \"../escape\" would land"},
      {"no program", no_program, no_program_signature, 200, none, none, "update package refused: it holds no velto"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HttpRoute route;
    route.status = c.status;
    route.announced_length = c.announced_length;
    route.stall_after = c.stall_after;
    publish("0.9.14", c.bytes, c.signature, route);
    log_.upgrading.clear();
    // An updater remembers a package it refused and does not offer it again, so each case gets one
    // of its own. The log is cleared for a similar reason: it is shared by the cases.
    Updater updater(settings(), hooks());
    auto outcome = updater.download_and_install();
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    expect_install_untouched();
    EXPECT_FALSE(log_.upgrading.empty());
    // The last entry is what matters: whatever was reported before it, the program must not stay
    // marked as upgrading after a refusal.
    EXPECT_EQ(log_.upgrading.back(), false);  // cleared by the program itself
    EXPECT_TRUE(log_.restarts.empty());
  }
}

// download_and_install makes a check of its own before it fetches anything. Here the feed offers
// just the running version, as if the release had been withdrawn after the page's check.
TEST_F(UpdaterLoopback, EndsTheMarkWhenTheSecondCheckFindsNothing) {
  publish("0.9.13-beta.99", "", "sig");
  Updater updater(settings(), hooks());
  auto outcome = updater.download_and_install();
  ASSERT_TRUE(outcome.ok()) << outcome.error();
  EXPECT_EQ(*outcome, InstallOutcome::NoUpdate);
  // The mark is cleared although this call had not set it, so a mark set earlier by the page does
  // not stay.
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{false}));
  EXPECT_EQ(server_.hits("/package.tar.gz"), 0);
  expect_install_untouched();
}

TEST_F(UpdaterLoopback, GivesUpAPackageThatNeverEndsAndClearsTheMark) {
  auto patient = settings();
  // Of the time limits, the 1 s for the whole transfer is the one that can act: the package stalls
  // after 10 bytes, and the stall limit is an hour.
  patient.package_limits = {2s, 3600s, 1 << 20, 1s};
  publish("0.9.14", test::read_file_bytes(package_), signed_for("0.9.14"),
          HttpRoute{200, "", std::nullopt, 10});
  // The promise is declared before the updater and so outlives it. If the wait below fails, the
  // updater's destructor cancels the download, and the callback still has a promise to set.
  std::promise<Result<InstallOutcome>> done;
  auto ended = done.get_future();
  Updater updater(patient, hooks());
  ASSERT_TRUE(updater.start_download_and_install({}, [&](Result<InstallOutcome> outcome) {
                       done.set_value(std::move(outcome));
                     }).ok());
  // Destroying the updater stops a download that outlives the wait.
  ASSERT_EQ(ended.wait_for(30s), std::future_status::ready) << "the install was still running after 30 s";
  auto outcome = ended.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("timed out after 1 s"), std::string::npos) << outcome.error();
  // The outcome is handed over after the mark has been cleared, so the log is complete as soon as
  // the future is ready.
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{true, false}));
  expect_install_untouched();
  EXPECT_TRUE(updater.check()->has_value()) << "a download that failed may be tried again";
}

TEST_F(UpdaterLoopback, RefusesAPackageSignedForAnotherVersionAndDoesNotOfferItAgain) {
  std::string bytes = test::read_file_bytes(package_);
  struct Case {
    const char* what;
    std::string comment;
    std::string error;
  };
  // "0.9.14+2" differs from the offer in its build part alone, which has no rank in version order
  // but still makes it another version here. In "file:version:0.9.14" the field is called file,
  // and its value must not be taken for a version field.
  const Case cases[] = {
      {"an older release", release_comment("0.9.0"), "update refused: its signature is for version 0.9.0, not for the offered 0.9.14"},
      {"another build", release_comment("0.9.14+2"), "is for version 0.9.14+2, not for the offered 0.9.14"},
      {"no version", "timestamp:1797000000\tfile:package.tar.gz", "update refused: its signature does not name its version"},
      {"two versions", "version:0.9.14 " + release_comment("0.9.0"), "update refused: its signature names more than one version"},
      {"a version in a value", "file:version:0.9.14", "does not name its version"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.upgrading.clear();
    publish("0.9.14", bytes, key_.sign(package_, false, c.comment));
    Updater updater(settings(), hooks());
    // The check still offers the package, since the version in the signature is compared when the
    // install begins.
    ASSERT_TRUE(updater.check()->has_value());
    auto outcome = updater.download_and_install();
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    // No case reaches the download, so the count stays 0 over the whole loop. The signature text
    // is part of the manifest, and its comment can be read before the package is fetched.
    EXPECT_EQ(server_.hits("/package.tar.gz"), 0) << "refused before the download";
    expect_install_untouched();
    EXPECT_EQ(log_.upgrading, (std::vector<bool>{true, false}));
    auto again = updater.check();
    ASSERT_TRUE(again.ok()) << again.error();
    // The refusal is remembered by this updater, so the same updater has to be asked again. The
    // install that follows finds nothing to do instead of failing a second time.
    EXPECT_FALSE(again->has_value()) << "the refused package is not offered again";
    EXPECT_EQ(*updater.download_and_install(), InstallOutcome::NoUpdate);
  }
  // Fields may come in any order, separated by blanks or tabs.
  publish("0.9.14", bytes, key_.sign(package_, false, "version:0.9.14 timestamp:1"));
  // A blank separates the fields here, and the version comes first. This also shows that a comment
  // without a file field is accepted.
  Updater updater(settings(), hooks());
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
}

// A refused package that its publisher signs again (same version, same address) is offered again by
// the running program: the refusal holds for that signature only.
TEST_F(UpdaterLoopback, OffersARefusedPackageAgainOnceItIsSignedAgain) {
  const std::string good = test::read_file_bytes(package_);
  const fs::path other_archive = folder_.path() / "other.tar.gz";
  // The program inside says 0.9.13 while the signature names 0.9.14. The signature therefore
  // holds, and the refusal comes later, when the unpacked program is asked for its version.
  TarBuilder().entry("velto", test::program_of_version("0.9.13"), '0', 0755).write_gz(other_archive);
  const std::string old_program = test::read_file_bytes(other_archive);
  const std::string old_program_signature = key_.sign(other_archive, false, release_comment("0.9.14"));
  fs::remove(other_archive);
  struct Case {
    const char* what;
    std::string bytes;
    std::string signature;
  };
  // The two cases are refused at different points, the first before the download and the second
  // after unpacking. Both kinds of refusal must be lifted by a new signature.
  const Case refused[] = {
      {"signed for another version", good, key_.sign(package_, false, release_comment("0.9.0"))},
      {"its program is another version", old_program, old_program_signature},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    // The case before this one ended with an install of the new program, so the old folder is
    // built again.
    fs::remove_all(install_);
    fs::create_directory(install_);
    write_text(install_ / "velto", "old program");
    publish("0.9.14", c.bytes, c.signature);
    Updater updater(settings(), hooks());
    ASSERT_FALSE(updater.download_and_install().ok());
    EXPECT_FALSE(updater.check()->has_value());
    // Version and address are the same as in the refused offer; the signature, and in the second
    // case the package bytes, are different.
    publish("0.9.14", good, signed_for("0.9.14"));
    auto again = updater.check();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_TRUE(again->has_value()) << "the package signed again is offered";
    auto installed = updater.download_and_install();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
  }
}

// Releases made by scripts/make-release: a new one installs; an older one replayed under a newer
// manifest, and one whose comment names another version, are refused.
TEST_F(UpdaterLoopback, InstallsAReleaseOfMakeReleaseAndRefusesAReplayedOne) {
  const fs::path script = fs::path(VELTO_SOURCE_DIR) / "scripts" / "make-release";
  TempDir releases;  // beside the test's folder, which must hold only the install
  // One install folder serves for both releases; make_release rewrites its program for the version
  // asked for.
  const fs::path release_install = releases.path() / "release-install";
  fs::create_directories(release_install / "resources");
  write_text(release_install / kInstallMarkerName, std::string(kInstallMarkerText));  // as make install writes it
  write_text(release_install / "velto-input-helper", "released helper");
  write_text(release_install / "resources" / "notes.txt", "notes");
  // The folder's program is built as `version`, and the release is made for it.
  auto make_release = [&](const std::string& version, const fs::path& out) {
    write_text(release_install / "velto", test::program_of_version(version));
    fs::permissions(release_install / "velto", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // The base URL is the server's address with the name of the output folder, and the archive is
    // served under that same path below. The url that the script writes into the manifest thus
    // leads to this server without any editing.
    std::string command = make_release_tool() + "'" + script.string() + "' --base-url '" + server_.url("/" + out.filename().string()) + "' '" +
                          release_install.string() + "' " + version + " '" + key_.secret_path().string() + "' '" +
                          out.string() + "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    const std::string name = "velto-" + version + "-" + this_platform_key() + ".tar.gz";
    server_.route("/" + out.filename().string() + "/" + name,
                  HttpRoute{200, test::read_file_bytes(out / name), std::nullopt, std::nullopt});
    // The manifest is returned parsed, so that a test can change a field of it before serving it,
    // as a dishonest feed would.
    return nlohmann::json::parse(test::read_file_bytes(out / "latest.json"));
  };
  auto serve = [&](const nlohmann::json& manifest) {
    server_.route("/latest.json", HttpRoute{200, manifest.dump(), std::nullopt, std::nullopt});
  };

  nlohmann::json old_release = make_release("0.9.0", releases.path() / "old");
  EXPECT_EQ(old_release["version"], "0.9.0");
  const std::string old_signature = old_release["platforms"][this_platform_key()]["signature"];
  // The signature is carried as plain text, tabs included. The closing newline in the search shows
  // that version is the last field of the comment.
  EXPECT_NE(old_signature.find("\tfile:velto-0.9.0-" + this_platform_key() + ".tar.gz\tversion:0.9.0\n"),
            std::string::npos)
      << old_signature;
  // The version in the manifest is not covered by the signature and can be rewritten freely. The
  // version in the signed comment still says 0.9.0, and comparing the two exposes the old package.
  old_release["version"] = "99.0.0";
  serve(old_release);
  // This one updater is used to the end of the test, so the later installs also show that an
  // earlier refusal does not block a different offer.
  Updater updater(settings(), hooks());
  auto replayed = updater.download_and_install();
  ASSERT_FALSE(replayed.ok());
  EXPECT_EQ(replayed.error(), "update refused: its signature is for version 0.9.0, not for the offered 99.0.0");
  expect_install_untouched();
  EXPECT_FALSE(updater.check()->has_value());

  nlohmann::json release = make_release("0.9.14", releases.path() / "new");
  // The manifest is copied and just its version changed, so the signature and the address are
  // those of the good release.
  nlohmann::json other_version = release;
  other_version["version"] = "0.9.15";
  serve(other_version);
  EXPECT_EQ(updater.download_and_install().error(),
            "update refused: its signature is for version 0.9.14, not for the offered 0.9.15");
  expect_install_untouched();

  // This is the signature that was refused a moment ago, now under the version it names. The
  // install succeeds, so the refusal under 0.9.15 does not carry over to the offer of 0.9.14.
  serve(release);
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(test::read_file_bytes(install_ / "velto"), test::program_of_version("0.9.14"));
  EXPECT_EQ(test::read_file_bytes(install_ / "resources" / "notes.txt"), "notes");

  std::string help;
  FILE* out = ::popen(("'" + script.string() + "' --help").c_str(), "r");
  ASSERT_NE(out, nullptr);
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, out) != nullptr) help += buffer;
  // The output is read to its end before the pipe is closed, so the script can finish writing and
  // its exit status is its own.
  EXPECT_EQ(::pclose(out), 0);
  EXPECT_TRUE(help.starts_with("Usage: scripts/make-release [--base-url URL] INSTALL_DIR VERSION SECRET_KEY OUT_DIR\n"))
      << help;
}

// An install folder that make install wrote stays one that make uninstall removes after an update
// from a package without the install marker.
TEST_F(UpdaterLoopback, AnUpdatedInstallIsOneThatUninstallRemoves) {
  // The old install has the marker and the package has none, so the marker found after the update
  // must come from the updater.
  write_text(install_ / kInstallMarkerName, std::string(kInstallMarkerText));
  Updater updater(settings(), hooks());
  auto installed = updater.download_and_install();
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
  EXPECT_EQ(test::read_file_bytes(install_ / kInstallMarkerName), kInstallMarkerText);
  TempDir home;  // the menu entries the uninstall looks at
  // The two variables point the uninstall at an empty home, which keeps it away from the menu
  // entries of the user who runs the tests.
  const std::string uninstall = "XDG_DATA_HOME='" + (home.path() / "data").string() + "' XDG_CONFIG_HOME='" +
                                (home.path() / "config").string() + "' '" + VELTO_INSTALL_TOOL + "' uninstall '" +
                                install_.string() + "' >/dev/null";
  EXPECT_EQ(std::system(uninstall.c_str()), 0);
  EXPECT_FALSE(fs::exists(install_));
}

// The install folder may be named through a link, as tar takes it: what is checked is the folder it
// leads to, the same that is packed.
TEST_F(UpdaterLoopback, MakeReleaseTakesAnInstallFolderNamedThroughALink) {
  const fs::path script = fs::path(VELTO_SOURCE_DIR) / "scripts" / "make-release";
  TempDir releases;
  const fs::path folder = releases.path() / "release-install";
  fs::create_directories(folder);
  write_text(folder / kInstallMarkerName, std::string(kInstallMarkerText));
  write_text(folder / "velto", test::program_of_version("0.9.14"));
  fs::permissions(folder / "velto", fs::perms::owner_all);
  // The script is given the name of the link. A check that looked at the link itself would find
  // neither the marker nor the program.
  fs::create_directory_symlink(folder, releases.path() / "named");
  const fs::path out = releases.path() / "out";
  const std::string command = make_release_tool() + "'" + script.string() + "' '" + (releases.path() / "named").string() +
                              "' 0.9.14 '" + key_.secret_path().string() + "' '" + out.string() + "' >/dev/null";
  // No --base-url is given here, so the test also covers a run of the script without that option.
  EXPECT_EQ(std::system(command.c_str()), 0) << command;
  EXPECT_TRUE(fs::exists(out / "latest.json"));
}

// A folder holding more entries or bytes than an updater unpacks from a package is refused by
// make-release, which writes nothing; one holding just as many entries as the updater unpacks, long
// names included, is taken by both.
TEST_F(UpdaterLoopback, MakeReleaseRefusesAFolderLargerThanAnUpdaterUnpacks) {
  const fs::path script = fs::path(VELTO_SOURCE_DIR) / "scripts" / "make-release";
  TempDir releases;
  fs::path folder;
  const fs::path out = releases.path() / "out";
  // Default limits, the ones the messages below are built from. The test takes its numbers from
  // them, so it follows a change of the limits.
  const UnpackLimits limits;
  // Sets the shared `folder`, which the helpers below read when they are called. After
  // make_folder("big") they work on the new folder without further change.
  auto make_folder = [&](const char* name) {
    folder = releases.path() / name;
    fs::create_directories(folder);
    write_text(folder / kInstallMarkerName, std::string(kInstallMarkerText));
    write_text(folder / "velto", test::program_of_version("0.9.14"));
    fs::permissions(folder / "velto", fs::perms::owner_all);
  };
  make_folder("many");
  // "./", the marker, velto, a folder whose name takes an entry of its own, and the fillers.
  ASSERT_TRUE(fs::create_directory(folder / std::string(98, 'd')));
  // With "./" in front and "/" behind, the folder name of 98 letters takes 101 bytes, one more
  // than the 100 of a tar header's name field. tar therefore writes an extra entry for it, which
  // makes five entries besides the fillers.
  const std::uint64_t fillers = limits.max_entries - 5;
  for (std::uint64_t i = 0; i < fillers; ++i) {
    const int fd = ::open((folder / ("f" + std::to_string(i))).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
  }
  // Unpacking would sync what it writes to disk, which takes long for so many files. The
  // replacement reports success without doing it; the counting of entries is not touched.
  platform::FileSteps no_sync;
  no_sync.sync = [](int) { return 0; };
  // Packs the current folder into package_ and unpacks it with the updater's own function, into a
  // folder that is deleted on return. The status says what the updater makes of a package of this
  // folder.
  auto unpacked = [&]() -> Status {
    const std::string tar = "tar -C '" + folder.string() + "' --owner=0 --group=0 --numeric-owner -czf '" + package_.string() + "' .";
    if (std::system(tar.c_str()) != 0) return fail("tar failed");
    TempDir target;
    return unpack_tar_gz(package_, target.path(), limits, no_sync);
  };
  // The script's error output is joined to its standard output, so the complaint ends up in
  // `said`. The text is appended, so a caller that reuses the string clears it first. True means
  // that the script ran and ended with status 0.
  auto make_release = [&](std::string& said) {
    const std::string command = make_release_tool() + "'" + script.string() + "' '" + folder.string() + "' 0.9.14 '" +
                                key_.secret_path().string() + "' '" + out.string() + "' 2>&1";
    FILE* run = ::popen(command.c_str(), "r");
    char buffer[512];
    while (run != nullptr && std::fgets(buffer, sizeof buffer, run) != nullptr) said += buffer;
    return run != nullptr && ::pclose(run) == 0;
  };
  // At the limit, check-release alone is asked, which judges the folder without making and signing
  // a release of it.
  const std::string check = "'" + std::string(VELTO_INSTALL_TOOL) + "' check-release '" + folder.string() + "' 0.9.14";
  EXPECT_EQ(std::system(check.c_str()), 0) << "as many entries as the updater unpacks";
  Status at_limit = unpacked();
  EXPECT_TRUE(at_limit) << at_limit.error();

  // One empty file brings the count to the limit plus one. The script and the updater must then
  // refuse in the same words, which shows that they count alike.
  write_text(folder / "one-more", "");
  const std::string over = "update package refused: more than " + std::to_string(limits.max_entries) + " entries";
  std::string said;
  EXPECT_FALSE(make_release(said));
  EXPECT_NE(said.find(over), std::string::npos) << said;
  EXPECT_FALSE(fs::exists(out)) << "nothing is written";
  Status beyond = unpacked();
  EXPECT_EQ(beyond ? std::string() : beyond.error(), over);

  // Bytes: a sparse file one byte past what the updater unpacks (a package of it is not made here).
  make_folder("big");
  {
    const int fd = ::open((folder / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate sets the length without writing data, so the file is counted as one byte over the
    // limit while it takes next to no disk space.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(limits.max_bytes + 1)), 0);
    ::close(fd);
  }
  said.clear();
  EXPECT_FALSE(make_release(said));
  EXPECT_NE(said.find("update package refused: more than " + std::to_string(limits.max_bytes) + " bytes unpacked"),
            std::string::npos)
      << said;
  EXPECT_FALSE(fs::exists(out)) << "nothing is written";
}

// make-release asks the updater's own check before it signs: each folder the updater would refuse
// a package of, for what the folder holds or what its program answers, is refused first and nothing
// is written; so is one without the install marker, which the updater would write itself.
TEST_F(UpdaterLoopback, MakeReleaseRefusesEachFolderTheUpdaterRefuses) {
  const fs::path script = fs::path(VELTO_SOURCE_DIR) / "scripts" / "make-release";
  TempDir releases;
  const fs::path release_install = releases.path() / "release-install";
  const fs::path out = releases.path() / "out";
  const std::string good = test::program_of_version("0.9.14");
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string complaint;      // make-release's
    std::string updater_error;  // the updater's, for a package of the folder; empty: it installs
  };
  // Returns a function that writes the program later, once the case's folder exists. Text and mode
  // are captured by value because the parameters are gone by then.
  auto program = [](std::string text, fs::perms mode = fs::perms::owner_all) {
    return [text, mode](const fs::path& folder) {
      write_text(folder / "velto", text);
      fs::permissions(folder / "velto", mode);
    };
  };
  // Writes a program that would be accepted and then makes one change, so the change is the sole
  // reason for a refusal. `more` is captured by value, as it is a parameter; `program` and `good`
  // live as long as the cases do.
  auto beside_good = [&](std::function<void(const fs::path&)> more) {
    return [&, more](const fs::path& folder) {
      program(good)(folder);
      more(folder);
    };
  };
  // The order matters: the two marker cases end in an install that replaces the old program, and a
  // refused case after them would fail expect_install_untouched. A new case that the updater
  // refuses belongs before them.
  const Case cases[] = {
      {"an older build", program(test::program_of_version("0.9.13-beta.99")),
       "its velto reports version 0.9.13-beta.99, not the signed 0.9.14", "update package refused: its velto reports"},
      {"a failing program", program("#!/bin/sh\necho 'velto 0.9.14'\nexit 3\n"), "--version ended with status 3",
       "--version ended with status 3"},
      {"a second line", program("#!/bin/sh\necho 'velto 0.9.14'\necho 'and more'\n"), "--version answered more than one line",
       "--version answered more than one line"},
      {"another answer", program("#!/bin/sh\necho hello\n"), "--version answered \"hello\", not \"velto <version>\"",
       "--version answered \"hello\""},
      {"not a program", program("plain text\n"), "--version failed: Exec format error",
       "--version failed: Exec format error"},
      {"not executable", program(good, fs::perms::owner_read), "--version failed: Permission denied",
       "--version failed: Permission denied"},
      {"no program", [](const fs::path&) {}, "it holds no velto", "update package refused: it holds no velto"},
      {"a program that never ends", program("#!/bin/sh\nexec sleep 60\n"), "--version did not answer within 300 ms",
       "could not tell its version"},
      {"a hard link", beside_good([](const fs::path& f) { fs::create_hard_link(f / "velto", f / "velto-again"); }),
       "is a hard link", "is a link"},
      {"a link", beside_good([](const fs::path& f) { fs::create_symlink("velto", f / "velto-link"); }),
       "the entry \"velto-link\" is a link", "velto-link\" is a link"},
      {"a pipe", beside_good([](const fs::path& f) { ASSERT_EQ(::mkfifo((f / "pipe").c_str(), 0644), 0); }),
       "the entry \"pipe\" is not a file or a folder", "pipe\" is not a file or a folder"},
      {"no marker", beside_good([](const fs::path& f) { fs::remove(f / kInstallMarkerName); }),
       "it holds no .velto-install as an install writes it", ""},
      {"another marker", beside_good([](const fs::path& f) { write_text(f / kInstallMarkerName, "mine\n"); }),
       "it holds no .velto-install as an install writes it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(release_install);
    fs::create_directories(release_install);
    // The marker is written before the case's own step, because two of the cases remove or
    // overwrite it.
    write_text(release_install / kInstallMarkerName, std::string(kInstallMarkerText));
    c.make(release_install);
    // The variable shortens the wait for the program's answer to 300 ms, so the case that sleeps
    // for 60 s ends well within the 5 s allowed below.
    const std::string command = make_release_tool() + "VELTO_VERSION_ANSWER_LIMIT_MS=300 '" + script.string() + "' '" +
                                release_install.string() + "' 0.9.14 '" + key_.secret_path().string() + "' '" +
                                out.string() + "' 2>&1";
    std::string said;
    const auto started = std::chrono::steady_clock::now();
    FILE* run = ::popen(command.c_str(), "r");
    ASSERT_NE(run, nullptr);
    char buffer[512];
    while (std::fgets(buffer, sizeof buffer, run) != nullptr) said += buffer;
    // The script must end with a failure status as well as complain, since a caller may look at
    // the status alone.
    EXPECT_NE(::pclose(run), 0) << said;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_NE(said.find("make-release: " + release_install.string() + " is no release of 0.9.14 that the updater takes: "),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(c.complaint), std::string::npos) << said;
    EXPECT_FALSE(fs::exists(out)) << "nothing is written";

    // A package of that folder, made as make-release would make it, is what the updater refuses.
    const std::string tar = "tar -C '" + release_install.string() + "' -czf '" + package_.string() + "' .";
    ASSERT_EQ(std::system(tar.c_str()), 0);
    // The archive is signed properly and for the offered version, so the updater gets as far as
    // unpacking it and has to refuse it for its contents. Signing follows the tar command because
    // it reads package_ from disk.
    publish("0.9.14", test::read_file_bytes(package_), signed_for("0.9.14"));
    auto patient = settings();
    patient.version_answer_limit = 300ms;
    Updater updater(patient, hooks());
    auto outcome = updater.download_and_install();
    // An empty error marks the folders that make-release refuses but the updater takes: without a
    // marker, or with a foreign one, the updater puts the right one in place.
    if (c.updater_error.empty()) {
      ASSERT_TRUE(outcome.ok()) << outcome.error();
      EXPECT_EQ(test::read_file_bytes(install_ / kInstallMarkerName), kInstallMarkerText) << "the updater writes it";
      continue;
    }
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find(c.updater_error), std::string::npos) << outcome.error();
    expect_install_untouched();
  }
}

// The unpacked program is asked its version before the swap: a package whose program says another
// version than the signed one is refused and not offered again; one that could not be asked in time
// may be tried again.
TEST_F(UpdaterLoopback, RefusesAPackageWhoseProgramReportsAnotherVersion) {
  struct Case {
    const char* what;
    std::string program;
    std::string error;
    bool offered_again;
  };
  // The answer of 3000 digits must reach the error cut to the limit, ellipsis included. In the
  // last case the sleep is a child of the shell and inherits its output, so the wait has to end by
  // time even while that output is held open. Running out of time says nothing certain about the
  // package, which is why that offer stands.
  const Case cases[] = {
      {"an older build", test::program_of_version("0.9.13-beta.99"),
       "update package refused: its velto reports version 0.9.13-beta.99, not the signed 0.9.14", false},
      {"another build of it", test::program_of_version("0.9.14+7"), "reports version 0.9.14+7, not the signed", false},
      {"a long answer", test::program_of_version(std::string(3000, '9')),
       "reports version " + std::string(kOutsideTextLimit - 1, '9') + "…, not the signed 0.9.14", false},
      {"a failing program", "#!/bin/sh\necho 'velto 0.9.14'\nexit 4\n", "--version ended with status 4", false},
      {"another answer", "#!/bin/sh\necho hello\n", "--version answered \"hello\", not \"velto <version>\"", false},
      {"not a program", "plain text\n", "--version failed: Exec format error", false},
      {"a program that hangs", "#!/bin/sh\nsleep 60\n", "could not tell its version", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The archive is written first and then signed by publish for 0.9.14. Signature and offer
    // agree, and the program's own answer is what differs.
    TarBuilder().entry("velto", c.program, '0', 0755).write_gz(package_);
    publish("0.9.14", test::read_file_bytes(package_), signed_for("0.9.14"));
    log_.upgrading.clear();
    auto patient = settings();
    patient.version_answer_limit = 300ms;
    Updater updater(patient, hooks());
    const auto started = std::chrono::steady_clock::now();
    auto outcome = updater.download_and_install();
    // 5 s leaves room for a slow machine and is still far below the 60 s for which the hanging
    // program sleeps.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "the program's answer is waited for 300 ms";
    ASSERT_FALSE(outcome.ok());
    EXPECT_NE(outcome.error().find(c.error), std::string::npos) << outcome.error();
    expect_install_untouched();
    EXPECT_EQ(log_.upgrading, (std::vector<bool>{true, false}));
    EXPECT_TRUE(log_.restarts.empty());
    // The same updater is asked, as the memory of a refused package is its own.
    auto again = updater.check();
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->has_value(), c.offered_again);
  }
}

TEST_F(UpdaterLoopback, PortableOrForeignInstallsAreNotUpdatedInPlace) {
  auto portable = settings();
  portable.portable = true;
  Updater portable_updater(portable, hooks());
  // A portable install is refused at the install, not at the check. The refusal comes before the
  // download, as the hit count shows, and the mark ends cleared.
  EXPECT_TRUE(portable_updater.check()->has_value());  // the page still learns of the release
  auto refused = portable_updater.download_and_install();
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().find("portable installation"), std::string::npos) << refused.error();
  EXPECT_EQ(server_.hits("/package.tar.gz"), 0);
  expect_install_untouched();
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{false}));

  // Another user's folder (root hands it over; an ordinary user meets the same through the modes).
  bool root = ::geteuid() == 0;
  // Root is not held back by mode bits, so for root the install folder is given to another user
  // id. For an ordinary user the parent folder loses its write permission, without which nothing
  // in it can be renamed.
  ASSERT_EQ(root ? ::chown(install_.c_str(), 65534, 65534) : ::chmod(folder_.path().c_str(), 0555), 0);
  Updater foreign(settings(), hooks());
  auto cannot = foreign.download_and_install();
  // Ownership and modes are restored before the outcome is checked. If an assertion came first and
  // failed, the temporary folder would be left in a state that an ordinary user cannot clean up.
  ASSERT_EQ(root ? ::chown(install_.c_str(), 0, 0) : ::chmod(folder_.path().c_str(), 0700), 0);
  ASSERT_FALSE(cannot.ok());
  EXPECT_NE(cannot.error().find("cannot be replaced by this user"), std::string::npos) << cannot.error();
  EXPECT_EQ(server_.hits("/package.tar.gz"), 0);
  expect_install_untouched();
}

// The swap has succeeded by the time the restart fails. The error has to say that the update is
// installed, and the new program stays in place instead of being rolled back.
TEST_F(UpdaterLoopback, AFailedRelaunchClearsTheMarkAndSaysTheUpdateIsInstalled) {
  log_.restart_answer = fail("exec failed");
  Updater updater(settings(), hooks());
  auto outcome = updater.download_and_install();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.error(), "the update to 0.9.14 is installed, but the relaunch failed: exec failed");
  // Unlike after a successful relaunch, the mark is cleared, because this process goes on running.
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{true, false}));
  EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
  // The relaunch can be asked for again.
  log_.restart_answer = success();
  EXPECT_TRUE(updater.relaunch().ok());
  // One call came from the install and one from this relaunch: a failed restart does not count as
  // done, so the hook is called again.
  EXPECT_EQ(log_.restarts.size(), 2u);

  // With no restart hook set, relaunch answers with an error; calling an empty std::function would
  // throw instead.
  Updater without_restart(settings(), UpdaterHooks{});
  EXPECT_EQ(without_restart.relaunch().error(), "relaunching is not available");
}

TEST_F(UpdaterLoopback, RunsTheInstallOnItsOwnThreadAndCancelsItWhenDestroyed) {
  {
    Updater updater(settings(), hooks());
    std::promise<Result<InstallOutcome>> done;
    ASSERT_TRUE(updater.start_download_and_install({}, [&](Result<InstallOutcome> outcome) {
                         done.set_value(std::move(outcome));
                       }).ok());
    // Blocks until the callback has run on the updater's thread, so the install folder can be read
    // here without further waiting.
    auto outcome = done.get_future().get();
    ASSERT_TRUE(outcome.ok()) << outcome.error();
    EXPECT_EQ(test::read_file_bytes(install_ / "velto"), new_program_);
  }

  // A server that stalls for longer than the test lasts: destroying the updater stops the download.
  auto slow = settings();
  slow.package_limits.stall_timeout = 3600s;
  // The version is raised to 0.9.15 and signed to match, so the offer is accepted and the download
  // starts. It stalls after 100 bytes, before the program inside, which reports 0.9.14, could be
  // asked.
  publish("0.9.15", test::read_file_bytes(package_), signed_for("0.9.15"),
          HttpRoute{200, "", std::nullopt, std::size_t{100}});
  log_.upgrading.clear();
  // Promise and future stand outside the scope of the updater, because the callback sets the
  // promise while the updater is being destroyed.
  std::promise<Result<InstallOutcome>> cancelled;
  auto result = cancelled.get_future();
  {
    Updater updater(slow, hooks());
    ASSERT_TRUE(updater.start_download_and_install({}, [&](Result<InstallOutcome> outcome) {
                         cancelled.set_value(std::move(outcome));
                       }).ok());
    // A second install is turned down at once while the first runs. The loop after it waits for
    // hit number 2, since the install at the start of the test made the first one, and so the
    // updater is destroyed in the middle of a transfer.
    EXPECT_EQ(updater.start_download_and_install({}, {}).error(), "an update is already being installed");
    while (server_.hits("/package.tar.gz") < 2) std::this_thread::sleep_for(10ms);
  }
  auto outcome = result.get();
  ASSERT_FALSE(outcome.ok());
  EXPECT_NE(outcome.error().find("cancelled"), std::string::npos) << outcome.error();
  // Cancelling takes the same way out as a failure: the mark that was set when the install began
  // is cleared.
  EXPECT_EQ(log_.upgrading, (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace velto::updater
