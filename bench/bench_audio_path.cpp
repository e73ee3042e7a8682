// The audio send and receive paths against the raw codec calls they wrap, and the mixer's
// cost per 20 ms frame for 1, 8 and 64 speakers, all through the classes' public operations.
// - Send: a frame handed to the audio input, encoded, assembled into a payload every
//   framesPerPacket frames and given to an AudioTransport that only counts bytes; against
//   the raw encode of the same frame with the same ctl calls.
// - Receive: per speaker, one payload of framesPerPacket real frames through
//   ReceiveAudioPayload (header, loss statistics, intake into the jitter buffer), then that
//   many frame fetches (jitter get, entry walk, decode, level, fades); against as many raw
//   decodes. Both report the time of one 20 ms frame in the counter "us_per_frame".
// - Mix: mixFrame over N speakers fed with 140-byte CELT payloads; the counter "core_fraction"
//   is the time of one mix divided by the 20 ms the mix covers. BM_MixRawDecodes is the floor
//   under it: N decoders, each decoding one frame of its own per iteration, nothing else; the
//   difference between the two is the module's own share of a mix.
// Runs on the benchmark's thread only; the input and output have no device and no thread.
#include "BenchSupport.h"

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioOutputSpeech.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/AudioTransport.h"
#include "Audio/CELTCodec.h"
#include "Audio/RemoteAudioOutput.h"
#include "Audio/TestRecording.h"

#include <CommonDll/Mutex.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace CeltParams;

constexpr int kFrames = 48;            // cycled signal, a multiple of the frames per packet
constexpr double kFrameSeconds = 0.02;

// The encoded frames of the signal at the default bit rate (140 bytes each).
std::vector<std::vector<uint8_t>> EncodedFrames() {
  const std::vector<int16_t> pcm = bench::TwoToneSignal(kFrames);
  CELTCodec* codec = CELTCodec::instance();
  OpusCustomEncoder* encoder = codec->createEncoder();
  std::vector<std::vector<uint8_t>> frames;
  for (int f = 0; f < kFrames; ++f) {
    uint8_t out[kMaxCompressedBytes];
    const int n = codec->encodeFrame(encoder, pcm.data() + f * kFrameValues, kDefaultBitRate, out);
    if (n <= 0) std::abort();
    frames.emplace_back(out, out + n);
  }
  codec->destroyEncoder(encoder);
  return frames;
}

int FramesPerPacket() { return AudioState::Get().framesPerPacket.load(); }

// Payloads of FramesPerPacket() consecutive frames each, as the sender builds them (header,
// sequence, then one length byte and the bytes of every frame). Sequence numbers count
// frames; a payload's sequence is that of its first frame.
struct PayloadSet {
  std::vector<std::vector<uint8_t>> payloads;
  int framesPerPacket = 0;
};

PayloadSet Payloads(const std::vector<std::vector<uint8_t>>& frames, int count) {
  PayloadSet set;
  set.framesPerPacket = FramesPerPacket();
  const size_t perPacket = static_cast<size_t>(set.framesPerPacket);
  for (int p = 0; p < count; ++p) {
    std::vector<std::vector<uint8_t>> entries;
    for (size_t i = 0; i < perPacket; ++i) {
      const std::vector<uint8_t>& frame = frames[(p * perPacket + i) % frames.size()];
      std::vector<uint8_t> entry(1 + frame.size());
      entry[0] = static_cast<uint8_t>(frame.size());
      std::copy(frame.begin(), frame.end(), entry.begin() + 1);
      entries.push_back(std::move(entry));
    }
    std::vector<uint8_t> out(AudioPayload::kMaxPayloadBytes);
    const AudioPayload::WriteResult written = AudioPayload::WritePayload(
        AudioPayload::kCodecCelt, 0, static_cast<uint32_t>(p * perPacket), entries, out);
    if (written.overflow != 0) std::abort();
    out.resize(written.length);
    set.payloads.push_back(std::move(out));
  }
  return set;
}


using bench::BenchInput;
using bench::BenchOutput;
using bench::PrivateDebugRecording;

// ---- send path ----

class CountingTransport final : public AudioTransport {
 public:
  void SendAudioData(const uint8_t* data, int length, int /*flags*/) override {
    benchmark::DoNotOptimize(data);
    bytes += static_cast<uint64_t>(length);
    ++payloads;
  }
  uint64_t bytes = 0;
  uint64_t payloads = 0;
};

void BM_SendPath(benchmark::State& state) {
  const std::vector<int16_t> pcm = bench::TwoToneSignal(kFrames);
  PrivateDebugRecording();
  AudioState& audio = AudioState::Get();
  CountingTransport transport;
  audio.loopbackMode.store(0);
  audio.transport.store(&transport);
  {
    BenchInput input;
    const std::span<int16_t> frame = input.pcm();
    int f = 0;
    for (auto _ : state) {
      // The hand-off: the capture loop leaves the frame in the input's buffer.
      std::memcpy(frame.data(), pcm.data() + f * kFrameValues, kFrameValues * sizeof(int16_t));
      input.encodeFrame();
      benchmark::ClobberMemory();
      if (++f == kFrames) f = 0;
    }
    state.counters["payloads"] = static_cast<double>(transport.payloads);
    state.counters["bytes_per_payload"] =
        transport.payloads == 0 ? 0.0
                                : static_cast<double>(transport.bytes) /
                                      static_cast<double>(transport.payloads);
  }
  audio.transport.store(nullptr);
  SetDebugRecordingPath("");
}
BENCHMARK(BM_SendPath);

void BM_SendRawEncode(benchmark::State& state) {
  const std::vector<int16_t> pcm = bench::TwoToneSignal(kFrames);
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(kSampleRate, kFrameSamples, &error);
  OpusCustomEncoder* encoder = opus_custom_encoder_create(mode, kChannels, &error);
  opus_custom_encoder_ctl(encoder, OPUS_SET_VBR(0));
  int16_t frame[kFrameValues];
  uint8_t out[kMaxCompressedBytes];
  int f = 0;
  for (auto _ : state) {
    std::memcpy(frame, pcm.data() + f * kFrameValues, sizeof(frame));
    opus_custom_encoder_ctl(encoder, OPUS_SET_PREDICTION_DISABLED(1));
    opus_custom_encoder_ctl(encoder, OPUS_SET_BITRATE(kDefaultBitRate));
    const int n = opus_custom_encode(encoder, frame, kFrameSamples, out, kMaxCompressedBytes);
    benchmark::DoNotOptimize(n);
    benchmark::ClobberMemory();
    if (++f == kFrames) f = 0;
  }
  opus_custom_encoder_destroy(encoder);
  opus_custom_mode_destroy(mode);
}
BENCHMARK(BM_SendRawEncode);

// ---- receive path and mixer ----


// Installs a device-less output and `speakers` registered remote speakers of one room for
// the lifetime of a benchmark, and restores the previous output afterwards.
class SpeakerRig {
 public:
  static constexpr int32_t kRoom = 4100;

  explicit SpeakerRig(int speakers) : output_(std::make_shared<BenchOutput>()) {
    RemoteAudioRegistry::ClearAll();
    ResetAudioLossStats();
    AudioState& audio = AudioState::Get();
    audio.speakerVolume.store(1.0f);
    {
      MutexLocker guard(&audio.lock);
      saved_ = audio.output;
      audio.output = output_;
    }
    for (int s = 0; s < speakers; ++s) records_.push_back(RemoteAudioRegistry::Add(kRoom, 1000 + s));
  }
  ~SpeakerRig() {
    for (const RemoteAudioOutputPtr& record : records_) output_->removeUserOf(record.get());
    RemoteAudioRegistry::ClearAll();
    AudioState& audio = AudioState::Get();
    MutexLocker guard(&audio.lock);
    audio.output = saved_;
  }

  // Hands payload `p` of the set to every speaker through the receive step.
  void Deliver(const PayloadSet& set, size_t p) {
    const std::vector<uint8_t>& payload = set.payloads[p];
    for (const RemoteAudioOutputPtr& record : records_) {
      ReceiveAudioPayload(kRoom, static_cast<int32_t>(record->uin), payload.data(), payload.size());
    }
  }

  // Starts every speaker afresh with payload 0 (the sequence numbers begin again).
  void Restart(const PayloadSet& set) {
    for (const RemoteAudioOutputPtr& record : records_) {
      output_->removeUserOf(record.get());
      record->lastSequence.store(0);
      record->availablePeak.store(0.0f);
    }
    Deliver(set, 0);
  }

  BenchOutput& output() { return *output_; }
  AudioOutputSpeech* speech(size_t i) {
    return dynamic_cast<AudioOutputSpeech*>(output_->findUser(records_[i].get()));
  }

 private:
  std::shared_ptr<BenchOutput> output_;
  std::shared_ptr<AudioOutput> saved_;
  std::vector<RemoteAudioOutputPtr> records_;
};

void BM_ReceivePath(benchmark::State& state) {
  const PayloadSet set = Payloads(EncodedFrames(), 1000);
  SpeakerRig rig(1);
  // The first payload makes the speaker; a second starts the steady state.
  rig.Deliver(set, 0);
  AudioOutputSpeech* speech = rig.speech(0);
  if (speech == nullptr) {
    state.SkipWithError("the receive step made no speaker");
    return;
  }
  for (int i = 0; i < set.framesPerPacket; ++i) speech->fillFrame(kFrameValues);
  size_t p = 1;
  int64_t frames = 0;
  for (auto _ : state) {
    rig.Deliver(set, p);
    for (int i = 0; i < set.framesPerPacket; ++i) {
      benchmark::DoNotOptimize(speech->fillFrame(kFrameValues));
      benchmark::DoNotOptimize(speech->buffer.data());
    }
    frames += set.framesPerPacket;
    if (++p == set.payloads.size()) {
      // Wrap the sequence: start a new speaker outside the timing.
      state.PauseTiming();
      rig.Restart(set);
      speech = rig.speech(0);
      for (int i = 0; i < set.framesPerPacket; ++i) speech->fillFrame(kFrameValues);
      p = 1;
      state.ResumeTiming();
    }
  }
  state.counters["us_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["missed"] = speech->missed();
  state.SetItemsProcessed(frames);
}
BENCHMARK(BM_ReceivePath);

void BM_ReceiveRawDecode(benchmark::State& state) {
  const std::vector<std::vector<uint8_t>> coded = EncodedFrames();
  const int perPacket = FramesPerPacket();
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(kSampleRate, kFrameSamples, &error);
  OpusCustomDecoder* decoder = opus_custom_decoder_create(mode, kChannels, &error);
  int16_t pcm[kFrameValues];
  size_t f = 0;
  int64_t frames = 0;
  for (auto _ : state) {
    for (int i = 0; i < perPacket; ++i) {
      const int n = opus_custom_decode(decoder, coded[f].data(), static_cast<int>(coded[f].size()),
                                       pcm, kFrameSamples);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(pcm);
      if (++f == coded.size()) f = 0;
    }
    frames += perPacket;
  }
  state.counters["us_per_frame"] = benchmark::Counter(
      static_cast<double>(frames) * 1e-6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.SetItemsProcessed(frames);
  opus_custom_decoder_destroy(decoder);
  opus_custom_mode_destroy(mode);
}
BENCHMARK(BM_ReceiveRawDecode);

// One mix of N speakers per iteration; every framesPerPacket mixes each speaker is handed its
// next payload outside the timing, so each mix decodes one real frame per speaker.
void BM_MixFrame(benchmark::State& state) {
  const int speakers = static_cast<int>(state.range(0));
  const PayloadSet set = Payloads(EncodedFrames(), 1000);
  SpeakerRig rig(speakers);
  std::vector<int16_t> out(kFrameValues);
  rig.Deliver(set, 0);
  size_t p = 1;
  int inPacket = 0;
  int64_t silent = 0;
  for (auto _ : state) {
    if (inPacket == 0) {
      state.PauseTiming();
      if (p == set.payloads.size()) {
        rig.Restart(set);
        p = 1;
      }
      rig.Deliver(set, p++);
      state.ResumeTiming();
    }
    if (!rig.output().mixFrame(out.data(), kFrameValues)) ++silent;
    benchmark::DoNotOptimize(out.data());
    if (++inPacket == set.framesPerPacket) inPacket = 0;
  }
  state.counters["speakers"] = static_cast<double>(rig.output().userCount());
  state.counters["silent_mixes"] = static_cast<double>(silent);
  // Seconds per mix over the 20 ms of audio one mix produces.
  state.counters["core_fraction"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_MixFrame)->Arg(1)->Arg(8)->Arg(64);

// The decodes a mix of N speakers cannot avoid: N decoder states (as N speakers have), one
// real frame each per iteration.
void BM_MixRawDecodes(benchmark::State& state) {
  const int speakers = static_cast<int>(state.range(0));
  const std::vector<std::vector<uint8_t>> coded = EncodedFrames();
  int error = 0;
  OpusCustomMode* mode = opus_custom_mode_create(kSampleRate, kFrameSamples, &error);
  std::vector<OpusCustomDecoder*> decoders(static_cast<size_t>(speakers), nullptr);
  for (OpusCustomDecoder*& decoder : decoders) {
    decoder = opus_custom_decoder_create(mode, kChannels, &error);
  }
  std::vector<int16_t> pcm(kFrameValues);
  size_t f = 0;
  for (auto _ : state) {
    for (OpusCustomDecoder* decoder : decoders) {
      const int n = opus_custom_decode(decoder, coded[f].data(), static_cast<int>(coded[f].size()),
                                       pcm.data(), kFrameSamples);
      benchmark::DoNotOptimize(n);
      benchmark::DoNotOptimize(pcm.data());
    }
    if (++f == coded.size()) f = 0;
  }
  state.counters["core_fraction"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * kFrameSeconds,
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  for (OpusCustomDecoder* decoder : decoders) opus_custom_decoder_destroy(decoder);
  opus_custom_mode_destroy(mode);
}
BENCHMARK(BM_MixRawDecodes)->Arg(1)->Arg(8)->Arg(64);

}  // namespace
