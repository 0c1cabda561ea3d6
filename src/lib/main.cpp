// The velto program. Until the desktop shell lands it builds the default layout of this machine,
// loads and normalises layout.json as the layout store does, logs the resulting layout and ends.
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

int run() {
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
  return 0;
}

}  // namespace

int main() { return run(); }
