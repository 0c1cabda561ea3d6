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

// Names the lowest level standard output carries: "debug" (or "trace") adds the debug lines.
inline constexpr const char* kStdoutLevelVariable = "VELTO_LOG";

// The lowest level for standard output: info, unless `requested` (the variable's value, or null)
// asks for more.
spdlog::level::level_enum stdout_level(const char* requested);

// Standard output (from stdout_level of $VELTO_LOG) plus a rotating file "velto.log" in log_dir
// (every level the loggers write; 1 MiB a file, 5 kept).
Status init_logging(const std::string& log_dir);

// Adds a sink to every logger, present and future (tests use it to read log lines).
void add_sink(std::shared_ptr<spdlog::sinks::sink> sink);
void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink);

}  // namespace velto::log
