/*
 * Runs the PulseAudio backend of the audio platform against a private test sound server that is
 * started once for the whole suite. SetUpTestSuite launches the shared daemon when a pulseaudio
 * binary is installed, and SetUp connects a fresh platform to it for each test, or skips the test
 * when there is no daemon. The tests cover device listing order and names, a tone played into the
 * null sink and captured back from its monitor, volume and mute round trips, and how every handle
 * fails once the server is gone. The last test starts its own daemon so that killing it leaves the
 * shared one running.
 */
#include "audio/AudioPlatform.h"
#include "audio/DeviceNames.h"

#include "platform/PulseDaemon.h"
#include "platform/TestUtil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace platform::audio {
namespace {

using test::PulseDaemon;

// Ids are computed up front from the sink and source names that PulseDaemon's script configures,
// so they match what the server reports without a lookup.
const DeviceId kSink = DeviceIdFromName("avtest_sink");
const DeviceId kMonitor = DeviceIdFromName("avtest_sink.monitor");
const DeviceId kMic = DeviceIdFromName("avtest_mic");

// Uses the built-in backends and points them at this daemon's socket rather than at any server the
// environment names.
std::unique_ptr<AudioPlatform> Connect(const PulseDaemon& daemon) {
  AudioPlatformOptions options;
  options.pulseServer = daemon.Server();
  return CreateAudioPlatform(AudioBackendRegistry::WithBuiltins(), options);
}

bool Lists(const std::vector<DeviceInfo>& devices, const DeviceId& id) {
  return std::any_of(devices.begin(), devices.end(),
                     [&](const DeviceInfo& d) { return d.id == id; });
}

class PulseAudioTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // With no binary, daemon_ stays null and SetUp skips every test instead of failing it.
    if (PulseDaemon::Binary().empty()) return;
    daemon_ = new PulseDaemon();
    if (!daemon_->Start()) {
      // daemon_ stays set after a failed start, so the tests still run rather than skip.
      ADD_FAILURE() << "the test sound server did not start:\n" << daemon_->Log();
    }
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  void SetUp() override {
    if (daemon_ == nullptr) GTEST_SKIP() << "no pulseaudio binary on this machine";
    platform_ = Connect(*daemon_);
    // The order matters: server devices are listed before virtual ones, which the listing test
    // checks by position.
    ASSERT_EQ(platform_->BackendNames(), (std::vector<std::string>{"PulseAudio", "Virtual"}));
  }

  static PulseDaemon* daemon_;
  std::unique_ptr<AudioPlatform> platform_;
};

PulseDaemon* PulseAudioTest::daemon_ = nullptr;

TEST_F(PulseAudioTest, ListsServerDevicesBeforeVirtualOnesWithUtf8Names) {
  const auto playback = platform_->ListDevices(Direction::kPlayback);
  // Exactly two playback devices: the test null sink first, then the virtual recorder.
  ASSERT_EQ(playback.size(), 2u);
  EXPECT_EQ(playback[0].id, kSink);
  EXPECT_EQ(playback[0].name, test::kSinkDescription);
  EXPECT_EQ(playback[1].id, VirtualAudioPlatform::RecorderPlaybackId());

  const auto capture = platform_->ListDevices(Direction::kCapture);
  EXPECT_TRUE(Lists(capture, kMonitor));
  EXPECT_TRUE(Lists(capture, kMic));
  // Only a lower bound on the count, because other capture sources are tolerated as long as the
  // virtual tone source comes last.
  ASSERT_GE(capture.size(), 3u);
  EXPECT_EQ(capture.back().id, VirtualAudioPlatform::ToneCaptureId());

  DeviceId def{};
  ASSERT_TRUE(platform_->DefaultDevice(Direction::kPlayback, &def));
  EXPECT_EQ(def, kSink);
  ASSERT_TRUE(platform_->DefaultDevice(Direction::kCapture, &def));
  // The script sets only the default sink, so either the null source or the sink's monitor is
  // accepted as the default capture device.
  EXPECT_TRUE(def == kMic || def == kMonitor);
}

TEST_F(PulseAudioTest, ToneIntoTheNullSinkComesBackFromItsMonitor) {
  auto player = platform_->OpenPlayback(&kSink);
  auto recorder = platform_->OpenCapture(&kMonitor);
  ASSERT_NE(player, nullptr);
  ASSERT_NE(recorder, nullptr);

  const ToneSignal tone{1000.0, 8000, false};
  auto source = MakeToneSource(tone);
  std::vector<uint8_t> block(kBlockBytes);
  uint64_t writtenBlocks = 0;  // absolute; block k goes to ring block k mod 50
  auto writeAhead = [&] {
    uint32_t play = 0, write = 0;
    if (!player->GetCurrentPosition(&play, &write)) return false;
    // Keep six blocks ahead of the write cursor, as the playback thread does.
    const uint32_t target = (write / kBlockBytes + 6) % kBlockCount;
    // Writes whole blocks until the absolute count, taken modulo the ring's block count, reaches
    // the target. Each block is rendered at frame writtenBlocks * 960, so the tone stays
    // continuous across ring wraps.
    while (writtenBlocks % kBlockCount != target) {
      source->Render(writtenBlocks * 960, 960, block.data());
      if (!player->Write(static_cast<uint32_t>(writtenBlocks % kBlockCount) * kBlockBytes,
                         block.data(), kBlockBytes)) {
        return false;
      }
      ++writtenBlocks;
    }
    return true;
  };
  // The ring is filled before Play so playback starts on tone. Capture is started before playback.
  ASSERT_TRUE(writeAhead());
  ASSERT_TRUE(recorder->Start());
  ASSERT_TRUE(player->Play());

  std::vector<int16_t> left;
  uint32_t readOffset = 0;
  IClock& clock = Clock::Get();
  Sleeper sleeper;
  const int64_t deadline = clock.NowMs() + 5000;
  size_t loud = 0;  // captured frames with the tone present
  // 24000 loud frames is half a second at 48 kHz; the 5 s deadline bounds the wait if the tone
  // never returns.
  while (loud < 24000 && clock.NowMs() < deadline) {
    clock.SleepFor(10, sleeper);
    ASSERT_TRUE(writeAhead());
    uint32_t capture = 0, read = 0;
    ASSERT_TRUE(recorder->GetCurrentPosition(&capture, &read));
    // Bytes captured since the last read, taken modulo the ring so that a wrap is handled: with
    // readOffset = kRingBytes - 100 and read = 300, available is 400.
    const uint32_t available = (read + kRingBytes - readOffset) % kRingBytes;
    if (available == 0) continue;
    std::vector<uint8_t> bytes(available);
    ASSERT_TRUE(recorder->Read(readOffset, available, bytes.data()));
    readOffset = read;
    // Each stereo frame is 4 bytes, and i / 2 is the index of its left sample; only the left
    // channel is kept.
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4) {
      const int16_t v = test::SampleAt(bytes, i / 2);
      left.push_back(v);
      if (std::abs(v) > 1000) ++loud;
    }
  }
  ASSERT_GE(loud, 24000u) << "the tone did not come back";
  // Analyse the last 0.4 s, which lies well inside the tone.
  const size_t n = 19200;
  ASSERT_GE(left.size(), n);
  const std::vector<int16_t> tail(left.end() - n, left.end());
  int crossings = 0;
  int peak = 0;
  double energy = 0;
  for (size_t i = 0; i < tail.size(); ++i) {
    // One negative-to-non-negative crossing per cycle, so 400 crossings in 0.4 s give 1000 Hz.
    if (i > 0 && tail[i - 1] < 0 && tail[i] >= 0) ++crossings;
    peak = std::max(peak, std::abs(static_cast<int>(tail[i])));
    energy += static_cast<double>(tail[i]) * tail[i];
  }
  const double frequency = crossings / 0.4;
  const double rms = std::sqrt(energy / static_cast<double>(tail.size()));
  RecordProperty("frequency_hz", std::to_string(frequency));
  RecordProperty("peak", std::to_string(peak));
  RecordProperty("rms", std::to_string(rms));
  EXPECT_NEAR(frequency, 1000.0, 10.0);
  EXPECT_NEAR(peak, 8000, 80);
  // A sine's RMS is its peak over the square root of 2, about 5657 for a peak of 8000.
  EXPECT_NEAR(rms, 8000 / std::sqrt(2.0), 80);
}

TEST_F(PulseAudioTest, MicrophoneSpeakerAndStreamVolumesRoundTrip) {
  auto mic = platform_->OpenMicrophone(&kMic);
  ASSERT_NE(mic, nullptr);
  // Microphone levels from 0 to 255 must come back exactly.
  for (int level : {0, 1, 128, 200, 255}) {
    int got = -1;
    ASSERT_TRUE(mic->SetVolume(level));
    ASSERT_TRUE(mic->GetVolume(&got));
    EXPECT_EQ(got, level);
  }
  for (bool muted : {true, false}) {
    bool got = !muted;
    ASSERT_TRUE(mic->SetMute(muted));
    ASSERT_TRUE(mic->GetMute(&got));
    EXPECT_EQ(got, muted);
  }

  auto speaker = platform_->OpenSpeaker(nullptr);
  ASSERT_NE(speaker, nullptr);
  uint32_t left = 0, right = 0;
  // The two channels are set separately; the right one may come back one unit off.
  ASSERT_TRUE(speaker->SetVolume(0, 40000));
  ASSERT_TRUE(speaker->GetVolume(&left, &right));
  EXPECT_EQ(left, 0u);
  EXPECT_NEAR(right, 40000, 1);
  // Restores full volume on the default speaker, which belongs to the daemon the other tests
  // share.
  ASSERT_TRUE(speaker->SetVolume(kSpeakerVolumeMax, kSpeakerVolumeMax));
  bool muted = true;
  ASSERT_TRUE(speaker->SetMute(false));
  ASSERT_TRUE(speaker->GetMute(&muted));
  EXPECT_FALSE(muted);

  auto player = platform_->OpenPlayback(nullptr);
  ASSERT_NE(player, nullptr);
  // Stream volumes from 0 down to -10000 must come back within one unit.
  for (int db : {0, -2500, -5000, -10000}) {
    int got = 1;
    ASSERT_TRUE(player->SetVolume(db));
    ASSERT_TRUE(player->GetVolume(&got));
    EXPECT_NEAR(got, db, 1);
  }
}

TEST_F(PulseAudioTest, LostServerFailsDevicesAndControlsWithoutHanging) {
  // A separate daemon, so killing it leaves the suite's shared daemon running.
  PulseDaemon own;
  ASSERT_TRUE(own.Start()) << own.Log();
  auto platform = Connect(own);
  ASSERT_EQ(platform->BackendNames().front(), "PulseAudio");
  auto recorder = platform->OpenCapture(&kMonitor);
  auto player = platform->OpenPlayback(&kSink);
  auto mic = platform->OpenMicrophone(&kMic);
  ASSERT_NE(recorder, nullptr);
  ASSERT_NE(player, nullptr);
  ASSERT_NE(mic, nullptr);
  ASSERT_TRUE(recorder->Start());
  ASSERT_TRUE(player->Play());

  own.Kill();
  IClock& clock = Clock::Get();
  Sleeper sleeper;
  const int64_t deadline = clock.NowMs() + 5000;
  // Polls for up to 5 s until both position queries fail, because the loss of the server need not
  // show at once.
  while ((recorder->GetCurrentPosition(nullptr, nullptr) ||
          player->GetCurrentPosition(nullptr, nullptr)) &&
         clock.NowMs() < deadline) {
    clock.SleepFor(10, sleeper);
  }
  EXPECT_FALSE(recorder->GetCurrentPosition(nullptr, nullptr));
  EXPECT_FALSE(player->GetCurrentPosition(nullptr, nullptr));
  uint8_t byte[4] = {};
  EXPECT_FALSE(player->Write(0, byte, 4));
  EXPECT_FALSE(recorder->Read(0, 4, byte));
  int level = 0;
  EXPECT_FALSE(mic->GetVolume(&level));
  EXPECT_FALSE(mic->SetMute(true));
  // Opening a server device fails once the server is gone.
  EXPECT_EQ(platform->OpenCapture(&kMonitor), nullptr);
  // Only the virtual devices are left to list and open.
  const auto playback = platform->ListDevices(Direction::kPlayback);
  ASSERT_EQ(playback.size(), 1u);
  EXPECT_EQ(playback[0].id, VirtualAudioPlatform::RecorderPlaybackId());
  // Close is still called on handles whose server is gone.
  recorder->Close();
  player->Close();
}

}  // namespace
}  // namespace platform::audio
