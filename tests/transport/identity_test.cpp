// The transport identity files and the strict base64 of transportPublicKey.
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <random>

#include <gtest/gtest.h>

#include "common/work_threads.hpp"
#include "quic_transport/identity.hpp"
#include "quic_transport/quic_transport.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto::test {
namespace {

namespace fs = std::filesystem;
using transport::kCertificateFileName;
using transport::kPrivateKeyFileName;

// Reads the whole file as raw bytes. A file that cannot be opened gives an empty vector, the same
// as an empty file, so callers compare the result with contents they know are not empty.
std::vector<std::uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Replaces the file's whole contents; an empty `bytes` leaves a file of length zero, which stands
// for a half-written identity below. The folder must exist already, since ofstream creates none.
void write_file(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

TEST(Base64, StandardAlphabetWithCanonicalPadding) {
  struct Case {
    std::string bytes, text;
  };
  // The remainder after groups of three decides the padding: one byte left gives "==", two give
  // "=", none gives no padding. The bytes fb ff split into the six-bit values 62, 63 and 60, so
  // that case covers both '+' and '/', the two symbols in which the URL-safe alphabet differs.
  for (const auto& c : std::vector<Case>{{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"},
                                         {"\xfb\xff", "+/8="}, {"foobar", "Zm9vYmFy"}}) {
    std::vector<std::uint8_t> bytes(c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(transport::encode_base64(bytes), c.text);
    auto decoded = transport::decode_base64(c.text);
    ASSERT_TRUE(decoded.ok()) << c.text;
    EXPECT_EQ(*decoded, bytes);
  }
  // Strict means one text per byte string. "Zh==" and "Zm9=" have valid symbols and lengths, but
  // their last symbol carries bits that no byte uses: 'h' is 33 where 'g' is 32, and a lenient
  // decoder would read both as "f". The others lack padding, pad too much or in the middle, or
  // hold a newline, a space or URL-safe symbols.
  for (std::string bad : {"Zg", "Zg=", "Zh==", "Zm9=", "Z===", "Zm9v\n", "-_8=", "Zg==Zg==", "Z g=", "===="}) {
    EXPECT_FALSE(transport::decode_base64(bad).ok()) << bad;
  }
}

TEST(Base64, CodesEveryByteAndNamesTheFirstBadSymbol) {
  // 770 bytes leave a remainder of two, so the text is 257 groups, 1028 symbols, and ends in one
  // '='.
  std::vector<std::uint8_t> bytes(3 * 256 + 2);
  // Seven is odd, so each run of 256 bytes takes every value once; adding i / 256 shifts the next
  // run by one, so the values also meet different neighbours.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
  const std::string text = transport::encode_base64(bytes);
  ASSERT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  auto decoded = transport::decode_base64(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error();
  EXPECT_EQ(*decoded, bytes);
  // With and without padding.
  for (std::size_t size : {bytes.size(), bytes.size() - 1, bytes.size() - 2, std::size_t{0}}) {
    // 770, 769 and 768 bytes leave remainders of two, one and zero, which gives one, two and no
    // padding symbols; size zero must survive the round trip as an empty text.
    const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    auto back = transport::decode_base64(transport::encode_base64(part));
    ASSERT_TRUE(back.ok()) << size;
    EXPECT_EQ(*back, part);
  }
  // Symbols outside the alphabet anywhere in the text, the first of two named.
  for (std::size_t at : {std::size_t{0}, std::size_t{5}, std::size_t{402}, text.size() - 5}) {
    // '=' is a valid symbol only as final padding, and every offset here lies before the last
    // group. '\xc3' is negative where char is signed, and '\0' would end a C string early, so both
    // must be handled by value and by the string's own length.
    for (char bad : {'=', '-', '\xc3', '\0'}) {
      std::string broken = text;
      broken[at] = bad;
      // A second bad symbol two places on: an error that names at + 2 would show that the decoder
      // does not report the earliest one.
      broken[at + 2] = '*';
      const auto failed = transport::decode_base64(broken);
      ASSERT_FALSE(failed.ok()) << at;
      EXPECT_EQ(failed.error(), "invalid symbol at offset " + std::to_string(at));
    }
  }
}

// Texts from kThreadedWorkBytes on are coded in pieces on the threads. A text cut after whole groups
// of three bytes is the texts of the cuts joined, so short cuts, coded on the caller's thread, give
// what the long text must be.
TEST(Base64, LongTextsCodedInPiecesMatchShortOnesJoined) {
  // The fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937_64 random(3);
  std::vector<std::uint8_t> bytes(kThreadedWorkBytes / 4 * 3 * 3 + 2);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random());
  // A multiple of three, so each full cut becomes 4000 symbols without padding and only the final,
  // shorter cut can end in '='. Any other length would put padding in the middle of `joined`.
  constexpr std::size_t kCut = 3 * 1000;
  std::string joined;
  for (std::size_t at = 0; at < bytes.size(); at += kCut) {
    const std::size_t end = std::min(bytes.size(), at + kCut);
    joined += transport::encode_base64(std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                                                 bytes.begin() + static_cast<std::ptrdiff_t>(end)));
  }
  // Just below the threads, at them, with either padding, and three times as long.
  const std::size_t at_threads = kThreadedWorkBytes / 4 * 3;
  for (std::size_t size : {at_threads - 3, at_threads, at_threads + 1, at_threads + 2, bytes.size()}) {
    const std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    // `joined` belongs to the full-length input, so only its whole groups can be reused for a
    // shorter part: size / 3 * 4 symbols. The one or two bytes left over are coded alone to get
    // the padding this part needs; with no remainder that tail is empty.
    const std::string expected =
        joined.substr(0, size / 3 * 4) +
        transport::encode_base64(std::vector<std::uint8_t>(part.end() - static_cast<std::ptrdiff_t>(size % 3), part.end()));
    const std::string text = transport::encode_base64(part);
    ASSERT_EQ(text.size(), expected.size()) << size;
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both long texts in full on a
    // mismatch.
    EXPECT_TRUE(text == expected) << size;
    auto back = transport::decode_base64(text);
    ASSERT_TRUE(back.ok()) << size << " " << back.error();
    EXPECT_TRUE(*back == part) << size;
  }
}

// Whichever pieces hold bad symbols, the first in the text is named, as a short text names it.
TEST(Base64, LongTextNamesItsFirstBadSymbolWhicheverPieceHoldsIt) {
  // One byte beyond whole groups, so the text ends in "==" and its last real symbol is at last +
  // 1, where the cases about the final symbol aim.
  std::vector<std::uint8_t> bytes(kThreadedWorkBytes / 4 * 3 * 2 + 1);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 977);
  const std::string text = transport::encode_base64(bytes);
  ASSERT_EQ(text.substr(text.size() - 2), "==");
  const std::size_t quarter = text.size() / 4, last = text.size() - 4;
  struct Case {
    std::vector<std::pair<std::size_t, char>> bad;  // offset and symbol
    std::string error;
  };
  // 'B' belongs to the alphabet but has the value 1, so before "==" it sets bits that no byte uses
  // and gets the "invalid last symbol" message. When a symbol outside the alphabet stands earlier,
  // at last - 1, that one is named instead.
  const std::vector<Case> cases = {
      {{{3 * quarter + 1, '-'}, {quarter + 2, '*'}}, "invalid symbol at offset " + std::to_string(quarter + 2)},
      {{{quarter + 2, '*'}, {3 * quarter + 1, '-'}}, "invalid symbol at offset " + std::to_string(quarter + 2)},
      {{{3 * quarter + 3, '='}}, "invalid symbol at offset " + std::to_string(3 * quarter + 3)},
      {{{last + 1, '.'}, {2 * quarter, '\0'}}, "invalid symbol at offset " + std::to_string(2 * quarter)},
      {{{last + 1, '.'}}, "invalid symbol at offset " + std::to_string(last + 1)},
      {{{last + 1, 'B'}}, "invalid last symbol at offset " + std::to_string(last + 1)},
      {{{last + 1, 'B'}, {last - 1, '\xc3'}}, "invalid symbol at offset " + std::to_string(last - 1)},
      {{{0, '!'}, {last + 1, '.'}}, "invalid symbol at offset 0"},
  };
  for (const auto& c : cases) {
    std::string broken = text;
    // Symbols are overwritten in place, so the length stays a multiple of four and only the
    // symbols themselves can be the reason for refusal.
    for (const auto& [at, symbol] : c.bad) broken[at] = symbol;
    const auto failed = transport::decode_base64(broken);
    ASSERT_FALSE(failed.ok()) << c.error;
    EXPECT_EQ(failed.error(), c.error);
  }
}

// The "config" folder does not exist yet, so the first call has to create it as well as the pair.
// What it returns must equal what it stored, or a restart would present another identity.
TEST(Identity, GeneratedOnceThenReusedUnchanged) {
  TempDir dir;
  auto first = transport::load_or_create_transport_identity(dir.path() / "config");
  ASSERT_TRUE(first.ok()) << first.error();
  auto cert_file = dir.path() / "config" / kCertificateFileName;
  auto key_file = dir.path() / "config" / kPrivateKeyFileName;
  EXPECT_EQ(read_file(cert_file), first->certificate);
  EXPECT_EQ(read_file(key_file), first->private_key);
  EXPECT_EQ(first->transportPublicKey, transport::encode_base64(first->certificate));
  for (const auto& file : {cert_file, key_file}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type bits; what remains must be read and write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }
  EXPECT_FALSE(fs::exists(cert_file.string() + ".tmp"));
  // Comparing contents would miss a second call that rewrites the same bytes; the modification
  // time shows whether the key file was touched.
  auto written = fs::last_write_time(key_file);
  auto second = transport::load_or_create_transport_identity(dir.path() / "config");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->transportPublicKey, first->transportPublicKey);
  EXPECT_EQ(second->private_key, first->private_key);
  EXPECT_EQ(fs::last_write_time(key_file), written);
}

TEST(Identity, KeyFileIsTheFixedWidthPkcs8Form) {
  // The scalar is always 32 bytes, so every key file is 138 bytes; a minimal-integer export
  // would vary in length and some TLS stacks refuse it.
  for (int i = 0; i < 40; ++i) {
    // The length in question depends on the random scalar: about one in 256 starts with a zero
    // byte, which a minimal form would drop, so a single key would show little.
    auto identity = transport::generate_transport_identity();
    ASSERT_TRUE(identity.ok()) << identity.error();
    ASSERT_EQ(identity->private_key.size(), 138u);
    // The DER header: a SEQUENCE whose length takes one further byte, 0x87, which is 135. With
    // these three header bytes that makes the 138 checked above.
    EXPECT_EQ(identity->private_key[0], 0x30);
    EXPECT_EQ(identity->private_key[1], 0x81);
    EXPECT_EQ(identity->private_key[2], 0x87);
    EXPECT_TRUE(transport::check_identity_pair(identity->certificate, identity->private_key).ok());
  }
}

TEST(Identity, MissingOrEmptyHalfMakesANewPair) {
  TempDir dir;
  auto first = transport::load_or_create_transport_identity(dir.path());
  ASSERT_TRUE(first.ok());
  // The certificate stays intact, yet it is of no use without its private key, so both files must
  // be replaced, not just the empty one.
  write_file(dir.path() / kPrivateKeyFileName, {});
  auto second = transport::load_or_create_transport_identity(dir.path());
  ASSERT_TRUE(second.ok());
  EXPECT_NE(second->transportPublicKey, first->transportPublicKey);
  EXPECT_EQ(read_file(dir.path() / kCertificateFileName), second->certificate);
  EXPECT_EQ(read_file(dir.path() / kPrivateKeyFileName), second->private_key);
  fs::remove(dir.path() / kCertificateFileName);
  auto third = transport::load_or_create_transport_identity(dir.path());
  ASSERT_TRUE(third.ok());
  EXPECT_NE(third->transportPublicKey, second->transportPublicKey);
}

TEST(Identity, MismatchedOrTornPairIsReplacedWithAnErrorLine) {
  TempDir one, two;
  auto a = transport::load_or_create_transport_identity(one.path());
  auto b = transport::load_or_create_transport_identity(two.path());
  ASSERT_TRUE(a.ok() && b.ok());
  struct Case {
    std::vector<std::uint8_t> cert, key;
    std::string cause;
  };
  auto torn = a->private_key;
  // Keeps 40 of the 138 bytes, so the header announces more than the file holds, as after an
  // interrupted write.
  torn.resize(40);
  // In the first case both halves parse and only the comparison between them fails. The other two
  // causes end at the colon because the rest of the line is left open; the check below matches
  // prefixes.
  const std::vector<Case> cases = {
      {a->certificate, b->private_key, "the certificate does not carry the private key's public key"},
      {a->certificate, torn, "private key unreadable: "},
      {std::vector<std::uint8_t>(a->certificate.begin(), a->certificate.begin() + 100), a->private_key,
       "certificate unreadable: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / kCertificateFileName, c.cert);
    write_file(dir.path() / kPrivateKeyFileName, c.key);
    // Has to exist before the load, which is when the line is logged.
    LogCapture logs;
    auto loaded = transport::load_or_create_transport_identity(dir.path());
    ASSERT_TRUE(loaded.ok());
    // Every case holds a's certificate, whole or cut, so a different public key shows that it was
    // not kept.
    EXPECT_NE(loaded->transportPublicKey, a->transportPublicKey);
    EXPECT_TRUE(transport::check_identity_pair(loaded->certificate, loaded->private_key).ok());
    EXPECT_EQ(read_file(dir.path() / kCertificateFileName), loaded->certificate);
    EXPECT_TRUE(logs.contains_prefix("QUIC identity in " + dir.path().string() +
                                     " is unusable, generating a new one (peers must pair again): " + c.cause))
        << c.cause;
  }
}

TEST(Identity, UnwritableFolderWarnsAndStillStarts) {
  TempDir dir;
  write_file(dir.path() / "file", {'x'});
  auto folder = dir.path() / "file" / "config";  // a folder below a plain file cannot exist
  LogCapture logs;
  auto first = transport::load_or_create_transport_identity(folder);
  // Failing to store the pair is not an error for the caller: the identity is returned for use in
  // memory.
  ASSERT_TRUE(first.ok());
  // The failed folder does not end the attempt; both file writes are still tried, and each leaves
  // its own line.
  EXPECT_TRUE(logs.contains_prefix("failed to create QUIC identity dir " + folder.string() + ": "));
  EXPECT_TRUE(logs.contains_prefix("failed to persist QUIC certificate: "));
  EXPECT_TRUE(logs.contains_prefix("failed to persist QUIC key: "));
  auto second = transport::load_or_create_transport_identity(folder);
  ASSERT_TRUE(second.ok());
  // Nothing was stored, so the second call has nothing to load and makes another pair: without a
  // writable folder the identity changes with each load.
  EXPECT_NE(second->transportPublicKey, first->transportPublicKey);
}

}  // namespace
}  // namespace velto::test
