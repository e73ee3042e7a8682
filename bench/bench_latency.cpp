// Mouth-to-ear latency of the audio chain at the default settings, on a manual clock, against
// the buffering the settings themselves impose.
//
// The chain runs on the benchmark's thread, millisecond by millisecond of a ManualClock
// installed as the process clock, with the module's own classes and arithmetic:
// - mouth: the virtual test tone (1000 Hz, peak 8192) with timing marks (the first 10 ms of
//   every second silent), captured from T0 at 48 kHz stereo;
// - capture: the capture loop's wait (CaptureWaitPacer, the one the capture thread uses)
//   decides when each 3840-byte frame is handed to the AudioInput, which encodes it and
//   sends one payload every framesPerPacket frames;
// - relay: the payload goes straight back through the receive step (ReceiveAudioPayload:
//   loss statistics, intake, jitter buffer), as the in-process relay's echo does with no
//   transit time;
// - ear: the playback passes of the output back end every 19 ms over a device whose write
//   cursor moves at 192 bytes per ms from P0, filling the blocks up to TargetBlock (the
//   back end's own write-ahead arithmetic) with mixFrame; a block plays 20 ms from
//   P0 + 20 ms x its number.
// The tone's onsets after the marks are found in the input and in the played output (first
// value above half the peak after at least 4 ms below an eighth of it); each mark's latency
// is the time between them. Every mark after the first (the first one starts the talk spurt)
// is traced through the stages of the frame that carries it.
//
// What the settings impose on any sample: the first frame of a payload is framesPerPacket x
// 20 ms old when the payload leaves (the receiver plays at a constant delay, so every frame
// waits that long), the jitter buffer keeps jitterMargin x 20 ms in hand, and the output
// keeps outputDelay blocks of 20 ms filled ahead of the play cursor.
//
// Counters (ms, means over the marks; *_max is the largest mark):
//   mouth_to_ear, mouth_to_ear_max   measured
//   imposed                          imposed_packet + imposed_jitter + imposed_output
//   imposed_packet                   framesPerPacket x 20
//   imposed_jitter                   jitterMargin x 20
//   imposed_output                   outputDelay x 20
//   added, added_max                 mouth_to_ear - imposed: what the module adds
//   stage_capture      hand-off of the onset's frame to the input - start of that frame
//                      (the 20 ms frame plus the capture loop's polling)
//   stage_packet       payload sent - that hand-off (waiting for the payload to fill)
//   stage_jitter       mix of the block that plays the frame - payload received
//   stage_write_ahead  play start of that block - its mix
//   stage_codec        (onset in the output - play start of its block) - (onset in the input -
//                      start of its frame): the codec's delay
// The stages add up to mouth_to_ear. The benchmark's own time is meaningless (it simulates
// seconds); it runs once per phase (the argument, in ms) between capture start and playback
// start, since the output's block grid against the capture's frame grid moves the figures.
#include "BenchSupport.h"

#include "Audio/AudioInput.h"
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"
#include "Audio/AudioTransport.h"
#include "Audio/CELTCodec.h"
#include "Audio/DXAudioInput.h"
#include "Audio/DXAudioOutput.h"
#include "Audio/RemoteAudioOutput.h"
#include "Audio/TestRecording.h"

#include <CommonDll/Clock.h>
#include <CommonDll/Mutex.h>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numbers>
#include <span>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace CeltParams;

constexpr int64_t kStartMs = 100000;              // the manual clock's start: capture position 0
constexpr int32_t kRoom = 5100;
constexpr int32_t kUin = 77;
constexpr int kToneHz = 1000;
constexpr int kTonePeak = 8192;
constexpr int kMarkSamples = 480;                 // 10 ms of silence at every second
constexpr int kSamplesPerMs = kSampleRate / 1000;
constexpr int kBytesPerMs = kSamplesPerMs * 4;    // 192: 16-bit stereo
constexpr int kSeconds = 8;                       // marks at seconds 1..kSeconds-2 are traced
constexpr int kBlockMs = 20;

// The tone with marks at sample index i (per channel).
int16_t ToneSample(int64_t i) {
  if (i % kSampleRate < kMarkSamples) return 0;
  const double t = static_cast<double>(i) / kSampleRate;
  return static_cast<int16_t>(kTonePeak * std::sin(2.0 * std::numbers::pi * kToneHz * t));
}

// Onsets in a stereo stream (left channel): sample indexes where |x| first exceeds half the
// peak after at least 4 ms below an eighth of it.
std::vector<int64_t> Onsets(const std::vector<int16_t>& stereo) {
  std::vector<int64_t> onsets;
  const int quietNeeded = 4 * kSamplesPerMs;
  int quiet = 0;
  for (size_t v = 0; v + 1 < stereo.size(); v += 2) {
    const int x = std::abs(static_cast<int>(stereo[v]));
    if (x < kTonePeak / 8) {
      ++quiet;
    } else {
      if (x > kTonePeak / 2 && quiet >= quietNeeded) onsets.push_back(static_cast<int64_t>(v / 2));
      if (x > kTonePeak / 2) quiet = 0;
    }
  }
  return onsets;
}

// The relay's echo: every payload is received at once as the remote speaker's.
class EchoTransport final : public AudioTransport {
 public:
  explicit EchoTransport(const IClock& clock) : clock_(clock) {}
  void SendAudioData(const uint8_t* data, int length, int /*flags*/) override {
    sendTimes.push_back(clock_.NowMs());
    ReceiveAudioPayload(kRoom, kUin, data, static_cast<size_t>(length));
  }
  std::vector<int64_t> sendTimes;  // one per payload, in order

 private:
  const IClock& clock_;
};

struct Mean {
  double sum = 0.0;
  double max = -1e300;
  int count = 0;
  void Add(double v) {
    sum += v;
    max = std::max(max, v);
    ++count;
  }
  double Value() const { return count == 0 ? 0.0 : sum / count; }
};

void BM_MouthToEar(benchmark::State& state) {
  const int phaseMs = static_cast<int>(state.range(0));
  bench::PrivateDebugRecording();

  AudioState& audio = AudioState::Get();
  const int framesPerPacket = audio.framesPerPacket.load();
  const int jitterMargin = audio.jitterMargin.load();
  const int outputDelay = audio.outputDelay.load();

  ManualClock clock(kStartMs);
  Clock::Install(&clock);
  RemoteAudioRegistry::ClearAll();
  ResetAudioLossStats();
  audio.speakerVolume.store(1.0f);
  audio.loopbackMode.store(0);

  const std::shared_ptr<bench::BenchOutput> output = std::make_shared<bench::BenchOutput>(4);
  std::shared_ptr<AudioOutput> saved;
  {
    MutexLocker guard(&audio.lock);
    saved = audio.output;
    audio.output = output;
  }
  const RemoteAudioOutputPtr record = RemoteAudioRegistry::Add(kRoom, kUin);
  EchoTransport transport(clock);
  audio.transport.store(&transport);

  std::vector<int16_t> played;         // every block in play order, from block 0
  std::vector<int64_t> mixTimes;       // per block (-1: the initial silent blocks)
  std::vector<int64_t> handoffTimes;   // per captured frame
  bool ok = true;
  for (auto _ : state) {
    bench::BenchInput input;
    const int64_t t0 = kStartMs;      // capture position 0
    const int64_t p0 = t0 + phaseMs;  // playback position 0
    const int64_t end = t0 + kSeconds * 1000;

    // Capture loop state.
    CaptureWaitPacer pacer;
    int64_t readBytes = 0;
    int64_t captureWake = t0;
    bool firstSleep = true;
    // Playback state: the blocks up to outputDelay - 1 start silent.
    uint32_t lastWritten = DXAudioOutput::InitialLastWritten(outputDelay);
    int64_t lastWrittenAbs = outputDelay - 1;
    played.assign(static_cast<size_t>(outputDelay) * kFrameValues, 0);
    mixTimes.assign(static_cast<size_t>(outputDelay), -1);
    int64_t nextPass = p0;
    std::vector<int16_t> block(kFrameValues);

    for (int64_t t = t0; t < end; t = clock.NowMs()) {
      while (t >= captureWake) {
        const int64_t available = (t - t0) * kBytesPerMs - readBytes;
        if (available >= static_cast<int64_t>(DXAudioInput::kFrameBytes)) {
          const int64_t first = readBytes / 4;
          const std::span<int16_t> frame = input.pcm();
          for (int s = 0; s < kFrameSamples; ++s) {
            const int16_t v = ToneSample(first + s);
            frame[2 * s] = v;
            frame[2 * s + 1] = v;
          }
          handoffTimes.push_back(t);
          input.encodeFrame();
          readBytes += DXAudioInput::kFrameBytes;
          firstSleep = true;
          continue;
        }
        const int ms = pacer.nextSleepMs(static_cast<uint32_t>(available), firstSleep);
        firstSleep = false;
        captureWake = t + std::max(ms, 1);  // a zero sleep polls again a moment later
      }
      if (t >= p0 && t >= nextPass) {
        const uint32_t cursorBytes =
            static_cast<uint32_t>(((t - p0) * kBytesPerMs) %
                                  (DXAudioOutput::kBlockBytes * DXAudioOutput::kBlockCount));
        uint32_t target = DXAudioOutput::TargetBlock(cursorBytes, outputDelay);
        while ((lastWritten + 1) % DXAudioOutput::kBlockCount != target) {
          lastWritten = (lastWritten + 1) % DXAudioOutput::kBlockCount;
          ++lastWrittenAbs;
          if (!output->mixFrame(block.data(), kFrameValues)) std::fill(block.begin(), block.end(), 0);
          played.insert(played.end(), block.begin(), block.end());
          mixTimes.push_back(t);
        }
        if (static_cast<int64_t>(mixTimes.size()) != lastWrittenAbs + 1) ok = false;
        nextPass = t + DXAudioOutput::kPassWaitMs;
      }
      clock.Advance(1);
    }
  }
  audio.transport.store(nullptr);
  output->removeUserOf(record.get());
  RemoteAudioRegistry::ClearAll();
  {
    MutexLocker guard(&audio.lock);
    audio.output = saved;
  }
  Clock::Install(nullptr);
  SetDebugRecordingPath("");

  // The input as captured, to find its onsets with the same detector.
  std::vector<int16_t> captured(static_cast<size_t>(kSeconds) * kSampleRate * 2);
  for (size_t i = 0; i < captured.size() / 2; ++i) {
    captured[2 * i] = ToneSample(static_cast<int64_t>(i));
    captured[2 * i + 1] = captured[2 * i];
  }
  const std::vector<int64_t> inOnsets = Onsets(captured);
  const std::vector<int64_t> outOnsets = Onsets(played);
  if (!ok || inOnsets.size() < 3 || outOnsets.empty()) {
    state.SkipWithError("no marks found in the played output");
    return;
  }

  Mean measured, added, capture, packet, jitter, writeAhead, codec;
  const int64_t t0 = kStartMs;
  const int64_t p0 = t0 + phaseMs;
  const double imposedPacket = framesPerPacket * kBlockMs;
  const double imposedJitter = jitterMargin * kBlockMs;
  const double imposedOutput = outputDelay * kBlockMs;
  const double imposed = imposedPacket + imposedJitter + imposedOutput;
  for (size_t m = 1; m < inOnsets.size(); ++m) {  // the first mark starts the talk spurt
    const int64_t in = inOnsets[m];
    // The first output onset at or after the input onset.
    auto it = std::lower_bound(outOnsets.begin(), outOnsets.end(),
                               in - static_cast<int64_t>(phaseMs) * kSamplesPerMs);
    if (it == outOnsets.end()) break;
    const double inMs = static_cast<double>(in) / kSamplesPerMs;              // from t0
    const double outMs = phaseMs + static_cast<double>(*it) / kSamplesPerMs;  // from t0
    const double latency = outMs - inMs;

    const int64_t frame = in / kFrameSamples;
    const int64_t packetIndex = frame / framesPerPacket;
    const int64_t blockIndex = *it / kFrameSamples;
    if (latency > 1000.0 || frame >= static_cast<int64_t>(handoffTimes.size()) ||
        packetIndex >= static_cast<int64_t>(transport.sendTimes.size()) ||
        blockIndex >= static_cast<int64_t>(mixTimes.size()) || mixTimes[blockIndex] < 0) {
      break;
    }
    const double frameStart = static_cast<double>(frame * kBlockMs);
    const double handoff = static_cast<double>(handoffTimes[frame] - t0);
    const double sent = static_cast<double>(transport.sendTimes[packetIndex] - t0);
    const double mixed = static_cast<double>(mixTimes[blockIndex] - t0);
    const double playStart = static_cast<double>(p0 - t0 + blockIndex * kBlockMs);

    measured.Add(latency);
    added.Add(latency - imposed);
    capture.Add(handoff - frameStart);
    packet.Add(sent - handoff);
    jitter.Add(mixed - sent);
    writeAhead.Add(playStart - mixed);
    codec.Add((outMs - playStart) - (inMs - frameStart));
  }
  if (measured.count == 0) {
    state.SkipWithError("no mark could be traced through the chain");
    return;
  }
  state.counters["marks"] = measured.count;
  state.counters["mouth_to_ear"] = measured.Value();
  state.counters["mouth_to_ear_max"] = measured.max;
  state.counters["imposed"] = imposed;
  state.counters["imposed_packet"] = imposedPacket;
  state.counters["imposed_jitter"] = imposedJitter;
  state.counters["imposed_output"] = imposedOutput;
  state.counters["added"] = added.Value();
  state.counters["added_max"] = added.max;
  state.counters["stage_capture"] = capture.Value();
  state.counters["stage_packet"] = packet.Value();
  state.counters["stage_jitter"] = jitter.Value();
  state.counters["stage_write_ahead"] = writeAhead.Value();
  state.counters["stage_codec"] = codec.Value();
}
BENCHMARK(BM_MouthToEar)->Arg(0)->Arg(5)->Arg(10)->Arg(15)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
