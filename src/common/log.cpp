/*
 * Hands out named spdlog loggers that write through one fan-out sink, and attaches the outputs to
 * that sink. init_logging takes the level from the environment, opens the rotating file and adds
 * both outputs once that has worked. The loggers pass debug lines and up, so each output's own
 * level decides what it carries.
 */
#include "common/log.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string_view>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace velto::log {
namespace {

// Every logger shares this one fan-out sink, so sinks added later reach loggers made earlier.
std::shared_ptr<spdlog::sinks::dist_sink_mt> shared_sink() {
  static auto sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  return sink;
}

constexpr std::size_t kFileBytes = 1024 * 1024;
constexpr std::size_t kFilesKept = 5;

}  // namespace

std::shared_ptr<spdlog::logger> get(const std::string& target) {
  static std::mutex mutex;
  // Held over both lookup and registration: spdlog throws when a name is registered twice, which
  // two threads asking first for one target could cause.
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(target)) return existing;
  auto logger = std::make_shared<spdlog::logger>(target, shared_sink());
  logger->set_level(spdlog::level::debug);
  logger->flush_on(spdlog::level::warn);
  spdlog::register_logger(logger);
  return logger;
}

spdlog::level::level_enum log_level(const char* requested) {
  const std::string_view name = requested != nullptr ? requested : "";
  if (name == "debug") return spdlog::level::debug;
  if (name == "trace") return spdlog::level::trace;
  return spdlog::level::info;
}

Result<std::shared_ptr<spdlog::sinks::sink>> open_log_file(const std::string& log_dir,
                                                            spdlog::level::level_enum level) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return fail("failed to create log dir " + log_dir + ": " + ec.message());
  // The sink's constructor throws when the file cannot be opened; callers get a failure instead.
  try {
    auto file = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
        (std::filesystem::path(log_dir) / "velto.log").string(), kFileBytes, kFilesKept);
    file->set_level(level);
    return std::shared_ptr<spdlog::sinks::sink>(std::move(file));
  } catch (const spdlog::spdlog_ex& e) {
    return fail(std::string("failed to open log file: ") + e.what());
  }
}

Status init_logging(const std::string& log_dir) {
  const auto level = log_level(std::getenv(kLogLevelVariable));
  auto file = open_log_file(log_dir, level);
  // Returns before either sink is added, so a failed start leaves the shared sink as it was.
  if (!file) return file.failure();
  auto out = std::make_shared<spdlog::sinks::stdout_color_sink_mt>();
  out->set_level(level);
  add_sink(out);
  add_sink(std::move(*file));
  // A program that runs for days writes its log lines to the file within a second, not only
  // when a warning forces a flush.
  spdlog::flush_every(std::chrono::seconds(1));
  return success();
}

void add_sink(std::shared_ptr<spdlog::sinks::sink> sink) {
  // The pattern belongs to the sink, so it is set before the sink can receive its first line.
  sink->set_pattern("%Y-%m-%dT%H:%M:%S.%e %^%l%$ %n: %v");
  shared_sink()->add_sink(std::move(sink));
}

void remove_sink(const std::shared_ptr<spdlog::sinks::sink>& sink) { shared_sink()->remove_sink(sink); }

}  // namespace velto::log
