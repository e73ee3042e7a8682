// Encoded-audio payload: writing one payload of three 140-byte frames, and reading one back
// (header, sequence, walk over the entries).
#include "Audio/AudioPayload.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <span>

namespace {

using namespace AudioPayload;

// Each frame array holds a length byte of 140 followed by 140 data bytes, each f * 31 + i cut to
// eight bits; for example frame 2's last byte is 62 + 140 = 202. Each view spans all 141 bytes, so
// every entry handed to WritePayload starts with its own length byte.
struct ThreeFrames {
  ThreeFrames() {
    for (int f = 0; f < 3; ++f) {
      frames[f][0] = 140;
      for (int i = 1; i <= 140; ++i) frames[f][i] = static_cast<uint8_t>(f * 31 + i);
      views[f] = std::span<const uint8_t>(frames[f].data(), 141);
    }
  }
  std::array<std::array<uint8_t, 141>, 3> frames;
  std::array<std::span<const uint8_t>, 3> views;
};

void BM_PayloadWrite(benchmark::State& state) {
  const ThreeFrames input;
  std::array<uint8_t, kMaxPayloadBytes> out;
  uint32_t sequence = 300;
  for (auto _ : state) {
    const WriteResult written = WritePayload(kCodecCelt, 0, sequence, input.views, out);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
    // The sequence grows by 3 on each iteration, so every write encodes a different sequence
    // value.
    sequence += 3;
  }
  state.SetBytesProcessed(state.iterations() * 426);
}
BENCHMARK(BM_PayloadWrite);

void BM_PayloadReadAndWalk(benchmark::State& state) {
  const ThreeFrames input;
  std::array<uint8_t, kMaxPayloadBytes> payload;
  const WriteResult written = WritePayload(kCodecCelt, 0, 300, input.views, payload);
  for (auto _ : state) {
    benchmark::DoNotOptimize(payload);
    PayloadHeader header;
    ReadPayloadHeader(payload.data(), written.length, &header);
    // The walker starts one byte before entriesOffset, at the last header byte, and its length
    // grows by the same byte, so the walked range still ends at written.length.
    FrameEntryWalker walker(payload.data() + header.entriesOffset - 1,
                            written.length - header.entriesOffset + 1);
    std::span<const uint8_t> frame;
    // Every frame's first byte and size are summed onto the sequence, so the header read and the
    // walk both feed a value that the optimiser must keep.
    uint32_t bytes = header.sequence;
    while (walker.Next(&frame)) bytes += frame[0] + static_cast<uint32_t>(frame.size());
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(state.iterations() * written.length);
}
BENCHMARK(BM_PayloadReadAndWalk);

}  // namespace
