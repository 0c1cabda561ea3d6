// The names of received files: the rule that makes a peer's file name safe, the partial file's name
// and the choice of a free final name ("report (1).pdf").
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/random.hpp"

namespace velto::file_transfer {

inline constexpr std::size_t kFileNameByteLimit = 180;
inline constexpr int kMaxNumberedNames = 9999;
inline constexpr const char* kPartialPrefix = ".velto-";
inline constexpr const char* kPartialSuffix = ".part";

// Trims, turns the nine reserved characters " * / : < > ? \ | and control characters into "_",
// stops once the result holds 180 bytes or more, then trims white space, dots and white space
// again. Invalid UTF-8 bytes become U+FFFD. None when the result is empty, "." or "..".
std::optional<std::string> sanitize_file_name(std::string_view name);

// The first 80 ASCII letters, digits and "-" of a transfer id (possibly empty).
std::string sanitize_transfer_id(std::string_view transfer_id);

// ".velto-" + the id part + "-" + the name + ".part"; an empty id part is replaced by 16 random
// hex digits. Fails when the generator fails.
std::optional<std::string> partial_file_name(std::string_view transfer_id, const std::string& name,
                                             platform::RandomSource& random);
// Whether a file name has the form of a partial file.
bool is_partial_file_name(std::string_view name);

// The n-th candidate for a taken name: "stem (n).ext", or "stem (n)" without an extension.
std::string numbered_file_name(const std::string& name, int n);

// The first free of the name and its numbered candidates (1..9999) in the folder; when all are
// taken, "stem-" + 8 random hex digits + ".ext", unchecked. A path is free when its metadata cannot
// be read. None only when the generator fails for that last form.
std::optional<std::filesystem::path> choose_final_path(const std::filesystem::path& folder, const std::string& name,
                                                       platform::RandomSource& random);

}  // namespace velto::file_transfer
