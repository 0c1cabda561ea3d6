//! TLS and QUIC settings the way Velto's transport speaks them: TLS 1.3 only, no ALPN, one fixed
//! server name, the server's certificate pinned by its DER bytes, datagrams on.

use crate::identity::Identity;
use rustls::client::{ServerCertVerified, ServerCertVerifier};
use rustls::{Certificate, PrivateKey, ServerName};
use std::sync::Arc;
use std::time::{Duration, SystemTime};

pub const PIN_MISMATCH: &str = "peer certificate does not match the pinned transport certificate";
pub const MAX_STREAM_MESSAGE: usize = 50_331_648;

struct PinnedCertVerifier {
    pinned: Vec<u8>,
}

impl ServerCertVerifier for PinnedCertVerifier {
    fn verify_server_cert(
        &self,
        end_entity: &Certificate,
        _intermediates: &[Certificate],
        _server_name: &ServerName,
        _scts: &mut dyn Iterator<Item = &[u8]>,
        _ocsp_response: &[u8],
        _now: SystemTime,
    ) -> Result<ServerCertVerified, rustls::Error> {
        // The handshake signature is still checked by rustls' default methods against this
        // certificate's key, so a copied certificate without its key does not pass.
        if end_entity.0 == self.pinned {
            Ok(ServerCertVerified::assertion())
        } else {
            Err(rustls::Error::General(PIN_MISMATCH.to_string()))
        }
    }
}

fn transport_config() -> Result<Arc<quinn::TransportConfig>, String> {
    let mut transport = quinn::TransportConfig::default();
    let idle = quinn::IdleTimeout::try_from(Duration::from_secs(10)).map_err(|e| e.to_string())?;
    transport
        .max_concurrent_bidi_streams(64u32.into())
        .max_concurrent_uni_streams(0u32.into())
        .keep_alive_interval(Some(Duration::from_secs(3)))
        .max_idle_timeout(Some(idle))
        .datagram_receive_buffer_size(Some(1 << 20));
    Ok(Arc::new(transport))
}

pub fn server_config(identity: &Identity) -> Result<quinn::ServerConfig, String> {
    let crypto = rustls::ServerConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(|e| format!("TLS 1.3 unavailable: {e}"))?
        .with_no_client_auth()
        .with_single_cert(vec![Certificate(identity.cert_der.clone())], PrivateKey(identity.key_pkcs8.clone()))
        .map_err(|e| format!("server certificate refused: {e}"))?;
    let mut config = quinn::ServerConfig::with_crypto(Arc::new(crypto));
    config.transport_config(transport_config()?);
    Ok(config)
}

pub fn client_config(pinned_cert: &[u8]) -> Result<quinn::ClientConfig, String> {
    let crypto = rustls::ClientConfig::builder()
        .with_safe_default_cipher_suites()
        .with_safe_default_kx_groups()
        .with_protocol_versions(&[&rustls::version::TLS13])
        .map_err(|e| format!("TLS 1.3 unavailable: {e}"))?
        .with_custom_certificate_verifier(Arc::new(PinnedCertVerifier { pinned: pinned_cert.to_vec() }))
        .with_no_client_auth();
    let mut config = quinn::ClientConfig::new(Arc::new(crypto));
    config.transport_config(transport_config()?);
    Ok(config)
}
