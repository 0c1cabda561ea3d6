//! The peer's own identity: an ECDSA P-256 key made by ring and a self-signed certificate
//! encoded here by hand (no certificate-builder crate is packaged for Debian 12).
//! Files use the names Velto's transport uses, so either side can read the other's folder.

use ring::rand::{SecureRandom, SystemRandom};
use ring::signature::{EcdsaKeyPair, KeyPair, ECDSA_P256_SHA256_ASN1_SIGNING};
use std::fs;
use std::path::Path;

pub const CERT_FILE: &str = "quic-transport-cert.der";
pub const KEY_FILE: &str = "quic-transport-key.der";

pub struct Identity {
    pub cert_der: Vec<u8>,
    pub key_pkcs8: Vec<u8>,
}

const OID_ECDSA_WITH_SHA256: &[u8] = &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02];
const OID_EC_PUBLIC_KEY: &[u8] = &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x02, 0x01];
const OID_PRIME256V1: &[u8] = &[0x2a, 0x86, 0x48, 0xce, 0x3d, 0x03, 0x01, 0x07];
const OID_COMMON_NAME: &[u8] = &[0x55, 0x04, 0x03];
const OID_SUBJECT_ALT_NAME: &[u8] = &[0x55, 0x1d, 0x11];

fn der(tag: u8, content: &[u8]) -> Vec<u8> {
    let mut out = vec![tag];
    let len = content.len();
    if len < 0x80 {
        out.push(len as u8);
    } else {
        let bytes = len.to_be_bytes();
        let skip = bytes.iter().take_while(|b| **b == 0).count();
        out.push(0x80 | (bytes.len() - skip) as u8);
        out.extend_from_slice(&bytes[skip..]);
    }
    out.extend_from_slice(content);
    out
}

fn seq(parts: &[Vec<u8>]) -> Vec<u8> {
    der(0x30, &parts.concat())
}

fn bit_string(bytes: &[u8]) -> Vec<u8> {
    let mut content = vec![0u8];
    content.extend_from_slice(bytes);
    der(0x03, &content)
}

fn name(common_name: &str) -> Vec<u8> {
    let attribute = seq(&[der(0x06, OID_COMMON_NAME), der(0x0c, common_name.as_bytes())]);
    seq(&[der(0x31, &attribute)])
}

fn subject_alt_names(dns_names: &[&str]) -> Vec<u8> {
    let names: Vec<Vec<u8>> = dns_names.iter().map(|n| der(0x82, n.as_bytes())).collect();
    let extension = seq(&[der(0x06, OID_SUBJECT_ALT_NAME), der(0x04, &seq(&names))]);
    der(0xa3, &seq(&[extension]))
}

fn random_serial(rng: &SystemRandom) -> Result<Vec<u8>, String> {
    let mut serial = [0u8; 16];
    rng.fill(&mut serial).map_err(|_| "random source failed".to_string())?;
    // Positive and of fixed length, as DER INTEGER rules want.
    serial[0] = (serial[0] & 0x7f) | 0x40;
    Ok(der(0x02, &serial))
}

/// A new self-signed certificate over `key_pkcs8`, naming `server_name` then "localhost".
pub fn issue_certificate(key_pkcs8: &[u8], server_name: &str) -> Result<Vec<u8>, String> {
    let rng = SystemRandom::new();
    let key = EcdsaKeyPair::from_pkcs8(&ECDSA_P256_SHA256_ASN1_SIGNING, key_pkcs8)
        .map_err(|e| format!("invalid private key: {e}"))?;
    let signature_algorithm = seq(&[der(0x06, OID_ECDSA_WITH_SHA256)]);
    let public_key_info = seq(&[
        seq(&[der(0x06, OID_EC_PUBLIC_KEY), der(0x06, OID_PRIME256V1)]),
        bit_string(key.public_key().as_ref()),
    ]);
    let validity = seq(&[der(0x17, b"250101000000Z"), der(0x18, b"99991231235959Z")]);
    let holder = name("velto interop peer");
    let tbs = seq(&[
        der(0xa0, &der(0x02, &[2])),
        random_serial(&rng)?,
        signature_algorithm.clone(),
        holder.clone(),
        validity,
        holder,
        public_key_info,
        subject_alt_names(&[server_name, "localhost"]),
    ]);
    let signature = key.sign(&rng, &tbs).map_err(|_| "signing failed".to_string())?;
    Ok(seq(&[tbs, signature_algorithm, bit_string(signature.as_ref())]))
}

pub fn generate(server_name: &str) -> Result<Identity, String> {
    let rng = SystemRandom::new();
    let key = EcdsaKeyPair::generate_pkcs8(&ECDSA_P256_SHA256_ASN1_SIGNING, &rng)
        .map_err(|_| "key generation failed".to_string())?;
    let key_pkcs8 = key.as_ref().to_vec();
    let cert_der = issue_certificate(&key_pkcs8, server_name)?;
    Ok(Identity { cert_der, key_pkcs8 })
}

pub fn read_file(path: &Path) -> Result<Vec<u8>, String> {
    let bytes = fs::read(path).map_err(|e| format!("cannot read {}: {e}", path.display()))?;
    if bytes.is_empty() {
        return Err(format!("{} is empty", path.display()));
    }
    Ok(bytes)
}

pub fn load(dir: &Path) -> Result<Identity, String> {
    Ok(Identity { cert_der: read_file(&dir.join(CERT_FILE))?, key_pkcs8: read_file(&dir.join(KEY_FILE))? })
}

pub fn store(dir: &Path, identity: &Identity) -> Result<(), String> {
    fs::create_dir_all(dir).map_err(|e| format!("cannot create {}: {e}", dir.display()))?;
    for (file, bytes) in [(CERT_FILE, &identity.cert_der), (KEY_FILE, &identity.key_pkcs8)] {
        let path = dir.join(file);
        fs::write(&path, bytes).map_err(|e| format!("cannot write {}: {e}", path.display()))?;
    }
    Ok(())
}
