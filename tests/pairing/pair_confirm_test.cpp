/*
 * Checks how a client handles pair-confirm packets, using a challenge slot, a live layout and a
 * layout file in a temporary directory under a fake clock. A pair request opens a challenge for an
 * address and key, and accept_pair_confirm then compares the packet with it and, on success,
 * changes the live layout. The file is written only when the result's store(), or the then of a
 * dispatched answer, is run, so tests can look at the state between the two. Refusals are expected
 * to leave both layout and file as they were.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include "discovery/pairing_request.hpp"
#include "layout/ids.hpp"
#include "layout/store.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/pair_confirm.hpp"
#include "support/file_steps.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

using discovery::DiscoveryPacket;
using discovery::LanPeer;
using platform::fake::FakeClock;

// The challenge slots below draw this code each time, so a test knows the right answer without
// reading it from the slot.
constexpr const char* kCode = "246810";
constexpr const char* kServerIp = "192.0.2.10";

// Id and key are separate parameters because the tests change one and keep the other, to show
// which of them a confirmation is matched by.
LanPeer server_peer(const std::string& id = "peer-server", const std::string& key = "key-server") {
  LanPeer p;
  p.id = id;
  p.name = "Desk";
  p.platform = "linux";
  p.machine_role = "server";
  p.cluster_id = "cluster-a";
  p.host = "desk";
  p.transport_public_key = key;
  p.quic_port = 47834;
  p.app_version = "0.9.13-beta.99";
  return p;
}

// Cluster and secret differ from the "cluster-a" and "secret-a" of the confirmations, so an
// adopted pairing can be told from an untouched layout.
layout::LayoutState client_layout() {
  layout::LayoutState layout;
  layout.machineRole = "client";
  layout.clusterId = "cluster-own";
  layout.pairSecret = "secret-own";
  return layout;
}

// The three values are optional so that a case can leave a field out altogether (nullopt) as well
// as send it blank.
DiscoveryPacket confirm_packet(const std::optional<std::string>& code, const std::optional<std::string>& cluster,
                               const std::optional<std::string>& secret, const LanPeer& from = server_peer()) {
  DiscoveryPacket packet;
  packet.protocol = "velto.discovery.v1";
  packet.kind = "pair-confirm";
  packet.peer = from;
  packet.pairing_code = code;
  packet.pair_cluster_id = cluster;
  packet.pair_secret = secret;
  return packet;
}

// One client machine with the state a confirmation touches. context is built from the members
// above it and must stay declared after them, since members are initialised in declaration order.
// Its last entry captures this, so a Client must not be copied or moved to another address.
struct Client {
  FakeClock clock;
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  Guarded<layout::LayoutState> layout{client_layout()};
  layout::LayoutFile file;
  discovery::PairingChallengeSlot challenge;
  discovery::PeerTable peers;
  PairConfirmContext context;

  // A test may pass its own write function to make the layout file's writes fail.
  explicit Client(platform::WriteBytes write_bytes = {})
      : file(dir.path() / "layout.json", protector, std::move(write_bytes)),
        challenge([]() -> Result<std::string> { return std::string(kCode); }, discovery::PairingSettings{}, clock),
        context{layout, file, challenge, peers, clock,
                [this] { return discovery::LocalFacts{"client", "192.0.2.20", layout::now_ms(clock)}; }} {}

  // Takes the layout as it is at this moment, so a role or controller changed earlier through
  // layout.update() counts for the request.
  bool request(const LanPeer& from = server_peer(), const std::string& address = kServerIp) {
    return discovery::handle_pair_request(challenge, layout.copy(), from, address);
  }
  PairConfirmResult confirm(DiscoveryPacket packet, const std::string& from = kServerIp) {
    return accept_pair_confirm(context, std::move(packet), from);
  }
  // Gives nullopt whenever the file cannot be read, which includes a file not yet created. The
  // tests use that as "nothing was written".
  std::optional<layout::LayoutState> stored() {
    auto contents = layout::read_layout_file(file.path(), protector);
    if (!contents) return std::nullopt;
    return contents->layout;
  }
};

// One refused confirmation. wait_ms passes between the request and the confirmation, and
// challenge_left says whether the challenge is still pending after the refusal.
struct ConfirmCase {
  const char* name;
  bool open_challenge;
  std::int64_t wait_ms;
  std::string machine_role;  // at confirmation time
  DiscoveryPacket packet;
  std::string reason;
  bool challenge_left;
};

// What a save asks of the running program: nothing runs here.
class NoRuntime final : public layout::SaveLayoutHooks {
 public:
  void stop_network_runtime() override {}
  void wait_ms(int) override {}
  Status restart_runtime() override { return success(); }
  Result<bool> runtime_started() override { return false; }
  Status start_discovery() override { return success(); }
  Status register_quick_toggle_shortcut() override { return success(); }
  Status register_screen_switch_shortcuts() override { return success(); }
};

TEST(PairConfirm, AConfirmationWhileASaveWritesTheFileIsKeptInTheFileAndTheLayout) {
  FakeClock clock;
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  test::GatedWrite gate;
  // The gate's hook takes the place of the file write, so the save stops in the middle of writing
  // until the test releases it.
  layout::LayoutStore store(dir.path() / "layout.json", protector, client_layout(), client_layout(),
                            platform::system_random(), layout::StoreSettings{}, gate.hook());
  discovery::PairingChallengeSlot challenge([]() -> Result<std::string> { return std::string(kCode); },
                                            discovery::PairingSettings{}, clock);
  discovery::PeerTable peers;
  // The context uses the store's own live layout and file, so the confirmation and the save work
  // on the same two objects.
  PairConfirmContext context{*store.live(), store.file(), challenge, peers, clock,
                             [&] { return discovery::LocalFacts{"client", "192.0.2.20", layout::now_ms(clock)}; }};
  ASSERT_TRUE(discovery::handle_pair_request(challenge, store.live_copy(), server_peer(), kServerIp));

  // This copy is taken before the confirmation and still carries "cluster-own". If the save put it
  // back whole, the pairing would be lost; the checks at the end want both the save's language
  // "en" and the confirmation's "cluster-a".
  layout::LayoutState incoming = store.live_copy();
  incoming.language = "en";
  NoRuntime hooks;
  Status saved;
  std::thread save([&] { saved = layout::save_layout(store, incoming, hooks); });
  // The confirmation starts only when the save is known to be inside its write, so the overlap
  // does not depend on thread timing.
  gate.wait_entered();
  PairConfirmResult result;
  std::thread confirm([&] { result = accept_pair_confirm(context, confirm_packet(kCode, "cluster-a", "secret-a"), kServerIp); });
  // The confirmation changes the layout while the save is still writing.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The wait is bounded: if the write kept the layout locked against the confirmation, the loop
  // would run out and the expectation below would fail rather than the test hang.
  while (store.live_copy().clusterId != "cluster-a" && std::chrono::steady_clock::now() < give_up)
    std::this_thread::yield();
  EXPECT_EQ(store.live_copy().clusterId, "cluster-a") << "the save's write held the layout";
  // The gate must open before the joins, because the save thread cannot finish while its write is
  // held.
  gate.release();
  save.join();
  confirm.join();
  ASSERT_TRUE(saved.ok()) << saved.error();
  ASSERT_EQ(result.outcome, PairConfirmOutcome::accepted) << result.reason;
  // This write comes after the save's, so the file ends with what it contains: it has to carry the
  // saved language along with the pairing.
  result.store();
  auto stored = layout::read_layout_file(store.layout_path(), protector);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->layout.language, "en");
  EXPECT_EQ(stored->layout.clusterId, "cluster-a");
  EXPECT_EQ(stored->layout.pairSecret, "secret-a");
  ASSERT_EQ(stored->layout.pairedControllers.size(), 1u);
  EXPECT_EQ(store.live_copy().language, "en");
  EXPECT_EQ(store.live_copy().clusterId, "cluster-a");
}

class ConfirmChecks : public ::testing::TestWithParam<ConfirmCase> {};

TEST_P(ConfirmChecks, RefuseWithTheirReasons) {
  const auto& c = GetParam();
  Client client;
  if (c.open_challenge) {
    ASSERT_TRUE(client.request());
  }
  client.clock.advance_ms(c.wait_ms);
  // The role changes after the request, so the challenge was opened while this machine was still a
  // client.
  client.layout.update([&](layout::LayoutState& l) { l.machineRole = c.machine_role; });
  // The copy is taken after the role change, so the comparison below sees only what the
  // confirmation itself did.
  const auto before = client.layout.copy();
  const auto result = client.confirm(c.packet);
  EXPECT_EQ(result.outcome, PairConfirmOutcome::rejected);
  EXPECT_EQ(result.reason, c.reason);
  EXPECT_EQ(client.challenge.pending().has_value(), c.challenge_left);
  EXPECT_EQ(client.layout.copy(), before);
  EXPECT_FALSE(client.stored());
}

// Missing or blank fields, a wrong code and a foreign key leave the challenge for another try.
// Expiry is inclusive: at 60'000 ms the code is gone, while the acceptance test below still
// confirms at 59'999. A machine that is no longer a client refuses even the right code and drops
// the challenge.
INSTANTIATE_TEST_SUITE_P(
    Pairing, ConfirmChecks,
    ::testing::Values(
        ConfirmCase{"blank_code", true, 0, "client", confirm_packet("   ", "cluster-a", "secret-a"),
                    "配对请求缺少验证码或组信息。", true},
        ConfirmCase{"no_cluster", true, 0, "client", confirm_packet(kCode, std::nullopt, "secret-a"),
                    "配对请求缺少验证码或组信息。", true},
        ConfirmCase{"blank_secret", true, 0, "client", confirm_packet(kCode, "cluster-a", " "),
                    "配对请求缺少验证码或组信息。", true},
        ConfirmCase{"nothing_pending", false, 0, "client", confirm_packet(kCode, "cluster-a", "secret-a"),
                    "验证码已过期，请重新发起配对。", false},
        ConfirmCase{"expired_at_60_s", true, 60'000, "client", confirm_packet(kCode, "cluster-a", "secret-a"),
                    "验证码已过期，请重新发起配对。", false},
        ConfirmCase{"same_id_other_key", true, 0, "client",
                    confirm_packet(kCode, "cluster-a", "secret-a", server_peer("peer-server", "key-evil")),
                    "配对请求来源不一致，请重新发起配对。", true},
        ConfirmCase{"wrong_code", true, 0, "client", confirm_packet("135790", "cluster-a", "secret-a"),
                    "验证码不正确。", true},
        ConfirmCase{"not_a_client_any_more", true, 0, "server", confirm_packet(kCode, "cluster-a", "secret-a"),
                    "只有客户端可以接受服务端配对。", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(PairConfirm, AcceptedCodeMakesTheServerTheOnlyControllerAndWritesTheLayout) {
  Client client;
  client.layout.update([](layout::LayoutState& l) {
    // One entry is the same server with outdated name, host, address and cluster, the other an
    // unrelated controller. Acceptance must leave a single fresh entry, neither merging the old
    // values nor keeping the second controller.
    l.pairedControllers = {{"peer-server", "Old desk", "old", "192.0.2.99", "key-server", 1, "cluster-old", 5},
                           {"peer-gone", "Gone", "gone", "192.0.2.98", "key-gone", 1, "cluster-old", 6}};
  });
  ASSERT_TRUE(client.request());
  // One millisecond before the code expires.
  client.clock.advance_ms(59'999);
  // The values carry spaces on both sides: the code must still match, and cluster and secret must
  // be stored without them.
  const auto result = client.confirm(confirm_packet(" 246810 ", " cluster-a ", " secret-a "));
  ASSERT_EQ(result.outcome, PairConfirmOutcome::accepted) << result.reason;
  EXPECT_FALSE(client.challenge.pending());
  EXPECT_FALSE(client.stored()) << "written before the answer";
  // Acceptance has already changed the live layout; this call brings the file level with it.
  result.store();

  const auto live = client.layout.copy();
  const auto stored = client.stored();
  ASSERT_TRUE(stored);
  // The live layout and the one read back from disk go through the same checks, so a field that is
  // changed in memory but not saved is noticed.
  for (const auto* layout : {&live, &*stored}) {
    EXPECT_EQ(layout->clusterId, "cluster-a");
    EXPECT_EQ(layout->pairSecret, "secret-a");
    EXPECT_EQ(layout->inputMode, "receive");
    EXPECT_EQ(layout->machineRole, "client");
    ASSERT_EQ(layout->pairedControllers.size(), 1u);
    const auto& controller = layout->pairedControllers[0];
    EXPECT_EQ(controller.id, "peer-server");
    EXPECT_EQ(controller.name, "Desk");
    EXPECT_EQ(controller.host, "desk");
    EXPECT_EQ(controller.ip, kServerIp);  // the sender's address, whatever the packet claimed
    EXPECT_EQ(controller.transportPublicKey, "key-server");
    EXPECT_EQ(controller.clusterId, "cluster-a");
    // The fake clock has not been advanced since the confirmation, so its present time is exactly
    // the time of pairing.
    EXPECT_EQ(controller.pairedAtMs, static_cast<std::uint64_t>(client.clock.now_ms()));
  }
  // Acceptance also enters the server in the peer table, again under the address the packet came
  // from.
  const auto peers = client.peers.copy();
  ASSERT_EQ(peers.size(), 1u);
  EXPECT_EQ(peers[0].ip, kServerIp);
}

// The answer does not wait for the disk; a write that fails after it is logged, and the live layout
// keeps the pairing (the next save writes it).
TEST(PairConfirm, AFailedWriteIsLoggedAndTheLivePairingStays) {
  test::LogCapture logs;
  // Each write fails as on a full disk. errno is set because the function reports failure in the
  // manner of write(2).
  Client client([](int, const char*, std::size_t) -> ssize_t {
    errno = ENOSPC;
    return -1;
  });
  ASSERT_TRUE(client.request());
  const auto result = client.confirm(confirm_packet(kCode, "cluster-a", "secret-a"));
  ASSERT_EQ(result.outcome, PairConfirmOutcome::accepted);
  result.store();
  EXPECT_TRUE(logs.contains_prefix("paired with controller id=peer-server, but layout.json was not written: failed to "
                            "write layout file "));
  EXPECT_EQ(client.layout.copy().clusterId, "cluster-a");
  EXPECT_FALSE(client.challenge.pending());
}

// The id is a claim: the challenge is that of the address and the key, which the request proved.
TEST(PairConfirm, TheConfirmationIsMatchedByAddressAndKeyNotTheId) {
  Client client;
  ASSERT_TRUE(client.request());
  // The request came from "peer-server", but address and key agree, so the new id is accepted and
  // becomes the controller's.
  const auto renamed = client.confirm(confirm_packet(kCode, "cluster-a", "secret-a", server_peer("peer-renamed")));
  ASSERT_EQ(renamed.outcome, PairConfirmOutcome::accepted) << renamed.reason;
  EXPECT_EQ(client.layout.copy().pairedControllers.at(0).id, "peer-renamed");

  Client other;
  ASSERT_TRUE(other.request());
  // From another address no challenge is found, which reads as expired. From the right address
  // with another key one is found but does not match. Neither attempt uses the challenge up, as
  // the last confirmation shows.
  EXPECT_EQ(other.confirm(confirm_packet(kCode, "cluster-a", "secret-a"), "192.0.2.66").reason,
            "验证码已过期，请重新发起配对。");
  EXPECT_EQ(other.confirm(confirm_packet(kCode, "cluster-a", "secret-a", server_peer("peer-server", "key-evil"))).reason,
            "配对请求来源不一致，请重新发起配对。");
  EXPECT_EQ(other.confirm(confirm_packet(kCode, "cluster-a", "secret-a")).outcome, PairConfirmOutcome::accepted);
}

TEST(PairConfirm, ThisMachinesOwnPacketIsNotAConfirmation) {
  Client client;
  auto own = server_peer();
  // The id is derived from the layout and local facts through describe_local_peer, not written
  // out, so it is the one this machine gives itself. No request was opened, yet the outcome is
  // own_packet and not a refusal for want of a challenge.
  own.id = discovery::describe_local_peer(client.layout.copy(), client.context.local_facts()).id;
  EXPECT_EQ(client.confirm(confirm_packet(kCode, "cluster-a", "secret-a", own)).outcome,
            PairConfirmOutcome::own_packet);
}

TEST(PairConfirm, FiveWrongCodesEndItAndTheRightSixthIsExpired) {
  Client client;
  ASSERT_TRUE(client.request());
  // The fifth wrong code still gets the ordinary reason. Only the next attempt shows that the
  // challenge has gone, even though it brings the right code.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(client.confirm(confirm_packet("000000", "cluster-a", "secret-a")).reason, "验证码不正确。");
  EXPECT_EQ(client.confirm(confirm_packet(kCode, "cluster-a", "secret-a")).reason, "验证码已过期，请重新发起配对。");
  EXPECT_FALSE(client.request());  // locked out
}

// A server that only claims the controller's name or host is still answered, and its code is shown
// with what differs from the controller; replacing the controller needs the code, and guessing it
// is cut short.
TEST(PairConfirm, AClaimedControllerNameStillNeedsTheCode) {
  Client client;
  const layout::PairedController controller{"peer-server", "Desk", "desk", kServerIp, "key-server", 1, "cluster-a", 5};
  client.layout.update([&](layout::LayoutState& l) {
    l.clusterId = "cluster-a";
    l.pairSecret = "secret-a";
    l.pairedControllers = {controller};
  });
  auto impostor = server_peer("peer-impostor", "key-impostor");  // same name "Desk", same host "desk"
  ASSERT_TRUE(client.request(impostor, "192.0.2.66"));
  const auto shown = discovery::pairing_status(client.challenge, client.layout.copy());
  EXPECT_EQ(shown.state, "requested");
  ASSERT_EQ(shown.requests.size(), 1u);
  EXPECT_EQ(shown.requests[0].code, kCode);
  EXPECT_EQ(shown.requests[0].requester_ip, "192.0.2.66");
  EXPECT_EQ(shown.requests[0].controller_name, "Desk");
  EXPECT_TRUE(shown.requests[0].address_differs);
  EXPECT_TRUE(shown.requests[0].key_differs);

  // The codes run from "000000" to "000004", none of them the right one.
  for (int i = 0; i < 5; ++i) {
    const auto guess = "00000" + std::to_string(i);
    EXPECT_EQ(client.confirm(confirm_packet(guess, "cluster-evil", "secret-evil", impostor), "192.0.2.66").reason,
              "验证码不正确。");
    // After each of the first four wrong codes a repeated request is still admitted. For i == 4
    // the request is not sent, as the fifth wrong code has locked this requester out; the line
    // after the loop checks that refusal.
    EXPECT_TRUE(i == 4 || client.request(impostor, "192.0.2.66"));  // asking again does not reset the count
  }
  EXPECT_FALSE(client.request(impostor, "192.0.2.66"));
  EXPECT_EQ(client.confirm(confirm_packet(kCode, "cluster-evil", "secret-evil", impostor), "192.0.2.66").reason,
            "验证码已过期，请重新发起配对。");
  const auto live = client.layout.copy();
  EXPECT_EQ(live.pairedControllers, std::vector<layout::PairedController>{controller});
  EXPECT_EQ(live.pairSecret, "secret-a");
  EXPECT_FALSE(client.stored());
  // With the impostor's challenge gone, the status falls back to the unchanged pairing.
  EXPECT_EQ(discovery::pairing_status(client.challenge, live).state, "paired");
}

// The server's id and key are public: a third host using them gets a challenge of its own, and
// spends only its own guesses, so the real server still pairs.
TEST(PairConfirm, AThirdHostWithTheServersIdDoesNotLockTheServerOut) {
  Client client;
  ASSERT_TRUE(client.request());
  EXPECT_TRUE(client.request(server_peer(), "192.0.2.66"));
  // Two challenges are pending with the same id and key. pending() gives the server's, which was
  // opened first.
  EXPECT_EQ(client.challenge.pending()->requester_address, kServerIp);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(client.confirm(confirm_packet("000000", "cluster-evil", "secret-evil"), "192.0.2.66").reason,
              "验证码不正确。");
  }
  EXPECT_EQ(client.confirm(confirm_packet("000000", "cluster-evil", "secret-evil"), "192.0.2.66").reason,
            "验证码已过期，请重新发起配对。");
  EXPECT_FALSE(client.request(server_peer(), "192.0.2.66"));
  // The server's own challenge outlived the other host's lockout, so asking again succeeds and the
  // right code still pairs.
  ASSERT_TRUE(client.request());
  EXPECT_EQ(client.confirm(confirm_packet(kCode, "cluster-a", "secret-a")).outcome, PairConfirmOutcome::accepted);
  EXPECT_EQ(client.layout.copy().pairSecret, "secret-a");
}

TEST(PairConfirm, DispatchAnswersOkOnlyForAnAcceptedConfirmation) {
  test::LogCapture logs;
  Client client;
  std::atomic<std::uint64_t> packets{0};
  ASSERT_TRUE(client.request());
  const auto wrong = discovery::encode_discovery_packet("pair-confirm", server_peer(),
                                                        {"111111", "cluster-a", "secret-a", std::nullopt}, client.clock);
  // Dispatch takes the encoded bytes, so decoding is covered here as well as the decision.
  EXPECT_FALSE(dispatch_pair_confirm(client.context, wrong.value(), kServerIp, packets).ok);
  EXPECT_TRUE(logs.contains(std::string("pairing confirmation from ") + kServerIp + " rejected: 验证码不正确。"));
  const auto announce = discovery::encode_discovery_packet("announce", server_peer(), {}, client.clock);
  EXPECT_FALSE(dispatch_pair_confirm(client.context, announce.value(), kServerIp, packets).ok);
  // Neither the refused confirmation nor the packet of another kind was counted; the accepted one
  // below raises the counter to 1.
  EXPECT_EQ(packets.load(), 0u);
  const auto right = discovery::encode_discovery_packet("pair-confirm", server_peer(),
                                                        {kCode, "cluster-a", "secret-a", std::nullopt}, client.clock);
  const auto answer = dispatch_pair_confirm(client.context, right.value(), kServerIp, packets);
  EXPECT_TRUE(answer.ok);
  EXPECT_TRUE(answer.proof);
  EXPECT_EQ(packets.load(), 1u);
  // The answer is decided without the disk: the file is written by what follows it.
  EXPECT_FALSE(client.stored());
  // The write travels with the answer as a function, which the caller runs after replying. Until
  // then the file does not exist.
  ASSERT_TRUE(answer.then);
  answer.then();
  ASSERT_TRUE(client.stored());
  EXPECT_EQ(client.stored()->pairSecret, "secret-a");
  // The accepted secret passed through the dispatch, so every captured line is searched for it.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.message.find("secret-a"), std::string::npos) << line.message;
}

}  // namespace
}  // namespace velto::runtime
