// The velto program. Until the desktop shell lands it builds the default layout of this machine,
// loads and normalises layout.json, brings the runtime up (discovery, the transport, the input and
// clipboard runtimes), logs the status and runs until SIGINT or SIGTERM; then it stops the runtime,
// releasing every key and button injected input holds, and ends with 0.
#include <csignal>
#include <cstdlib>

#include "common/log.hpp"
#include "discovery/local_address.hpp"
#include "discovery/ports.hpp"
#include "layout/default_layout.hpp"
#include "layout/ids.hpp"
#include "layout/json.hpp"
#include "platform/app_dirs.hpp"
#include "platform/monitors.hpp"
#include "platform/secret_protector.hpp"
#include "runtime/app_runtime.hpp"
#include "runtime/coordinator.hpp"
#include "runtime/status.hpp"

namespace {

using namespace velto;

layout::MachineServices machine_services() {
  layout::MachineServices services;
  services.probe_discovery_port = [](std::uint16_t port) -> std::optional<std::uint16_t> {
    auto bound = discovery::bind_transport_port(port);
    if (!bound) return std::nullopt;
    return bound->port;  // the socket closes here
  };
  services.detect_local_address = [] { return discovery::detect_local_address(); };
  services.default_device_name = [] { return discovery::default_device_name(layout::cached_machine_name()); };
  services.machine_name = [] { return layout::cached_machine_name(); };
  return services;
}

void log_status(const char* what, const runtime::RuntimeStatus& status) {
  auto text = runtime::serialize_runtime_status_json(status);
  log::get(log::kLib)->info("{}: {}", what, text ? *text : text.error());
}

// Blocks SIGINT and SIGTERM in every thread started after it and waits for one of them.
sigset_t block_stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  return set;
}

int run() {
  const sigset_t stop_signals = block_stop_signals();
  const platform::AppDirs& dirs = platform::system_app_dirs();
  auto log_dir = dirs.log_dir();
  if (!log_dir) {
    std::fprintf(stderr, "failed to resolve app log dir: %s\n", log_dir.error().c_str());
    return 1;
  }
  if (auto logging = log::init_logging(log_dir->string()); !logging) {
    std::fprintf(stderr, "%s\n", logging.error().c_str());
    return 1;
  }
  auto logger = log::get(log::kLib);

  auto config_dir = dirs.config_dir();
  if (!config_dir) {
    logger->error("failed to resolve app config dir: {}", config_dir.error());
    return 1;
  }
  if (auto created = platform::create_private_dir(*config_dir); !created) {
    logger->error("failed to create app config dir {}: {}", config_dir->string(), created.error());
    return 1;
  }
  auto data_dir = dirs.data_dir();
  if (!data_dir) {
    logger->error("failed to resolve app data dir: {}", data_dir.error());
    return 1;
  }
  platform::SodiumSecretProtector protector(platform::default_secret_key_file(*data_dir));

  platform::X11MonitorSource monitors;
  auto default_layout = layout::build_default_layout(layout::collect_machine_facts(monitors, machine_services()));
  if (!default_layout) {
    logger->error("failed to build the default layout: {}", default_layout.error());
    return 1;
  }
  auto runtime = runtime::load_initial_state(*config_dir / "layout.json", *default_layout, protector);

  auto text = layout::serialize_layout_state(runtime->store.live_copy());
  if (!text) {
    logger->error("failed to serialize layout: {}", text.error());
    return 1;
  }
  logger->info("layout {}: {}", runtime->store.layout_path().string(), *text);

  log_status("runtime started", runtime::bring_up_runtime(*runtime));
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  logger->info("stopping on signal {}", signal_number);
  runtime::stop_input_runtime(*runtime);
  runtime::stop_clipboard_runtime(*runtime);
  runtime::stop_network_runtime(*runtime);
  runtime.reset();
  return 0;
}

}  // namespace

int main() { return run(); }
