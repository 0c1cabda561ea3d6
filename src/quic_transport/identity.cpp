#include "quic_transport/identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>
#include <vector>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "common/large_buffer.hpp"
#include "common/log.hpp"
#include "common/work_threads.hpp"
#include "platform/atomic_file.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::transport {
namespace {

std::string gnutls_text(int code) { return gnutls_strerror(code); }

// Owners of the GnuTLS objects used here.
struct PrivateKey {
  gnutls_x509_privkey_t key = nullptr;
  PrivateKey() { gnutls_x509_privkey_init(&key); }
  ~PrivateKey() { gnutls_x509_privkey_deinit(key); }
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
};
struct Certificate {
  gnutls_x509_crt_t crt = nullptr;
  Certificate() { gnutls_x509_crt_init(&crt); }
  ~Certificate() { gnutls_x509_crt_deinit(crt); }
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
};
struct Datum {
  gnutls_datum_t d{nullptr, 0};
  ~Datum() { gnutls_free(d.data); }
  Datum() = default;
  Datum(const Datum&) = delete;
  Datum& operator=(const Datum&) = delete;
};

gnutls_datum_t view_of(const std::vector<std::uint8_t>& bytes) {
  return {const_cast<unsigned char*>(bytes.data()), static_cast<unsigned>(bytes.size())};
}

// Copies a big-endian integer into exactly 32 bytes (GnuTLS may add a sign byte or drop zeros).
bool put_fixed32(const gnutls_datum_t& in, std::uint8_t* out) {
  const unsigned char* data = in.data;
  std::size_t size = in.size;
  while (size > 32 && *data == 0) {
    ++data;
    --size;
  }
  if (size > 32) return false;
  std::memset(out, 0, 32 - size);
  std::memcpy(out + (32 - size), data, size);
  return true;
}

// PKCS#8 PrivateKeyInfo around an RFC 5915 ECPrivateKey with a fixed 32-byte scalar and the
// uncompressed public point: the form every TLS stack accepts (GnuTLS's own export writes the
// scalar as a minimal integer, which some stacks refuse).
Result<std::vector<std::uint8_t>> export_canonical_pkcs8(gnutls_x509_privkey_t key) {
  static constexpr std::array<std::uint8_t, 36> kHead = {
      0x30, 0x81, 0x87, 0x02, 0x01, 0x00, 0x30, 0x13, 0x06, 0x07, 0x2a, 0x86,
      0x48, 0xce, 0x3d, 0x02, 0x01, 0x06, 0x08, 0x2a, 0x86, 0x48, 0xce, 0x3d,
      0x03, 0x01, 0x07, 0x04, 0x6d, 0x30, 0x6b, 0x02, 0x01, 0x01, 0x04, 0x20};
  static constexpr std::array<std::uint8_t, 5> kPublicHead = {0xa1, 0x44, 0x03, 0x42, 0x00};
  gnutls_ecc_curve_t curve{};
  Datum x, y, k;
  int rc = gnutls_x509_privkey_export_ecc_raw(key, &curve, &x.d, &y.d, &k.d);
  if (rc < 0) return fail("failed to export the EC key: " + gnutls_text(rc));
  if (curve != GNUTLS_ECC_CURVE_SECP256R1) return fail("failed to export the EC key: not P-256");
  // head, scalar, public head, 0x04, x, y: 138 bytes whatever the key.
  constexpr std::size_t kScalar = kHead.size();
  constexpr std::size_t kPoint = kScalar + 32 + kPublicHead.size() + 1;
  std::vector<std::uint8_t> out(kPoint + 64);
  std::copy(kHead.begin(), kHead.end(), out.begin());
  std::copy(kPublicHead.begin(), kPublicHead.end(), out.begin() + kScalar + 32);
  out[kPoint - 1] = 0x04;
  bool ok = put_fixed32(k.d, out.data() + kScalar) && put_fixed32(x.d, out.data() + kPoint) &&
            put_fixed32(y.d, out.data() + kPoint + 32);
  if (!ok) return fail("failed to export the EC key: coordinate wider than 32 bytes");
  return out;
}

std::optional<std::vector<std::uint8_t>> read_bytes(const std::filesystem::path& path) {
  auto text = platform::read_whole_file(path);
  if (!text) return std::nullopt;
  return std::vector<std::uint8_t>(text->begin(), text->end());
}

// The bytes through the one whole-file writer (temporary file, fsync, rename, folder sync), mode
// 0600: a crash never leaves a torn file, and only the owner can read the key.
Status write_file_atomically(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  return platform::replace_file(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                                0600);
}

void persist_identity(const std::filesystem::path& dir, const TransportIdentity& identity) {
  auto logger = log::get(log::kQuicTransport);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) logger->warn("failed to create QUIC identity dir {}: {}", dir.string(), ec.message());
  // The key goes first: a crash between the two renames leaves a mismatched pair, which the next
  // load detects and replaces.
  Status key = write_file_atomically(dir / kPrivateKeyFileName, identity.private_key);
  Status cert = write_file_atomically(dir / kCertificateFileName, identity.certificate);
  if (!cert) logger->warn("failed to persist QUIC certificate: {}", cert.error());
  if (!key) logger->warn("failed to persist QUIC key: {}", key.error());
}

}  // namespace

Result<TransportIdentity> generate_transport_identity() {
  PrivateKey key;
  int rc = gnutls_x509_privkey_generate(key.key, GNUTLS_PK_ECDSA,
                                        GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rc < 0) return fail("failed to generate QUIC certificate: " + gnutls_text(rc));
  Certificate crt;
  std::array<std::uint8_t, 16> serial{};
  gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size());
  serial[0] &= 0x7f;
  std::string names[] = {kTransportServerName, "localhost"};
  const char* step = "";
  auto check = [&](int code, const char* what) {
    if (code < 0 && rc >= 0) {
      rc = code;
      step = what;
    }
  };
  check(gnutls_x509_crt_set_version(crt.crt, 3), "version");
  check(gnutls_x509_crt_set_key(crt.crt, key.key), "key");
  check(gnutls_x509_crt_set_serial(crt.crt, serial.data(), serial.size()), "serial");
  check(gnutls_x509_crt_set_dn_by_oid(crt.crt, GNUTLS_OID_X520_COMMON_NAME, 0, "velto", 5), "subject");
  check(gnutls_x509_crt_set_activation_time(crt.crt, std::time(nullptr) - 3600), "activation");
  check(gnutls_x509_crt_set_expiration_time(crt.crt, static_cast<time_t>(-1)), "expiration");
  for (const auto& name : names) {
    check(gnutls_x509_crt_set_subject_alt_name(crt.crt, GNUTLS_SAN_DNSNAME, name.data(),
                                               static_cast<unsigned>(name.size()), GNUTLS_FSAN_APPEND),
          "subject alternative name");
  }
  check(gnutls_x509_crt_sign2(crt.crt, crt.crt, key.key, GNUTLS_DIG_SHA256, 0), "signature");
  if (rc < 0) return fail(std::string("failed to generate QUIC certificate: ") + step + ": " + gnutls_text(rc));
  Datum der;
  rc = gnutls_x509_crt_export2(crt.crt, GNUTLS_X509_FMT_DER, &der.d);
  if (rc < 0) return fail("failed to generate QUIC certificate: " + gnutls_text(rc));
  auto pkcs8 = export_canonical_pkcs8(key.key);
  if (!pkcs8) return fail("failed to generate QUIC certificate: " + pkcs8.error());
  TransportIdentity identity;
  identity.certificate.assign(der.d.data, der.d.data + der.d.size);
  identity.private_key = std::move(pkcs8).value();
  identity.transportPublicKey = encode_base64(identity.certificate);
  return identity;
}

Status check_identity_pair(const std::vector<std::uint8_t>& certificate,
                           const std::vector<std::uint8_t>& private_key) {
  Certificate crt;
  gnutls_datum_t cert_der = view_of(certificate);
  int rc = gnutls_x509_crt_import(crt.crt, &cert_der, GNUTLS_X509_FMT_DER);
  if (rc < 0) return fail("certificate unreadable: " + gnutls_text(rc));
  PrivateKey key;
  gnutls_datum_t key_der = view_of(private_key);
  rc = gnutls_x509_privkey_import_pkcs8(key.key, &key_der, GNUTLS_X509_FMT_DER, nullptr, GNUTLS_PKCS_PLAIN);
  if (rc < 0) return fail("private key unreadable: " + gnutls_text(rc));
  std::array<unsigned char, 64> cert_id{}, key_id{};
  std::size_t cert_len = cert_id.size(), key_len = key_id.size();
  rc = gnutls_x509_crt_get_key_id(crt.crt, GNUTLS_KEYID_USE_SHA256, cert_id.data(), &cert_len);
  if (rc < 0) return fail("certificate key unreadable: " + gnutls_text(rc));
  rc = gnutls_x509_privkey_get_key_id(key.key, GNUTLS_KEYID_USE_SHA256, key_id.data(), &key_len);
  if (rc < 0) return fail("private key unreadable: " + gnutls_text(rc));
  if (cert_len != key_len || std::memcmp(cert_id.data(), key_id.data(), cert_len) != 0) {
    return fail("the certificate does not carry the private key's public key");
  }
  return success();
}

Result<TransportIdentity> load_or_create_transport_identity(const std::filesystem::path& identity_dir) {
  auto cert = read_bytes(identity_dir / kCertificateFileName);
  auto key = read_bytes(identity_dir / kPrivateKeyFileName);
  if (cert && key && !cert->empty() && !key->empty()) {
    Status pair = check_identity_pair(*cert, *key);
    if (pair) {
      TransportIdentity identity{std::move(cert).value(), std::move(key).value(), {}};
      identity.transportPublicKey = encode_base64(identity.certificate);
      return identity;
    }
    log::get(log::kQuicTransport)
        ->error("QUIC identity in {} is unusable, generating a new one (peers must pair again): {}",
                identity_dir.string(), pair.error());
  }
  auto identity = generate_transport_identity();
  if (!identity) return identity.failure();
  persist_identity(identity_dir, *identity);
  return identity;
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of each symbol of the alphabet; 0xff for every other byte ('=' included).
constexpr std::array<std::uint8_t, 256> kBase64Values = [] {
  std::array<std::uint8_t, 256> values{};
  values.fill(0xff);
  for (std::uint8_t i = 0; i < 64; ++i) values[static_cast<unsigned char>(kBase64Alphabet[i])] = i;
  return values;
}();

// Whole groups of three bytes, four symbols each.
void encode_groups(const std::uint8_t* in, std::size_t groups, char* out) {
  for (std::size_t g = 0; g < groups; ++g, in += 3, out += 4) {
    const std::uint32_t v = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    out[0] = kBase64Alphabet[v >> 18];
    out[1] = kBase64Alphabet[(v >> 12) & 63];
    out[2] = kBase64Alphabet[(v >> 6) & 63];
    out[3] = kBase64Alphabet[v & 63];
  }
}

// Whole quads of four symbols, three bytes each: the index of the first quad with a symbol outside
// the alphabet, or `quads` when there is none. An invalid symbol sets bits above the 24 of a value.
std::size_t decode_quads(const unsigned char* in, std::size_t quads, std::uint8_t* out) {
  for (std::size_t q = 0; q < quads; ++q, in += 4, out += 3) {
    const std::uint32_t s0 = kBase64Values[in[0]], s1 = kBase64Values[in[1]], s2 = kBase64Values[in[2]],
                        s3 = kBase64Values[in[3]];
    if ((s0 | s1 | s2 | s3) > 63) return q;
    const std::uint32_t v = (s0 << 18) | (s1 << 12) | (s2 << 6) | s3;
    out[0] = static_cast<std::uint8_t>(v >> 16);
    out[1] = static_cast<std::uint8_t>(v >> 8);
    out[2] = static_cast<std::uint8_t>(v);
  }
  return quads;
}

// Consecutive runs of a text's groups or quads, a few a thread once the text is long enough for
// threads: taken as threads come free, so that one slowed by other work holds the rest back less.
struct Pieces {
  std::size_t units = 0, threads = 1, size = 1, count = 0;

  Pieces(std::size_t unit_count, std::size_t text_bytes) : units(unit_count) {
    threads = text_bytes < kThreadedWorkBytes ? 1 : work_threads();
    const std::size_t wanted = threads == 1 ? 1 : threads * 4;
    size = std::max<std::size_t>(1, (units + wanted - 1) / wanted);
    count = (units + size - 1) / size;
  }

  // Calls code(piece, first unit, unit count) for every piece.
  template <class Code>
  void run(Code&& code) const {
    run_on_threads(count, threads, [&](std::size_t piece) {
      const std::size_t first = piece * size;
      code(piece, first, std::min(size, units - first));
    });
  }
};

}  // namespace

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  auto out = make_large<std::string>((bytes.size() + 2) / 3 * 4, '\0');
  const std::uint8_t* in = bytes.data();
  const std::size_t groups = bytes.size() / 3;
  Pieces(groups, out.size()).run([&](std::size_t, std::size_t first, std::size_t count) {
    encode_groups(in + 3 * first, count, out.data() + 4 * first);
  });
  const std::size_t i = 3 * groups, rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    char* o = out.data() + 4 * groups;
    o[0] = kBase64Alphabet[v >> 18];
    o[1] = kBase64Alphabet[(v >> 12) & 63];
    o[2] = rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()));
  if (text.empty()) return std::vector<std::uint8_t>{};
  const std::size_t pad = text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  auto out = make_large<std::vector<std::uint8_t>>(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  // Every quad but the last holds four symbols. A piece stops at its first bad quad, and the
  // earliest piece that met one holds the text's first.
  const std::size_t full = text.size() / 4 - 1;
  const Pieces pieces(full, text.size());
  std::vector<std::size_t> first_bad(pieces.count, full);
  pieces.run([&](std::size_t piece, std::size_t first, std::size_t count) {
    const std::size_t bad = decode_quads(in + 4 * first, count, out.data() + 3 * first);
    if (bad < count) first_bad[piece] = first + bad;
  });
  for (const std::size_t quad : first_bad) {
    if (quad == full) continue;
    for (std::size_t j = 4 * quad;; ++j) {
      if (kBase64Values[in[j]] == 0xff) return fail("invalid symbol at offset " + std::to_string(j));
    }
  }
  const std::size_t last = 4 * full;
  std::uint32_t v = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    if (j >= 4 - pad) {
      v <<= 6;
      continue;
    }
    const std::uint32_t d = kBase64Values[in[last + j]];
    if (d > 63) return fail("invalid symbol at offset " + std::to_string(last + j));
    v = (v << 6) | d;
  }
  // Canonical padding: the bits below the last symbol must be zero.
  if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
    return fail("invalid last symbol at offset " + std::to_string(last + 3 - pad));
  }
  std::uint8_t* o = out.data() + 3 * full;
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  return out;
}

}  // namespace velto::transport
