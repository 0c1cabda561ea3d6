/*
 * Receives files sent in pieces: a start creates an empty partial file and a table entry, chunks
 * append to the file, and a finish moves it to its final name. handle_file_transfer_message routes
 * the packets, handing those of a drag transfer to the drag sink instead. A worker thread drops
 * idle transfers and copies files whose final folder lies on another file system. table_mutex_
 * guards the table, worker_mutex_ the queue of pending moves and lifecycle_mutex_ start and stop.
 * The finishing flag reserves an entry while finalize works without the table lock.
 */
#include "file_transfer/receiver.hpp"

#include <system_error>

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "file_transfer/disk.hpp"
#include "file_transfer/file_names.hpp"
#include "layout/ids.hpp"

namespace velto::file_transfer {
namespace {

namespace fs = std::filesystem;
using protocol::FileTransferPacket;

// Tries a numbered name this many times when others keep taking the free name first.
constexpr int kMoveAttempts = 16;

auto logger() { return log::get(log::kLib); }

// Cleanup is best effort: a missing file or a failed removal is ignored.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

bool same_identity(const IncomingTransfer& entry, const FileTransferPacket& packet) {
  return entry.origin_id == packet.origin_id && entry.target_id == packet.target_id &&
         entry.file_name == packet.file_name && entry.total_bytes == packet.total_bytes;
}

}  // namespace

// The downloads folder comes first and the program's data folder is the fallback. The folder is
// only named here; receive_file_transfer creates it.
std::optional<fs::path> resolve_receive_folder(const platform::UserFolders& user, const platform::AppDirs& app) {
  if (auto downloads = user.downloads_dir()) return *downloads / kReceiveFolderName;
  if (auto data = app.data_dir()) return *data / kReceiveFolderName;
  return std::nullopt;
}

FileTransferReceiver::FileTransferReceiver(const platform::UserFolders& user_folders,
                                           const platform::AppDirs& app_dirs, ReceiverSettings settings,
                                           const platform::Clock& clock, platform::RandomSource& random)
    : user_folders_(user_folders), app_dirs_(app_dirs), settings_(settings), clock_(clock), random_(random) {}

// The worker uses this object's members, so it has to be joined before they go.
FileTransferReceiver::~FileTransferReceiver() { stop(); }

void FileTransferReceiver::start() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  // A second start while the worker runs changes nothing. After stop the joined thread is no
  // longer joinable, so start works again.
  if (worker_.joinable()) return;
  remove_stale_partial_files();
  worker_ = std::jthread([this](std::stop_token stop) { run_worker(stop); });
}

void FileTransferReceiver::stop() {
  std::lock_guard lifecycle(lifecycle_mutex_);
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_wake_.notify_all();
    worker_.join();
  }
  // Moves queued after the worker's last pass are done here on the caller's thread, so stop can
  // take as long as those copies.
  run_pending_moves();
  std::lock_guard lock(table_mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    // finalize may be moving this partial file on another thread, so the entry stays. The other
    // transfers are given up together with their partial files.
    if (it->second.finishing) {
      ++it;
      continue;
    }
    remove_quietly(it->second.temporary_path);
    it = table_.erase(it);
  }
}

void FileTransferReceiver::run_worker(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(worker_mutex_);
      // Wakes for a queued move, for a stop request or after sweep_interval; the interval lets
      // idle transfers expire when no packets come. The inner block gives the lock back before
      // run_pending_moves takes the same mutex.
      worker_wake_.wait_for(lock, stop, settings_.sweep_interval, [&] { return !pending_moves_.empty(); });
    }
    // Copies run on this thread, so a long one delays the next idle sweep.
    run_pending_moves();
    drop_idle_transfers();
  }
  // Moves queued while the loop was ending are still carried out before the thread exits.
  run_pending_moves();
}

void FileTransferReceiver::remove_stale_partial_files() {
  const auto folder = resolve_receive_folder(user_folders_, app_dirs_);
  if (!folder) return;
  std::error_code ec;
  fs::directory_iterator it(*folder, ec);
  // A folder that does not exist yet ends up here too: there is nothing to clean.
  if (ec) return;
  std::size_t removed = 0;
  std::lock_guard lock(table_mutex_);
  for (const auto& item : it) {
    const auto name = item.path().filename().string();
    // is_regular_file follows links, so symbolic links are excluded by a test of their own.
    if (!is_partial_file_name(name) || !item.is_regular_file(ec) || item.is_symlink(ec)) continue;
    bool in_use = false;
    // An entry can be in the table already, for instance one that stop left because it was
    // finishing. Its partial file must not be taken for a leftover.
    for (const auto& [id, entry] : table_) in_use = in_use || entry.temporary_path == item.path();
    if (in_use) continue;
    if (fs::remove(item.path(), ec)) ++removed;
  }
  if (removed > 0) logger()->info("removed {} stale partial files from {}", removed, folder->string());
}

std::optional<TransferFolders> FileTransferReceiver::resolve_transfer_folders(const FileTransferPacket& packet) const {
  auto receive = resolve_receive_folder(user_folders_, app_dirs_);
  if (!receive) {
    logger()->warn("file transfer receive failed: could not resolve receive directory");
    return std::nullopt;
  }
  TransferFolders folders{*receive, std::nullopt};
  // Drag and drop wins when both flags are set. With no destination the file ends up in the
  // receive folder itself.
  if (packet.drag_drop) folders.destination = *receive / kStagingFolderName;
  else if (packet.drop_to_desktop) folders.destination = user_folders_.desktop_dir();
  return folders;
}

bool FileTransferReceiver::handle_file_transfer_message(const FileTransferPacket& packet,
                                                        const TransferFolders& folders) {
  // The sink is asked before the table, so a transfer it claims gets no entry or partial file
  // here. Its start is accepted at once, and chunks and the finish get the sink's answer.
  if (auto sink = drag_sink_.copy(); sink && sink->is_drag_transfer(packet.transfer_id)) {
    if (packet.kind == protocol::kFileTransferStart) return true;
    if (packet.kind == protocol::kFileTransferChunk) return sink->append_drag_file_data(packet.transfer_id, packet.data);
    if (packet.kind == protocol::kFileTransferFinish) return sink->complete_drag_file(packet.transfer_id);
    return false;
  }
  if (packet.kind == protocol::kFileTransferStart) return receive_file_transfer(packet, folders);
  if (packet.kind == protocol::kFileTransferChunk) return write_transfer_chunk(packet);
  if (packet.kind == protocol::kFileTransferFinish) return finish_file_transfer(packet);
  return false;
}

bool FileTransferReceiver::receive_file_transfer(const FileTransferPacket& packet, const TransferFolders& folders) {
  if (layout::is_blank(packet.transfer_id) || layout::is_blank(packet.origin_id)) return false;
  // A start only announces the file: it must carry no data, and a size of exactly kMaxFileBytes is
  // still accepted.
  if (packet.total_bytes > kMaxFileBytes || !packet.data.empty()) return false;
  const auto name = sanitize_file_name(packet.file_name);
  if (!name) return false;

  std::error_code ec;
  fs::create_directories(folders.receive, ec);
  if (ec) {
    logger()->warn("file transfer receive failed: could not create {}: {}", folders.receive.string(), ec.message());
    return false;
  }
  fs::path target_folder = folders.receive;
  if (folders.destination) {
    fs::create_directories(*folders.destination, ec);
    target_folder = *folders.destination;
  }
  // This path is only a proposal, as nothing reserves it during the transfer. finalize picks
  // another if it is taken by then.
  const auto final_path = choose_final_path(target_folder, *name, random_);
  const auto partial_name = partial_file_name(packet.transfer_id, *name, random_);
  if (!final_path || !partial_name) return false;
  // The partial file lies in the receive folder even when the destination is elsewhere, because
  // remove_stale_partial_files looks only there. The price is a copy at the end when the
  // destination is on another file system.
  const fs::path temporary_path = folders.receive / *partial_name;

  {
    std::lock_guard lock(table_mutex_);
    if (auto old = table_.find(packet.transfer_id); old != table_.end()) {
      // A repeated start begins the transfer anew, dropping the old entry and its partial file. It
      // is refused while finalize may be moving that file.
      if (old->second.finishing) return false;
      remove_quietly(old->second.temporary_path);
      table_.erase(old);
    }
    // Two ids that filter to the same id part would share one partial file.
    for (const auto& [id, other] : table_)
      if (other.temporary_path == temporary_path) return false;
  }
  // append_to_file never creates a file, so the partial file must exist before the entry lets
  // chunks in.
  if (!create_file_for_write(temporary_path)) return false;

  IncomingTransfer entry{packet.origin_id, packet.target_id, *name,      temporary_path, *final_path,
                         packet.total_bytes, 0,             0,          clock_.monotonic(), false};
  std::lock_guard lock(table_mutex_);
  table_.insert_or_assign(packet.transfer_id, std::move(entry));
  return true;
}

bool FileTransferReceiver::write_transfer_chunk(const FileTransferPacket& packet) {
  if (packet.data.empty() || packet.data.size() > protocol::kMaxFileChunkBytes) return false;
  // Held during the disk write as well, so neither the idle sweep nor a new start can remove the
  // partial file in the middle of a chunk. It also means that chunks of different transfers are
  // written one after another.
  std::lock_guard lock(table_mutex_);
  const auto found = table_.find(packet.transfer_id);
  if (found == table_.end()) return false;
  auto& entry = found->second;
  // Chunks must come in order and without gaps: the index has to be the next one and the offset
  // the bytes received so far. With 1000 of 1500 bytes received, 500 bytes at offset 1000 are
  // accepted and 501 are refused. A refused chunk leaves the entry as it was, so the right one can
  // still follow.
  if (entry.finishing || !same_identity(entry, packet) || packet.chunk_index != entry.next_chunk_index ||
      packet.offset != entry.received_bytes ||
      saturating_add(entry.received_bytes, packet.data.size()) > entry.total_bytes)
    return false;
  if (auto written = append_to_file(entry.temporary_path, packet.data); !written) {
    // The partial file can no longer be trusted: the transfer ends here and leaves nothing behind.
    logger()->warn("file transfer chunk write failed: {}", written.error());
    // entry refers into the table, so its path is used before the erase ends its life.
    remove_quietly(entry.temporary_path);
    table_.erase(found);
    return false;
  }
  entry.received_bytes = saturating_add(entry.received_bytes, packet.data.size());
  entry.next_chunk_index = saturating_add(entry.next_chunk_index, 1);
  // Only an accepted chunk renews the time; refused ones do not keep a transfer from going idle.
  entry.last_activity = clock_.monotonic();
  return true;
}

bool FileTransferReceiver::finish_file_transfer(const FileTransferPacket& packet) {
  if (!packet.data.empty()) return false;
  IncomingTransfer entry;
  {
    std::lock_guard lock(table_mutex_);
    const auto found = table_.find(packet.transfer_id);
    if (found == table_.end()) return false;
    auto& stored = found->second;
    // A finish must match a complete file. For 1500 bytes sent in two chunks it carries offset
    // 1500 and index 2; for an empty file both are 0, right after the start.
    if (stored.finishing || !same_identity(stored, packet) || packet.offset != stored.received_bytes ||
        packet.offset != stored.total_bytes || packet.chunk_index != stored.next_chunk_index)
      return false;
    // Set under the same lock as the checks, so of two finishes only one gets through. From here
    // chunks, a new start, the idle sweep and stop leave the entry alone, and finalize works on
    // the copy without the lock.
    stored.finishing = true;
    entry = stored;
  }
  return finalize(packet.transfer_id, entry);
}

bool FileTransferReceiver::finalize(const std::string& transfer_id, const IncomingTransfer& entry) {
  // Gives the entry back after a failure, so the sender can repeat the finish; otherwise the idle
  // sweep removes it later.
  auto unmark = [&] {
    std::lock_guard lock(table_mutex_);
    if (auto found = table_.find(transfer_id); found != table_.end()) found->second.finishing = false;
  };
  fs::path final_path = entry.final_path;
  // Each round ends the transfer or goes on with another name, and the limit keeps a steady race
  // for names from looping without end.
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    const auto moved = move_no_replace(entry.temporary_path, final_path);
    switch (moved.outcome) {
      case MoveOutcome::moved:
        finish_moved(transfer_id);
        logger()->info("received file transfer {} bytes={} path={}", escaped_text(entry.file_name), entry.total_bytes,
                       final_path.string());
        return true;
      case MoveOutcome::target_exists: {
        // Taken since the start (another transfer of that name, or the user): the next free name.
        auto next = choose_final_path(final_path.parent_path(), entry.file_name, random_);
        if (!next) {
          unmark();
          return false;
        }
        final_path = *next;
        break;
      }
      case MoveOutcome::cross_device: {
        // Answer now and copy afterwards, so a long copy never outlasts the sender's wait.
        finish_moved(transfer_id);
        {
          std::lock_guard lock(worker_mutex_);
          // The entry has left the table, so the move carries all the copy needs. The partial
          // file's parent is the receive folder, which finish_by_copy falls back to.
          pending_moves_.push_back({entry.temporary_path, final_path, entry.temporary_path.parent_path(),
                                    entry.file_name, entry.total_bytes});
        }
        worker_wake_.notify_all();
        return true;
      }
      case MoveOutcome::failed:
        logger()->warn("file transfer finalize failed: {}", moved.error);
        unmark();
        return false;
    }
  }
  logger()->warn("file transfer finalize failed: {}", "every free name was taken meanwhile");
  unmark();
  return false;
}

void FileTransferReceiver::finish_moved(const std::string& transfer_id) {
  std::lock_guard lock(table_mutex_);
  table_.erase(transfer_id);
}

// Empties the queue, oldest move first. Each one is taken out under the lock and copied without
// it, so finalize can queue more during a long copy.
void FileTransferReceiver::run_pending_moves() {
  for (;;) {
    PendingMove move;
    {
      std::lock_guard lock(worker_mutex_);
      if (pending_moves_.empty()) return;
      move = std::move(pending_moves_.front());
      pending_moves_.pop_front();
    }
    finish_by_copy(move);
  }
}

// Tries the wanted folder first, with a new name whenever the current one is taken. If that fails
// for another reason, the partial file is renamed inside the receive folder, and if that fails too
// it stays where it is.
void FileTransferReceiver::finish_by_copy(const PendingMove& move) {
  fs::path final_path = move.final_path;
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    const auto copied = copy_no_replace(move.temporary_path, final_path);
    if (copied.outcome == MoveOutcome::moved) {
      // copy_no_replace leaves its source, which goes only once the copy is complete.
      remove_quietly(move.temporary_path);
      logger()->info("received file transfer {} bytes={} path={}", escaped_text(move.file_name), move.total_bytes,
                     final_path.string());
      return;
    }
    if (copied.outcome != MoveOutcome::target_exists) {
      logger()->warn("file transfer finalize failed: {}", copied.error);
      // Another name would not help against a full disk, for example, so this goes on to the
      // receive folder.
      break;
    }
    auto next = choose_final_path(final_path.parent_path(), move.file_name, random_);
    if (!next) break;
    final_path = *next;
  }
  // The sender was told the file arrived: keep it in the receive folder rather than lose it.
  for (int attempt = 0; attempt < kMoveAttempts; ++attempt) {
    auto kept = choose_final_path(move.receive_folder, move.file_name, random_);
    if (!kept) break;
    // The partial file already lies in this folder, so a rename is enough and no space for a
    // second copy is needed.
    const auto moved = move_no_replace(move.temporary_path, *kept);
    if (moved.outcome == MoveOutcome::moved) {
      logger()->info("received file transfer {} bytes={} path={}", escaped_text(move.file_name), move.total_bytes, kept->string());
      return;
    }
    if (moved.outcome != MoveOutcome::target_exists) break;
  }
  logger()->warn("file transfer finalize failed: {}", "kept the partial file " + move.temporary_path.string());
}

void FileTransferReceiver::drop_idle_transfers() {
  const auto now = clock_.monotonic();
  std::lock_guard lock(table_mutex_);
  for (auto it = table_.begin(); it != table_.end();) {
    const auto& entry = it->second;
    // The limit itself counts as idle: with a time-out of 60 s, an entry is kept at 59 s and
    // dropped at 60 s. Finishing entries are kept at any age, because finalize still needs their
    // file.
    if (entry.finishing || now - entry.last_activity < settings_.idle_timeout) {
      ++it;
      continue;
    }
    logger()->info("dropping idle file transfer {} of {} after {} of {} bytes", escaped_text(it->first),
                   escaped_text(entry.file_name),
                   entry.received_bytes, entry.total_bytes);
    remove_quietly(entry.temporary_path);
    // erase returns the next entry, which keeps the loop valid; entry must not be used after it.
    it = table_.erase(it);
  }
}

std::size_t FileTransferReceiver::transfers_in_progress() const {
  std::lock_guard lock(table_mutex_);
  // Counts transfers being finished too, but not files waiting for their copy, since finalize has
  // already taken those out of the table.
  return table_.size();
}

std::optional<IncomingTransfer> FileTransferReceiver::transfer(const std::string& transfer_id) const {
  std::lock_guard lock(table_mutex_);
  const auto found = table_.find(transfer_id);
  if (found == table_.end()) return std::nullopt;
  // Returned as a copy, so it stays valid after the lock is released but does not follow later
  // chunks.
  return found->second;
}

}  // namespace velto::file_transfer
