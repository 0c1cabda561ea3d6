/*
 * Sends local files to one other machine, one packet at a time and one file after another. A
 * device id is first resolved to a target with address, key and pairing data, and the chosen paths
 * are checked into a list of sizes and wire names. send_outgoing_files then takes that list, opens
 * each file again and reads it chunk by chunk, waiting for the answer to a packet before sending
 * the next. Chunk index and offset are counted only after an answer, so they describe what the
 * receiver has accepted. User-facing errors come back as values, and the first one ends the whole
 * call.
 */
#include "file_transfer/sender.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "discovery/host_text.hpp"
#include "file_transfer/disk.hpp"
#include "file_transfer/file_names.hpp"
#include "file_transfer/receiver.hpp"
#include "layout/ids.hpp"
#include "layout/normalize.hpp"
#include "protocol/channels.hpp"

namespace velto::file_transfer {
namespace {

// Checked only after a chunk was answered, so a slow chunk delays the next event beyond this
// interval.
constexpr auto kProgressInterval = std::chrono::milliseconds(100);
// The wording of kMaxFileBytes (2 x 1024^3 bytes) for the user; the two must change together.
constexpr const char* kSizeLimitText = "2.0 GiB";

Failure offline(const std::string& name) { return fail(name + " 当前不在线，无法传输文件。"); }
Failure outdated(const std::string& name) { return fail(name + " 版本过旧，请先升级 Velto。"); }
Failure no_address(const std::string& name) { return fail(name + " 缺少可用地址。"); }

std::string address_of(const std::string& host, std::uint16_t port) { return host + ":" + std::to_string(port); }

// The order of the checks decides which text the user sees: a device that is offline and also
// outdated is reported as offline. A device without a transport key counts as outdated, since the
// transport is given that key to reach it.
Result<TransferTarget> device_target(const layout::LayoutState& layout, const layout::Device& device) {
  if (!device.online || !device.inputReady) return offline(device.name);
  if (device.protocolVersion != 1 || layout::is_blank(device.transportPublicKey)) return outdated(device.name);
  const auto host = discovery::first_host_name(device.host);
  if (!host) return no_address(device.name);
  const std::uint16_t port = layout::reachable_quic_port(device.quicPort, device.transportPort);
  return TransferTarget{device.id,         device.name,     address_of(*host, port), device.transportPublicKey,
                        layout.clusterId, layout.pairSecret, 1};
}

// Takes id and name from the stored controller but port and key from what discovery heard, so a
// controller that is paired but not heard at the moment is offline.
Result<TransferTarget> controller_target(const layout::LayoutState& layout, const layout::PairedController& controller,
                                         const std::vector<protocol::LanPeer>& peers) {
  // A controller paired with a key is only reached at that key: an announcement claiming its id
  // with another key is somebody else.
  const bool pinned = !layout::is_blank(controller.transportPublicKey);
  // Without a stored key the id alone decides, and the first announcement with it wins. With one,
  // the announced id is not looked at.
  const auto peer = std::find_if(peers.begin(), peers.end(), [&](const protocol::LanPeer& candidate) {
    if (pinned) return candidate.transport_public_key == controller.transportPublicKey;
    return candidate.id == controller.id;
  });
  if (peer == peers.end()) return offline(controller.name);
  if (peer->protocol_version != 1 || layout::is_blank(peer->transport_public_key) || peer->quic_port == 0)
    return outdated(controller.name);
  // Address sources are offered from the freshest to the oldest: the announced ip, the announced
  // host, then the ip and host stored at pairing.
  std::optional<std::string> host;
  if (!layout::is_blank(peer->ip)) host = peer->ip;
  host = discovery::first_host_name_or(host, peer->host);
  host = discovery::first_host_name_or(host, controller.ip);
  host = discovery::first_host_name_or(host, controller.host);
  if (!host) return no_address(controller.name);
  // For a pinned controller the announced key equals the stored one, because the search above
  // matched on it.
  return TransferTarget{controller.id,  controller.name,  address_of(*host, peer->quic_port), peer->transport_public_key,
                        layout.clusterId, layout.pairSecret, 1};
}

// Opens without blocking on a FIFO put in the file's place since the check, and insists on a
// regular file.
Result<int> open_regular_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(system_error_text(errno));
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    // Kept before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    return fail(system_error_text(error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return fail("not a regular file");
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // The caller owns the descriptor and must close it; send_outgoing_files hands it to a UniqueFd
  // at once.
  return fd;
}

}  // namespace

layout::Json file_transfer_progress_json(const FileTransferProgress& progress) {
  layout::Json json = layout::Json::object();
  json["transferId"] = progress.transferId;
  json["fileName"] = progress.fileName;
  json["targetName"] = progress.targetName;
  json["sentBytes"] = progress.sentBytes;
  json["totalBytes"] = progress.totalBytes;
  json["fileIndex"] = progress.fileIndex;
  json["fileCount"] = progress.fileCount;
  json["done"] = progress.done;
  // The key is present even without an error, as null, so a reader need not tell a missing key
  // from an empty one.
  json["error"] = progress.error ? layout::Json(*progress.error) : layout::Json(nullptr);
  return json;
}

layout::Json send_files_result_json(const SendFilesResult& result) {
  layout::Json json = layout::Json::object();
  json["targetName"] = result.targetName;
  json["fileCount"] = result.fileCount;
  json["byteCount"] = result.byteCount;
  return json;
}

// The first match is final: a layout device that is offline or outdated returns its own error and
// is not looked up again among the controllers. The local device is passed over, so its id ends in
// kNoTarget unless a paired controller has the same id.
Result<TransferTarget> resolve_transfer_target(const layout::LayoutState& layout, const std::string& device_id,
                                               const std::vector<protocol::LanPeer>& discovered_peers) {
  for (const auto& device : layout.devices) {
    if (device.role == "local" || device.id != device_id) continue;
    return device_target(layout, device);
  }
  if (layout.machineRole != "client") return fail(kNoTarget);
  for (const auto& controller : layout.pairedControllers) {
    if (controller.id == device_id) return controller_target(layout, controller, discovered_peers);
  }
  return fail(kNoTarget);
}

// One bad path refuses the whole list, so nothing is sent in part. If there are only blank paths
// the result is a success with an empty list, which the caller has to tell apart.
Result<std::vector<OutgoingFile>> check_outgoing_paths(const std::vector<std::string>& paths) {
  std::vector<OutgoingFile> files;
  for (const auto& raw : paths) {
    const std::string path = layout::trim_text(raw);
    if (path.empty()) continue;
    struct stat info {};
    // stat() follows symbolic links, so a link to a regular file is accepted and goes out under
    // the link's own name.
    if (::stat(path.c_str(), &info) != 0) return fail("无法读取文件 " + path + ": " + system_error_text(errno));
    if (!S_ISREG(info.st_mode)) return fail("暂不支持传输文件夹或特殊文件：" + path);
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Exactly 2,147,483,648 bytes pass; one byte more is refused.
    if (size > kMaxFileBytes) return fail(path + " 超过单文件上限 " + kSizeLimitText + "。");
    const std::string name = std::filesystem::path(path).filename().string();
    const auto sanitized = sanitize_file_name(name);
    if (!sanitized) return fail("文件名不可用于传输：" + (name.empty() ? path : name));
    // The size is taken here and announced as total_bytes in each packet of the file; sending does
    // not measure it again.
    files.push_back({path, *sanitized, size});
  }
  return files;
}

// Name, total size, cluster id and pair secret are repeated in each packet, not just in the start.
// The mode sets at most one of the two drop flags, and the normal mode sets neither.
protocol::FileTransferPacket new_file_transfer_packet(std::string_view kind, const std::string& transfer_id,
                                                      const std::string& origin_id, const TransferTarget& target,
                                                      const std::string& file_name, std::uint64_t total_bytes,
                                                      std::uint64_t chunk_index, std::uint64_t offset,
                                                      std::vector<std::uint8_t> data, TransferMode mode) {
  protocol::FileTransferPacket packet;
  packet.protocol = protocol::kFileTransferChannel;
  packet.kind = std::string(kind);
  packet.transfer_id = transfer_id;
  packet.origin_id = origin_id;
  packet.target_id = target.id;
  packet.cluster_id = target.clusterId;
  packet.pair_secret = target.pairSecret;
  packet.file_name = file_name;
  packet.total_bytes = total_bytes;
  packet.chunk_index = chunk_index;
  packet.offset = offset;
  packet.data = std::move(data);
  packet.drop_to_desktop = mode == TransferMode::drop_to_desktop;
  packet.drag_drop = mode == TransferMode::drag_drop;
  return packet;
}

Status send_file_transfer_packet(const transport::QuicTransportHandle& handle, const TransferTarget& target,
                                 const protocol::FileTransferPacket& packet) {
  // Encoding comes first, so a packet that cannot be encoded puts nothing on the transport.
  auto payload = protocol::encode(packet);
  if (!payload) return fail_with("文件传输失败: ", payload.error());
  auto sent = transport::send_stream_payload(
      handle, transport::TransportPeer{target.address, target.transportPublicKey, target.protocolVersion},
      std::move(payload.value()));
  if (!sent) return fail_with("文件传输失败: ", sent.error());
  return success();
}

// The 8 random bytes keep ids apart when two are made in the same millisecond; the result looks
// like "file-1700000000000-0123456789abcdef".
Result<std::string> new_transfer_id(const platform::Clock& clock, platform::RandomSource& random) {
  auto hex = layout::random_hex(8, random);
  if (!hex) return fail_with("failed to generate transfer id: ", hex.error());
  return "file-" + std::to_string(layout::now_ms(clock)) + "-" + *hex;
}

// Each file gets its own transfer id. On a failure only the error is returned, so the counts of
// files already sent are lost to the caller; the progress events are what told of them.
Result<SendFilesResult> send_outgoing_files(SendContext& context, const std::vector<OutgoingFile>& files) {
  SendFilesResult result{context.target.name, 0, 0};
  const std::size_t count = files.size();
  for (std::size_t index = 0; index < count; ++index) {
    const OutgoingFile& file = files[index];
    auto transfer_id = new_transfer_id(context.clock, context.random);
    if (!transfer_id) return transfer_id.failure();
    auto emit = [&](std::uint64_t sent, bool done, std::optional<std::string> error) {
      if (context.progress == nullptr) return;
      context.progress->emit_transfer_progress({*transfer_id, file.name, context.target.name, sent, file.size,
                                                index + 1, count, done, std::move(error)});
    };
    auto packet = [&](std::string_view kind, std::uint64_t chunk_index, std::uint64_t offset,
                      std::vector<std::uint8_t> data) {
      return new_file_transfer_packet(kind, *transfer_id, context.origin_id, context.target, file.name, file.size,
                                      chunk_index, offset, std::move(data), context.mode);
    };
    // Ends the file locally: the event is marked done with 0 bytes sent, and no further packet
    // goes out. A transfer already started is left to the receiver, which drops it with its
    // partial file once it has been idle for its time-out.
    auto failed = [&](const std::string& text) -> Failure {
      emit(0, true, text);
      return fail(text);
    };

    emit(0, false, std::nullopt);
    // The start goes out before the file is opened, so an open that fails still leaves a started
    // transfer on the other side.
    if (auto sent = context.send_packet(packet(protocol::kFileTransferStart, 0, 0, {})); !sent)
      return failed(sent.error());
    auto opened = open_regular_file(file.path);
    if (!opened) return failed("无法打开文件 " + file.path + ": " + opened.error());
    // From here the descriptor is closed on all the returns below and at the end of the loop body.
    UniqueFd fd(*opened);

    std::uint64_t sent_bytes = 0;
    std::uint64_t chunks = 0;
    auto last_event = context.clock.monotonic();
    // The file is read straight into the data of one chunk packet, the file's one read buffer: no
    // chunk is copied, and no buffer is allocated per chunk (a fresh 256 KiB buffer costs more in
    // page faults than encoding the chunk).
    protocol::FileTransferPacket chunk = packet(protocol::kFileTransferChunk, 0, 0, {});
    // Runs until read() reports the end of the file. With full 256 KiB reads, a 600 KiB file gives
    // chunks 0, 1 and 2 at offsets 0, 262144 and 524288, then a finish with index 3 and offset
    // 614400. An empty file gives a start and a finish without a chunk.
    for (;;) {
      // Back to full size after the last read cut it down. The capacity is kept by the shrinking,
      // so this allocates only the first time and zero-fills just the part that was cut off.
      chunk.data.resize(protocol::kMaxFileChunkBytes);
      const ssize_t got = ::read(fd.get(), chunk.data.data(), chunk.data.size());
      if (got < 0) {
        // A signal interrupted the read before any byte was taken, so reading again loses nothing.
        if (errno == EINTR) continue;
        return failed("读取文件 " + file.path + " 失败: " + system_error_text(errno));
      }
      if (got == 0) {
        // The finish carries the number of chunks as its index and the bytes really read as its
        // offset, next to the announced total.
        if (auto sent = context.send_packet(packet(protocol::kFileTransferFinish, chunks, sent_bytes, {})); !sent)
          return failed(sent.error());
        break;
      }
      // A short read is no error: it makes a smaller chunk, and the next offset follows from the
      // bytes read rather than from a multiple of the chunk size.
      chunk.data.resize(static_cast<std::size_t>(got));
      chunk.chunk_index = chunks;
      chunk.offset = sent_bytes;
      if (auto sent = context.send_packet(chunk); !sent) return failed(sent.error());
      // Advanced only after the answer, so the progress below does not count a chunk still under
      // way.
      sent_bytes = saturating_add(sent_bytes, static_cast<std::uint64_t>(got));
      chunks = saturating_add(chunks, 1);
      const auto now = context.clock.monotonic();
      if (now - last_event >= kProgressInterval) {
        emit(sent_bytes, false, std::nullopt);
        last_event = now;
      }
    }
    emit(file.size, true, std::nullopt);
    // The 2 stands for the start and the finish: three chunks add 5. A file that failed on the way
    // adds nothing.
    if (context.transport_packets != nullptr) context.transport_packets->fetch_add(saturating_add(chunks, 2));
    result.fileCount += 1;
    result.byteCount = saturating_add(result.byteCount, file.size);
  }
  return result;
}

}  // namespace velto::file_transfer
