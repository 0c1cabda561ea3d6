// The channel names that every peer record carries in its `protocol` field.
#pragma once

#include <cstddef>
#include <string_view>

namespace velto::protocol {

inline constexpr std::string_view kDiscoveryChannel = "velto.discovery.v1";
inline constexpr std::string_view kInputChannel = "velto.input.v1";
inline constexpr std::string_view kInputControlChannel = "velto.input-control.v1";
inline constexpr std::string_view kClipboardChannel = "velto.clipboard.v1";
inline constexpr std::string_view kFileTransferChannel = "velto.file-transfer.v1";
inline constexpr std::string_view kDragControlChannel = "velto.drag-control.v1";

// The transport's ceilings on what one message may hold.
inline constexpr std::size_t kMaxDatagramBytes = 16'384;
inline constexpr std::size_t kMaxStreamMessageBytes = 50'331'648;

}  // namespace velto::protocol
