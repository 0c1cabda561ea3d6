// Encode and decode time of an InputPacket and of a full 262,144-byte file chunk, against
// msgpack-cxx's generic pack/unpack of the same data (structs declared with MSGPACK_DEFINE_MAP,
// which produce the same bytes) as the baseline. Ratios are printed from this run's figures.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <msgpack.hpp>
#include <string>

#include "bench_figures.hpp"
#include "protocol/protocol.hpp"

namespace {

using namespace velto::protocol;

// The baseline's mirror records: keys are the member names, as on the wire.
struct BaselineMove {
  std::string type;
  std::string screen_id;
  std::int32_t x = 0;
  std::int32_t y = 0;
  // The order of this list is the order of the keys in the packed map. main compares whole
  // encodings, so a reordered, renamed or missing member ends the program before anything is
  // measured.
  MSGPACK_DEFINE_MAP(type, screen_id, x, y)
};

struct BaselineInputPacket {
  std::string protocol;
  std::string targetDeviceId;
  std::uint16_t originPort = 0;
  // input_packet() leaves its version field at the default, so this side has to carry the same
  // value, 1, for the bytes to match.
  std::uint16_t originProtocolVersion = 1;
  BaselineMove event;
  MSGPACK_DEFINE_MAP(protocol, targetDeviceId, originPort, originProtocolVersion, event)
};

// vector<uint16_t> packs as an array of shortest integers, the wire form of a byte vector
// (msgpack-cxx packs vector<uint8_t> as bin).
struct BaselineChunk {
  std::string protocol, kind, transferId, originId, targetId, clusterId, pairSecret, fileName;
  std::uint64_t totalBytes = 0, chunkIndex = 0, offset = 0;
  // A msgpack integer up to 127 takes one byte and one from 128 to 255 takes two, so the encoded
  // size of a chunk depends on its contents.
  std::vector<std::uint16_t> data;
  bool dropToDesktop = false, dragDrop = false;
  MSGPACK_DEFINE_MAP(protocol, kind, transferId, originId, targetId, clusterId, pairSecret, fileName, totalBytes,
                     chunkIndex, offset, data, dropToDesktop, dragDrop)
};

// Must hold the same values as baseline_input_packet(); a change to one needs the same change in
// the other.
InputPacket input_packet() {
  InputPacket packet;
  packet.protocol = "velto.input.v1";
  packet.target_device_id = "peer-office-pc-192-168-1-20";
  packet.origin_port = 47834;
  packet.event = MouseMoveEvent{"display-1", 1234, 567};
  return packet;
}

// Positional initialisation: the values follow the member order of the structs above, and
// "mouseMove" is the tag that the codec writes for a MouseMoveEvent.
BaselineInputPacket baseline_input_packet() {
  return {"velto.input.v1", "peer-office-pc-192-168-1-20", 47834, 1, {"mouseMove", "display-1", 1234, 567}};
}

FileTransferPacket chunk_packet() {
  FileTransferPacket packet;
  packet.protocol = "velto.file-transfer.v1";
  packet.kind = "chunk";
  packet.transfer_id = "file-1700000000000-0123456789abcdef";
  packet.origin_id = "peer-a";
  packet.target_id = "peer-b";
  packet.cluster_id = "cluster-0123456789abcdef0123456789abcdef";
  packet.pair_secret = std::string(64, 'a');
  packet.file_name = "archive.zip";
  packet.total_bytes = 600'000;
  // The middle chunk of three: index 1 starts at 1 x 262,144, and the 600,000 bytes leave 75,712
  // for the last one.
  packet.chunk_index = 1;
  packet.offset = 262'144;
  // A fixed seed gives the same data on every call. main relies on this, as it builds the packet
  // twice and compares the two encodings.
  std::uint32_t state = 12345;
  packet.data.resize(kMaxFileChunkBytes);
  for (auto& byte : packet.data) {
    state = state * 1103515245u + 12345u;
    // Takes the top eight bits, since the low bits of a generator modulo a power of two repeat
    // after short periods.
    byte = static_cast<std::uint8_t>(state >> 24);
  }
  return packet;
}

BaselineChunk baseline_chunk(const FileTransferPacket& packet) {
  BaselineChunk chunk{packet.protocol, packet.kind, packet.transfer_id, packet.origin_id, packet.target_id,
                      packet.cluster_id, packet.pair_secret, packet.file_name, packet.total_bytes,
                      packet.chunk_index, packet.offset, {}, false, false};
  // Widens each byte to 16 bits without changing its value, so the packed integers are those of
  // the original data.
  chunk.data.assign(packet.data.begin(), packet.data.end());
  return chunk;
}

// Copies the packed buffer out as Bytes for the comparison in main. The timed baselines pack into
// their own buffer instead, so this copy is not measured.
template <class T>
Bytes baseline_pack(const T& value) {
  msgpack::sbuffer buffer;
  msgpack::pack(buffer, value);
  return Bytes(buffer.data(), buffer.data() + buffer.size());
}

// Refuses to measure unless both sides write the very same bytes.
void require_same_bytes(const char* what, const Bytes& ours, const Bytes& baseline) {
  if (ours != baseline) {
    std::fprintf(stderr, "%s: the baseline does not write the same bytes\n", what);
    std::exit(1);
  }
}

void BM_InputPacketEncode(benchmark::State& state) {
  const InputPacket packet = input_packet();
  for (auto _ : state) benchmark::DoNotOptimize(encode(packet));
}

void BM_InputPacketEncodeBaseline(benchmark::State& state) {
  const BaselineInputPacket packet = baseline_input_packet();
  for (auto _ : state) {
    // A new buffer for each iteration, so its allocation and growth belong to the baseline's time.
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, packet);
    benchmark::DoNotOptimize(buffer.data());
  }
}

void BM_InputPacketDecode(benchmark::State& state) {
  const Bytes bytes = encode(input_packet()).value();
  for (auto _ : state) benchmark::DoNotOptimize(deserialize_input_packet(bytes));
}

void BM_InputPacketDecodeBaseline(benchmark::State& state) {
  // The baseline decodes our encoder's output, so both decoders read identical input; the encoding
  // itself is done once, outside the loop.
  const Bytes bytes = encode(input_packet()).value();
  for (auto _ : state) {
    // The generic route has two timed steps: unpack builds a tree of objects owned by the handle,
    // and convert copies it into the struct. The handle has to live until convert is done.
    const auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    BaselineInputPacket packet;
    handle.get().convert(packet);
    benchmark::DoNotOptimize(packet);
  }
}

void BM_FileChunkEncode(benchmark::State& state) {
  const FileTransferPacket packet = chunk_packet();
  for (auto _ : state) benchmark::DoNotOptimize(encode(packet));
  // Counts the file bytes carried, not the longer encoded form, so the rates of all four chunk
  // benchmarks can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxFileChunkBytes));
}

void BM_FileChunkEncodeBaseline(benchmark::State& state) {
  const BaselineChunk chunk = baseline_chunk(chunk_packet());
  for (auto _ : state) {
    msgpack::sbuffer buffer;
    msgpack::pack(buffer, chunk);
    benchmark::DoNotOptimize(buffer.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxFileChunkBytes));
}

void BM_FileChunkDecode(benchmark::State& state) {
  const Bytes bytes = encode(chunk_packet()).value();
  for (auto _ : state) benchmark::DoNotOptimize(deserialize_file_transfer_packet(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxFileChunkBytes));
}

void BM_FileChunkDecodeBaseline(benchmark::State& state) {
  const Bytes bytes = encode(chunk_packet()).value();
  for (auto _ : state) {
    const auto handle = msgpack::unpack(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    BaselineChunk chunk;
    handle.get().convert(chunk);
    benchmark::DoNotOptimize(chunk);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kMaxFileChunkBytes));
}

// print_ratios() finds results by exact name and pairs each with the same name plus "Baseline".
// Options that extend the reported name, such as a fixed iteration count, would make the lookup
// miss.
BENCHMARK(BM_InputPacketEncode);
BENCHMARK(BM_InputPacketEncodeBaseline);
BENCHMARK(BM_InputPacketDecode);
BENCHMARK(BM_InputPacketDecodeBaseline);
BENCHMARK(BM_FileChunkEncode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunkEncodeBaseline)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunkDecode)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_FileChunkDecodeBaseline)->Unit(benchmark::kMicrosecond);

// Keeps each run's time per iteration so the ratios come from this run. Without colours, so that
// every "bench:" line starts its line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  RatioReporter() : ConsoleReporter(OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // Skips aggregates such as means over repetitions. With repetitions, each run overwrites the
      // one before, so the last one supplies the ratio.
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // The accumulated time is in seconds whatever display unit a benchmark has chosen, which
        // is why the microsecond benchmarks need no conversion of their own.
        seconds_[run.benchmark_name()] = run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // One "bench:" line per codec: our time against msgpack-cxx's generic one (below 1: ours is faster).
  void print_ratios() const {
    for (const auto& [name, figure] : std::map<std::string, std::string>{{"BM_InputPacketEncode", "input_packet_encode_ns"},
                                                                          {"BM_InputPacketDecode", "input_packet_decode_ns"},
                                                                          {"BM_FileChunkEncode", "file_chunk_encode_ns"},
                                                                          {"BM_FileChunkDecode", "file_chunk_decode_ns"}}) {
      const auto ours = seconds_.find(name);
      const auto baseline = seconds_.find(name + "Baseline");
      // A command-line filter can leave out either half of a pair; that codec then gets no line.
      if (ours == seconds_.end() || baseline == seconds_.end()) continue;
      velto::bench::print_bench_line(figure.c_str(), ours->second * 1e9, "ns", baseline->second * 1e9);
    }
  }

 private:
  std::map<std::string, double> seconds_;
};

}  // namespace

int main(int argc, char** argv) {
  // Checked before the benchmark library starts, so a baseline that does different work never
  // yields a ratio.
  require_same_bytes("InputPacket", encode(input_packet()).value(), baseline_pack(baseline_input_packet()));
  require_same_bytes("file chunk", encode(chunk_packet()).value(), baseline_pack(baseline_chunk(chunk_packet())));
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
