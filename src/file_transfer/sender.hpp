// Sending files: the target machine resolved from the layout (or, on a client, from its
// controller as discovery last heard it), every path checked before anything is sent, then each
// file as a "start", chunks of at most 256 KiB and a "finish", one acknowledged stream message at a
// time, with progress events at most every 100 ms per file plus the first and the last.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "layout/json.hpp"
#include "layout/records.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "protocol/discovery_packets.hpp"
#include "protocol/file_transfer_packet.hpp"
#include "quic_transport/quic_transport.hpp"

namespace velto::file_transfer {

inline constexpr const char* kNoFilesChosen = "请选择要传输的文件。";
inline constexpr const char* kFileTransferDisabled = "文件传输未开启。";
inline constexpr const char* kTransportNotReady = "QUIC transport is not ready; start the runtime first.";
inline constexpr const char* kNotPaired = "当前设备尚未完成配对，无法传输文件。";
inline constexpr const char* kNoTarget = "没有找到可传输的目标设备。";

enum class TransferMode { normal, drop_to_desktop, drag_drop };

struct TransferTarget {
  std::string id;
  std::string name;
  std::string address;  // "host:port"
  std::string transportPublicKey;
  std::string clusterId;
  std::string pairSecret;
  std::uint16_t protocolVersion = 1;
  bool operator==(const TransferTarget&) const = default;
};

struct OutgoingFile {
  std::string path;  // trimmed
  std::string name;  // sanitised
  std::uint64_t size = 0;
  bool operator==(const OutgoingFile&) const = default;
};

struct FileTransferProgress {
  std::string transferId;
  std::string fileName;
  std::string targetName;
  std::uint64_t sentBytes = 0;
  std::uint64_t totalBytes = 0;
  std::size_t fileIndex = 0;  // from 1
  std::size_t fileCount = 0;
  bool done = false;
  std::optional<std::string> error;
};
// {transferId, fileName, targetName, sentBytes, totalBytes, fileIndex, fileCount, done, error}.
layout::Json file_transfer_progress_json(const FileTransferProgress& progress);

struct SendFilesResult {
  std::string targetName;
  std::uint64_t fileCount = 0;
  std::uint64_t byteCount = 0;  // saturating
};
layout::Json send_files_result_json(const SendFilesResult& result);

// Where the events "file-transfer-progress" go (the page's event emission).
class TransferProgressSink {
 public:
  virtual ~TransferProgressSink() = default;
  virtual void emit_transfer_progress(const FileTransferProgress& progress) = 0;
};

// The first non-local layout device with the id, else (on a client) the paired controller with
// the id at the address and key discovery last reported. Errors are the user's texts.
Result<TransferTarget> resolve_transfer_target(const layout::LayoutState& layout, const std::string& device_id,
                                               const std::vector<protocol::LanPeer>& discovered_peers);

// Trims every path, passes over blank ones, and refuses what cannot be sent (unreadable, not a
// regular file, over 2 GiB, a name the rule refuses) before anything is sent.
Result<std::vector<OutgoingFile>> check_outgoing_paths(const std::vector<std::string>& paths);

protocol::FileTransferPacket new_file_transfer_packet(std::string_view kind, const std::string& transfer_id,
                                                      const std::string& origin_id, const TransferTarget& target,
                                                      const std::string& file_name, std::uint64_t total_bytes,
                                                      std::uint64_t chunk_index, std::uint64_t offset,
                                                      std::vector<std::uint8_t> data, TransferMode mode);

// Encodes and sends as one acknowledged stream message; "文件传输失败: {}" with the transport's text.
Status send_file_transfer_packet(const transport::QuicTransportHandle& handle, const TransferTarget& target,
                                 const protocol::FileTransferPacket& packet);

// "file-" + wall-clock ms + "-" + 16 random hex digits.
Result<std::string> new_transfer_id(const platform::Clock& clock, platform::RandomSource& random);

// What sending the checked files works with.
struct SendContext {
  std::string origin_id;
  TransferTarget target;
  TransferMode mode = TransferMode::normal;
  // Delivers one packet and waits for its answer.
  std::function<Status(const protocol::FileTransferPacket&)> send_packet;
  TransferProgressSink* progress = nullptr;  // none: events are dropped
  std::atomic<std::uint64_t>* transport_packets = nullptr;
  const platform::Clock& clock = platform::system_clock();
  platform::RandomSource& random = platform::system_random();
};

// Sends the files one after another; the first failure ends the call after a last progress event
// for that file with the error. Files sent before stay sent.
Result<SendFilesResult> send_outgoing_files(SendContext& context, const std::vector<OutgoingFile>& files);

}  // namespace velto::file_transfer
