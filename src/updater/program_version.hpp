// The version a program says it is: "velto --version" answers the one line "velto <version>".
// The updater asks the program of an unpacked package before it puts the package in place.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace velto::updater {

// What asking the program gave: its version text, or why there is none. `answered` is false when
// the program could not be started or did not end within the time given (a busy machine may do
// that to a good program), true when it ran and said something else.
struct ProgramVersion {
  bool answered = false;
  Result<std::string> version;
};

// Runs `program --version` with no input, reads at most 4 KiB of its output, and kills it (with the
// processes it started) when it has not ended after `limit`.
ProgramVersion read_program_version(const std::filesystem::path& program, std::chrono::milliseconds limit);

}  // namespace velto::updater
