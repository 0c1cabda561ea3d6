// Logging through spdlog. Logger names are the log targets ("velto_lib",
// "velto_lib::quic_transport", ...); every logger writes to the same sinks.
#pragma once

#include <memory>
#include <string>

#include <spdlog/spdlog.h>

#include "common/result.hpp"

namespace velto::log {

inline constexpr const char* kLib = "velto_lib";
inline constexpr const char* kQuicTransport = "velto_lib::quic_transport";
inline constexpr const char* kInput = "velto_lib::input";
inline constexpr const char* kWindowsInput = "velto_lib::windows_input";
inline constexpr const char* kWindowsDrag = "velto_lib::windows_drag";
inline constexpr const char* kDropCatcher = "velto_lib::windows_drop_catcher";

// The logger of a target, made on first use; it writes to every sink added so far and later.
std::shared_ptr<spdlog::logger> get(const std::string& target);

// Names the lowest level standard output and the log file carry: "debug" (or "trace") adds the
// debug lines.
inline constexpr const char* kLogLevelVariable = "VELTO_LOG";

// The lowest level for standard output and the log file: info, unless `requested` (the variable's
// value, or null) asks for more. A file that takes every debug line a host can provoke would be
// rotated away within seconds.
spdlog::level::level_enum log_level(const char* requested);

// The rotating file "velto.log" in log_dir (1 MiB a file, 5 kept) at `level`.
Result<std::shared_ptr<spdlog::sinks::sink>> open_log_file(const std::string& log_dir, spdlog::level::level_enum level);

// Standard output plus the rotating file "velto.log" in log_dir (1 MiB a file, 5 kept), both at
// log_level of $VELTO_LOG.
Status init_logging(const std::string& log_dir);

// Adds a sink to every logger, present and future (tests use it to read log lines).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace velto::log
