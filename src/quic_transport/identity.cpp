#include "quic_transport/identity.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>
#include <system_error>

#include <gnutls/abstract.h>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include "common/fnv1a.hpp"
#include "common/large_buffer.hpp"
#include "common/log.hpp"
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

// The coders below with or without the FNV-1a hash of the text, taken in the same pass: the hash's
// chain of multiplications is the slow part, and the coding runs beside it.
template <bool kHash>
std::string encode_base64_into(const std::vector<std::uint8_t>& bytes, std::uint64_t& text_hash) {
  auto out = make_large<std::string>((bytes.size() + 2) / 3 * 4, '\0');
  char* o = out.data();
  const std::uint8_t* in = bytes.data();
  std::uint64_t hash = kFnv1aOffsetBasis;
  auto put = [&](std::size_t at, char symbol) {
    o[at] = symbol;
    if constexpr (kHash) hash = fnv1a_step(hash, static_cast<std::uint8_t>(symbol));
  };
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    put(0, kBase64Alphabet[v >> 18]);
    put(1, kBase64Alphabet[(v >> 12) & 63]);
    put(2, kBase64Alphabet[(v >> 6) & 63]);
    put(3, kBase64Alphabet[v & 63]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    put(0, kBase64Alphabet[v >> 18]);
    put(1, kBase64Alphabet[(v >> 12) & 63]);
    put(2, rest == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    put(3, '=');
  }
  text_hash = hash;
  return out;
}

template <bool kHash>
Result<std::vector<std::uint8_t>> decode_base64_from(std::string_view text, std::uint64_t& text_hash) {
  if (text.size() % 4 != 0) return fail("invalid length " + std::to_string(text.size()));
  const std::size_t pad = text.empty() || text.back() != '=' ? 0 : text[text.size() - 2] == '=' ? 2 : 1;
  auto out = make_large<std::vector<std::uint8_t>>(text.size() / 4 * 3 - pad);
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::uint8_t* o = out.data();
  std::uint64_t hash = kFnv1aOffsetBasis;
  auto symbol = [&](std::size_t at) {
    if constexpr (kHash) hash = fnv1a_step(hash, in[at]);
    return std::uint32_t{kBase64Values[in[at]]};
  };
  auto invalid_at = [&](std::size_t quad_start) -> Failure {
    for (std::size_t j = quad_start;; ++j) {
      if (kBase64Values[in[j]] == 0xff) return fail("invalid symbol at offset " + std::to_string(j));
    }
  };
  // Every quad but the last holds four symbols; an invalid one sets bits above the 24 of a value.
  const std::size_t full = text.empty() ? 0 : text.size() - 4;
  for (std::size_t i = 0; i < full; i += 4, o += 3) {
    const std::uint32_t s0 = symbol(i), s1 = symbol(i + 1), s2 = symbol(i + 2), s3 = symbol(i + 3);
    if ((s0 | s1 | s2 | s3) > 63) return invalid_at(i);
    const std::uint32_t v = (s0 << 18) | (s1 << 12) | (s2 << 6) | s3;
    o[0] = static_cast<std::uint8_t>(v >> 16);
    o[1] = static_cast<std::uint8_t>(v >> 8);
    o[2] = static_cast<std::uint8_t>(v);
  }
  if (text.empty()) {
    text_hash = hash;
    return out;
  }
  if constexpr (kHash) {
    for (std::size_t j = full; j < text.size(); ++j) hash = fnv1a_step(hash, in[j]);
  }
  std::uint32_t v = 0;
  for (std::size_t j = 0; j < 4; ++j) {
    if (j >= 4 - pad) {
      v <<= 6;
      continue;
    }
    const std::uint32_t d = kBase64Values[in[full + j]];
    if (d > 63) return fail("invalid symbol at offset " + std::to_string(full + j));
    v = (v << 6) | d;
  }
  // Canonical padding: the bits below the last symbol must be zero.
  if ((pad == 1 && (v & 0xff) != 0) || (pad == 2 && (v & 0xffff) != 0)) {
    return fail("invalid last symbol at offset " + std::to_string(full + 3 - pad));
  }
  o[0] = static_cast<std::uint8_t>(v >> 16);
  if (pad < 2) o[1] = static_cast<std::uint8_t>(v >> 8);
  if (pad < 1) o[2] = static_cast<std::uint8_t>(v);
  text_hash = hash;
  return out;
}

}  // namespace

std::string encode_base64(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t unused = 0;
  return encode_base64_into<false>(bytes, unused);
}

std::string encode_base64(const std::vector<std::uint8_t>& bytes, std::uint64_t& text_hash) {
  return encode_base64_into<true>(bytes, text_hash);
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text) {
  std::uint64_t unused = 0;
  return decode_base64_from<false>(text, unused);
}

Result<std::vector<std::uint8_t>> decode_base64(std::string_view text, std::uint64_t& text_hash) {
  return decode_base64_from<true>(text, text_hash);
}

}  // namespace velto::transport
