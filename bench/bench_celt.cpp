// CELT wrapper against the raw codec calls, side by side: one 20 ms stereo frame encoded
// (prediction off, bit rate set, encode) and decoded, through CELTCodec and directly.
// Compare with bench/ratio.py, which interleaves repetitions and prints wrapper/raw.
#include "BenchSupport.h"

#include "Audio/CELTCodec.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

using namespace CeltParams;

// Fifty 20 ms frames make one second of signal; every loop below steps `f` through them and wraps
// back to 0 after frame 49.
constexpr int kFrames = 50;  // one second of audio, cycled

// Frames are stored at a fixed stride of kMaxCompressedBytes in `bytes`, so frame f starts at f *
// kMaxCompressedBytes, and `lengths[f]` holds how many of those bytes that frame uses.
struct Coded {
  std::vector<uint8_t> bytes;
  std::vector<int> lengths;
};

// Encodes all kFrames frames with one wrapper encoder at the default bit rate, keeping each return
// value as that frame's length; it runs before the timed loop of each decode benchmark.
Coded Encoded(const std::vector<int16_t>& pcm) {
  CELTCodec* codec = CELTCodec::instance();
  OpusCustomEncoder* encoder = codec->createEncoder();
  Coded coded;
  coded.bytes.resize(static_cast<size_t>(kFrames) * kMaxCompressedBytes);
  for (int f = 0; f < kFrames; ++f) {
    coded.lengths.push_back(codec->encodeFrame(encoder, pcm.data() + f * kFrameValues,
                                               kDefaultBitRate,
                                               coded.bytes.data() + f * kMaxCompressedBytes));
  }
  codec->destroyEncoder(encoder);
  return coded;
}

// One wrapper encode per iteration; ClobberMemory keeps the writes into `out` from being dropped,
// since nothing reads them.
void BM_CeltEncodeWrapper(benchmark::State& state) {
  const std::vector<int16_t> pcm = bench::TwoToneSignal(kFrames);
  CELTCodec* codec = CELTCodec::instance();
  OpusCustomEncoder* encoder = codec->createEncoder();
  uint8_t out[kMaxCompressedBytes];
  int f = 0;
  for (auto _ : state) {
    const int n = codec->encodeFrame(encoder, pcm.data() + f * kFrameValues, kDefaultBitRate, out);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    if (++f == kFrames) f = 0;
  }
  codec->destroyEncoder(encoder);
}
BENCHMARK(BM_CeltEncodeWrapper);

void BM_CeltEncodeRaw(benchmark::State& state) {
  const std::vector<int16_t> pcm = bench::TwoToneSignal(kFrames);
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(kSampleRate, kFrameSamples, &error);
  OpusCustomEncoder* encoder = opus_custom_encoder_create(mode, kChannels, &error);
  // VBR is switched off once, outside the timing, so the raw encoder produces constant-size frames
  // at the default bit rate.
  opus_custom_encoder_ctl(encoder, OPUS_SET_VBR(0));
  uint8_t out[kMaxCompressedBytes];
  int f = 0;
  for (auto _ : state) {
    // These two ctl calls are repeated every iteration so the raw loop pays for the same per-frame
    // settings the wrapper applies.
    opus_custom_encoder_ctl(encoder, OPUS_SET_PREDICTION_DISABLED(1));
    opus_custom_encoder_ctl(encoder, OPUS_SET_BITRATE(kDefaultBitRate));
    const int n = opus_custom_encode(encoder, pcm.data() + f * kFrameValues, kFrameSamples, out,
                                     kMaxCompressedBytes);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    if (++f == kFrames) f = 0;
  }
  opus_custom_encoder_destroy(encoder);
  opus_custom_mode_destroy(mode);
}
BENCHMARK(BM_CeltEncodeRaw);

// The decoder keeps its state across iterations, so the wrap from frame 49 to frame 0 is decoded
// as a continuation rather than from a fresh start.
void BM_CeltDecodeWrapper(benchmark::State& state) {
  const Coded coded = Encoded(bench::TwoToneSignal(kFrames));
  CELTCodec* codec = CELTCodec::instance();
  OpusCustomDecoder* decoder = codec->createDecoder();
  int16_t pcm[kFrameValues];
  int f = 0;
  for (auto _ : state) {
    // For example, f = 3 reads from offset 3 * kMaxCompressedBytes for lengths[3] bytes.
    const int n = codec->decodeFrame(decoder, coded.bytes.data() + f * kMaxCompressedBytes,
                                     coded.lengths[f], pcm);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pcm);
    if (++f == kFrames) f = 0;
  }
  codec->destroyDecoder(decoder);
}
BENCHMARK(BM_CeltDecodeWrapper);

// Decodes the same input as the wrapper benchmark, asking for kFrameSamples samples per channel
// into a stereo buffer.
void BM_CeltDecodeRaw(benchmark::State& state) {
  const Coded coded = Encoded(bench::TwoToneSignal(kFrames));
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(kSampleRate, kFrameSamples, &error);
  OpusCustomDecoder* decoder = opus_custom_decoder_create(mode, kChannels, &error);
  int16_t pcm[kFrameValues];
  int f = 0;
  for (auto _ : state) {
    const int n = opus_custom_decode(decoder, coded.bytes.data() + f * kMaxCompressedBytes,
                                     coded.lengths[f], pcm, kFrameSamples);
    benchmark::DoNotOptimize(n);
    benchmark::DoNotOptimize(pcm);
    if (++f == kFrames) f = 0;
  }
  opus_custom_decoder_destroy(decoder);
  opus_custom_mode_destroy(mode);
}
BENCHMARK(BM_CeltDecodeRaw);

}  // namespace
