// The audio input: encoding and payload assembly, the capture loop of the Linux back end
// (sleep arithmetic, lost synchronisation, mute, send gain, level meter, device failure) and
// the debug WAV file.
#include "AVModule.h"
#include "Audio/AudioBackends.h"
#include "Audio/AudioInput.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/AudioTransport.h"
#include "Audio/DXAudioInput.h"
#include "Audio/TestRecording.h"
#include "core/module_log_capture.h"

#include <CommonDll/Clock.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace pa = platform::audio;
namespace fs = std::filesystem;

// Keeps the debug WAV file of every input built by a test in a private directory.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/audio_input_test.XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Virtual time for one thread: every sleep of the owner thread (the capture thread under
// test, which claims the clock when it starts its device) returns at once with the clock
// moved to its deadline, so it runs as fast as it can and the test sees exactly the sleeps
// it asked for. Any other thread that sleeps on the process clock meanwhile sleeps in real
// time and moves nothing.
class JumpClock final : public IClock {
 public:
  void ClaimForThisThread() {
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = std::this_thread::get_id();
  }
  int64_t NowMs() const override {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }
  bool SleepUntil(int64_t deadlineMs, Sleeper& sleeper) override {
    if (sleeper.Interrupted()) return false;
    std::unique_lock<std::mutex> lock(mutex_);
    if (std::this_thread::get_id() != owner_) {
      const int64_t ms = std::max<int64_t>(0, deadlineMs - now_);
      lock.unlock();
      return RealClock().SleepFor(ms, sleeper);
    }
    sleeps_.push_back(deadlineMs - now_);
    now_ = std::max(now_, deadlineMs);
    return true;
  }
  std::vector<int64_t> Sleeps() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sleeps_;
  }

 private:
  mutable std::mutex mutex_;
  std::thread::id owner_;
  int64_t now_ = 1000;
  std::vector<int64_t> sleeps_;
};

// A capture ring that fills at 192 bytes per millisecond of the process clock, starting with
// `initialBytes` already captured; every sample reads as `sample`.
class ScriptedCapture final : public pa::ICaptureDevice {
 public:
  struct Script {
    uint32_t initialBytes = 0;
    int16_t sample = 1000;
    int failPositionAfter = -1;  // GetCurrentPosition fails from this call on
    JumpClock* clock = nullptr;  // claimed by the capture thread when it starts the device
  };
  struct Record {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<uint32_t> readOffsets;
    bool closed = false;
  };

  ScriptedCapture(Script script, std::shared_ptr<Record> record)
      : script_(script), record_(std::move(record)) {}
  bool Start() override {
    if (script_.clock != nullptr) script_.clock->ClaimForThisThread();
    startMs_ = Clock::Get().NowMs();
    return true;
  }
  bool Stop() override { return true; }
  bool GetCurrentPosition(uint32_t* capturePos, uint32_t* readPos) override {
    if (script_.failPositionAfter >= 0 && positionCalls_++ >= script_.failPositionAfter) {
      return false;
    }
    const uint64_t bytes =
        script_.initialBytes + static_cast<uint64_t>(Clock::Get().NowMs() - startMs_) * 192;
    *capturePos = *readPos = static_cast<uint32_t>(bytes % pa::kRingBytes);
    return true;
  }
  bool Read(uint32_t offset, uint32_t bytes, uint8_t* dst) override {
    for (uint32_t i = 0; i + 1 < bytes; i += 2) std::memcpy(dst + i, &script_.sample, 2);
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->readOffsets.push_back(offset);
    record_->changed.notify_all();
    return true;
  }
  void Close() override {
    std::lock_guard<std::mutex> lock(record_->mutex);
    record_->closed = true;
    record_->changed.notify_all();
  }

 private:
  const Script script_;
  std::shared_ptr<Record> record_;
  int64_t startMs_ = 0;
  int positionCalls_ = 0;
};

class MicControl final : public pa::IMicrophoneControl {
 public:
  bool SetVolume(int) override { return true; }
  bool GetVolume(int* level) override {
    *level = 0;
    return true;
  }
  bool SetMute(bool) override { return true; }
  bool GetMute(bool* muted) override {
    *muted = false;
    return true;
  }
};

// A platform whose one capture device follows a script; `openable` decides which ids open.
class ScriptedPlatform final : public pa::IAudioPlatform {
 public:
  ScriptedCapture::Script script;
  std::shared_ptr<ScriptedCapture::Record> record = std::make_shared<ScriptedCapture::Record>();
  bool openChosen = true;
  bool openDefault = true;
  int opens = 0;

  const char* Name() const override { return "Scripted"; }
  std::vector<pa::DeviceInfo> ListDevices(pa::Direction) override { return {}; }
  bool DefaultDevice(pa::Direction, pa::DeviceId*) override { return false; }
  std::unique_ptr<pa::ICaptureDevice> OpenCapture(const pa::DeviceId* id) override {
    ++opens;
    if (!(id != nullptr ? openChosen : openDefault)) return nullptr;
    return std::make_unique<ScriptedCapture>(script, record);
  }
  std::unique_ptr<pa::IPlaybackDevice> OpenPlayback(const pa::DeviceId*) override {
    return nullptr;
  }
  std::unique_ptr<pa::IMicrophoneControl> OpenMicrophone(const pa::DeviceId*) override {
    return std::make_unique<MicControl>();
  }
  std::unique_ptr<pa::ISpeakerControl> OpenSpeaker(const pa::DeviceId*) override {
    return nullptr;
  }
};

class RecordingTransport final : public AudioTransport {
 public:
  void SendAudioData(const uint8_t* data, int length, int flags) override {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(flags, 1);
    payloads_.emplace_back(data, data + length);
  }
  std::vector<std::vector<uint8_t>> Payloads() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return payloads_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::vector<uint8_t>> payloads_;
};

// An input without a device: the tests fill its frame and call encodeFrame themselves.
class FrameInput final : public AudioInput {
 public:
  FrameInput() { running.store(true); }
  ~FrameInput() override { StopAndWaitForThread(); }
  bool setMicVolume(int) override { return true; }
  int getMicVolume() override { return 0; }
  bool setMicEnabled(bool) override { return true; }
  bool getMicMuted(bool*) override { return true; }
  void Fill(double frequencyHz) {
    std::span<int16_t> samples = pcm();
    for (size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<int16_t>(
          8000 * std::sin(2 * std::numbers::pi * frequencyHz * static_cast<double>(i / 2) / 48000));
    }
  }

 protected:
  void Run() override {}
};

struct DecodedPayload {
  uint32_t sequence = 0;
  uint8_t header = 0;
  std::vector<size_t> frameLengths;
};

DecodedPayload Decode(const std::vector<uint8_t>& payload) {
  DecodedPayload out;
  AudioPayload::PayloadHeader header;
  EXPECT_TRUE(AudioPayload::ReadPayloadHeader(payload.data(), payload.size(), &header));
  EXPECT_TRUE(header.sequenceOk);
  out.sequence = header.sequence;
  out.header = header.header;
  // The walker skips one header byte: hand it the entries preceded by the header.
  std::vector<uint8_t> entries{header.header};
  entries.insert(entries.end(), payload.begin() + header.entriesOffset, payload.end());
  AudioPayload::FrameEntryWalker walker(entries.data(), entries.size());
  std::span<const uint8_t> frame;
  while (walker.Next(&frame)) out.frameLengths.push_back(frame.size());
  EXPECT_EQ(walker.end(), AudioPayload::WalkEnd::kConsumed);
  return out;
}

// Restores the audio state's settings a test changes.
class AudioInputTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDebugRecordingPath(dir_.File("mic.wav"));
    state_.transport.store(&transport_);
  }
  void TearDown() override {
    state_.transport.store(nullptr);
    state_.framesPerPacket.store(3);
    state_.loopbackMode.store(0);
    state_.micMute.store(false);
    state_.roomAllVolume.store(1.0f);
    AudioInputEngine::SetLoopbackSink(nullptr);
    SetDebugRecordingPath("");
  }

  TempDir dir_;
  AudioState& state_ = AudioState::Get();
  RecordingTransport transport_;
};

TEST_F(AudioInputTest, FramesGatherIntoPayloadsNumberedByTheirFirstFrame) {
  struct Case {
    int framesPerPacket;
    int frames;
    std::vector<uint32_t> sequences;
  };
  for (const Case& c : {Case{3, 7, {0, 3}}, Case{1, 3, {0, 1, 2}}}) {
    SCOPED_TRACE(c.framesPerPacket);
    RecordingTransport transport;
    state_.transport.store(&transport);
    state_.framesPerPacket.store(c.framesPerPacket);
    FrameInput input;
    for (int i = 0; i < c.frames; ++i) {
      input.Fill(440.0 * (i + 1));
      input.encodeFrame();
    }
    std::vector<uint32_t> sequences;
    for (const auto& payload : transport.Payloads()) {
      const DecodedPayload decoded = Decode(payload);
      sequences.push_back(decoded.sequence);
      EXPECT_EQ(decoded.header, 0);  // CELT, target 0
      // Constant bit rate: every frame of the default rate is 140 bytes.
      EXPECT_EQ(decoded.frameLengths,
                std::vector<size_t>(static_cast<size_t>(c.framesPerPacket), 140u));
    }
    EXPECT_EQ(sequences, c.sequences);
    EXPECT_EQ(input.framesCounted(), static_cast<uint32_t>(c.frames));
  }
}

TEST_F(AudioInputTest, LoopbackModeSendsToTheLoopbackSinkOnly) {
  static std::vector<std::vector<uint8_t>> looped;
  looped.clear();
  AudioInputEngine::SetLoopbackSink(
      [](const uint8_t* data, int length) { looped.emplace_back(data, data + length); });
  state_.loopbackMode.store(1);
  FrameInput input;
  for (int i = 0; i < 6; ++i) input.encodeFrame();
  ASSERT_EQ(looped.size(), 2u);
  EXPECT_EQ(Decode(looped[1]).sequence, 3u);
  EXPECT_TRUE(transport_.Payloads().empty());
}

TEST_F(AudioInputTest, DebugWavIsOpenWhileTheInputLivesAndFinalisedAfter) {
  const std::string path = dir_.File("mic.wav");
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  auto u32 = [](const std::vector<uint8_t>& b, size_t at) {
    uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
  };
  {
    FrameInput input;
    const std::vector<uint8_t> open = read();
    ASSERT_EQ(open.size(), 56u);
    EXPECT_EQ(u32(open, 44), 0xFFFFFFFFu);
  }
  const std::vector<uint8_t> bytes = read();
  const uint8_t expected[56] = {
      'R', 'I', 'F', 'F', 48, 0, 0, 0, 'W', 'A', 'V', 'E', 'f', 'm', 't', ' ', 16, 0, 0, 0,
      1, 0, 2, 0, 0x80, 0xBB, 0, 0, 0x00, 0xEE, 0x02, 0, 4, 0, 16, 0,
      'f', 'a', 'c', 't', 4, 0, 0, 0, 0, 0, 0, 0, 'd', 'a', 't', 'a', 0, 0, 0, 0};
  EXPECT_EQ(bytes, std::vector<uint8_t>(std::begin(expected), std::end(expected)));
}

TEST_F(AudioInputTest, UnwritableDebugWavLeavesTheInputWorking) {
  const std::string target = dir_.File("elsewhere.wav");
  const std::string link = dir_.File("link.wav");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  for (const std::string& path : {link, dir_.File("missing/dir/mic.wav")}) {
    SCOPED_TRACE(path);
    SetDebugRecordingPath(path);
    RecordingTransport transport;
    state_.transport.store(&transport);
    {
      FrameInput input;
      for (int i = 0; i < 3; ++i) input.encodeFrame();
    }
    EXPECT_EQ(transport.Payloads().size(), 1u);
  }
  EXPECT_FALSE(fs::exists(target));  // the link was not followed
  TestRecording closed;
  EXPECT_EQ(closed.close(), TestRecording::kNotInitialised);
}

TEST(CaptureWaitPacerTest, SleepsForTheMissingBytesWithAnAdaptiveExtra) {
  struct Step {
    uint32_t available;
    bool first;
    int sleepMs;
  };
  // extra: 2.0 -> 1.996 (first) -> 2.1956 (further) -> 2.1912 (first) -> 2.1868 (first)
  const Step steps[] = {{1920, true, 11}, {2880, false, 5}, {0, true, 22}, {3839, true, 2}};
  CaptureWaitPacer pacer;
  for (const Step& step : steps) {
    EXPECT_EQ(pacer.nextSleepMs(step.available, step.first), step.sleepMs) << step.available;
  }
  EXPECT_NEAR(pacer.extraSleep(), 2.0f * 0.998f * 1.1f * 0.998f * 0.998f, 1e-5);
  // A stalled device keeps adding further sleeps; the extra delay stays bounded.
  for (int i = 0; i < 200; ++i) pacer.nextSleepMs(0, false);
  EXPECT_LE(pacer.nextSleepMs(0, true), 40);
}

// The capture thread of the Linux back end over a scripted device, in virtual time.
class CaptureThreadTest : public AudioInputTest {
 protected:
  void SetUp() override {
    AudioInputTest::SetUp();
    Clock::Install(&clock_);
  }
  void TearDown() override {
    Clock::Install(nullptr);
    {
      MutexLocker locker(&state_.lock);
      state_.inputDeviceId.clear();
    }
    AudioInputTest::TearDown();
  }
  // Runs the thread until the device has delivered `reads` frames, then stops it.
  static void RunUntilReads(DXAudioInput& input, ScriptedPlatform& platform, size_t reads) {
    ASSERT_TRUE(input.Start());
    {
      ScriptedCapture::Record& record = *platform.record;
      std::unique_lock<std::mutex> lock(record.mutex);
      record.changed.wait_for(lock, std::chrono::seconds(20),
                              [&] { return record.readOffsets.size() >= reads || record.closed; });
    }
    input.StopAndWaitForThread();
  }

  JumpClock clock_;
  module_test::LogCapture log_;
};

TEST_F(CaptureThreadTest, WaitsForWholeFramesAndSkipsABacklogOfMoreThanHalfASecond) {
  struct Case {
    uint32_t initialBytes;
    std::optional<int64_t> firstSleep;  // none: a frame is ready at once
    uint32_t firstReadOffset;
    size_t lostSync;
  };
  const Case cases[] = {
      {1920, 11, 0, 0},          // 10 ms missing + the decayed extra of 2.0
      {0, 21, 0, 0},             // a whole frame missing
      {96000, {}, 0, 0},         // exactly half a second behind: delivered
      {100000, 21, 100000, 1},   // further behind: the backlog is skipped, then a frame awaited
  };
  std::deque<JumpClock> clocks;  // one per case, alive until the test ends
  for (const Case& c : cases) {
    SCOPED_TRACE(c.initialBytes);
    JumpClock& clock = clocks.emplace_back();
    Clock::Install(&clock);
    auto platform = std::make_shared<ScriptedPlatform>();
    platform->script.clock = &clock;
    platform->script.initialBytes = c.initialBytes;
    log_.Clear();
    {
      DXAudioInput input(platform);
      RunUntilReads(input, *platform, 3);
    }
    Clock::Install(&clock_);
    g_Logger.Flush();
    const std::vector<int64_t> sleeps = clock.Sleeps();
    if (c.firstSleep) {
      ASSERT_FALSE(sleeps.empty());
      EXPECT_EQ(sleeps.front(), *c.firstSleep);
    }
    ASSERT_GE(platform->record->readOffsets.size(), 3u);
    EXPECT_EQ(platform->record->readOffsets[0], c.firstReadOffset);
    EXPECT_EQ(platform->record->readOffsets[1], (c.firstReadOffset + 3840) % 192000);
    EXPECT_EQ(log_.Count("DXAudioInput: Lost synchronization"), c.lostSync);
  }
}

TEST_F(CaptureThreadTest, MuteGainAndLevelShapeWhatIsEncoded) {
  struct Case {
    bool mute;
    float gain;
    int level;  // trunc(|sample| x 255 x 20 / 65535) for a constant sample
    bool sends;
  };
  const Case cases[] = {
      {false, 1.0f, 77, true},   // 1000
      {false, 0.5f, 38, true},   // 500
      {true, 1.0f, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.gain + (c.mute ? 10 : 0));
    RecordingTransport transport;
    state_.transport.store(&transport);
    state_.micMute.store(c.mute);
    state_.roomAllVolume.store(c.gain);
    auto platform = std::make_shared<ScriptedPlatform>();
    platform->script.clock = &clock_;
    platform->script.sample = 1000;
    DXAudioInput input(platform);
    RunUntilReads(input, *platform, 12);
    EXPECT_EQ(input.inputLevel(), c.level);
    EXPECT_EQ(transport.Payloads().empty(), !c.sends);
    // Muted frames are not counted, so the numbering has no gap when the mute ends.
    EXPECT_EQ(input.framesCounted() == 0, c.mute);
  }
}

TEST_F(CaptureThreadTest, OpensTheDefaultWhenTheChosenDeviceFailsAndReportsWhenNoneOpens) {
  struct Case {
    bool openChosen;
    bool openDefault;
    size_t preferredFailed;
    bool event;
  };
  const Case cases[] = {{true, true, 0, false}, {false, true, 1, false}, {false, false, 1, true}};
  AVModule* module = AVModule::Acquire();
  ASSERT_NE(module, nullptr);
  {
    MutexLocker locker(&state_.lock);
    state_.inputDeviceId.assign(16, 0x5A);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.openChosen * 2 + c.openDefault);
    log_.Clear();
    auto platform = std::make_shared<ScriptedPlatform>();
    platform->script.clock = &clock_;
    platform->openChosen = c.openChosen;
    platform->openDefault = c.openDefault;
    const int32_t writeBefore = module->Indices().writeIndex;
    {
      DXAudioInput input(platform);
      // Opening does not look at stop requests: a failed open still reports.
      RunUntilReads(input, *platform, c.event ? 0 : 1);
    }
    g_Logger.Flush();
    EXPECT_EQ(log_.Count("DXAudioInput: fail create directsound capture use preferred capture device"),
              c.preferredFailed);
    EXPECT_EQ(module->Indices().writeIndex - writeBefore, c.event ? 1 : 0);
    EXPECT_EQ(log_.Count("Opening chosen DirectSound Input device failed. No microphone capture "
                         "will be done."),
              c.event ? 1u : 0u);
    EXPECT_EQ(platform->record->readOffsets.empty(), c.event);
  }
  module->DestroyInstance();
  AVModule::Release();
}

TEST_F(CaptureThreadTest, ADeviceFailureEndsCaptureForGood) {
  auto platform = std::make_shared<ScriptedPlatform>();
  platform->script.clock = &clock_;
  platform->script.failPositionAfter = 2;
  DXAudioInput input(platform);
  RunUntilReads(input, *platform, 1000);  // ends when the failed device is closed
  EXPECT_FALSE(input.isCapturing());
  g_Logger.Flush();
  EXPECT_EQ(log_.Count("DXAudioInput: GetCurrentPosition"), 1u);
  EXPECT_EQ(log_.Count("Lost DirectSound input device."), 1u);
  // Frames handed to the encode step after the failure are not encoded.
  const uint32_t before = input.framesCounted();
  const size_t sent = transport_.Payloads().size();
  for (int i = 0; i < 3; ++i) input.encodeFrame();
  EXPECT_EQ(input.framesCounted(), before + 3);
  EXPECT_EQ(transport_.Payloads().size(), sent);
}

}  // namespace
