// An injector that appends one line per injected event to a file, for the tests that run the
// helper as its own process: "key 65 down", "move 10 20", "button back up", "wheel-v -2",
// "wheel-h 1".
#pragma once

#include <filesystem>
#include <memory>

#include "common/result.hpp"
#include "platform/input_injection.hpp"

namespace velto::helper {

Result<std::unique_ptr<platform::InputInjector>> open_recording_injector(const std::filesystem::path& file);

}  // namespace velto::helper
