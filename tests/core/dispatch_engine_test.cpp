// The engine state and audio settings behind the working services, white box.
#include "AVEngine.h"
#include "Audio/AudioState.h"
#include "core/module_log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

using module_test::LogCapture;

// The engine is a process-wide singleton, so this test uses rooms (7001, 7002) that no other test
// touches.
TEST(EngineSoundMuteTest, PerRoomMapAndAllRooms) {
  AVEngine& engine = AVEngine::Instance();
  bool muted = true;
  // Get succeeds even for a room that was never set, and writes false through the pointer.
  EXPECT_TRUE(engine.GetRoomSoundMute(7001, &muted));
  EXPECT_FALSE(muted);  // a room never set is not muted

  EXPECT_TRUE(engine.SetRoomSoundMute(7001, true));
  EXPECT_TRUE(engine.GetRoomSoundMute(7001, &muted));
  EXPECT_TRUE(muted);
  EXPECT_TRUE(engine.GetRoomSoundMute(7002, &muted));
  EXPECT_FALSE(muted);

  EXPECT_TRUE(engine.ClearRoomSoundMute(7001));
  EXPECT_TRUE(engine.GetRoomSoundMute(7001, &muted));
  EXPECT_FALSE(muted);
  EXPECT_TRUE(engine.ClearRoomSoundMute(7001));  // clearing an absent room is fine

  EXPECT_FALSE(engine.IsAllRoomsMute());
  engine.SetAllRoomsMute(true);
  EXPECT_TRUE(engine.IsAllRoomsMute());
  engine.SetAllRoomsMute(false);
  EXPECT_FALSE(engine.IsAllRoomsMute());
}

// Room 7100 has no audio registered. Pause, continue and volume calls only log, and leave both the
// paused state and the speaker volume as they were.
TEST(EngineRoomAudioTest, UnregisteredRoomOnlyLogs) {
  AVEngine& engine = AVEngine::Instance();
  AudioState& state = AudioState::Get();
  const float speaker = state.speakerVolume.load();
  LogCapture log;

  engine.PauseRoomAudio(7100);
  EXPECT_FALSE(engine.IsRoomAudioPaused(7100));
  engine.ContinueRoomAudio(7100);
  EXPECT_FALSE(engine.IsRoomAudioPaused(7100));
  engine.SetSpeakVolume(7100, 100);
  EXPECT_EQ(state.speakerVolume.load(), speaker);

  // Each log line carries a time field, matched by `\d+`, so only its shape is checked.
  EXPECT_EQ(log.CountMatching(R"(AVEngine::PauseRoomAudio\(\) iRoomId=7100 time = \d+ )"), 1u);
  EXPECT_EQ(log.CountMatching(R"(AVEngine::ContinueRoomAudio\(\) iRoomId=7100 time = \d+ )"),
            1u);
  EXPECT_EQ(log.CountMatching(R"(AVEngine::SetSpeakVolume\(\) time = \d+ )"), 1u);
}

// Take hands the pending room back once and then clears it. A failed Take leaves `room` untouched
// at -1.
TEST(EnginePendingStopTest, TakeConsumesTheRoom) {
  AVEngine& engine = AVEngine::Instance();
  int32_t room = -1;
  EXPECT_FALSE(engine.TakePendingCameraStop(&room));
  EXPECT_EQ(room, -1);
  engine.SetPendingCameraStop(12);
  EXPECT_TRUE(engine.TakePendingCameraStop(&room));
  EXPECT_EQ(room, 12);
  EXPECT_FALSE(engine.TakePendingCameraStop(&room));
}

TEST(AudioStateTest, DefaultsAndOneInstance) {
  AudioState& state = AudioState::Get();
  // Get always returns the same object, and Find reports that object once it exists.
  EXPECT_EQ(&AudioState::Get(), &state);
  EXPECT_EQ(AudioState::Find(), &state);
  {
    // The string fields are read under the state's lock, while the numeric fields are atomics and
    // are read directly.
    MutexLocker locker(&state.lock);
    EXPECT_EQ(state.audioSystem, u"Linux");
    EXPECT_TRUE(state.inputDeviceId.empty());
    EXPECT_TRUE(state.outputDeviceId.empty());
    // inputSystem, outputSystem, input and output are set once a back end is created, which
    // other tests of this process may already have done.
  }
  EXPECT_EQ(state.bitRate.load(), 56000);
  EXPECT_EQ(state.jitterMargin.load(), 1);
  EXPECT_EQ(state.framesPerPacket.load(), 3);
  EXPECT_EQ(state.speakerVolume.load(), 1.0f);
  EXPECT_EQ(state.roomAllVolume.load(), 1.0f);
  EXPECT_FALSE(state.micMute.load());
  EXPECT_EQ(state.outputDelay.load(), 5);
  EXPECT_FALSE(state.useSpeakerConfig.load());
  EXPECT_EQ(state.loopbackMode.load(), 0);
  EXPECT_EQ(state.loopbackLoss.load(), 0.0f);
  EXPECT_EQ(state.loopbackJitter.load(), 0.0f);
  EXPECT_EQ(state.analyser.load(), nullptr);
  EXPECT_EQ(state.target.load(), 0);
  EXPECT_EQ(state.waveTap.load(), nullptr);
  EXPECT_EQ(state.roomPausedQuery.load(), nullptr);
  EXPECT_EQ(state.RoomVolume(7200), 1.0f);  // a room without an entry plays at 1.0
}

// Converting every level from 0 to 255 to a volume and back gives the same level.
TEST(AudioStateTest, LevelAndVolumeScaling) {
  for (int level = 0; level <= 255; ++level) {
    EXPECT_EQ(VolumeToLevel(LevelToVolume(level)), level) << level;
  }
  struct Case {
    float volume;
    int32_t level;
  };
  // A level is the volume times 255, truncated toward zero, so 0.5 gives 127.5 and then 127.
  // Values out of range saturate to the int32 limits, and NaN gives 0.
  const Case cases[] = {
      {1.0f, 255},
      {0.5f, 127},  // 127.5 truncated toward zero
      {-0.5f, -127},
      {1e10f, std::numeric_limits<int32_t>::max()},
      {-1e10f, std::numeric_limits<int32_t>::min()},
      {std::nanf(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(VolumeToLevel(c.volume), c.level) << c.volume;
}

}  // namespace
