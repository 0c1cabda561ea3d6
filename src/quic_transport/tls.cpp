/*
 * Builds the certificate credentials TLS sessions draw on and compares a peer's certificate with a
 * pinned copy. The object is handed out only when both sets are allocated and the server set holds
 * the identity. The client set is given no certificate and no trust list, so it cannot judge a
 * server by its issuer; the byte comparison does that job.
 */
#include "quic_transport/tls.hpp"

#include <cstring>
#include <memory>

#include <gnutls/x509.h>

namespace velto::transport {

Result<std::unique_ptr<TlsCredentials>> TlsCredentials::for_identity(const TransportIdentity& identity) {
  std::unique_ptr<TlsCredentials> creds(new TlsCredentials());
  auto failed = [](int rc) { return fail(std::string("failed to build QUIC server config: ") + gnutls_strerror(rc)); };
  int rc = gnutls_certificate_allocate_credentials(&creds->server_);
  if (rc < 0) return failed(rc);
  // GnuTLS takes a non-const datum even for input, hence the casts; both datums point into
  // identity.
  gnutls_datum_t cert{const_cast<unsigned char*>(identity.certificate.data()),
                      static_cast<unsigned>(identity.certificate.size())};
  gnutls_datum_t key{const_cast<unsigned char*>(identity.private_key.data()),
                     static_cast<unsigned>(identity.private_key.size())};
  rc = gnutls_certificate_set_x509_key_mem2(creds->server_, &cert, &key, GNUTLS_X509_FMT_DER, nullptr,
                                            GNUTLS_PKCS_PLAIN);
  if (rc < 0) return failed(rc);
  rc = gnutls_certificate_allocate_credentials(&creds->client_);
  if (rc < 0) return fail(std::string("failed to build QUIC client crypto: ") + gnutls_strerror(rc));
  return creds;
}

TlsCredentials::~TlsCredentials() {
  // Either pointer may be null, as for_identity can give up part way.
  if (server_ != nullptr) gnutls_certificate_free_credentials(server_);
  if (client_ != nullptr) gnutls_certificate_free_credentials(client_);
}

bool verify_pinned_server_cert(gnutls_session_t session, const std::vector<std::uint8_t>& pinned) {
  unsigned count = 0;
  const gnutls_datum_t* chain = gnutls_certificate_get_peers(session, &count);
  if (chain == nullptr || count == 0) return false;
  // Sizes are compared first, so memcmp stays within both buffers.
  return chain[0].size == pinned.size() && std::memcmp(chain[0].data, pinned.data(), pinned.size()) == 0;
}

}  // namespace velto::transport
