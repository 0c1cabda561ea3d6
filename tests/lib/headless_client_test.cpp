// velto started without a display as a client (its role chosen before, in layout.json), and a
// server (the pairing test program) in another namespace of the test: the server finds it, asks it
// to pair, reads the code velto has no window for from its standard error, and pairs with it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "layout/json.hpp"
#include "platform/secret_protector.hpp"
#include "support/json_instance.hpp"
#include "support/machine_layout.hpp"
#include "support/netns.hpp"
#include "support/skip.hpp"
#include "support/temp_dir.hpp"
#include "support/velto_process.hpp"

namespace velto::test {
namespace {

using namespace std::chrono_literals;

constexpr int kServer = 0;
constexpr int kClient = 1;

// The code of the pairing request velto wrote to its standard error, once it has.
std::optional<std::string> code_on_standard_error(VeltoProcess& velto, std::chrono::milliseconds timeout) {
  const std::regex line("^velto: 服务端请求配对：.*在该服务端输入验证码 ([0-9]{6}) 完成配对。$");
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& text : velto.output()) {
      std::smatch found;
      if (std::regex_match(text, found, line)) return found[1].str();
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return std::nullopt;
}

TEST(HeadlessClient, AClientWithoutADisplayIsFoundAndPairsWithTheCodeOnItsStandardError) {
  std::string why_not;
  auto lab = NetnsLab::create(2, &why_not);
  if (!lab) VELTO_SKIP_WITHOUT_FIXTURE("network namespaces: " << why_not);
  TempDir scratch;
  const std::string client_address = lab->address(kClient);

  // The client: its role in layout.json, no DISPLAY at all.
  auto client_layout = machine_layout("client", client_address);
  client_layout.inputMode = "receive";
  const auto client_file = scratch.path() / "client-layout.json";
  std::ofstream(client_file) << layout::serialize_layout_state(client_layout).value();
  const std::string script =
      "mkdir -p \"$XDG_CONFIG_HOME/com.qorin.velto\" && cp \"$1\" \"$XDG_CONFIG_HOME/com.qorin.velto/layout.json\" "
      "&& exec \"$2\"";
  VeltoProcess client(*lab, kClient, "/bin/sh", "", {"-c", script, "sh", client_file.string(), VELTO_PROGRAM});
  ASSERT_TRUE(client.wait_for_log("runtime started", 30s)) << joined(client.output());

  // The server.
  const auto server_folder = scratch.path() / "server";
  std::filesystem::create_directories(server_folder);
  platform::SodiumSecretProtector protector(server_folder / "secret.key");
  std::ofstream(server_folder / "layout.json")
      << layout::serialize_layout_file(machine_layout("server", lab->address(kServer)), protector).value();
  Instance server(*lab, kServer,
                  {VELTO_PAIRING_INSTANCE, "--config", server_folder.string(), "--name", lab->address(kServer)},
                  lab->address(kServer));
  server.next("started");

  const auto probed = server.command("probe " + client_address, "probe");
  ASSERT_TRUE(probed["ok"]) << probed.dump() << "\n" << joined(client.output());
  EXPECT_EQ(probed["result"]["machineRole"], "client");
  EXPECT_TRUE(probed["result"]["pairingRequired"]);
  const auto requested = server.command("request " + client_address, "request");
  ASSERT_TRUE(requested["ok"]) << requested.dump();
  const auto code = code_on_standard_error(client, 10s);
  ASSERT_TRUE(code) << joined(client.output()) << read_file_bytes(client.log_file());
  const auto confirmed = server.command("confirm " + client_address + " " + *code, "confirm");
  EXPECT_TRUE(confirmed["ok"]) << confirmed.dump() << "\n" << joined(client.output());
  EXPECT_TRUE(client.wait_for_log("paired with controller", 10s)) << joined(client.output());
}

}  // namespace
}  // namespace velto::test
