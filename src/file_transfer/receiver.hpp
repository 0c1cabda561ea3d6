// Receiving files: each transfer is a "start", chunks in order and a "finish". The bytes go to a
// partial file ".velto-<id>-<name>.part" in the receive folder, which the finish moves to a free
// final name without ever replacing a file. Transfers of the live native drag session go to that
// session instead. Partial files of transfers that fail, fall idle or are left when the receiver
// stops are deleted, and stale ones are swept when it starts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "common/guarded.hpp"
#include "platform/app_dirs.hpp"
#include "platform/clock.hpp"
#include "platform/random.hpp"
#include "platform/user_folders.hpp"
#include "protocol/file_transfer_packet.hpp"

namespace velto::file_transfer {

inline constexpr const char* kReceiveFolderName = "Velto Transfers";
inline constexpr const char* kStagingFolderName = ".velto-drag-staging";
inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648;  // 2 GiB, exactly allowed

// Byte and chunk counts stop at the largest value rather than wrap.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

// Where a transfer's file goes: the receive folder, and the destination folder when the file goes
// elsewhere (the drag staging folder or the desktop).
struct TransferFolders {
  std::filesystem::path receive;
  std::optional<std::filesystem::path> destination;
};

// Downloads (else the data folder) joined with "Velto Transfers"; none when neither resolves.
std::optional<std::filesystem::path> resolve_receive_folder(const platform::UserFolders& user,
                                                            const platform::AppDirs& app);

// The native drag session that a peer started on this machine (empty: no session).
class DragTransferSink {
 public:
  virtual ~DragTransferSink() = default;
  virtual bool is_drag_transfer(const std::string& transfer_id) = 0;
  virtual bool append_drag_file_data(const std::string& transfer_id, std::span<const std::uint8_t> bytes) = 0;
  virtual bool complete_drag_file(const std::string& transfer_id) = 0;
};

struct ReceiverSettings {
  // A transfer with no chunk for this long is dropped with its partial file.
  std::chrono::milliseconds idle_timeout{60'000};
  std::chrono::milliseconds sweep_interval{5'000};
};

struct IncomingTransfer {
  std::string origin_id;
  std::string target_id;
  std::string file_name;  // sanitised
  std::filesystem::path temporary_path;
  std::filesystem::path final_path;
  std::uint64_t total_bytes = 0;
  std::uint64_t received_bytes = 0;
  std::uint64_t next_chunk_index = 0;
  platform::Clock::Monotonic last_activity{};
  bool finishing = false;  // its finish is moving the file; never swept
};

class FileTransferReceiver {
 public:
  FileTransferReceiver(const platform::UserFolders& user_folders, const platform::AppDirs& app_dirs,
                       ReceiverSettings settings = {}, const platform::Clock& clock = platform::system_clock(),
                       platform::RandomSource& random = platform::system_random());
  ~FileTransferReceiver();  // stop()
  FileTransferReceiver(const FileTransferReceiver&) = delete;
  FileTransferReceiver& operator=(const FileTransferReceiver&) = delete;

  // Deletes the stale partial files in the receive folder and starts the worker that drops idle
  // transfers and finishes cross-device moves. A call while it runs changes nothing.
  void start();
  // Ends the worker after the moves it holds and deletes the partial files of unfinished transfers.
  void stop();

  void set_drag_sink(std::shared_ptr<DragTransferSink> sink) { drag_sink_.set(std::move(sink)); }

  // The receive folder and the destination for this packet's flags (dragDrop wins over
  // dropToDesktop); none, with a warning, when the receive folder cannot be resolved.
  std::optional<TransferFolders> resolve_transfer_folders(const protocol::FileTransferPacket& packet) const;

  // A packet that passed the dispatch's checks: true answers "ok".
  bool handle_file_transfer_message(const protocol::FileTransferPacket& packet, const TransferFolders& folders);
  bool receive_file_transfer(const protocol::FileTransferPacket& packet, const TransferFolders& folders);
  bool write_transfer_chunk(const protocol::FileTransferPacket& packet);
  bool finish_file_transfer(const protocol::FileTransferPacket& packet);

  // Drops every transfer idle for the idle time-out, with its partial file (the worker calls it).
  void drop_idle_transfers();
  // Runs the queued cross-device moves now (the worker calls it).
  void run_pending_moves();

  std::size_t transfers_in_progress() const;
  std::optional<IncomingTransfer> transfer(const std::string& transfer_id) const;

 private:
  struct PendingMove {
    std::filesystem::path temporary_path;
    std::filesystem::path final_path;
    std::filesystem::path receive_folder;
    std::string file_name;
    std::uint64_t total_bytes = 0;
  };
  void remove_stale_partial_files();
  void finish_moved(const std::string& transfer_id);
  bool finalize(const std::string& transfer_id, const IncomingTransfer& entry);
  void finish_by_copy(const PendingMove& move);
  void run_worker(std::stop_token stop);

  const platform::UserFolders& user_folders_;
  const platform::AppDirs& app_dirs_;
  ReceiverSettings settings_;
  const platform::Clock& clock_;
  platform::RandomSource& random_;
  Guarded<std::shared_ptr<DragTransferSink>> drag_sink_;

  mutable std::mutex table_mutex_;  // chunk writes happen under it, so writes are serialised
  std::map<std::string, IncomingTransfer> table_;

  std::mutex lifecycle_mutex_;  // start and stop
  std::mutex worker_mutex_;
  std::condition_variable_any worker_wake_;
  std::deque<PendingMove> pending_moves_;
  std::jthread worker_;
};

}  // namespace velto::file_transfer
