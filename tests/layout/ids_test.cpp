/*
 * Checks the small values a layout is built from: slugs and peer ids, random hex and pairing
 * codes, the clock reading, the machine name and the portable marker. Fakes replace randomness,
 * time, environment and executable path, so that failures can be staged and exact results
 * compared. Calls without a fake use real sources, and there only the shape, a difference or a
 * lower bound is checked.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "layout/ids.hpp"
#include "platform/fake/app_dirs.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/machine_name.hpp"
#include "platform/fake/random.hpp"
#include "support/temp_dir.hpp"

namespace velto::layout {
namespace {

TEST(Slugs, MakeSlugTable) {
  struct Case {
    const char* text;
    const char* slug;
  };
  // Each character that is not an ASCII letter or digit becomes one dash, and dashes at the ends
  // are dropped: "Mac (Studio)" keeps two for the blank and the bracket but loses the closing one.
  // The literal around "Desk" is split because a hex escape would otherwise swallow the D and e as
  // further digits.
  for (const Case& c : {Case{"  Büro PC 2 ", "b-ro-pc-2"}, Case{"Mac (Studio)", "mac--studio"},
                        Case{"--Office--", "office"}, Case{"!!!", ""}, Case{"\xE2\x80\x83" "Desk" "\xC2\xA0", "desk"},
                        Case{"DESK-01.lan", "desk-01-lan"}}) {
    EXPECT_EQ(make_slug(c.text), c.slug) << c.text;
  }
  std::string out = "x";
  // The result is appended to what out already holds, and the four-byte emoji counts as one
  // character.
  slugify(" A\xF0\x9F\x98\x80z ", out);
  EXPECT_EQ(out, "x-a-z-") << "one dash per scalar, nothing trimmed";
}

// A blank id falls through to the name and then to the address. An id that has text but no usable
// character, such as "***", goes straight to the fixed fallback and does not try the name. Screen
// fallbacks count from one, so index 2 gives display-3, and the device id is put in front
// unchanged.
TEST(Slugs, PeerDeviceAndScreenIds) {
  EXPECT_EQ(peer_device_id("  ", "Work Laptop", "192.0.2.9"), "work-laptop");
  EXPECT_EQ(peer_device_id("***", "Work Laptop", "192.0.2.9"), "peer-device");
  EXPECT_EQ(peer_device_id("", "", "192.0.2.9"), "192-0-2-9");
  EXPECT_EQ(peer_device_id("peer-desk-192-0-2-1", "Desk", ""), "peer-desk-192-0-2-1");
  EXPECT_EQ(peer_screen_id("work-laptop", "\\\\.\\DISPLAY1", "", 0), "work-laptop-display1");
  EXPECT_EQ(peer_screen_id("work-laptop", " ", "", 2), "work-laptop-display-3");
  EXPECT_EQ(peer_screen_id("work-laptop", "***", "Main", 0), "work-laptop-display-1");
  EXPECT_EQ(peer_screen_id("Work Laptop", "", "Left Screen", 1), "Work Laptop-left-screen");
}

TEST(RandomValues, HexTextAndIdentifiers) {
  EXPECT_EQ(random_hex(0).value(), "");
  std::string hex = random_hex(32).value();
  EXPECT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(hex, random_hex(32).value());

  platform::fake::FakeRandom pattern({0x0a, 0xff});
  // The two-byte pattern repeats, so the third byte is 0a again.
  EXPECT_EQ(random_hex(3, pattern).value(), "0aff0a");
  std::string cluster = new_cluster_id().value();
  // The prefix takes 8 characters, which leaves 32 for the random part.
  EXPECT_EQ(cluster.size(), 40u);
  EXPECT_EQ(cluster.rfind("cluster-", 0), 0u);
}

TEST(RandomValues, FailingGeneratorFailsInsteadOfUsingTheClock) {
  platform::fake::FakeRandom broken;
  broken.fail_with("failed to read random bytes: EIO");
  EXPECT_EQ(random_hex(32, broken).error(), "failed to read random bytes: EIO");
  EXPECT_FALSE(new_cluster_id(broken).ok());
  EXPECT_FALSE(random_pairing_code(broken).ok());
}

TEST(RandomValues, PairingCodes) {
  EXPECT_EQ(pairing_code_from(42), "000042");
  EXPECT_EQ(pairing_code_from(4217), "004217");
  // The code is the number modulo one million, padded with zeros to six digits: 4294967295 leaves
  // 967295.
  EXPECT_EQ(pairing_code_from(4'294'967'295u), "967295");
  // The first byte is the lowest one, so these four bytes read as 42.
  platform::fake::FakeRandom bytes({0x2a, 0x00, 0x00, 0x00});
  EXPECT_EQ(random_pairing_code(bytes).value(), "000042");
  std::string code = random_pairing_code().value();
  EXPECT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
}

TEST(Clock, NowMsIsZeroBefore1970) {
  platform::fake::FakeClock clock(1'700'000'000'123);
  EXPECT_EQ(now_ms(clock), 1'700'000'000'123u);
  // The result is unsigned, so a time before the epoch is clamped to zero and does not wrap to a
  // huge value.
  clock.set_wall_ms(-5);
  EXPECT_EQ(now_ms(clock), 0u);
  EXPECT_GT(now_ms(), 1'600'000'000'000u);
}

TEST(MachineName, SourcesInOrder) {
  using platform::CommandOutput;
  struct Case {
    const char* label;
    std::optional<std::string> computername, hostname;
    std::optional<CommandOutput> command;
    std::optional<std::string> expected;
  };
  // Environment values are returned untrimmed, and even an empty one ends the search. Only the
  // command's output is trimmed, and it counts only with exit code 0 and valid UTF-8.
  const Case cases[] = {
      {"computername", "DESK ", "other", CommandOutput{0, "cmd\n"}, "DESK "},
      {"empty computername counts", "", "other", std::nullopt, ""},
      {"invalid unicode skipped", "\xff", " host ", std::nullopt, " host "},
      {"command trimmed", std::nullopt, std::nullopt, CommandOutput{0, "  box\n"}, "box"},
      {"command failed", std::nullopt, std::nullopt, CommandOutput{1, "box\n"}, std::nullopt},
      {"command not utf-8", std::nullopt, std::nullopt, CommandOutput{0, "b\xffx"}, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    platform::fake::FakeMachineNameSources sources;
    // Set only when present, because an empty variable and a missing one give different results.
    if (c.computername) sources.set_environment("COMPUTERNAME", *c.computername);
    if (c.hostname) sources.set_environment("HOSTNAME", *c.hostname);
    sources.set_hostname(c.command);
    EXPECT_EQ(local_machine_name(sources), c.expected) << c.label;
  }
}

TEST(MachineName, CacheLooksUpOnce) {
  platform::fake::FakeMachineNameSources sources;
  sources.set_hostname(platform::CommandOutput{0, "box\n"});
  MachineNameCache cache(sources);
  EXPECT_EQ(cache.value(), "box");
  // A second lookup would now return "other", so the next check proves that the first answer is
  // kept.
  sources.set_hostname(platform::CommandOutput{0, "other\n"});
  EXPECT_EQ(cache.value(), "box");
  EXPECT_EQ(sources.hostname_runs(), 1);
}

TEST(PortableMode, MarkerBesideTheExecutable) {
  test::TempDir dir;
  platform::fake::FakeAppDirs dirs(dir.path());
  std::filesystem::create_directories(dir.path() / "bin");
  EXPECT_FALSE(is_portable_mode(dirs).value());
  std::filesystem::create_directory(dir.path() / "bin" / "portable.ini");
  EXPECT_FALSE(is_portable_mode(dirs).value()) << "a folder is no marker";
  std::filesystem::remove(dir.path() / "bin" / "portable.ini");
  // An empty file is enough, since its presence alone decides.
  std::ofstream(dir.path() / "bin" / "portable.ini") << "";
  EXPECT_TRUE(is_portable_mode(dirs).value());
  // A bare file name has no folder to look in, which counts as not portable and is no error.
  dirs.set_executable_path("velto");
  EXPECT_FALSE(is_portable_mode(dirs).value());
  dirs.fail_executable_path("No such file or directory");
  EXPECT_EQ(is_portable_mode(dirs).error(), "failed to read current exe path: No such file or directory");
}

}  // namespace
}  // namespace velto::layout
