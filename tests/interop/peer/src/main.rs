//! A QUIC peer built on quinn and rustls that speaks Velto's transport: pinned self-signed
//! certificates, datagrams, and one message per bidirectional stream answered "ok" or "reject".
//!
//!   velto-interop-peer serve   --dir D [--key-from D2] [--server-name N]
//!   velto-interop-peer connect --addr A --pin-file F [--datagrams N] [--datagram-size S]
//!                              [--streams SIZE,SIZE,...] [--reject-probe] [--server-name N]
//!   velto-interop-peer selftest
//!
//! `serve` reports what happens as lines on stdout ("listening ADDR", "connected ADDR",
//! "datagram LEN valid|corrupt", "stream LEN ok|reject", ...) and ends when stdin closes.
//! `connect` exits 0 when every step succeeded, else prints "error: TEXT" on stderr and exits 1.

mod identity;
mod tls;

use bytes::Bytes;
use std::net::SocketAddr;
use std::path::PathBuf;
use std::time::{Duration, Instant};
use tokio::io::AsyncReadExt;
use tokio::sync::mpsc;

const DEFAULT_SERVER_NAME: &str = "velto.local";
// A whole stream message, written and answered; bounds a peer that withholds credit.
const STREAM_WAIT: Duration = Duration::from_secs(60);
const CONNECT_WAIT: Duration = Duration::from_secs(5);

/// The content every message carries, so a receiver notices lost, shifted or altered bytes.
fn message_byte(offset: usize) -> u8 {
    ((offset % 251) as u8) ^ ((offset >> 12) as u8)
}

fn message(len: usize) -> Vec<u8> {
    (0..len).map(message_byte).collect()
}

fn is_intact(bytes: &[u8]) -> bool {
    bytes.iter().enumerate().all(|(i, b)| *b == message_byte(i))
}

type Events = mpsc::UnboundedSender<String>;

fn report(events: &Events, line: String) {
    let _ = events.send(line);
}

async fn serve_stream(mut send: quinn::SendStream, recv: quinn::RecvStream, events: Events) {
    let started = Instant::now();
    let bytes = match recv.read_to_end(tls::MAX_STREAM_MESSAGE).await {
        Ok(bytes) => bytes,
        Err(e) => {
            let _ = send.reset(0u32.into());
            report(&events, format!("stream-failed {e}"));
            return;
        }
    };
    let read = started.elapsed();
    let intact = is_intact(&bytes);
    let answer: &[u8] = if intact { b"ok" } else { b"reject" };
    let _ = send.write_all(answer).await;
    report(&events, format!("stream {} {}", bytes.len(), if intact { "ok" } else { "reject" }));
    // For failure transcripts: where a slow answer spent its time.
    report(&events, format!("stream-took {} read {} ms, answered {} ms", bytes.len(), read.as_millis(), started.elapsed().as_millis()));
    let _ = send.finish().await;
}

async fn serve_connection(connecting: quinn::Connecting, events: Events) {
    let remote = connecting.remote_address();
    let connection = match connecting.await {
        Ok(connection) => connection,
        Err(e) => return report(&events, format!("handshake-failed {remote} {e}")),
    };
    report(&events, format!("connected {remote}"));
    let datagrams = connection.clone();
    let datagram_events = events.clone();
    tokio::spawn(async move {
        while let Ok(datagram) = datagrams.read_datagram().await {
            let verdict = if is_intact(&datagram) { "valid" } else { "corrupt" };
            report(&datagram_events, format!("datagram {} {verdict}", datagram.len()));
        }
    });
    loop {
        match connection.accept_bi().await {
            Ok((send, recv)) => {
                tokio::spawn(serve_stream(send, recv, events.clone()));
            }
            Err(e) => return report(&events, format!("closed {remote} {e}")),
        }
    }
}

async fn accept_loop(endpoint: quinn::Endpoint, events: Events) {
    while let Some(connecting) = endpoint.accept().await {
        tokio::spawn(serve_connection(connecting, events.clone()));
    }
}

struct ClientPlan {
    datagrams: usize,
    datagram_size: usize,
    streams: Vec<usize>,
    reject_probe: bool,
}

async fn send_stream(connection: &quinn::Connection, payload: &[u8]) -> Result<Vec<u8>, String> {
    tokio::time::timeout(STREAM_WAIT, exchange(connection, payload))
        .await
        .map_err(|_| format!("stream of {} bytes not answered within {STREAM_WAIT:?}", payload.len()))?
}

async fn exchange(connection: &quinn::Connection, payload: &[u8]) -> Result<Vec<u8>, String> {
    let (mut send, recv) = connection.open_bi().await.map_err(|e| format!("open stream: {e}"))?;
    send.write_all(payload).await.map_err(|e| format!("write stream: {e}"))?;
    send.finish().await.map_err(|e| format!("finish stream: {e}"))?;
    let mut answer = Vec::new();
    recv.take(64).read_to_end(&mut answer).await.map_err(|e| format!("read answer: {e}"))?;
    Ok(answer)
}

async fn run_client(
    endpoint: &quinn::Endpoint,
    addr: SocketAddr,
    pinned_cert: &[u8],
    server_name: &str,
    plan: &ClientPlan,
) -> Result<(), String> {
    let config = tls::client_config(pinned_cert)?;
    let connecting = endpoint.connect_with(config, addr, server_name).map_err(|e| format!("connect: {e}"))?;
    let connection = tokio::time::timeout(CONNECT_WAIT, connecting)
        .await
        .map_err(|_| format!("connection to {addr} timed out"))?
        .map_err(|e| format!("connection to {addr} failed: {e}"))?;
    println!("connected {addr}");
    let datagram = Bytes::from(message(plan.datagram_size));
    for _ in 0..plan.datagrams {
        connection.send_datagram(datagram.clone()).map_err(|e| format!("send datagram: {e}"))?;
    }
    if plan.datagrams > 0 {
        println!("datagrams-sent {} {}", plan.datagrams, plan.datagram_size);
    }
    for &len in &plan.streams {
        let started = Instant::now();
        let answer = send_stream(&connection, &message(len)).await?;
        if answer != b"ok" {
            return Err(format!("stream of {len} bytes answered {:?}", String::from_utf8_lossy(&answer)));
        }
        println!("stream {len} ok {} ms", started.elapsed().as_millis());
    }
    if plan.reject_probe {
        let mut corrupt = message(1000);
        corrupt[500] ^= 0xff;
        let answer = send_stream(&connection, &corrupt).await?;
        if answer != b"reject" {
            return Err(format!("altered message answered {:?}", String::from_utf8_lossy(&answer)));
        }
        println!("stream 1000 reject");
    }
    connection.close(0u32.into(), b"done");
    Ok(())
}

struct Args(Vec<String>);

impl Args {
    fn value(&self, flag: &str) -> Option<String> {
        self.0.iter().position(|a| a == flag).and_then(|i| self.0.get(i + 1).cloned())
    }
    fn required(&self, flag: &str) -> Result<String, String> {
        self.value(flag).ok_or_else(|| format!("missing {flag}"))
    }
    fn number(&self, flag: &str, default: usize) -> Result<usize, String> {
        self.value(flag).map_or(Ok(default), |v| v.parse().map_err(|_| format!("bad {flag} {v}")))
    }
    fn has(&self, flag: &str) -> bool {
        self.0.iter().any(|a| a == flag)
    }
    fn server_name(&self) -> String {
        self.value("--server-name").unwrap_or_else(|| DEFAULT_SERVER_NAME.to_string())
    }
}

fn local_endpoint(server: Option<quinn::ServerConfig>) -> Result<quinn::Endpoint, String> {
    let bind: SocketAddr = "127.0.0.1:0".parse().expect("literal address");
    let endpoint = match server {
        Some(config) => quinn::Endpoint::server(config, bind),
        None => quinn::Endpoint::client(bind),
    };
    endpoint.map_err(|e| format!("bind {bind}: {e}"))
}

async fn serve(args: &Args) -> Result<(), String> {
    let dir = PathBuf::from(args.required("--dir")?);
    let server_name = args.server_name();
    let identity = match args.value("--key-from") {
        // Another certificate over someone else's key: a pin on their certificate must refuse it.
        Some(key_dir) => {
            let key_pkcs8 = identity::read_file(&PathBuf::from(key_dir).join(identity::KEY_FILE))?;
            let cert_der = identity::issue_certificate(&key_pkcs8, &server_name)?;
            identity::Identity { cert_der, key_pkcs8 }
        }
        None => identity::load(&dir).or_else(|_| identity::generate(&server_name))?,
    };
    identity::store(&dir, &identity)?;
    let endpoint = local_endpoint(Some(tls::server_config(&identity)?))?;
    let addr = endpoint.local_addr().map_err(|e| format!("local address: {e}"))?;
    let (events, mut lines) = mpsc::unbounded_channel();
    tokio::spawn(accept_loop(endpoint, events));
    println!("listening {addr}");
    // Ends with its parent: the test driver holds our stdin open while it needs us.
    let mut stdin = tokio::io::stdin();
    let mut sink = [0u8; 256];
    loop {
        tokio::select! {
            line = lines.recv() => match line {
                Some(line) => println!("{line}"),
                None => return Ok(()),
            },
            read = stdin.read(&mut sink) => if !matches!(read, Ok(n) if n > 0) { return Ok(()) },
        }
    }
}

async fn connect(args: &Args) -> Result<(), String> {
    let addr: SocketAddr = args.required("--addr")?.parse().map_err(|e| format!("bad --addr: {e}"))?;
    let pinned = identity::read_file(&PathBuf::from(args.required("--pin-file")?))?;
    let streams = match args.value("--streams") {
        Some(list) => list.split(',').map(|s| s.parse().map_err(|_| format!("bad stream size {s}"))).collect::<Result<_, _>>()?,
        None => Vec::new(),
    };
    let plan = ClientPlan {
        datagrams: args.number("--datagrams", 0)?,
        datagram_size: args.number("--datagram-size", 200)?,
        streams,
        reject_probe: args.has("--reject-probe"),
    };
    let endpoint = local_endpoint(None)?;
    let result = run_client(&endpoint, addr, &pinned, &args.server_name(), &plan).await;
    endpoint.wait_idle().await;
    result
}

async fn wait_for_lines(lines: &mut mpsc::UnboundedReceiver<String>, wanted: &[&str]) -> Result<(), String> {
    let mut missing: Vec<String> = wanted.iter().map(|s| s.to_string()).collect();
    let deadline = tokio::time::Instant::now() + Duration::from_secs(10);
    while !missing.is_empty() {
        let line = tokio::time::timeout_at(deadline, lines.recv())
            .await
            .map_err(|_| format!("server never reported {missing:?}"))?
            .ok_or("server stopped")?;
        if let Some(i) = missing.iter().position(|m| *m == line) {
            missing.remove(i);
        }
    }
    Ok(())
}

/// Both ends in one process: checks the certificates, configurations and pin before they meet
/// Velto's own transport.
async fn selftest() -> Result<(), String> {
    let name = DEFAULT_SERVER_NAME;
    let server_identity = identity::generate(name)?;
    let stranger = identity::generate(name)?;
    let same_key_other_cert = identity::issue_certificate(&server_identity.key_pkcs8, name)?;
    let endpoint = local_endpoint(Some(tls::server_config(&server_identity)?))?;
    let addr = endpoint.local_addr().map_err(|e| e.to_string())?;
    let (events, mut lines) = mpsc::unbounded_channel();
    tokio::spawn(accept_loop(endpoint, events));

    let client = local_endpoint(None)?;
    let plan = ClientPlan { datagrams: 20, datagram_size: 1000, streams: vec![0, 1 << 20, tls::MAX_STREAM_MESSAGE], reject_probe: true };
    run_client(&client, addr, &server_identity.cert_der, name, &plan).await?;
    let mut wanted = vec!["datagram 1000 valid"; 20];
    wanted.extend(["stream 0 ok", "stream 1048576 ok", "stream 50331648 ok", "stream 1000 reject"]);
    wait_for_lines(&mut lines, &wanted).await?;

    let none = ClientPlan { datagrams: 0, datagram_size: 0, streams: vec![], reject_probe: false };
    for (what, pin) in [("another certificate", &stranger.cert_der), ("another certificate over the same key", &same_key_other_cert)] {
        match run_client(&client, addr, pin, name, &none).await {
            Ok(()) => return Err(format!("a pin on {what} connected")),
            Err(e) if e.contains(tls::PIN_MISMATCH) => println!("pin on {what} refused: {e}"),
            Err(e) => return Err(format!("a pin on {what} failed with an unexpected error: {e}")),
        }
    }
    client.wait_idle().await;
    println!("selftest passed");
    Ok(())
}

#[tokio::main(worker_threads = 2)]
async fn main() {
    let args = Args(std::env::args().skip(1).collect());
    let result = match args.0.first().map(String::as_str) {
        Some("serve") => serve(&args).await,
        Some("connect") => connect(&args).await,
        Some("selftest") => selftest().await,
        _ => Err("usage: velto-interop-peer serve|connect|selftest [options]".to_string()),
    };
    if let Err(e) = result {
        eprintln!("error: {e}");
        std::process::exit(1);
    }
}
