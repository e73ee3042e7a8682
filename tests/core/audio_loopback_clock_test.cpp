// The whole voice loop in one process on a manual clock: the virtual test-tone microphone
// feeds the capture thread, its payloads go to the "inproc" relay, which echoes them back as
// a remote speaker's; the speaker is mixed by the playback thread into the virtual WAV
// recorder. Every thread of the loop paces itself on the installed clock, so the recording
// is a function of the clock steps; it is read back and analysed after the run.
#include "AVModule.h"
#include "Audio/AudioState.h"
#include "Audio/AudioBackends.h"
#include "audio/WavFile.h"
#include "audio/virtual/VirtualAudio.h"

#include <avmodule/ServiceBlocks.h>
#include <avmodule/ServiceIds.h>

#include <Channel/InProcessRelay.h>
#include <Channel/RelayManger.h>
#include <CommonDll/Clock.h>
#include <CommonDll/TimersManager.h>

#include <gtest/gtest.h>

#include "signal_measure.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace avmodule;
using platform::audio::ReadWavFile;
using platform::audio::VirtualAudioConfig;
using platform::audio::VirtualAudioPlatform;
using platform::audio::WavData;

constexpr int32_t kRoom = 7;
constexpr int32_t kPartner = 300;
constexpr double kToneHz = 1000.0;
constexpr int kTonePeak = 8192;
constexpr int kRate = 48000;
constexpr int kFramesPerMs = kRate / 1000;
// Threads that sleep on the clock while the room's audio runs: the capture and playback
// threads, the pacing threads of the two virtual devices and the process timer thread
// (channel maintenance).
constexpr int kClockSleepers = 5;
constexpr int kStepMs = 2;

// A ManualClock that also knows each sleeper's deadline, so a test can tell a thread that
// sleeps until a later time from one that the last step woke but that has not run yet
// (ManualClock::Sleepers counts both).
class SteppedClock final : public IClock {
 public:
  int64_t NowMs() const override { return manual_.NowMs(); }
  bool SleepUntil(int64_t deadlineMs, Sleeper& sleeper) override {
    std::multiset<int64_t>::iterator entry;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      entry = deadlines_.insert(deadlineMs);
    }
    const bool reached = manual_.SleepUntil(deadlineMs, sleeper);
    std::lock_guard<std::mutex> lock(mutex_);
    deadlines_.erase(entry);
    return reached;
  }
  void Advance(int64_t ms) { manual_.Advance(ms); }
  // Threads asleep until a time still to come.
  int Waiting() const {
    const int64_t now = NowMs();
    std::lock_guard<std::mutex> lock(mutex_);
    int n = 0;
    for (int64_t d : deadlines_) n += d > now ? 1 : 0;
    return n;
  }
  int Sleepers() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<int>(deadlines_.size());
  }

 private:
  ManualClock manual_{1000};
  mutable std::mutex mutex_;  // guards deadlines_
  std::multiset<int64_t> deadlines_;
};

class IdleHandler : public TimerHandler {
 public:
  void onPeriodExpired() override { runs.fetch_add(1); }
  std::atomic<int> runs{0};
};

constexpr int64_t kFarFutureMs = int64_t{1} << 50;  // about 35000 years

class NullHost : public IModuleManager {
 public:
  void DeliverEvent(ModuleEvent*) override {}
};

// The left channel of a stereo 16-bit recording.
std::vector<double> LeftChannel(const WavData& wav) {
  std::vector<double> left;
  const size_t frameBytes = 2u * wav.format.channels;
  for (size_t i = 0; i + frameBytes <= wav.samples.size(); i += frameBytes) {
    int16_t v = 0;
    std::memcpy(&v, wav.samples.data() + i, 2);
    left.push_back(v);
  }
  return left;
}

using signal_measure::Goertzel;
using signal_measure::Rms;

class LoopbackClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recordPath_ = ::testing::TempDir() + "loopback_clock_" + std::to_string(::getpid()) + "_" +
                  ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav";
    Clock::Install(&clock_);
    VirtualAudioConfig config;
    config.clock = &clock_;
    config.tone.frequencyHz = kToneHz;
    config.tone.peak = kTonePeak;
    config.tone.timingMarks = true;  // 10 ms of silence opens every second: the delay probe
    config.playbackWavPath = recordPath_;
    AudioBackends::SetPlatform(std::make_shared<VirtualAudioPlatform>(config));
    AudioBackends::ResetDeviceCachesForTesting();
    DropBackEnds();

    module_ = AVModule::Acquire();
    ASSERT_NE(module_, nullptr);
    module_->Initialize(&host_);
    relay_ = dynamic_cast<InProcessRelay*>(RelayManger::Instance()->Backend());
    ASSERT_NE(relay_, nullptr);
  }

  void TearDown() override {
    if (module_ != nullptr) Shutdown();
    DropBackEnds();
    AudioBackends::SetPlatform(nullptr);
    AudioBackends::ResetDeviceCachesForTesting();
    // The process timer thread may still sleep on this clock: until the removed maintenance
    // timer's next due time (moving past it wakes the thread), or, when it ran out of timers
    // during teardown, for ever (a registration wakes it). With the real clock back, a timer
    // that runs once brings the thread to the real clock; its next run lies so far ahead
    // that the thread stays asleep there once the timer is removed, as an idle timer thread
    // does, and does not wake up later on another test's clock.
    Clock::Install(nullptr);
    IdleHandler idle;
    const int64_t wake =
        TimersManager::s_pTimersManager->registerTimerHandler(1, kFarFutureMs, &idle);
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while ((idle.runs.load() == 0 || clock_.Sleepers() > 0) &&
           std::chrono::steady_clock::now() < giveUp) {
      clock_.Advance(1000);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    TimersManager::s_pTimersManager->removeTimerHandler(wake, false);
    std::remove(recordPath_.c_str());
    ASSERT_EQ(clock_.Sleepers(), 0) << "a thread still sleeps on the test clock";
  }

  // Ends the module as a host does. Teardown waits on the clock (the channel registry's last
  // maintenance pass), so it runs on its own thread while this one keeps the clock moving.
  void Shutdown() {
    std::atomic<bool> done{false};
    std::thread host([&] {
      module_->DestroyInstance();  // stops the audio threads, which finalise the devices
      done.store(true);
    });
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool late = false;
    while (!done.load()) {
      clock_.Advance(kStepMs);
      std::this_thread::sleep_for(std::chrono::microseconds(200));
      if (!late && std::chrono::steady_clock::now() > giveUp) {
        late = true;
        ADD_FAILURE() << "teardown takes more than 20 s";
      }
    }
    host.join();
    AVModule::Release();
    module_ = nullptr;
    relay_ = nullptr;
  }

  // The capture and playback back ends outlive a module instance in the audio state and
  // keep the platform they were built over; dropping them (threads stopped) makes the next
  // start build them over this test's platform, and keeps no object that points at this
  // test's clock once it is gone.
  static void DropBackEnds() {
    std::shared_ptr<AudioInput> input;
    std::shared_ptr<AudioOutput> output;
    {
      AudioState& state = AudioState::Get();
      MutexLocker guard(&state.lock);
      input.swap(state.input);
      output.swap(state.output);
    }
    // Destroyed here, outside the state's lock (a leaf lock).
  }

  void Invoke(uint32_t service, uint8_t* block) { module_->Invoke(service, block); }

  // Joins the room with voice, the echo partner in it; `unpause` continues the room's audio.
  void StartRoom(bool unpause) {
    uint8_t conn[sizeof(RelayConnBlock)] = {};
    AV_BLOCK_SET(RelayConnBlock, roomId, conn, static_cast<uint32_t>(kRoom));
    Invoke(SERVICE_AV_RELAY_CONN, conn);
    relay_->AddRemoteMember(kRoom, kPartner);
    relay_->SetEcho(kRoom, kPartner, true);

    uint8_t start[sizeof(RoomAudioBlock)] = {};
    AV_BLOCK_SET(RoomAudioBlock, roomId, start, kRoom);
    AV_BLOCK_SET(RoomAudioBlock, logicId, start, uint8_t{1});
    Invoke(SERVICE_AV_AUDIO_START, start);
    if (unpause) {
      uint8_t local[sizeof(AudioLocalBlock)] = {};
      AV_BLOCK_SET(AudioLocalBlock, roomId, local, kRoom);
      AV_BLOCK_SET(AudioLocalBlock, pause, local, uint8_t{0});
      Invoke(SERVICE_AV_AUDIO_LOCAL, local);
    }
    uint8_t opp[sizeof(AudioOppStartBlock)] = {};
    AV_BLOCK_SET(AudioOppStartBlock, channelKey, opp, int64_t{1});
    AV_BLOCK_SET(AudioOppStartBlock, roomId, opp, kRoom);
    AV_BLOCK_SET(AudioOppStartBlock, uin, opp, kPartner);
    AV_BLOCK_SET(AudioOppStartBlock, logicId, opp, uint8_t{2});
    Invoke(SERVICE_AV_AUDIO_OPP_START, opp);
    relay_->WaitIdle();
  }

  // Waits (bounded, on wall time) until every clocked thread sleeps again and every relayed
  // payload has been delivered.
  bool Settle() {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (clock_.Waiting() < kClockSleepers) {
      if (std::chrono::steady_clock::now() > giveUp) return false;
      std::this_thread::yield();
    }
    relay_->WaitIdle();
    return true;
  }

  // Moves the clock by `ms` in small steps, letting the threads catch up after each.
  void Run(int ms) {
    for (int t = 0; t < ms; t += kStepMs) {
      clock_.Advance(kStepMs);
      ASSERT_TRUE(Settle()) << "threads did not settle at " << clock_.NowMs() << " ms";
    }
  }

  std::vector<double> Recording() {
    WavData wav;
    std::string error;
    EXPECT_TRUE(ReadWavFile(recordPath_, &wav, &error)) << error;
    EXPECT_EQ(wav.format.sampleRate, static_cast<uint32_t>(kRate));
    EXPECT_EQ(wav.format.channels, 2);
    return LeftChannel(wav);
  }

  SteppedClock clock_;
  NullHost host_;
  AVModule* module_ = nullptr;
  InProcessRelay* relay_ = nullptr;
  std::string recordPath_;
};

// The delay from the microphone to the speakers with the default settings. Both devices
// start at the same clock instant, so capture frame index n is heard at recording index
// n + delay. The parts, in ms:
// - framesPerPacket 3: a payload leaves once its third 20 ms frame is captured, so every
//   frame waits 60 ms for its payload (the capture thread wakes a clock step or two after a
//   frame is complete);
// - the echo comes back at once (in-process relay, delivered before the next clock step);
// - the playback thread writes the block outputDelay 5 + 1 blocks past the write cursor, so
//   what it mixes is heard 100..120 ms later;
// - the jitter buffer's margin of one frame and the playback pass (every 19 ms, not in step
//   with the 20 ms blocks) add 0..20 ms: whether a payload lands just before or just after
//   the pass that writes its block depends on the phase of the pass;
// - the codec's 2.5 ms overlap (120 samples at 48 kHz) delays the decoded signal.
// So 162.5..202.5 ms, plus up to 4 ms of capture wake-up lateness. Runs with 1 ms and 2 ms
// clock steps land on 182.5 and 202.5 ms: the pass phase moves the frame by one block.
constexpr double kMinDelayMs = 60 + 100 + 2.5;
constexpr double kMaxDelayMs = 60 + 120 + 20 + 2.5 + 4;

// Recording index of the timing mark that opens second `second` of the tone: the start of
// the quietest 10 ms window within 400 ms after where the capture put it.
size_t FindMark(const std::vector<double>& out, int second) {
  const size_t from = static_cast<size_t>(second) * kRate;
  const size_t window = 10 * kFramesPerMs;
  size_t best = from;
  double bestRms = 1e30;
  for (size_t at = from; at + window < out.size() && at < from + 400 * kFramesPerMs;
       at += kFramesPerMs / 4) {
    const double rms = Rms(out, at, at + window);
    if (rms < bestRms) {
      bestRms = rms;
      best = at;
    }
  }
  return best;
}

TEST_F(LoopbackClockTest, TheEchoedToneIsHeardAfterTheChainDelayAtItsLevelWithoutGaps) {
  StartRoom(/*unpause=*/true);
  ASSERT_TRUE(Settle());
  const uint64_t sentBefore = relay_->SentCount();
  Run(3000);
  const uint64_t sent = relay_->SentCount() - sentBefore;
  Shutdown();

  // One payload of three 20 ms frames per 60 ms.
  EXPECT_GE(sent, 48u);
  EXPECT_LE(sent, 51u);

  const std::vector<double> out = Recording();
  ASSERT_GE(out.size(), static_cast<size_t>(2900 * kFramesPerMs));

  // The marks of seconds 1 and 2 are heard after the chain delay, the same each time.
  const size_t mark1 = FindMark(out, 1);
  const size_t mark2 = FindMark(out, 2);
  const double delay1Ms = (static_cast<double>(mark1) - kRate) / kFramesPerMs;
  const double delay2Ms = (static_cast<double>(mark2) - 2.0 * kRate) / kFramesPerMs;
  EXPECT_GE(delay1Ms, kMinDelayMs);
  EXPECT_LE(delay1Ms, kMaxDelayMs);
  EXPECT_NEAR(delay2Ms, delay1Ms, 1.0);
  EXPECT_LT(Rms(out, mark1 + kFramesPerMs, mark1 + 9 * kFramesPerMs), 0.1 * kTonePeak);

  // Playing starts at the first non-silent sample; from 100 ms after it (the fade-in and the
  // first frames) to the end, no 20 ms window is silent.
  size_t first = 0;
  while (first < out.size() && out[first] == 0.0) ++first;
  ASSERT_LT(first, out.size());
  // The first payload starts with frame 0, so sound begins near the chain delay: the
  // decoder's overlap lets a little of it through a few ms early, within one frame.
  EXPECT_GE(static_cast<double>(first) / kFramesPerMs, kMinDelayMs - 2.5);
  EXPECT_LE(static_cast<double>(first) / kFramesPerMs, kMaxDelayMs + 20);
  const size_t steady = first + 100 * kFramesPerMs;
  const size_t end = out.size() - 20 * kFramesPerMs;
  const size_t block = 20 * kFramesPerMs;
  for (size_t at = steady; at + block <= end; at += block / 2) {
    ASSERT_GT(Rms(out, at, at + block), 0.2 * kTonePeak) << "gap at " << at / kFramesPerMs
                                                         << " ms";
  }

  // Between the marks the level is the tone's (peak / sqrt 2) within 1 dB, and its energy
  // sits at the tone frequency, not next to it.
  const size_t from = mark1 + 40 * kFramesPerMs;
  const size_t to = mark2 - 40 * kFramesPerMs;
  const double toneRms = kTonePeak / std::numbers::sqrt2;
  const double levelDb = 20.0 * std::log10(Rms(out, from, to) / toneRms);
  EXPECT_NEAR(levelDb, 0.0, 1.0);
  const double atTone = Goertzel(out, from, to, kToneHz);
  for (double hz : {kToneHz / 2, kToneHz - 100, kToneHz + 100, kToneHz * 2}) {
    EXPECT_GT(atTone, 1000.0 * Goertzel(out, from, to, hz)) << hz << " Hz";
  }
}

TEST_F(LoopbackClockTest, APausedRoomSendsNothingAndPlaysSilence) {
  StartRoom(/*unpause=*/false);
  ASSERT_TRUE(Settle());
  const uint64_t sentBefore = relay_->SentCount();
  Run(1000);
  EXPECT_EQ(relay_->SentCount(), sentBefore);
  Shutdown();

  const std::vector<double> out = Recording();
  ASSERT_GE(out.size(), static_cast<size_t>(900 * kFramesPerMs));
  size_t loud = 0;
  for (double v : out) loud += v != 0.0 ? 1 : 0;
  EXPECT_EQ(loud, 0u);
}

}  // namespace
