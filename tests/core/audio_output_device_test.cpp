// The playback back end over a scripted playback device under the manual clock: write-ahead
// targets, the passes that follow the write cursor, falling back from a chosen device, the
// player volume scale, the level meter; and the speaker volume controller.
#include "Audio/AudioState.h"
#include "Audio/DXAudioOutput.h"
#include "Mixer/CVolController.h"
#include "module_log_capture.h"

#include <CommonDll/AssertLogger.h>
#include <CommonDll/Clock.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace platform::audio;

// What the scripted devices and controls share with the test.
struct DeviceScript {
  // Guards every field below: the device thread writes through the scripted device while the test
  // reads and changes the same fields.
  std::mutex mutex;
  uint32_t writeCursor = 0;
  std::vector<std::pair<uint32_t, uint32_t>> writes;  // (offset, bytes)
  // Starts as 0xEE so that silence written by the output (zero bytes) can be told apart from bytes
  // it never touched.
  std::vector<uint8_t> ring = std::vector<uint8_t>(kRingBytes, 0xEE);
  // Holds whatever the player volume was last set to; the volume test reads it as hundredths of a
  // decibel.
  int volume = 0;
  bool playing = false;
  // When set, OpenPlayback refuses any open that names a device, while an open with a null id
  // still succeeds.
  bool failChosen = false;
  // Counts only successful playback opens; a refused open does not count.
  int opens = 0;
  // Both sides start at 30000, which the mute test expects to see again after unmuting.
  uint32_t left = 30000, right = 30000;
  bool speakerAvailable = true;
};

class ScriptedPlayback : public IPlaybackDevice {
 public:
  explicit ScriptedPlayback(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
  bool Play() override {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->playing = true;
    return true;
  }
  bool Stop() override {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->playing = false;
    return true;
  }
  bool GetCurrentPosition(uint32_t* play, uint32_t* write) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    *play = *write = s_->writeCursor;
    return true;
  }
  bool Write(uint32_t offset, const uint8_t* src, uint32_t bytes) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->writes.emplace_back(offset, bytes);
    // Writes wrap modulo kRingBytes, just as a real ring buffer would.
    for (uint32_t i = 0; i < bytes; ++i) s_->ring[(offset + i) % kRingBytes] = src[i];
    return true;
  }
  bool SetVolume(int v) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->volume = v;
    return true;
  }
  bool GetVolume(int* v) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    *v = s_->volume;
    return true;
  }
  void Close() override {}

 private:
  std::shared_ptr<DeviceScript> s_;
};

class ScriptedSpeaker : public ISpeakerControl {
 public:
  explicit ScriptedSpeaker(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
  bool SetVolume(uint32_t l, uint32_t r) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    s_->left = l;
    s_->right = r;
    return true;
  }
  bool GetVolume(uint32_t* l, uint32_t* r) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    *l = s_->left;
    *r = s_->right;
    return true;
  }
  bool SetMute(bool) override { return true; }
  bool GetMute(bool* m) override {
    *m = false;
    return true;
  }

 private:
  std::shared_ptr<DeviceScript> s_;
};

class ScriptedPlatform : public IAudioPlatform {
 public:
  explicit ScriptedPlatform(std::shared_ptr<DeviceScript> s) : s_(std::move(s)) {}
  const char* Name() const override { return "Scripted"; }
  std::vector<DeviceInfo> ListDevices(Direction) override { return {}; }
  bool DefaultDevice(Direction, DeviceId*) override { return true; }
  std::unique_ptr<ICaptureDevice> OpenCapture(const DeviceId*) override { return nullptr; }
  std::unique_ptr<IPlaybackDevice> OpenPlayback(const DeviceId* id) override {
    std::lock_guard<std::mutex> g(s_->mutex);
    // With failChosen set, a chosen device fails but the default (null id) opens, so the fallback
    // path ends with exactly one open.
    if (id && s_->failChosen) return nullptr;
    ++s_->opens;
    return std::make_unique<ScriptedPlayback>(s_);
  }
  std::unique_ptr<IMicrophoneControl> OpenMicrophone(const DeviceId*) override { return nullptr; }
  std::unique_ptr<ISpeakerControl> OpenSpeaker(const DeviceId*) override {
    // Returning null here is what makes every CVolController call fail in the no-speaker test.
    if (!s_->speakerAvailable) return nullptr;
    return std::make_unique<ScriptedSpeaker>(s_);
  }

 private:
  std::shared_ptr<DeviceScript> s_;
};

// Waits (without any time limit being part of the result) until `done` holds.
template <typename Pred>
bool WaitFor(Pred done) {
  // Polls in real time, not on the manual clock: 200000 × 50 µs is about 10 s before the final
  // check.
  for (int i = 0; i < 200000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
  return done();
}

TEST(PlaybackBlocks, WriteAheadTargets) {
  struct Case {
    uint32_t writeCursor;
    int delay;
    uint32_t target;
  } cases[] = {
      {0, 5, 6}, {3839, 5, 6}, {3840, 5, 7}, {44 * 3840, 5, 0}, {49 * 3840, 5, 5}, {0, 0, 1},
  };
  // Every case fits target = (cursor / 3840 + delay + 1) mod 50. For example, 44 × 3840 with delay
  // 5 gives 50 mod 50 = 0, and 3839 still counts as block 0.
  for (const Case& c : cases) {
    EXPECT_EQ(DXAudioOutput::TargetBlock(c.writeCursor, c.delay), c.target)
        << c.writeCursor << " " << c.delay;
  }
  // The last-written block starts one before the delay and wraps to 49 at delay 0. A pass then
  // writes the blocks after it, up to but not including the target.
  EXPECT_EQ(DXAudioOutput::InitialLastWritten(5), 4u);
  EXPECT_EQ(DXAudioOutput::InitialLastWritten(0), 49u);
}

TEST(PlaybackBlocks, LevelMeterOfOneBlock) {
  std::vector<int16_t> block(1920, 0);
  EXPECT_EQ(DXAudioOutput::BlockLevel(block.data(), 1920), 0);
  // Only the first half counts: |v| = 32767 there gives 255 x 20 x 32767 / 65535 = 2549.
  std::fill(block.begin(), block.begin() + 960, -32767);
  EXPECT_EQ(DXAudioOutput::BlockLevel(block.data(), 1920), 2549);
  // 1000 in the counted half gives 5100 × 1000 / 65535 = 77.8, which truncates to 77.
  std::fill(block.begin(), block.begin() + 960, 1000);
  EXPECT_EQ(DXAudioOutput::BlockLevel(block.data(), 1920), 77);
}

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // On the manual clock, the thread's pass wait ends only when the test calls Advance, so each
    // pass is stepped explicitly.
    Clock::Install(&clock);
    // Delay 5 is what puts the first write at block 5 and the targets at cursor block + 6.
    AudioState::Get().outputDelay = 5;
  }
  void TearDown() override {
    // The output is destroyed first, so its thread is gone before the device id is cleared and the
    // clock is uninstalled.
    output.reset();
    AudioState& state = AudioState::Get();
    MutexLocker guard(&state.lock);
    state.outputDeviceId.clear();
    Clock::Install(nullptr);
  }
  size_t Writes() {
    std::lock_guard<std::mutex> g(script->mutex);
    return script->writes.size();
  }
  // Waits until the thread has written `n` device writes and sleeps again.
  bool Settled(size_t n) {
    // Waits until at least n writes exist and the thread is parked in a clock sleep. It then
    // requires exactly n, so a surplus write in the same pass fails the test.
    return WaitFor([&] { return Writes() >= n && clock.Sleepers() >= 1; }) && Writes() == n;
  }
  std::vector<std::pair<uint32_t, uint32_t>> WritesFrom(size_t first) {
    std::lock_guard<std::mutex> g(script->mutex);
    return {script->writes.begin() + static_cast<long>(first), script->writes.end()};
  }

  ManualClock clock{1000};
  std::shared_ptr<DeviceScript> script = std::make_shared<DeviceScript>();
  std::shared_ptr<DXAudioOutput> output;
};

TEST_F(PlaybackTest, PassesKeepTheBlocksAheadOfTheWriteCursor) {
  output = std::make_shared<DXAudioOutput>(std::make_shared<ScriptedPlatform>(script));
  ASSERT_TRUE(output->Start());
  // The ring is cleared once, then the first pass writes block 5 only.
  ASSERT_TRUE(Settled(2));
  using W = std::pair<uint32_t, uint32_t>;
  // The first write clears the whole ring. With last-written 4 and target 6, the pass then writes
  // only block 5.
  EXPECT_EQ(WritesFrom(0), (std::vector<W>{{0, kRingBytes}, {5 * 3840, 3840}}));
  EXPECT_EQ(output->channels.load(), 2);
  EXPECT_EQ(output->frequency.load(), 48000);
  {
    std::lock_guard<std::mutex> g(script->mutex);
    EXPECT_TRUE(script->playing);
    // No source: the block is silence.
    for (uint32_t i = 5 * 3840; i < 6 * 3840; ++i) ASSERT_EQ(script->ring[i], 0) << i;
    // The cursor at block 3 raises the target to 3 + 5 + 1 = 9, so blocks 6, 7 and 8 follow.
    script->writeCursor = 3 * 3840;
  }
  // The cursor moved three blocks: the next pass writes three blocks.
  clock.Advance(DXAudioOutput::kPassWaitMs);
  // The 2 earlier writes plus these 3.
  ASSERT_TRUE(Settled(5));
  EXPECT_EQ(WritesFrom(2), (std::vector<W>{{6 * 3840, 3840}, {7 * 3840, 3840}, {8 * 3840, 3840}}));
  // A cursor that did not move gives a pass without writes.
  clock.Advance(DXAudioOutput::kPassWaitMs);
  ASSERT_TRUE(WaitFor([&] { return clock.Sleepers() >= 1; }));
  EXPECT_EQ(Writes(), 5u);
  // The counter counts blocks only: 1 + 3, without the ring clear.
  EXPECT_EQ(output->blocksWritten(), 4u);

  output->StopAndWaitForThread();
  std::lock_guard<std::mutex> g(script->mutex);
  // Stopping the thread stops the device.
  EXPECT_FALSE(script->playing);
}

class ConstSource : public AudioOutputUser {
 public:
  bool fillFrame(uint32_t n) override {
    // Fills every requested value with 1234 and always reports itself alive.
    buffer.assign(n, 1234);
    return true;
  }
};

TEST_F(PlaybackTest, MixedFramesGoIntoTheBlocksAfterTheCursor) {
  output = std::make_shared<DXAudioOutput>(std::make_shared<ScriptedPlatform>(script));
  ASSERT_TRUE(output->Start());
  ASSERT_TRUE(Settled(2));
  // The source joins after block 5 was already written as silence. A cursor at block 1 gives
  // target 7, so only block 6 carries the mix.
  output->addUser(std::make_shared<RemoteAudioOutput>(1u, 1u), std::make_unique<ConstSource>());
  {
    std::lock_guard<std::mutex> g(script->mutex);
    script->writeCursor = 3840;
  }
  clock.Advance(DXAudioOutput::kPassWaitMs);
  ASSERT_TRUE(Settled(3));
  std::lock_guard<std::mutex> g(script->mutex);
  EXPECT_EQ(script->writes.back(), (std::pair<uint32_t, uint32_t>{6 * 3840, 3840}));
  // Steps two bytes at a time and copies each sample with memcpy, so reading a ring byte offset as
  // int16_t needs no alignment.
  for (uint32_t i = 6 * 3840; i < 7 * 3840; i += 2) {
    int16_t v = 0;
    std::memcpy(&v, &script->ring[i], 2);
    ASSERT_EQ(v, 1234) << i;
  }
}

TEST_F(PlaybackTest, ChosenDeviceThatFailsFallsBackToTheDefaultAndTellsTheHost) {
  script->failChosen = true;
  {
    AudioState& state = AudioState::Get();
    MutexLocker guard(&state.lock);
    // Any non-empty id makes the output try the chosen device first.
    state.outputDeviceId.assign(16, 0x42);
  }
  module_test::LogCapture log;
  output = std::make_shared<DXAudioOutput>(std::make_shared<ScriptedPlatform>(script));
  ASSERT_TRUE(output->Start());
  ASSERT_TRUE(Settled(2));
  g_Logger.Flush();
  EXPECT_EQ(log.Count("Opening chosen DirectSound Output failed. Default device will be used."), 1u);
  EXPECT_EQ(log.Count("DXAudioOutput: DirectSoundCreate8 error"), 1u);
  // The refused chosen open is not counted, so 1 means the default device opened once.
  EXPECT_EQ(script->opens, 1);
  output->StopAndWaitForThread();
}

TEST_F(PlaybackTest, PlayerVolumeInHundredthsOfADecibel) {
  output = std::make_shared<DXAudioOutput>(std::make_shared<ScriptedPlatform>(script));
  EXPECT_EQ(output->getPlayerVolume(), -1);  // no device before the thread opened one
  ASSERT_TRUE(output->Start());
  ASSERT_TRUE(Settled(2));
  struct Case {
    int level;
    int hundredths;
  } cases[] = {{255, 0}, {0, -5000}, {128, -2491}};
  for (const Case& c : cases) {
    output->setPlayerVolume(c.level);
    // The lock is taken only after the setter returns, so reading the script does not block the
    // output's own device call.
    std::lock_guard<std::mutex> g(script->mutex);
    EXPECT_EQ(script->volume, c.hundredths) << c.level;
  }
  {
    std::lock_guard<std::mutex> g(script->mutex);
    script->volume = -2500;
  }
  // Going the other way, (−2500 + 5000) × 255 / 5000 = 127.5, which truncates to 127.
  EXPECT_EQ(output->getPlayerVolume(), 127);
  output->StopAndWaitForThread();
}

TEST_F(PlaybackTest, PlayerMuteZeroesTheSpeakersLineAndRestoresIt) {
  output = std::make_shared<DXAudioOutput>(std::make_shared<ScriptedPlatform>(script));
  bool mute = true;
  // The mute calls work before Start, with no playback thread running.
  ASSERT_TRUE(output->getPlayerMute(&mute));
  EXPECT_FALSE(mute);
  ASSERT_TRUE(output->setPlayerMute(true));
  ASSERT_TRUE(output->getPlayerMute(&mute));
  EXPECT_TRUE(mute);
  ASSERT_TRUE(output->setPlayerMute(false));
  EXPECT_EQ(script->left, 30000u);
  ASSERT_TRUE(output->getPlayerMute(&mute));
  EXPECT_FALSE(mute);
}

TEST(VolController, AudibleWhenEitherSideIsNonZero) {
  auto script = std::make_shared<DeviceScript>();
  CVolController vol(std::make_shared<ScriptedPlatform>(script), std::nullopt);
  ASSERT_TRUE(vol.InitializeMixer());
  struct Case {
    uint32_t left, right;
    bool audible;
  } cases[] = {{0, 1000, true}, {1000, 0, true}, {0, 0, false}};
  for (const Case& c : cases) {
    script->left = c.left;
    script->right = c.right;
    // The flag starts opposite to the expected answer, so the check proves IsAudible wrote it.
    bool audible = !c.audible;
    ASSERT_TRUE(vol.IsAudible(&audible));
    EXPECT_EQ(audible, c.audible) << c.left << "/" << c.right;
  }
  script->left = script->right = 500;
  // Both sides at 500 read back as 500.
  EXPECT_EQ(vol.ReadVolume(), 500);
  ASSERT_TRUE(vol.ZeroVolume());
  bool audible = true;
  ASSERT_TRUE(vol.IsAudible(&audible));
  EXPECT_FALSE(audible);
}

TEST(VolController, WithoutASpeakersLineEverythingFails) {
  auto script = std::make_shared<DeviceScript>();
  // With no speaker control, InitializeMixer cannot get one, and every later call takes its
  // failure path.
  script->speakerAvailable = false;
  CVolController vol(std::make_shared<ScriptedPlatform>(script), std::nullopt);
  module_test::LogCapture log;
  EXPECT_FALSE(vol.InitializeMixer());
  EXPECT_FALSE(vol.ZeroVolume());
  bool audible = true;
  EXPECT_FALSE(vol.IsAudible(&audible));
  // Even on failure, IsAudible leaves the flag false.
  EXPECT_FALSE(audible);
  EXPECT_EQ(vol.ReadVolume(), -1);
  g_Logger.Flush();
  // Over the four failing calls, each of the two messages is logged exactly once.
  EXPECT_EQ(log.Count("还没有初始化混音器设备信息或获取失败，请先调用InitializeMixer()方法"), 1u);
  EXPECT_EQ(log.Count("mixerGetControlDetails()函数出错"), 1u);
}

}  // namespace
