// The updater's pure parts: version order, the release manifest, minisign keys and signatures (made
// by Debian's minisign), and unpacking a package safely.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "common/version.hpp"
#include "updater/minisign.hpp"
#include "updater/program_version.hpp"
#include "common/outside_text.hpp"
#include "updater/release_manifest.hpp"
#include "updater/semver.hpp"
#include "updater/update_package.hpp"
#include "updater/updater.hpp"
#include "platform/fake/app_dirs.hpp"
#include "support/file_steps.hpp"
#include "support/process_guard.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "updater/fixtures.hpp"

namespace velto::updater {
namespace {

namespace fs = std::filesystem;
using test::SigningKey;
using test::TarBuilder;
using test::TempDir;
using test::write_text;

// Reduces compare_semver's result to -1, 0 or 1, so a table can name the exact answer whatever
// size the comparison returns. When either text does not parse it returns 99, which no row
// expects, so the row fails as well as the check here. EXPECT is used because gtest's ASSERT
// macros cannot return from a function that yields a value.
int order(const char* a, const char* b) {
  auto x = parse_semver(a);
  auto y = parse_semver(b);
  EXPECT_TRUE(x.ok() && y.ok()) << a << " " << b;
  if (!x || !y) return 99;
  int result = compare_semver(*x, *y);
  return result < 0 ? -1 : (result > 0 ? 1 : 0);
}

TEST(SemVer, OrdersReleasesAndPreReleases) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  // Numeric parts compare as numbers: beta.100 comes after beta.99, though as text "100" would
  // sort first. A shorter list comes before a longer one with the same start, numbers come before
  // words, and any pre-release comes before its release. Build metadata and a leading "v" do not
  // count. The last row holds numbers too large for a 64-bit integer, which must still be ordered
  // rather than overflow.
  const Case cases[] = {
      {"0.9.13-beta.99", "0.9.13", -1},       {"0.9.13-beta.100", "0.9.13-beta.99", 1},
      {"0.9.13-beta.99", "0.9.13-beta.99", 0}, {"0.9.14-beta.1", "0.9.13", 1},
      {"0.10.0", "0.9.99", 1},                 {"1.0.0", "0.99.99", 1},
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},    {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},
      {"1.0.0-alpha.beta", "1.0.0-beta", -1},  {"1.0.0-beta.2", "1.0.0-beta.11", -1},
      {"1.0.0-beta.11", "1.0.0-rc.1", -1},     {"1.0.0-rc.1", "1.0.0", -1},
      {"1.0.0+build.7", "1.0.0+build.8", 0},   {"v0.9.13", "0.9.13", 0},
      {"1.0.0-beta.99999999999999999999999", "1.0.0-beta.100000000000000000000000", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(SemVer, ParsesTheProgramVersionAndRefusesMalformedOnes) {
  auto version = parse_semver("0.9.13-beta.99");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->major, 0u);
  EXPECT_EQ(version->minor, 9u);
  EXPECT_EQ(version->patch, 13u);
  // The parts stay text, numeric ones included, so a number of any length can be held without
  // overflow.
  EXPECT_EQ(version->prerelease, (std::vector<std::string>{"beta", "99"}));
  // Besides missing or extra parts, these cover leading zeros (01, beta.01), empty identifiers (a
  // trailing "-" or "+", a double dot) and a letter outside ASCII. The last one shows that an
  // oversized major number is refused, while the ordering table accepts an oversized pre-release
  // number.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3-beta..1", "1.2.3-beta.01",
                          "1.2.3+", "1.2.3-bé", "99999999999999999999999.0.0"}) {
    auto parsed = parse_semver(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    // Only the start is compared, because the reason after the quoted text may differ from one
    // malformed version to the next.
    EXPECT_TRUE(parsed.error().starts_with("invalid version \"" + std::string(bad) + "\"")) << parsed.error();
  }
}

TEST(ReleaseManifest, ReadsVersionNotesDateAndPackages) {
  // The second package spells its scheme in capitals, so this also holds the scheme check to
  // ignoring case.
  auto manifest = parse_release_manifest(R"({"version": "0.9.14", "notes": "Fixes", "pub_date": "2026-12-01T10:00:00Z",
      "platforms": {"linux-x86_64": {"url": "https://example.test/p.tar.gz", "signature": "sig"},
                    "windows-x86_64": {"url": "HTTP://example.test/p.msi", "signature": "sig2"}}})");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->version, "0.9.14");
  EXPECT_EQ(manifest->notes, "Fixes");
  EXPECT_EQ(manifest->pub_date, "2026-12-01T10:00:00Z");
  ASSERT_EQ(manifest->platforms.size(), 2u);
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").url, "https://example.test/p.tar.gz");
  EXPECT_EQ(manifest->platforms.at("linux-x86_64").signature, "sig");

  // A null "notes" and an absent "pub_date" both read as no value rather than as an error, and an
  // empty "platforms" object is accepted. Leaving "platforms" out altogether is an error, as the
  // next test shows.
  auto bare = parse_release_manifest(R"({"version": "1.0.0", "notes": null, "platforms": {}})");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_FALSE(bare->notes.has_value());
  EXPECT_FALSE(bare->pub_date.has_value());
}

TEST(ReleaseManifest, NamesWhatIsWrong) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Each text breaks one rule, so the whole message can be compared. Nested fields are named by
  // their dotted path, such as platforms.linux-x86_64.url, which tells a publisher which package
  // entry to correct. One bad platform entry refuses the whole manifest.
  const Case cases[] = {
      {"{", "invalid release manifest: not valid JSON"},
      {"[1]", "invalid release manifest: not a JSON object"},
      {R"({"platforms": {}})", "invalid release manifest: \"version\" is missing"},
      {R"({"version": 5, "platforms": {}})", "invalid release manifest: \"version\" must be a non-empty text"},
      {R"({"version": "next", "platforms": {}})",
       "invalid release manifest: invalid version \"next\": expected MAJOR.MINOR.PATCH"},
      {R"({"version": "1.0.0", "notes": 3, "platforms": {}})", "invalid release manifest: \"notes\" must be a text"},
      {R"({"version": "1.0.0", "pub_date": [], "platforms": {}})",
       "invalid release manifest: \"pub_date\" must be a text"},
      {R"({"version": "1.0.0"})", "invalid release manifest: \"platforms\" is missing"},
      {R"({"version": "1.0.0", "platforms": []})", "invalid release manifest: \"platforms\" must be an object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": "x"}})",
       "invalid release manifest: \"platforms.linux-x86_64\" must be an object"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"signature": "s"}}})",
       "invalid release manifest: \"platforms.linux-x86_64.url\" is missing"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "file:///etc/passwd", "signature": "s"}}})",
       "invalid release manifest: \"platforms.linux-x86_64.url\" must be an http or https address"},
      {R"({"version": "1.0.0", "platforms": {"linux-x86_64": {"url": "https://a.test/p", "signature": ""}}})",
       "invalid release manifest: \"platforms.linux-x86_64.signature\" must be a non-empty text"},
  };
  for (const auto& c : cases) {
    auto manifest = parse_release_manifest(c.text);
    ASSERT_FALSE(manifest.ok()) << c.text;
    EXPECT_EQ(manifest.error(), c.error) << c.text;
  }
}

// Gives each test two fresh key pairs and a message of 200,011 bytes (200,000 letters and the 11
// of "the package"). The key pairs are members, so they are made before SetUp runs, and SetUp
// checks that this worked. A fatal failure there keeps the test body from running with unusable
// keys.
class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::have_minisign()) VELTO_SKIP_WITHOUT_FIXTURE("the minisign program (Debian package minisign)");
    ASSERT_TRUE(key_.made() && other_.made());
    message_ = folder_.path() / "package.tar.gz";
    write_text(message_, std::string(200000, 'v') + "the package");
  }
  // Takes the path a real check takes: parse the key, parse the signature, then verify the file.
  // The first step that fails supplies the returned error, so a test can tell a parse error from a
  // failed verification by its text. The limit of 1 << 20 (1,048,576) bytes is well above the
  // message size, so it plays no part in these results.
  Status verify(const SigningKey& by, const std::string& signature_text, const fs::path& file) {
    auto key = parse_minisign_public_key(by.public_key_base64());
    if (!key) return key.failure();
    auto signature = parse_minisign_signature(signature_text);
    if (!signature) return signature.failure();
    return verify_minisign_file(*key, *signature, file, 1 << 20);
  }

  TempDir folder_;
  SigningKey key_;
  // Never signs anything; its public key stands for a key that did not make the signature.
  SigningKey other_;
  fs::path message_;
};

TEST_F(Minisign, ReadsTheKeyInBothFormsWithItsId) {
  auto from_base64 = parse_minisign_public_key(key_.public_key_base64());
  auto from_text = parse_minisign_public_key(key_.public_key_text());
  ASSERT_TRUE(from_base64.ok()) << from_base64.error();
  ASSERT_TRUE(from_text.ok()) << from_text.error();
  EXPECT_EQ(from_base64->key, from_text->key);
  EXPECT_EQ(from_base64->key_id, from_text->key_id);
  // The base64 form is the key file itself.
  auto file = transport::decode_base64(key_.public_key_base64());
  ASSERT_TRUE(file.ok()) << file.error();
  EXPECT_EQ(std::string(file->begin(), file->end()), key_.public_key_text());
  // The comment line names the key id as minisign prints it.
  EXPECT_NE(key_.public_key_text().find(minisign_key_id_text(from_base64->key_id)), std::string::npos);
}

TEST(MinisignKeyId, IsTheLittleEndianNumberInHexWithoutLeadingZeros) {
  // The bytes run from least to most significant, so the final 0x0A leads the number:
  // 0A00000000000001, printed without its leading zero as 15 digits. The second id fills all 16
  // digits, and an id of zero still prints one digit instead of nothing.
  EXPECT_EQ(minisign_key_id_text({0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0A}), "A00000000000001");
  EXPECT_EQ(minisign_key_id_text({0xEF, 0xCD, 0xAB, 0x89, 0x67, 0x45, 0x23, 0xF1}), "F123456789ABCDEF");
  EXPECT_EQ(minisign_key_id_text({}), "0");
}

TEST_F(Minisign, AcceptsPrehashedAndLegacySignaturesOfTheRightFile) {
  std::string prehashed = key_.sign(message_);
  // The second argument asks for the legacy form, which signs the file's bytes themselves; the
  // prehashed form signs a BLAKE2b hash of them. The parser has to tell the two apart, because
  // each is verified differently.
  std::string legacy = key_.sign(message_, true);
  ASSERT_TRUE(parse_minisign_signature(prehashed)->prehashed);
  ASSERT_FALSE(parse_minisign_signature(legacy)->prehashed);
  EXPECT_TRUE(verify(key_, prehashed, message_).ok()) << verify(key_, prehashed, message_).error();
  EXPECT_TRUE(verify(key_, legacy, message_).ok()) << verify(key_, legacy, message_).error();
  // The in-memory check agrees with the file check.
  auto key = parse_minisign_public_key(key_.public_key_base64());
  std::string bytes = test::read_file_bytes(message_);
  EXPECT_TRUE(verify_minisign(*key, *parse_minisign_signature(prehashed), bytes).ok());
  EXPECT_TRUE(verify_minisign(*key, *parse_minisign_signature(legacy), bytes).ok());
  // A signature handed on whole in base64 reads the same.
  fs::path signature_file = folder_.path() / "sig";
  write_text(signature_file, prehashed);
  // The same parser takes the plain four-line text and the base64 of that whole text, so callers
  // need not say which one they hold.
  EXPECT_TRUE(verify(key_, test::base64_of_file(signature_file), message_).ok());
}

TEST_F(Minisign, RefusesTamperedFilesCommentsAndOtherKeys) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string signature = key_.sign(message_, legacy);
    fs::path tampered = folder_.path() / "tampered";
    std::string bytes = test::read_file_bytes(message_);
    // Flipping one bit keeps the length the same, so only the content can give the change away.
    bytes[1000] ^= 1;
    write_text(tampered, bytes);
    EXPECT_EQ(verify(key_, signature, tampered).error(),
              "signature verification failed: the package does not match its signature");
    fs::path truncated = folder_.path() / "truncated";
    // Keeps bytes 0 to 999 and so leaves out the flipped byte at index 1000. This file is a true
    // prefix of the signed one and fails only because the rest is missing.
    write_text(truncated, bytes.substr(0, 1000));
    EXPECT_EQ(verify(key_, signature, truncated).error(),
              "signature verification failed: the package does not match its signature");

    std::string forged_comment = signature;
    // The search starts with the newline because "untrusted comment: " on the first line also
    // contains "trusted comment: ". The searched text is 18 characters long, so the position lands
    // on the first character of the comment itself.
    auto at = forged_comment.find("\ntrusted comment: ") + 18;
    forged_comment.insert(at, "X");
    // The file and its own signature are untouched here, so the refusal comes from the global
    // signature, which covers the trusted comment.
    EXPECT_EQ(verify(key_, forged_comment, message_).error(),
              "signature verification failed: the trusted comment does not match its global signature");

    // The key ids differ, so the error can say that another key was used, which helps more than a
    // plain mismatch would.
    auto wrong_key = verify(other_, signature, message_);
    ASSERT_FALSE(wrong_key.ok());
    EXPECT_TRUE(wrong_key.error().starts_with("signature was made with a different key (key id ")) << wrong_key.error();

    // Another key given this key's id still fails: the id only names the key.
    auto other = parse_minisign_public_key(other_.public_key_base64());
    auto own = parse_minisign_public_key(key_.public_key_base64());
    // With the ids made equal, the id comparison passes and the signature check itself has to
    // refuse the key. The error therefore changes from "different key" to a mismatch.
    other->key_id = own->key_id;
    EXPECT_EQ(verify_minisign_file(*other, *parse_minisign_signature(signature), message_, 1 << 20).error(),
              "signature verification failed: the package does not match its signature");
  }
}

TEST(MinisignTrustedComment, ReadsKeyValueFieldsInTheirOrder) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    const char* comment;
    Fields fields;
  };
  // Tabs and spaces both separate fields, and runs of them count as one. The first colon ends the
  // name, so file:a:b gives the value "a:b". A word without a colon, or with nothing before it, is
  // skipped, while an empty value is kept.
  const Case cases[] = {
      {"timestamp:1797000000\tfile:velto.tar.gz\tversion:0.9.14",
       {{"timestamp", "1797000000"}, {"file", "velto.tar.gz"}, {"version", "0.9.14"}}},
      {"version:1.0.0 timestamp:5", {{"version", "1.0.0"}, {"timestamp", "5"}}},
      {"  version:1.0.0\t\t hashed", {{"version", "1.0.0"}}},
      {"file:a:b :x version:", {{"file", "a:b"}, {"version", ""}}},
      {"velto test package", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(trusted_comment_fields(c.comment), c.fields) << c.comment;
}

TEST_F(Minisign, TrustsACommentByItsGlobalSignatureAlone) {
  std::string signature = key_.sign(message_, false, "version:1.0.0");
  auto key = parse_minisign_public_key(key_.public_key_base64());
  auto parsed = parse_minisign_signature(signature);
  // Only the key and the parsed signature are needed, so the fields of the comment can be relied
  // on before the package itself is at hand.
  EXPECT_TRUE(verify_trusted_comment(*key, *parsed).ok());
  auto forged = *parsed;
  // Changes only the parsed copy and keeps both signatures as they were, as if the comment had
  // been rewritten to claim a higher version.
  forged.trusted_comment = "version:9.0.0";
  EXPECT_EQ(verify_trusted_comment(*key, forged).error(),
            "signature verification failed: the trusted comment does not match its global signature");
  EXPECT_TRUE(verify_trusted_comment(*parse_minisign_public_key(other_.public_key_base64()), *parsed)
                  .error()
                  .starts_with("signature was made with a different key"));
}

TEST_F(Minisign, RefusesMalformedKeysAndSignatures) {
  EXPECT_FALSE(parse_minisign_public_key("").ok());
  EXPECT_FALSE(parse_minisign_public_key("not base64!").ok());
  // The second line has the shape of base64 but is far too short to hold a key and its id, so the
  // length must be checked after decoding.
  EXPECT_FALSE(parse_minisign_public_key("untrusted comment: x\nRWQ=\n").ok());
  std::string signature = key_.sign(message_);
  // Starting at size - 2 steps over the final newline, so the search finds the one that ends the
  // third line. Cutting there drops the fourth line.
  std::string three_lines = signature.substr(0, signature.rfind('\n', signature.size() - 2));
  EXPECT_EQ(parse_minisign_signature(three_lines).error(), "signature must have 4 lines, found 3");
  std::string no_trusted = signature;
  // The + 1 steps over the newline and 7 is the length of "trusted". The text keeps its four
  // lines, so the line count passes and the missing prefix is what gets reported.
  no_trusted.replace(no_trusted.find("\ntrusted comment: ") + 1, 7, "TRUSTED");
  EXPECT_EQ(parse_minisign_signature(no_trusted).error(), "signature has no trusted comment line");
  // The signature is valid for this file, but the file's 200,011 bytes exceed the 1,000 allowed,
  // so the size limit decides.
  auto big = verify_minisign_file(*parse_minisign_public_key(key_.public_key_base64()),
                                  *parse_minisign_signature(signature), message_, 1000);
  EXPECT_EQ(big.error(), "package is larger than 1000 bytes");
}

class Unpack : public ::testing::Test {
 protected:
  // Writes the archive beside the target folder, not in it, so the target holds only what was
  // unpacked. create_directory accepts a folder that already exists, so a test that unpacks more
  // than once must remove target_ in between or files from the earlier run stay behind.
  Status unpack(const TarBuilder& tar, UnpackLimits limits = {}) {
    fs::path archive = folder_.path() / "package.tar.gz";
    tar.write_gz(archive);
    fs::create_directory(target_);
    return unpack_tar_gz(archive, target_, limits);
  }
  TempDir folder_;
  // Built from folder_, so it must be declared after it: members are initialized in the order of
  // their declaration.
  fs::path target_ = folder_.path() / "out";
};

TEST_F(Unpack, WritesFoldersAndFilesWithTheirExecutableBit) {
  TarBuilder tar;
  // The third argument is the tar type flag, '5' for a folder and '0' for a file, and the fourth
  // is the mode. The "./" entry stands for the target folder itself and must not be taken for an
  // escape or an error. The icon's 700 bytes fill one 512-byte tar block and part of a second, so
  // the padding after the data has to be skipped to find the next entry.
  tar.entry("./", "", '5', 0755)
      .entry("./velto", "#!program", '0', 0755)
      .entry("resources/", "", '5', 0755)
      .entry("resources/icons/32x32.png", std::string(700, 'p'))
      .entry("velto-input-helper", "helper", '0', 0700);
  ASSERT_TRUE(unpack(tar).ok());
  EXPECT_EQ(test::read_file_bytes(target_ / "velto"), "#!program");
  EXPECT_EQ(test::read_file_bytes(target_ / "resources/icons/32x32.png"), std::string(700, 'p'));
  struct stat info {};
  ASSERT_EQ(::stat((target_ / "velto").c_str(), &info), 0);
  // The mask drops the file type bits that st_mode also carries and leaves the permissions.
  EXPECT_EQ(info.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((target_ / "resources/icons/32x32.png").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(Unpack, SyncsEachFileBeforeClosingItAndThenTheFolders) {
  std::vector<std::string> steps;
  platform::FileSteps recorder = test::recording_file_steps(steps);
  TarBuilder tar;
  tar.entry("velto", "program", '0', 0755).entry("resources/", "", '5', 0755).entry("resources/a", "a");
  fs::path archive = folder_.path() / "package.tar.gz";
  tar.write_gz(archive);
  fs::create_directory(target_);
  ASSERT_TRUE(unpack_tar_gz(archive, target_, {}, recorder).ok());
  // Syncing before the close lets a write error still be reported for that file. The folders come
  // last because syncing a file does not by itself make its name in the folder durable; both
  // folder syncs follow the last file's close.
  EXPECT_EQ(steps, (std::vector<std::string>{"write file", "fsync file", "close", "write file", "fsync file", "close",
                                             "fsync folder", "fsync folder"}));
  EXPECT_EQ(test::read_file_bytes(target_ / "resources" / "a"), "a");

  // Makes each sync fail as a disk error would. errno is set because the error text is built from
  // it, and velto is the first file written, so it is the one named.
  recorder.sync = [](int) {
    errno = EIO;
    return -1;
  };
  fs::remove_all(target_);
  fs::create_directory(target_);
  auto failed = unpack_tar_gz(archive, target_, {}, recorder);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "failed to write " + (target_ / "velto").string() + ": " + std::strerror(EIO));
}

TEST_F(Unpack, ReadsNamesLongerThanTheHeaderField) {
  // The name has 120 + 1 + 90 = 211 characters, while the name field of a tar header holds 100.
  // The two archives below carry the full name in the two common ways, GNU and pax.
  std::string long_name = std::string(120, 'd') + "/" + std::string(90, 'f');
  TarBuilder gnu;
  // In the GNU form an 'L' entry holds the full name, ended by a zero byte, as its data. It
  // applies to the next entry, whose own header has only the first 100 characters. If the long
  // name were ignored, the file would land under the cut name.
  gnu.entry("././@LongLink", long_name + '\0', 'L').entry(long_name.substr(0, 100), "gnu");
  ASSERT_TRUE(unpack(gnu).ok());
  EXPECT_EQ(test::read_file_bytes(target_ / long_name), "gnu");

  fs::remove_all(target_);
  std::string record = "path=" + long_name + "\n";
  // A pax record starts with its own total length, counting the digits and the space. The record
  // is 5 + 211 + 1 = 217 bytes, and three digits and a space make 221. Adding 4 is right only
  // while the total has three digits.
  std::string length = std::to_string(record.size() + 4);
  TarBuilder pax;
  // The 'x' header's path replaces the name "short" of the entry after it.
  pax.entry("PaxHeader", length + " " + record, 'x').entry("short", "pax");
  ASSERT_TRUE(unpack(pax).ok());
  EXPECT_EQ(test::read_file_bytes(target_ / long_name), "pax");
}

TEST_F(Unpack, RefusesEntriesThatEscapeOrAreNotPlainFiles) {
  struct Case {
    const char* what;
    TarBuilder tar;
    std::string error;
  };
  std::vector<Case> cases;
  cases.push_back({"parent", TarBuilder().entry("../outside", "x"), "the entry \"../outside\" would land outside"});
  // Starts inside the target but climbs one level more than it went down, so checking only for a
  // leading ".." would miss it.
  cases.push_back({"inner parent", TarBuilder().entry("a/../../outside", "x"), "would land outside"});
  cases.push_back({"absolute", TarBuilder().entry("/tmp/outside", "x"), "would land outside"});
  // Type '2' is a symbolic link and '1' a hard link. A link could send a later write, or a later
  // read of the installed program, outside the folder.
  cases.push_back({"symlink", TarBuilder().entry("velto", "", '2', 0777, "/usr/bin/sh"), "is a link"});
  cases.push_back({"hard link", TarBuilder().entry("velto", "", '1', 0644, "/etc/shadow"), "is a link"});
  cases.push_back({"device", TarBuilder().entry("tty", "", '3'), "is not a file or a folder"});
  cases.push_back({"fifo", TarBuilder().entry("pipe", "", '6'), "is not a file or a folder"});
  // The entry after the header looks like a plain file, and the link target sits only in the pax
  // record. The record's length is correct (3 + 9 + 6 + 1 = 19), so it is refused for what it says
  // and not for its form.
  cases.push_back({"pax link", TarBuilder().entry("PaxHeader", "19 linkpath=/etc/x\n", 'x').entry("a", ""), "link"});
  // A second entry of the same name is refused instead of replacing the first.
  cases.push_back({"twice", TarBuilder().entry("velto", "a").entry("velto", "b"), "velto appears twice"});
  cases.push_back({"checksum", TarBuilder().corrupt_next_checksum().entry("velto", "a"), "wrong checksum"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto result = unpack(c.tar);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(result.error().starts_with("update package refused: ")) << result.error();
    EXPECT_NE(result.error().find(c.error), std::string::npos) << result.error();
  }
  // target_ is a direct child of folder_, so both parent cases would have landed exactly here.
  // Checking the disk as well as the error shows that nothing was written before the refusal.
  EXPECT_FALSE(fs::exists(folder_.path() / "outside"));
  EXPECT_FALSE(fs::exists("/tmp/outside"));
}

// An entry the system cannot write (a name past the file system's 255 bytes) is named in the error
// within the cut for outside text.
TEST_F(Unpack, NamesAnEntryItCannotWriteWithinTheCut) {
  const std::string too_long(300, 'n');
  struct Case {
    const char* what;
    TarBuilder tar;
    fs::path named;
  };
  std::vector<Case> cases;
  // The parent "d" can be created, so the failure belongs to the file and the error names the
  // file's full path.
  cases.push_back({"file", TarBuilder().entry("././@LongLink", "d/" + too_long + '\0', 'L').entry("x", "x"),
                   target_ / "d" / too_long});
  cases.push_back({"folder", TarBuilder().entry("././@LongLink", too_long + "/" + '\0', 'L').entry("x/", "", '5'),
                   target_ / too_long});
  // The folder has to be made before the file in it, so the error names the folder and never gets
  // to "f".
  cases.push_back({"file in it", TarBuilder().entry("././@LongLink", too_long + "/f" + '\0', 'L').entry("x", "x"),
                   target_ / too_long});
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(target_);
    auto result = unpack(c.tar);
    ASSERT_FALSE(result.ok());
    const std::string cut = cut_outside_text(c.named.string());
    // Makes sure the path really was long enough to be cut; otherwise the comparison below would
    // say nothing about cutting.
    ASSERT_TRUE(cut.ends_with("…"));
    EXPECT_EQ(result.error(), "failed to create " + cut + ": " + std::strerror(ENAMETOOLONG));
  }
}

TEST_F(Unpack, RefusesTruncatedArchivesAndKeepsToItsLimits) {
  TarBuilder tar;
  tar.entry("velto", std::string(300000, 'x'));
  fs::path archive = folder_.path() / "cut.tar.gz";
  tar.write_gz(archive, true, 200);
  fs::create_directory(target_);
  auto cut = unpack_tar_gz(archive, target_);
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.error().starts_with("update package refused: ")) << cut.error();

  fs::remove_all(target_);
  TarBuilder no_end;
  no_end.entry("velto", "x");
  // Passing false leaves out the marker that ends a tar. The one entry is complete, but without
  // the marker the reader cannot tell a finished archive from one cut between two entries.
  no_end.write_gz(archive, false);
  fs::create_directory(target_);
  EXPECT_EQ(unpack_tar_gz(archive, target_).error(), "update package refused: the archive ends too early");

  fs::remove_all(target_);
  // The limits are total bytes, then number of entries. Each file of 600 bytes fits alone, but
  // together they make 1,200, so the limit of 1,000 must apply to the sum.
  EXPECT_EQ(unpack(TarBuilder().entry("a", std::string(600, 'a')).entry("b", std::string(600, 'b')), {1000, 10}).error(),
            "update package refused: more than 1000 bytes unpacked");
  fs::remove_all(target_);
  EXPECT_EQ(unpack(TarBuilder().entry("a").entry("b").entry("c"), {1000, 2}).error(),
            "update package refused: more than 2 entries");
}

TEST(OutsideText, IsCutToTwoHundredCharactersOfValidText) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::string two_hundred(200, 'a');
  const std::string han = "更新";  // three bytes a character
  std::string hans;
  for (int i = 0; i < 150; ++i) hans += han;
  std::string cut_hans;
  for (int i = 0; i < 99; ++i) cut_hans += han;
  // The limit counts characters, not bytes, and the ellipsis counts as one of them. Exactly 200
  // stay whole, while 201 become 199 and the ellipsis. The same holds for 200 three-byte
  // characters (600 bytes). The 300 in hans are cut to 99 pairs, one more character and the
  // ellipsis, 200 in all, without splitting a character. A byte that is not valid UTF-8 becomes
  // the replacement character.
  const Case cases[] = {
      {"", ""},
      {"HTTP 404", "HTTP 404"},
      {two_hundred, two_hundred},
      {two_hundred + "b", std::string(199, 'a') + "…"},
      {std::string(800000, 'x'), std::string(199, 'x') + "…"},
      {hans.substr(0, 200 * 3), hans.substr(0, 200 * 3)},
      {hans, cut_hans + "更…"},
      {"bad \xff byte", "bad \xEF\xBF\xBD byte"},
  };
  // Only the first 40 bytes go into the failure message, since one text is 800,000 long.
  for (const Case& c : cases) EXPECT_EQ(cut_outside_text(c.text), c.expected) << c.text.substr(0, 40);
}

TEST(DownloadFolders, OnlyThoseOfEndedProcessesAreSwept) {
  TempDir folder;
  pid_t ended = fork();
  // _exit ends the child without running exit handlers or flushing output buffers copied from the
  // test program, which could print things twice.
  if (ended == 0) _exit(0);
  ASSERT_GT(ended, 0);
  // Until it is reaped, an ended child still holds its process id as a zombie. Waiting here makes
  // the id belong to no process before the sweep looks it up.
  waitpid(ended, nullptr, 0);
  const std::string left = "velto-update-" + std::to_string(ended) + "-abcdef";
  const std::string running = "velto-update-" + std::to_string(::getpid()) + "-abcdef";
  // The nested file shows that a leftover folder is removed with all its contents.
  fs::create_directories(folder.path() / left / "inner");
  write_text(folder.path() / left / "inner" / "package.tar.gz", "partial");
  fs::create_directory(folder.path() / running);
  // These must survive: a name without a process id, an unrelated folder and, below, a plain file
  // whose name matches an ended process.
  fs::create_directory(folder.path() / "velto-update-other");
  fs::create_directory(folder.path() / "elsewhere");
  write_text(folder.path() / ("velto-update-" + std::to_string(ended) + "-ghijkl"), "a file, not a folder");
  UpdaterSettings settings;
  settings.download_dir = folder.path();
  // Constructing the updater is what sweeps the folder; no other call is made before the check.
  Updater updater(settings, UpdaterHooks{});
  EXPECT_EQ(test::file_names_in(folder.path()),
            (std::set<std::string>{running, "velto-update-other", "elsewhere",
                                   "velto-update-" + std::to_string(ended) + "-ghijkl"}));
}

TEST(InstallSwap, ExchangesTheFolderWholeAndRemovesTheOldOne) {
  TempDir folder;
  fs::path install = folder.path() / "velto";
  fs::create_directory(install);
  write_text(install / "velto", "old");
  write_text(install / "only-in-old", "x");
  fs::create_directory(folder.path() / ".velto.update-left");  // from an attempt that crashed
  write_text(folder.path() / ".velto.update-left" / "velto", "partial");
  auto staged = make_staging_dir(install);
  ASSERT_TRUE(staged.ok()) << staged.error();
  // Only the install and the new staging folder remain, so making a staging folder also clears
  // what an earlier attempt left.
  EXPECT_EQ(test::file_names_in(folder.path()), (std::set<std::string>{"velto", staged->filename().string()}));
  // Sharing a parent lets the two folders trade places by rename, which works only within one file
  // system.
  EXPECT_EQ(staged->parent_path(), install.parent_path());
  write_text(*staged / "velto", "new");
  ASSERT_TRUE(swap_install_folder(install, *staged).ok());
  EXPECT_EQ(test::read_file_bytes(install / "velto"), "new");
  // A file that the new version lacks is gone, so the folder was replaced as a whole and not
  // copied over.
  EXPECT_FALSE(fs::exists(install / "only-in-old"));
  EXPECT_EQ(test::file_names_in(folder.path()), (std::set<std::string>{"velto"}));

  // A failed swap leaves the install as it was.
  auto missing = swap_install_folder(install, folder.path() / "no-such-folder");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(test::read_file_bytes(install / "velto"), "new");
}

TEST(InstallSwap, RefusesAnInstallThisUserCannotReplace) {
  TempDir folder;
  fs::path install = folder.path() / "velto";
  fs::create_directory(install);
  EXPECT_TRUE(check_install_replaceable(install).ok());
  EXPECT_FALSE(check_install_replaceable(folder.path() / "missing").ok());
  write_text(folder.path() / "file", "x");
  EXPECT_NE(check_install_replaceable(folder.path() / "file").error().find("it is not a folder"), std::string::npos);
  EXPECT_FALSE(check_install_replaceable("/").ok());
  // Another user's folder (made so by root; an ordinary user meets the same through the modes).
  if (::geteuid() == 0) {
    // Root is not held back by permission modes, so for root the owner has to be compared.
    // Changing the owner needs root, hence the branch.
    ASSERT_EQ(::chown(install.c_str(), 65534, 65534), 0);
    EXPECT_EQ(check_install_replaceable(install).error(),
              "install folder " + install.string() + " cannot be replaced by this user: it belongs to another user");
  } else {
    // Swapping folders changes names in the parent, so the parent must be writable even when the
    // install itself is. The check below is an EXPECT, so a failure does not skip restoring the
    // mode, which the temporary folder's cleanup needs.
    ASSERT_EQ(::chmod(folder.path().c_str(), 0555), 0);
    EXPECT_NE(check_install_replaceable(install).error().find("its parent folder is not writable"), std::string::npos);
    ::chmod(folder.path().c_str(), 0700);
  }
}

TEST(UpdaterSettings, TakeTheProgramFolderThePortableMarkAndTestOverrides) {
  TempDir folder;
  platform::fake::FakeAppDirs dirs(folder.path());
  fs::create_directories(folder.path() / "bin");
  ::unsetenv(kUpdateEndpointVariable);
  ::unsetenv(kUpdatePublicKeyVariable);
  // The variables are cleared first, because values left in the developer's environment would
  // replace these configured ones.
  const std::vector<std::string> configured{"https://releases.example.test/latest.json"};
  auto built_in = updater_settings(configured, "configured key", dirs);
  ASSERT_TRUE(built_in.ok()) << built_in.error();
  EXPECT_EQ(built_in->endpoints, configured);
  EXPECT_EQ(built_in->public_key, "configured key");
  EXPECT_EQ(built_in->current_version, kVersion);
  // Ten minutes for a package and one for the manifest, whatever their servers declare.
  EXPECT_EQ(built_in->package_limits.total_timeout, std::chrono::seconds(600));
  EXPECT_EQ(built_in->manifest_limits.total_timeout, std::chrono::seconds(60));
  EXPECT_EQ(built_in->install_dir, folder.path() / "bin");
  EXPECT_EQ(built_in->executable_name, "velto");
  EXPECT_FALSE(built_in->portable);

  // The file is empty, so its presence beside the program is enough to mark the install as
  // portable.
  write_text(folder.path() / "bin" / "portable.ini", "");
  ::setenv(kUpdateEndpointVariable, "http://127.0.0.1:9/latest.json", 1);
  ::setenv(kUpdatePublicKeyVariable, "test key", 1);
  // Both variables are cleared before the result is checked, because a failed ASSERT leaves the
  // test at once and would let them leak into later tests.
  auto overridden = updater_settings(configured, "configured key", dirs);  // this program is a test build
  ::unsetenv(kUpdateEndpointVariable);
  ::unsetenv(kUpdatePublicKeyVariable);
  ASSERT_TRUE(overridden.ok());
  EXPECT_TRUE(overridden->portable);
  // The override replaces the whole list of endpoints instead of adding to it.
  EXPECT_EQ(overridden->endpoints, (std::vector<std::string>{"http://127.0.0.1:9/latest.json"}));
  EXPECT_EQ(overridden->public_key, "test key");

  dirs.fail_executable_path("gone");
  EXPECT_EQ(updater_settings(configured, "", dirs).error(), "failed to read current exe path: gone");
}

// The process has ended (gone, or a zombie nobody reaped yet) within a second.
bool has_ended(pid_t pid) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  while (test::process_start_time(pid) && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !test::process_start_time(pid);
}

// A program that has not ended when the limit passes is killed with what it started, whatever it
// did with its output, and the answer comes within the limit and a margin for a busy machine.
TEST(ProgramVersion, AProgramThatDoesNotEndInTimeIsKilledWithWhatItStarted) {
  using namespace std::chrono_literals;
  TempDir dir;
  const fs::path pids = dir.path() / "pids";
  struct Case {
    const char* what;
    std::string script;
  };
  // Each script writes the id of the process that must be dead afterwards. exec keeps the shell's
  // id, so $$ also names the sleep or python that replaces it. In the second case the output ends
  // but the program does not; in the third the program ends but its child ($!) holds the output
  // open. The fourth joins its parent's process group, so killing only the group it was started in
  // would miss it.
  const Case cases[] = {
      {"never answers", "echo $$ >'" + pids.string() + "'; exec sleep 60\n"},
      {"closes its output and runs on",
       "echo 'velto 0.9.14'; exec >&-; echo $$ >'" + pids.string() + "'; exec sleep 60\n"},
      {"its child keeps the output open", "sleep 60 & echo $! >'" + pids.string() + "'; echo 'velto 0.9.14'\n"},
      {"leaves its process group for its caller's",
       "echo $$ >'" + pids.string() +
           "'; exec python3 -c 'import os, time; os.setpgid(0, os.getpgid(os.getppid())); time.sleep(20)'\n"},
  };
  // The error text expected below spells this out as 300 ms, so the two must change together.
  constexpr auto kLimit = 300ms;
  constexpr auto kMargin = 2s;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path program = dir.path() / "velto";
    write_text(program, "#!/bin/sh\n" + c.script);
    fs::permissions(program, fs::perms::owner_all);
    // Removes the id left by the case before, so a script that never wrote its own cannot pass on
    // an old one.
    fs::remove(pids);
    const auto started = std::chrono::steady_clock::now();
    const ProgramVersion asked = read_program_version(program, kLimit);
    EXPECT_LT(std::chrono::steady_clock::now() - started, kLimit + kMargin);
    // Two of the scripts print a version in time, and that still does not count as an answer,
    // because something they started or became was running at the limit.
    EXPECT_FALSE(asked.answered);
    ASSERT_FALSE(asked.version);
    EXPECT_EQ(asked.version.error(), program.string() + " --version did not answer within 300 ms");
    // Stays 0 when the file is missing, which the check below catches before the id is looked up.
    pid_t left = 0;
    std::ifstream(pids) >> left;
    ASSERT_GT(left, 0);
    EXPECT_TRUE(has_ended(left));
  }
}

}  // namespace
}  // namespace velto::updater
