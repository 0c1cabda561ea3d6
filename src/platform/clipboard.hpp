// The clipboard facility: text and RGBA images on this desktop's clipboard. Images are read from
// the PNG format first, the device-independent bitmap is offered for a direct read, and a written
// image is placed both as PNG and as a bitmap.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/change_listeners.hpp"
#include "common/result.hpp"
#include "platform/image_codec.hpp"

namespace velto::platform {

// The facility's failure texts.
inline constexpr std::string_view kClipboardNotAvailable =
    "The clipboard contents were not available in the requested format or the clipboard is empty.";
inline constexpr std::string_view kClipboardNotSupported =
    "The selected clipboard is not supported with the current system configuration.";
inline constexpr std::string_view kClipboardOccupied =
    "The native clipboard is not accessible due to being held by another party.";
inline constexpr std::string_view kClipboardConversionFailure =
    "The image or the text that was about the be transferred to/from the clipboard could not be converted to the appropriate format.";
// Followed by a description of the failed step.
inline constexpr std::string_view kClipboardUnknownPrefix = "Unknown error while interacting with the clipboard: ";

// The formats the clipboard offers now.
struct ClipboardOffer {
  bool png = false;
  bool bitmap = false;  // a device-independent bitmap (image/bmp on X11)
  bool text = false;
};

class ClipboardFacility {
 public:
  virtual ~ClipboardFacility() = default;
  virtual ClipboardOffer offered() = 0;
  virtual Result<std::string> read_text() = 0;
  // Empties the clipboard and places the text.
  virtual Status write_text(std::string_view text) = 0;
  // The PNG content decoded to RGBA.
  virtual Result<RgbaImage> read_image() = 0;
  // Empties the clipboard and places the image as PNG and as a bitmap; the pixels are kept, not
  // copied, when the image is passed as an rvalue.
  virtual Status write_image(RgbaImage image) = 0;
  // The raw device-independent bitmap, at most `max_bytes` long.
  virtual Result<std::vector<std::uint8_t>> read_bitmap(std::size_t max_bytes) = 0;
  // Grows whenever the clipboard may have changed (a new owner, our own write); equal values mean
  // the content read before is still there.
  virtual std::uint64_t generation() = 0;
  // Whether every growth of generation() is told to the change listeners; otherwise a reader has
  // to look again from time to time.
  virtual bool reports_changes() const { return true; }
  // `listener` runs on the facility's own thread whenever generation() grows; it must return at once.
  [[nodiscard]] ChangeListeners::Subscription on_change(std::function<void()> listener) {
    return changes_.add(std::move(listener));
  }

 protected:
  void tell_changed() const { changes_.notify(); }

 private:
  ChangeListeners changes_;
};

}  // namespace velto::platform
