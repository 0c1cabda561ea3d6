// GnuTLS pieces shared by every connection: the endpoint's certificate credentials (read-only once
// built, so one object serves every connection) and the TLS 1.3-only priority string.
#pragma once

#include <cstdint>
#include <vector>

#include <gnutls/gnutls.h>

#include "common/result.hpp"
#include "quic_transport/identity.hpp"

namespace velto::transport {

// TLS 1.3 only; QUIC cannot use CCM_8, and QUIC has no middlebox compatibility mode.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "+AES-128-CCM:%DISABLE_TLS13_COMPAT_MODE";

inline constexpr const char* kPinMismatch = "peer certificate does not match the pinned transport certificate";

class TlsCredentials {
 public:
  // The server side presents the identity; "failed to build QUIC server config: {}" on failure.
  static Result<std::unique_ptr<TlsCredentials>> for_identity(const TransportIdentity& identity);
  ~TlsCredentials();
  TlsCredentials(const TlsCredentials&) = delete;
  TlsCredentials& operator=(const TlsCredentials&) = delete;

  gnutls_certificate_credentials_t server() const { return server_; }
  // Trust-less: the pin is checked by the session's verify function instead.
  gnutls_certificate_credentials_t client() const { return client_; }

 private:
  TlsCredentials() = default;
  gnutls_certificate_credentials_t server_ = nullptr;
  gnutls_certificate_credentials_t client_ = nullptr;
};

// True when the end-entity certificate the peer presented equals pinned byte for byte.
bool verify_pinned_server_cert(gnutls_session_t session, const std::vector<std::uint8_t>& pinned);

}  // namespace velto::transport
