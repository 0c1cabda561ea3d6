/*
 * Sends encoded messages to StreamDispatch and DatagramGate and checks the answer, the handler
 * calls and the packet counters. The stream tests are mostly tables: a row takes a passing
 * message, applies a change to it or to the receiving layout, and runs on a fixture of its own. A
 * stream message is first judged by its leading bytes, then decoded, then checked for target and
 * origin before a handler gets it. The datagram tests cover the worker's path and the inline path,
 * which passes on whatever might block.
 */
#include <gtest/gtest.h>

#include "discovery/local_peer.hpp"
#include "platform/fake/clock.hpp"
#include "platform/fake/input_injection.hpp"
#include "platform/fake/secret_protector.hpp"
#include "runtime/dispatch.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace velto::runtime {
namespace {

// The same host as the controller in client_layout.
const transport::PeerSocketAddress kFrom{"192.0.2.10", 50000};

// Both the dispatch and Dispatch::local_id use this function, so the peer id that a test puts in a
// message is the one the checks compute.
discovery::LocalFacts facts() { return {"box", "192.0.2.20", 0}; }

// A client in receive mode with one controller and file transfer on. clipboardSync is left at its
// default, and the rows about sync being off rely on that.
layout::LayoutState client_layout() {
  layout::LayoutState layout;
  layout.machineRole = "client";
  layout.inputMode = "receive";
  layout.clusterId = "cluster-a";
  layout.pairSecret = "secret-a";
  layout.fileTransferEnabled = true;
  layout.pairedControllers = {{"peer-server", "Desk", "desk", "192.0.2.10", "key-server", 1, "cluster-a", 5}};
  layout::Device local;
  local.id = "local-device";
  local.role = "local";
  layout.devices = {local};
  return layout;
}

// Counts the handler calls and holds the answers the handlers give. The defaults accept
// everything, so a row only changes the one answer it is about.
struct Calls {
  int drag = 0, file = 0, clipboard = 0;
  int folders_asked = 0;  // a decoded file message asks where files go
  bool folders = true;
  bool file_answer = true, clipboard_answer = true;
  protocol::FileTransferPacket last_file;
  // Empty when the handler was given no key, which is the case for a clipboard message without
  // content.
  std::optional<std::pair<std::string, std::uint64_t>> last_sequence_key;
};

// Declares `dispatch` last because it is built from the members above it. The handlers capture
// `this`, so a Dispatch has to stay where it was constructed and cannot be copied or moved.
struct Dispatch {
  platform::fake::FakeClock clock;
  test::TempDir dir;
  platform::fake::FakeSecretProtector protector;
  Guarded<layout::LayoutState> live{client_layout()};
  layout::LayoutFile file{dir.path() / "layout.json", protector};
  discovery::PairingChallengeSlot challenge{{}, {}, clock};
  discovery::PeerTable peers;
  std::atomic<bool> clipboard_active{true};
  std::atomic<std::uint64_t> transport_packets{0}, clipboard_packets{0};
  Calls calls;
  StreamDispatch dispatch{PairConfirmContext{live, file, challenge, peers, clock, facts}, clipboard_active,
                          transport_packets, clipboard_packets,
                          ContentHandlers{[this](const protocol::DragControlPacket&) { ++calls.drag; },
                                          [this] {
                                            ++calls.folders_asked;
                                            return calls.folders;
                                          },
                                          [this](const protocol::FileTransferPacket& packet) {
                                            ++calls.file;
                                            calls.last_file = packet;
                                            return calls.file_answer;
                                          },
                                          [this](const protocol::ClipboardPacket&, auto key, const std::string&) {
                                            ++calls.clipboard;
                                            calls.last_sequence_key = key;
                                            return calls.clipboard_answer;
                                          }}};
  // Computed from the live layout at the time of the call, the same source the dispatch has for
  // this machine's identity.
  std::string local_id() { return discovery::describe_local_peer(live.copy(), facts()).id; }
  // Drops the proof half of the answer; the test about proof calls dispatch_channel_stream itself.
  bool send(const protocol::Bytes& bytes) { return dispatch.dispatch_channel_stream(bytes, kFrom).ok; }
};

// Carries the right credentials and the paired controller as origin. The target is a parameter
// with no blank shortcut: drag control ignores a blank target, while file and clipboard messages
// take it as meant for this machine.
protocol::DragControlPacket drag(const std::string& target) {
  protocol::DragControlPacket p;
  p.protocol = "velto.drag-control.v1";
  p.kind = "drop";
  p.origin_id = "peer-server";
  p.target_id = target;
  p.cluster_id = "cluster-a";
  p.pair_secret = "secret-a";
  return p;
}

// Passes with a blank target. Tests for chunk and finish messages start from this one and
// overwrite the kind, the data and the offset.
protocol::FileTransferPacket file_packet(const std::string& target) {
  protocol::FileTransferPacket p;
  p.protocol = "velto.file-transfer.v1";
  p.kind = "start";
  p.transfer_id = "t1";
  p.origin_id = "peer-server";
  p.target_id = target;
  p.cluster_id = "cluster-a";
  p.pair_secret = "secret-a";
  p.file_name = "a.txt";
  return p;
}

// The origin matches the paired controller by id and by key, and either alone is enough. Together
// with the origin id, the sequence 7 makes the key that the handler receives.
protocol::ClipboardPacket clip(const std::string& target) {
  protocol::ClipboardPacket p;
  p.protocol = "velto.clipboard.v1";
  p.origin_id = "peer-server";
  p.origin_transport_public_key = "key-server";
  p.target_id = target;
  p.cluster_id = "cluster-a";
  p.pair_secret = "secret-a";
  p.formats = {protocol::ClipboardFormat{"plainText", "hi", std::nullopt}};
  p.text = "hi";
  p.sequence = 7;
  return p;
}

// One row: a message of one channel, changed from a passing one, with its answer and effects.
struct Case {
  const char* name;
  std::function<protocol::Bytes(Dispatch&)> message;
  bool answer;
  // A pointer to member lets one loop read the right counter: `d.calls.*c.handler` is calls.drag
  // in a drag row and calls.file in a file row.
  int Calls::*handler;  // the channel's handler
  int handled;
  // The counters as they must stand after this single message.
  std::uint64_t transport_packets;
  std::uint64_t clipboard_packets;
};

// The change gets the Dispatch as well as the packet, so a row can alter the receiving machine
// instead of the message, or both.
template <class Packet>
using Change = std::function<void(Packet&, Dispatch&)>;

// The passing message that `make` builds, with the row's change, encoded.
template <class Packet>
std::function<protocol::Bytes(Dispatch&)> changed(std::function<Packet(Dispatch&)> make, Change<Packet> change) {
  // Runs only once the row has its own Dispatch, because the local peer id comes from it and the
  // change may edit its layout. Both functions are captured by value, so they outlive the helper
  // that made them.
  return [make, change](Dispatch& d) {
    Packet packet = make(d);
    change(packet, d);
    return protocol::encode(packet).value();
  };
}

// Drag control is always answered ok and counted; it is handled only when it passes the checks.
Case drag_case(const char* name, Change<protocol::DragControlPacket> change, bool handled) {
  // The transport counter is 1 whether or not the message is handled, and the clipboard counter
  // stays 0.
  return {name, changed<protocol::DragControlPacket>([](Dispatch& d) { return drag(d.local_id()); }, change), true,
          &Calls::drag, handled ? 1 : 0, 1, 0};
}

// Counting follows the answer, not the handler: a file that the receiver refuses is handled once,
// answered false and not counted.
Case file_case(const char* name, Change<protocol::FileTransferPacket> change, bool answer, int handled) {
  return {name, changed<protocol::FileTransferPacket>([](Dispatch&) { return file_packet(""); }, change), answer,
          &Calls::file, handled, answer ? 1u : 0u, 0};
}

// Clipboard needs the running clipboard runtime and a controller origin.
Case clip_case(const char* name, Change<protocol::ClipboardPacket> change, bool answer, int handled) {
  // An accepted clipboard message adds to both counters. One that is taken and dropped while sync
  // is off answers true with no count, which this helper cannot express, so that row is written
  // out in full.
  return {name, changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); }, change), answer,
          &Calls::clipboard, handled, answer ? 1u : 0u, answer ? 1u : 0u};
}

// Edits the live layout that the dispatch reads; layout.json is not written.
void set_layout(Dispatch& d, const std::function<void(layout::LayoutState&)>& change) { d.live.update(change); }

// Rows of one channel share a passing message, so a failing row points to the single check it
// changes. The answer and the number of handled messages are separate columns, because a message
// can be answered ok without being handled and handled without being answered ok.
TEST(StreamDispatch, EachContentChannelAnswersAndHandlesAsItsChecksSay) {
  const std::vector<Case> cases = {
      drag_case("drag: passes", [](auto&, auto&) {}, true),
      drag_case("drag: wrong secret", [](auto& p, auto&) { p.pair_secret = "guess"; }, false),
      drag_case("drag: file transfer off",
                [](auto&, auto& d) { set_layout(d, [](auto& l) { l.fileTransferEnabled = false; }); }, false),
      drag_case("drag: no credentials here",
                [](auto& p, auto& d) {
                  // Both sides now hold the same single space. They are equal, yet a blank secret
                  // counts as no credentials, so equality alone must not let the message through.
                  p.pair_secret = " ";
                  set_layout(d, [](auto& l) { l.pairSecret = " "; });
                },
                false),
      drag_case("drag: origin is not a controller", [](auto& p, auto&) { p.origin_id = "peer-other"; }, false),
      drag_case("drag: a server takes any origin",
                [](auto& p, auto& d) {
                  // The same origin is turned away in the row above, where this machine is a
                  // client. The comparison with the paired controllers applies to a client only.
                  p.origin_id = "peer-other";
                  set_layout(d, [](auto& l) { l.machineRole = "server"; });
                },
                true),
      drag_case("drag: blank target", [](auto& p, auto&) { p.target_id = ""; }, false),
      drag_case("drag: from itself", [](auto& p, auto& d) { p.origin_id = d.local_id(); }, false),

      file_case("file: blank target", [](auto& p, auto&) { p.target_id = " "; }, true, 1),
      file_case("file: the local device record", [](auto& p, auto&) { p.target_id = "local-device"; }, true, 1),
      file_case("file: this machine's peer id", [](auto& p, auto& d) { p.target_id = d.local_id(); }, true, 1),
      file_case("file: another machine", [](auto& p, auto&) { p.target_id = "peer-other"; }, false, 0),
      file_case("file: wrong secret", [](auto& p, auto&) { p.pair_secret = "guess"; }, false, 0),
      file_case("file: file transfer off",
                [](auto&, auto& d) { set_layout(d, [](auto& l) { l.fileTransferEnabled = false; }); }, false, 0),
      file_case("file: origin is not a controller", [](auto& p, auto&) { p.origin_id = "peer-other"; }, false, 0),
      file_case("file: wrong channel", [](auto& p, auto&) { p.protocol = "velto.file-transfer.v2"; }, false, 0),
      file_case("file: refused by the receiver", [](auto&, auto& d) { d.calls.file_answer = false; }, false, 1),
      file_case("file: no folders", [](auto&, auto& d) { d.calls.folders = false; }, false, 0),
      file_case("file: its own message",
                [](auto& p, auto& d) {
                  // The server role is needed to reach the case at all: for a client, its own id
                  // is not a controller and the message would be refused. As a server it answers
                  // ok and leaves the handler alone.
                  p.origin_id = d.local_id();
                  set_layout(d, [](auto& l) { l.machineRole = "server"; });
                },
                true, 0),

      clip_case("clipboard: passes", [](auto&, auto&) {}, true, 1),
      clip_case("clipboard: stopped while sync is on",
                [](auto&, auto& d) {
                  // With sync on, a clipboard runtime that is not running refuses the message;
                  // with sync off, as in the next row, the message is accepted and dropped.
                  d.clipboard_active = false;
                  set_layout(d, [](auto& l) { l.clipboardSync = true; });
                },
                false, 0),
      // Sync off here: a paired sender's message is taken and dropped, anyone else's refused.
      {"clipboard: sync off here",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); },
                                          [](auto&, auto& d) { d.clipboard_active = false; }),
       true, &Calls::clipboard, 0, 0, 0},
      clip_case("clipboard: sync off here, wrong secret",
                [](auto& p, auto& d) {
                  // Sync being off does not skip the credentials check, so a wrong secret is
                  // refused and not quietly dropped.
                  d.clipboard_active = false;
                  p.pair_secret = "guess";
                },
                false, 0),
      clip_case("clipboard: by key alone", [](auto& p, auto&) { p.origin_id = "renamed"; }, true, 1),
      clip_case("clipboard: by id alone", [](auto& p, auto&) { p.origin_transport_public_key = ""; }, true, 1),
      clip_case("clipboard: unknown origin",
                [](auto& p, auto&) {
                  // Both values have to be foreign. With only one of them changed the sender is
                  // still recognised, as the two rows above show.
                  p.origin_id = "peer-other";
                  p.origin_transport_public_key = "key-other";
                },
                false, 0),
      clip_case("clipboard: single controller, local-device with a key",
                [](auto& p, auto&) {
                  // Neither value names the paired controller. The message still passes because
                  // the id is "local-device", a key is present and there is only one controller it
                  // could come from.
                  p.origin_id = "local-device";
                  p.origin_transport_public_key = "key-any";
                },
                true, 1),
      clip_case("clipboard: wrong cluster", [](auto& p, auto&) { p.cluster_id = "cluster-b"; }, false, 0),
      clip_case("clipboard: another machine", [](auto& p, auto&) { p.target_id = "peer-other"; }, false, 0),
      clip_case("clipboard: rejected by the receiver", [](auto&, auto& d) { d.calls.clipboard_answer = false; }, false,
                1),
  };
  // A new Dispatch per row keeps counters and layout changes from reaching the next one.
  for (const auto& c : cases) {
    Dispatch d;
    // Built before the send and outside the check, because building it also applies the row's
    // change to `d`.
    const protocol::Bytes message = c.message(d);
    EXPECT_EQ(d.send(message), c.answer) << c.name;
    EXPECT_EQ(d.calls.*c.handler, c.handled) << c.name;
    EXPECT_EQ(d.transport_packets.load(), c.transport_packets) << c.name;
    EXPECT_EQ(d.clipboard_packets.load(), c.clipboard_packets) << c.name;
  }
}

// The answer carries two independent results. A drag with a wrong secret is ok but proves nothing,
// and one with the right credentials for another target is proof although this machine does not
// act on it.
TEST(StreamDispatch, OnlyThisMachinesCredentialsProveTheSender) {
  struct Row {
    const char* name;
    std::function<protocol::Bytes(Dispatch&)> message;
    bool ok, proof;
  };
  const std::vector<Row> rows = {
      {"drag: passes", [](Dispatch& d) { return protocol::encode(drag(d.local_id())).value(); }, true, true},
      {"drag: wrong secret, answered ok",
       changed<protocol::DragControlPacket>([](Dispatch& d) { return drag(d.local_id()); },
                                            [](auto& p, auto&) { p.pair_secret = "guess"; }),
       true, false},
      {"drag: no credentials here",
       changed<protocol::DragControlPacket>([](Dispatch& d) { return drag(d.local_id()); },
                                            [](auto& p, auto& d) {
                                              // Two empty secrets are equal, but a machine without
                                              // credentials cannot take that as proof.
                                              p.pair_secret = "";
                                              set_layout(d, [](auto& l) { l.pairSecret = ""; });
                                            }),
       true, false},
      {"drag: right credentials, other target",
       [](Dispatch&) { return protocol::encode(drag("peer-other")).value(); }, true, true},
      {"file: passes", [](Dispatch&) { return protocol::encode(file_packet("")).value(); }, true, true},
      {"clipboard: passes", [](Dispatch&) { return protocol::encode(clip("")).value(); }, true, true},
      {"clipboard: wrong secret",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); },
                                          [](auto& p, auto&) { p.pair_secret = "guess"; }),
       false, false},
  };
  for (const auto& row : rows) {
    Dispatch d;
    const auto answer = d.dispatch.dispatch_channel_stream(row.message(d), kFrom);
    EXPECT_EQ(answer.ok, row.ok) << row.name;
    EXPECT_EQ(answer.proof, row.proof) << row.name;
  }
}

// Size limits depend on the channel. Pairing and drag messages stop at kMaxControlMessageBytes,
// whoever sends them, while file and clipboard content may be far larger once its credentials
// match.
TEST(StreamDispatch, RefusesLargePairingAndDragMessagesUnreadButKeepsContentLimits) {
  Dispatch d;
  test::LogCapture logs;
  auto large_drag = drag(d.local_id());
  // Only the number of files makes this message large. Its credentials, origin and target are
  // right, so the size is the one reason left to refuse it.
  large_drag.files.assign(12'000, protocol::DragControlFile{"transfer-id", "a-file-name.txt", 1});
  const auto drag_bytes = protocol::encode(large_drag).value();
  // Without this the refusal below could have another cause, should the encoding become more
  // compact.
  ASSERT_GT(drag_bytes.size(), kMaxControlMessageBytes);
  protocol::DiscoveryPacket confirm;
  confirm.protocol = "velto.discovery.v1";
  confirm.kind = "pair-confirm";
  confirm.peer.id = "peer-server";
  // The name alone is as long as the limit, so the encoded message with its other fields is over
  // it.
  confirm.peer.name = std::string(kMaxControlMessageBytes, 'n');
  confirm.pairing_code = "123456";
  confirm.pair_cluster_id = "cluster-b";
  confirm.pair_secret = "secret-b";
  auto large_clip = clip("");
  large_clip.text = std::string(1u << 20, 'x');
  // The megabyte of text is in the message twice, as text and as a format.
  large_clip.formats = {protocol::ClipboardFormat{"plainText", large_clip.text, std::nullopt}};

  EXPECT_FALSE(d.send(drag_bytes));
  EXPECT_FALSE(d.send(protocol::encode(confirm).value()));
  EXPECT_EQ(d.calls.drag, 0);
  // A drag refused for its size is not counted, unlike one of normal size that fails its checks.
  EXPECT_EQ(d.transport_packets.load(), 0u);
  // The log names the sender's host without its port.
  EXPECT_TRUE(logs.contains_prefix("stream message refused from 192.0.2.10: "));
  EXPECT_TRUE(d.send(protocol::encode(large_clip).value()));
  EXPECT_EQ(d.calls.clipboard, 1);
  // Content from a host without this machine's credentials is refused before it is read.
  large_clip.pair_secret = "guess";
  // The same message passed a moment ago; only the secret has changed, so the size plays no part
  // in this refusal.
  EXPECT_FALSE(d.send(protocol::encode(large_clip).value()));
  EXPECT_EQ(d.calls.clipboard, 1);
}

// A message is judged by its first bytes (as they arrive, and whole again before it is decoded):
// a file or clipboard message from a host without this machine's credentials is refused then, and
// so is a message on a channel this machine does not take; pairing and drag-control messages are
// taken up to their limit, and count as proven only with this machine's credentials.
TEST(StreamDispatch, JudgesAMessageByItsFirstBytes) {
  using Verdict = transport::StreamJudgement::Verdict;
  struct Row {
    const char* name;
    std::function<protocol::Bytes(Dispatch&)> message;
    std::size_t first;  // the judge sees this many first bytes; 0: all of them
    Verdict verdict;
    // Compared only for the proven and unproven verdicts; the 0 in the remaining rows is a
    // placeholder.
    std::size_t limit;
  };
  auto large_clip = [](Dispatch&) {
    // Bulky text behind the credentials lets a row show the judge just the beginning. At 8 bytes
    // the protocol name is still cut and at 30 the credentials have not arrived, so both stay
    // undecided and wait for more.
    auto packet = clip("");
    packet.text = std::string(64u << 10, 'x');
    return protocol::encode(packet).value();
  };
  auto confirm = [](Dispatch&) {
    // A host that is still pairing has no shared credentials to show. The message is therefore
    // unproven and not refused, and may grow only to the control limit.
    protocol::DiscoveryPacket packet;
    packet.protocol = "velto.discovery.v1";
    packet.kind = "pair-confirm";
    packet.peer.name = std::string(64u << 10, 'n');
    return protocol::encode(packet).value();
  };
  const std::vector<Row> rows = {
      {"clipboard: this machine's credentials", large_clip, transport::kStreamJudgedBytes, Verdict::proven,
       transport::kMaxStreamPayload},
      {"clipboard: wrong secret",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); }, [](auto& p, auto&) { p.pair_secret = "guess"; }),
       0, Verdict::refused, 0},
      {"clipboard: wrong cluster",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); }, [](auto& p, auto&) { p.cluster_id = "cluster-b"; }),
       0, Verdict::refused, 0},
      {"clipboard: no credentials here",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); },
                                          [](auto& p, auto& d) {
                                            // Matching empty secrets are refused for content here,
                                            // just as they give no proof elsewhere.
                                            p.pair_secret = "";
                                            set_layout(d, [](auto& l) { l.pairSecret = ""; });
                                          }),
       0, Verdict::refused, 0},
      {"clipboard: cut before its credentials", large_clip, 30, Verdict::undecided, 0},
      {"clipboard: cut inside its protocol", large_clip, 8, Verdict::undecided, 0},
      {"file: this machine's credentials", [](Dispatch&) { return protocol::encode(file_packet("")).value(); }, 0,
       Verdict::proven, transport::kMaxStreamPayload},
      {"file: wrong secret",
       changed<protocol::FileTransferPacket>([](Dispatch&) { return file_packet(""); },
                                             [](auto& p, auto&) { p.pair_secret = "guess"; }),
       0, Verdict::refused, 0},
      {"pairing confirmation", confirm, transport::kStreamJudgedBytes, Verdict::unproven, kMaxControlMessageBytes},
      {"drag: this machine's credentials", [](Dispatch& d) { return protocol::encode(drag(d.local_id())).value(); }, 0,
       Verdict::proven, kMaxControlMessageBytes},
      {"drag: wrong secret",
       changed<protocol::DragControlPacket>([](Dispatch& d) { return drag(d.local_id()); },
                                            [](auto& p, auto&) { p.pair_secret = "guess"; }),
       0, Verdict::unproven, kMaxControlMessageBytes},
      {"another channel",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); },
                                          [](auto& p, auto&) { p.protocol = "velto.clipboard.v2"; }),
       0, Verdict::refused, 0},
      {"no record", [](Dispatch&) { return protocol::Bytes{0x93, 0x01, 0x02, 0x03}; }, 0, Verdict::undecided, 0},
  };
  for (const auto& row : rows) {
    Dispatch d;
    const protocol::Bytes message = row.message(d);
    // A row may ask for more bytes than its message has; the smaller number keeps the span inside
    // the buffer.
    const std::size_t first = row.first == 0 ? message.size() : std::min(row.first, message.size());
    // Asks the judge directly, so nothing is decoded and no handler runs.
    const auto judged = d.dispatch.judge_stream(std::span(message.data(), first));
    EXPECT_EQ(judged.verdict, row.verdict) << row.name;
    if (row.verdict == Verdict::proven || row.verdict == Verdict::unproven) {
      EXPECT_EQ(judged.limit, row.limit) << row.name;
    }
    if (row.verdict == Verdict::refused) {
      // The sender's refusal has to come with a reason, since no later step would supply one.
      EXPECT_FALSE(judged.cause.empty()) << row.name;
    }
  }
}

// A whole message is judged again before it is decoded: content from a host without this
// machine's credentials is refused unread, however large, and nothing of it reaches the handlers.
TEST(StreamDispatch, ContentWithoutThisMachinesCredentialsIsRefusedUndecoded) {
  struct Row {
    const char* name;
    std::function<protocol::Bytes(Dispatch&)> message;
  };
  // Wraps a row's change around one large chunk, so the rows differ in their credentials and not
  // in their size.
  auto large_file = [](const std::function<void(protocol::FileTransferPacket&, Dispatch&)>& change) {
    return changed<protocol::FileTransferPacket>(
        [](Dispatch&) {
          auto packet = file_packet("");
          packet.kind = "chunk";
          packet.data.assign(200'000, 0x80);
          return packet;
        },
        change);
  };
  const std::vector<Row> rows = {
      {"file: wrong secret", large_file([](auto& p, auto&) { p.pair_secret = "guess"; })},
      {"file: wrong cluster", large_file([](auto& p, auto&) { p.cluster_id = "cluster-b"; })},
      {"file: no credentials here", large_file([](auto&, auto& d) { set_layout(d, [](auto& l) { l.clusterId = " "; }); })},
      {"file: no credentials in it", large_file([](auto& p, auto&) {
         // Here the message lacks the credentials while this machine has them; in the row above it
         // is the other way round.
         p.cluster_id = "";
         p.pair_secret = "";
       })},
      {"clipboard: wrong secret",
       changed<protocol::ClipboardPacket>([](Dispatch&) { return clip(""); }, [](auto& p, auto&) { p.pair_secret = "guess"; })},
  };
  for (const auto& row : rows) {
    Dispatch d;
    EXPECT_FALSE(d.send(row.message(d))) << row.name;
    // The question about folders is asked for a decoded file message before the handler runs. A
    // count of 0 therefore shows that the refusal came earlier, which the handler's own count
    // could not tell.
    EXPECT_EQ(d.calls.folders_asked, 0) << row.name << ": the message was decoded";
    EXPECT_EQ(d.calls.file + d.calls.clipboard, 0) << row.name;
    EXPECT_EQ(d.transport_packets.load(), 0u) << row.name;
  }
}

// File messages are read one after another into the same packet: each reaches the handler with
// its own content, whatever the message before held.
TEST(StreamDispatch, EachFileMessageReachesTheHandlerWithItsOwnContent) {
  // One Dispatch serves all three messages on purpose, as leftovers can only show when the same
  // instance reads them in turn.
  Dispatch d;
  auto chunk = file_packet("");
  chunk.kind = "chunk";
  chunk.data.assign(300'000, 0x80);
  chunk.drag_drop = true;
  auto finish = file_packet("");
  finish.kind = "finish";
  // The finish message has an offset but no data and no drag_drop flag. In the order chunk,
  // finish, chunk, data or a flag left from the first chunk would show in the finish, and its
  // offset would show in the last chunk.
  finish.offset = 300'000;
  for (const auto& packet : {chunk, finish, chunk}) {
    EXPECT_TRUE(d.send(protocol::encode(packet).value()));
    // Compares whole packets, so a field that kept its earlier value fails the test whichever one
    // it is.
    EXPECT_EQ(d.calls.last_file, packet);
  }
  EXPECT_EQ(d.calls.file, 3);
}

// The key is the pair of origin id and sequence, here "peer-server" and 7. It goes to the handler
// only when the message has formats.
TEST(StreamDispatch, ClipboardHandlerGetsTheSequenceKeyOnlyForContent) {
  Dispatch d;
  d.send(protocol::encode(clip("")).value());
  EXPECT_EQ(d.calls.last_sequence_key, (std::pair<std::string, std::uint64_t>{"peer-server", 7}));
  auto empty = clip("");
  // The text field still says "hi", so it is the list of formats that decides whether there is
  // content.
  empty.formats.clear();
  d.send(protocol::encode(empty).value());
  // The first message left a key in this field, so finding it empty also shows that the handler
  // was called for the second.
  EXPECT_EQ(d.calls.last_sequence_key, std::nullopt);
}

TEST(StreamDispatch, DisabledFeaturesAnswerAsTheyShould) {
  Dispatch d;
  // Replaces the handlers with empty ones after construction; each channel has to notice this
  // before it calls one.
  d.dispatch.content = {};
  EXPECT_TRUE(d.send(protocol::encode(drag(d.local_id())).value()));           // drag control: always ok
  EXPECT_FALSE(d.send(protocol::encode(file_packet("")).value()));             // nowhere to put files
  EXPECT_FALSE(d.send(protocol::encode(clip("")).value()));                    // no clipboard handler
  EXPECT_FALSE(d.send(protocol::Bytes{0x93, 0x01, 0x02, 0x03}));               // nothing takes it
}

// The gate follows the receive_only flag and not the layout, whose mode is "receive" from the
// beginning. While the flag is off, a valid datagram is dropped without being counted.
TEST(DatagramGate, PassesInputOnlyInTheReceiveMode) {
  platform::fake::FakeInjector injector;
  // Only the way to the injector is given; the other two targets stay empty.
  InputReceiver receiver(InjectionTargets{[&] { return &injector; }, {}, {}});
  Guarded<layout::LayoutState> live{client_layout()};
  std::atomic<bool> receive_only{false};
  std::atomic<std::uint64_t> input_events{0}, transport_packets{0};
  input::FocusPeerSlot focus;
  DatagramGate gate{receive_only, live, client_layout(), receiver, input_events, transport_packets, focus};
  protocol::InputPacket packet;
  packet.protocol = "velto.input.v1";
  packet.origin_device_id = "peer-server";
  packet.cluster_id = "cluster-a";
  packet.pair_secret = "secret-a";
  packet.event = protocol::KeyEvent{0x41, true};
  const auto bytes = protocol::encode(packet).value();

  gate.on_input_datagram(bytes, kFrom);
  EXPECT_TRUE(injector.actions().empty());
  EXPECT_EQ(transport_packets.load(), 0u);

  receive_only = true;
  gate.on_input_datagram(bytes, kFrom);
  gate.on_input_datagram(protocol::Bytes{0xc0}, kFrom);  // undecodable: not counted
  // Three datagrams were sent: the first came too early and the third does not decode, so one
  // action and a count of one remain.
  EXPECT_EQ(injector.actions().size(), 1u);
  EXPECT_EQ(transport_packets.load(), 1u);
  EXPECT_EQ(input_events.load(), 1u);
}

// Follows one gate through the inline path's three verdicts: taken when it injected the event
// itself, refused when the event must be dropped, and pass_on when a worker has to handle it. The
// order of the calls matters, because the first event on the worker's path opens the injector for
// those after it.
TEST(DatagramGate, InjectsOnTheNetworkThreadOnlyWhatNeedsNoHelperAndNoFirstOpen) {
  platform::fake::FakeInjector injector;
  std::atomic<bool> default_desktop{true};
  // The last target is asked again for later events, so changing the flag in the middle of the
  // test takes effect at once.
  InputReceiver receiver(InjectionTargets{[&] { return &injector; }, {}, [&] { return default_desktop.load(); }});
  Guarded<layout::LayoutState> live{client_layout()};
  std::atomic<bool> receive_only{true};
  std::atomic<std::uint64_t> input_events{0}, transport_packets{0};
  input::FocusPeerSlot focus;
  DatagramGate gate{receive_only, live, client_layout(), receiver, input_events, transport_packets, focus};
  // Builds an encoded key event from the paired controller. The secret is a parameter so that one
  // call can be given a wrong one.
  auto key = [](std::uint16_t code, bool down, const std::string& secret) {
    protocol::InputPacket packet;
    packet.protocol = "velto.input.v1";
    packet.origin_device_id = "peer-server";
    packet.cluster_id = "cluster-a";
    packet.pair_secret = secret;
    packet.event = protocol::KeyEvent{code, down};
    return protocol::encode(packet).value();
  };
  using transport::FastPathVerdict;
  // The injector is opened on a worker, by the first event: until then everything is passed on.
  EXPECT_EQ(gate.on_input_datagram_inline(key(0x41, true, "secret-a"), kFrom), FastPathVerdict::pass_on);
  EXPECT_TRUE(injector.actions().empty());
  // The same event takes the worker's path, which may block. It opens the injector, and the
  // release that follows can then be injected inline.
  EXPECT_TRUE(gate.on_input_datagram(key(0x41, true, "secret-a"), kFrom));
  EXPECT_EQ(gate.on_input_datagram_inline(key(0x41, false, "secret-a"), kFrom), FastPathVerdict::taken);
  EXPECT_EQ(injector.actions().size(), 2u);
  EXPECT_EQ(gate.on_input_datagram_inline(key(0x42, true, "wrong"), kFrom), FastPathVerdict::refused);
  EXPECT_EQ(gate.on_input_datagram_inline(protocol::Bytes{0xc0}, kFrom), FastPathVerdict::pass_on);
  // Counted are the press on the worker's path, the inline release and the event with the wrong
  // secret. The two that were passed on are left out, as the worker's path does its own counting
  // and would count them twice.
  EXPECT_EQ(transport_packets.load(), 3u);
  // Another desktop has the input: the helper's write may block, so a worker makes it.
  default_desktop = false;
  EXPECT_EQ(gate.on_input_datagram_inline(key(0x43, true, "secret-a"), kFrom), FastPathVerdict::pass_on);
  default_desktop = true;
  receive_only = false;
  // The desktop is the default one again and the secret is right, so the receive mode being off is
  // the only reason for this refusal.
  EXPECT_EQ(gate.on_input_datagram_inline(key(0x43, true, "secret-a"), kFrom), FastPathVerdict::refused);
  EXPECT_EQ(injector.actions().size(), 2u);
  // Only the press and its release were injected. The event with the wrong secret counted as a
  // packet but not as input.
  EXPECT_EQ(input_events.load(), 2u);
}

}  // namespace
}  // namespace velto::runtime
