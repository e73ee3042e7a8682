// The mixer: room volumes, averaging and its bound, the speaker-volume gate, the wave tap and
// the removal of finished sources.
#include "Audio/AudioOutput.h"
#include "Audio/AudioState.h"

#include <gtest/gtest.h>

#include "core/audio_test_output.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

namespace {

using audio_test::kValues;
using audio_test::TestOutput;

// A source that hands out a constant frame; counts how often it was asked.
class ConstSource : public AudioOutputUser {
 public:
  ConstSource(int16_t value, bool alive, int* calls) : value_(value), alive_(alive), calls_(calls) {
    buffer.assign(kValues, value);
    capacity = kValues;
  }
  bool fillFrame(uint32_t n) override {
    ++*calls_;
    buffer.assign(n, value_);
    return alive_;
  }

 private:
  int16_t value_;
  bool alive_;
  int* calls_;
};

struct TapLog {
  static inline std::vector<std::pair<int32_t, int32_t>> calls;
  static inline std::vector<int> bytes;
  static void Tap(int32_t uin, int32_t room, const int16_t*, int byteCount) {
    calls.emplace_back(uin, room);
    bytes.push_back(byteCount);
  }
};

class MixTest : public ::testing::Test {
 protected:
  void SetUp() override {
    AudioState& state = AudioState::Get();
    state.speakerVolume = 1.0f;
    {
      MutexLocker guard(&state.lock);
      state.roomVolumes.clear();
    }
    state.waveTap = nullptr;
    TapLog::calls.clear();
    TapLog::bytes.clear();
  }
  void TearDown() override {
    AudioState& state = AudioState::Get();
    state.speakerVolume = 1.0f;
    state.waveTap = nullptr;
    MutexLocker guard(&state.lock);
    state.roomVolumes.clear();
  }
  // Adds a source for (room, uin); records are kept alive by the output.
  void Add(uint32_t room, uint32_t uin, int16_t value, bool alive = true) {
    auto record = std::make_shared<RemoteAudioOutput>(room, uin);
    records.push_back(record);
    output.addUser(record, std::make_unique<ConstSource>(value, alive, &calls));
  }

  TestOutput output;
  std::vector<RemoteAudioOutputPtr> records;
  int calls = 0;
  std::vector<int16_t> out = std::vector<int16_t>(kValues, 7);
};

TEST_F(MixTest, NoSourceMixesNothing) { EXPECT_FALSE(output.mixFrame(out.data(), kValues)); }

struct MixCase {
  const char* name;
  std::vector<std::pair<uint32_t, int16_t>> sources;  // (room, value), added in map order
  std::vector<std::pair<int32_t, float>> roomVolumes;
  int16_t expected;
};

TEST_F(MixTest, ScalesAndAverages) {
  const MixCase cases[] = {
      {"one source at room volume 0.5 truncates toward zero", {{1, -3}}, {{1, 0.5f}}, -1},
      {"one source plays at its room volume", {{1, 1001}}, {{1, 0.5f}}, 500},
      {"two sources average", {{1, 101}, {1, 200}}, {}, 150},
      {"two sources average with negatives truncated", {{1, -101}, {1, 0}}, {}, -50},
      {"three sources: ((u1 + u2) / 2 + u3) / 2", {{1, 1000}, {1, 2000}, {1, 4000}}, {}, 2750},
      {"room volumes apply per source", {{1, 1000}, {2, 1000}}, {{2, 0.0f}}, 500},
      {"a room volume above 1 clamps instead of wrapping", {{1, 30000}}, {{1, 4.0f}}, 32767},
      {"the averaged bound clamps", {{1, 30000}, {2, 30000}}, {{2, 4.0f}}, 32767},
      {"the averaged bound clamps negative", {{1, -30000}, {2, -30000}}, {{2, 40.0f}}, -32768},
  };
  for (const MixCase& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    TestOutput fresh;
    for (size_t i = 0; i < c.sources.size(); ++i) {
      auto record = std::make_shared<RemoteAudioOutput>(c.sources[i].first, static_cast<uint32_t>(i));
      fresh.addUser(record, std::make_unique<ConstSource>(c.sources[i].second, true, &calls));
    }
    for (auto [room, v] : c.roomVolumes) AudioState::Get().SetRoomVolume(room, v);
    ASSERT_TRUE(fresh.mixFrame(out.data(), kValues));
    for (uint32_t i = 0; i < kValues; ++i) ASSERT_EQ(out[i], c.expected) << "value " << i;
  }
}

TEST_F(MixTest, BoundKeepsTheSignOfALoudMix) {
  // A loud source (room volume 8) mixed with a quiet one: every value stays within 16 bits
  // and keeps the sign of the sum.
  Add(1, 1, 1000);
  Add(2, 1, 20000);
  AudioState::Get().SetRoomVolume(2, 8.0f);
  ASSERT_TRUE(output.mixFrame(out.data(), kValues));
  for (uint32_t i = 0; i < kValues; ++i) ASSERT_GT(out[i], 0) << i;
}

TEST_F(MixTest, SpeakerVolumeBelowGateAsksNoSourceAndCallsNoTap) {
  Add(1, 1, 100);
  AudioState::Get().waveTap = &TapLog::Tap;
  AudioState::Get().speakerVolume = 0.005f;
  EXPECT_FALSE(output.mixFrame(out.data(), kValues));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(TapLog::calls.empty());
}

TEST_F(MixTest, TapGetsEverySourcesFrameWithItsSpeaker) {
  Add(3, 11, 100);
  Add(4, 12, 100);
  AudioState::Get().waveTap = &TapLog::Tap;
  ASSERT_TRUE(output.mixFrame(out.data(), kValues));
  const std::vector<std::pair<int32_t, int32_t>> expected = {{11, 3}, {12, 4}};
  EXPECT_EQ(TapLog::calls, expected);
  EXPECT_EQ(TapLog::bytes, (std::vector<int>{2 * kValues, 2 * kValues}));
}

TEST_F(MixTest, FinishedSourceStaysWhileAloneAndGoesWhenAnotherIsActive) {
  Add(1, 1, 100, /*alive=*/false);
  EXPECT_FALSE(output.mixFrame(out.data(), kValues));
  EXPECT_FALSE(output.mixFrame(out.data(), kValues));
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(output.userCount(), 1u);

  Add(1, 2, 300);
  ASSERT_TRUE(output.mixFrame(out.data(), kValues));
  EXPECT_EQ(out[0], 300);  // the finished source is not mixed
  EXPECT_EQ(output.userCount(), 1u);
  EXPECT_EQ(output.findUser(records[0].get()), nullptr);
  EXPECT_NE(output.findUser(records[1].get()), nullptr);
}

TEST_F(MixTest, IntakeDropsPayloadsBeforeTheDeviceIsOpen) {
  output.channels = 0;
  const uint8_t data[] = {0, 1, 0xAA};
  output.acceptPayload(std::make_shared<RemoteAudioOutput>(1u, 1u), data, 0, 0);
  EXPECT_EQ(output.userCount(), 0u);
}

TEST_F(MixTest, IntakeCreatesOneSpeechSourcePerRecordAndRefusesOtherCodecs) {
  auto record = std::make_shared<RemoteAudioOutput>(1u, 1u);
  const uint8_t data[] = {0, 1, 0xAA};
  output.acceptPayload(record, data, 0, 0);
  output.acceptPayload(record, data, 3, 0);
  EXPECT_EQ(output.userCount(), 1u);
  // A payload of another codec type removes the speaker's source; none is made for it.
  output.acceptPayload(record, data, 6, 1);
  EXPECT_EQ(output.userCount(), 0u);
}

// A source that hands out one fixed frame.
class FrameSource : public AudioOutputUser {
 public:
  explicit FrameSource(std::vector<int16_t> frame) {
    buffer = std::move(frame);
    capacity = static_cast<uint32_t>(buffer.size());
  }
  bool fillFrame(uint32_t) override { return true; }
};

int16_t Clamp16(int64_t v) {
  return static_cast<int16_t>(std::clamp<int64_t>(v, -32768, 32767));
}

// The mixer takes a vectorised path when no averaged sample can reach the bound; whichever
// path runs, every sample must equal the sample-by-sample formula (first source scaled by
// its room volume; each further one averaged in, through the bound whose gain recovers by
// 1/32 per sample). Random full-scale frames, volumes on both sides of the fast path's
// limit, lengths that are not a multiple of the vector width.
TEST_F(MixTest, EverySampleMatchesTheSampleBySampleFormula) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  const float volumes[] = {0.0f, 0.3f, 0.5f, 1.0f, 1.7f, 2.5f, 8.0f, 29.9f, 30.0f, -3.0f, 40.0f};
  for (int trial = 0; trial < 200; ++trial) {
    TestOutput mixer;
    const int sources = 1 + trial % 5;
    const uint32_t length = trial % 3 == 0 ? 1923 : 1920;
    std::vector<std::vector<int16_t>> frames;
    std::vector<float> gains;
    for (int s = 0; s < sources; ++s) {
      std::vector<int16_t> frame(length);
      for (int16_t& x : frame) {
        const int v = sample(rng);
        x = static_cast<int16_t>(trial % 7 == 0 ? (v > 0 ? 32767 : -32768) : v);
      }
      frames.push_back(frame);
      gains.push_back(volumes[(trial + s * 3) % 11]);
      AudioState::Get().SetRoomVolume(s + 1, gains.back());
      auto record = std::make_shared<RemoteAudioOutput>(s + 1, 1);
      records.push_back(record);
      mixer.addUser(record, std::make_unique<FrameSource>(frame));
    }
    std::vector<int16_t> got(length), want(length);
    ASSERT_TRUE(mixer.mixFrame(got.data(), length));
    for (int s = 0; s < sources; ++s) {
      const float v = gains[s];
      const int16_t* src = frames[s].data();
      if (s == 0) {
        for (uint32_t i = 0; i < length; ++i) want[i] = Clamp16(static_cast<int64_t>(src[i] * v));
        continue;
      }
      double gain = 1.0;
      for (uint32_t i = 0; i < length; ++i) {
        const int64_t x = static_cast<int64_t>((want[i] + src[i] * v) * 0.5f);
        const double scaled = static_cast<double>(x) * gain;
        if (std::fabs(scaled) < 524287.0) {
          want[i] = Clamp16(static_cast<int64_t>(scaled));
          gain += (1.0 - gain) / 32.0;
        } else {
          gain = 524287.0 / std::fabs(static_cast<double>(x));
          want[i] = x > 0 ? 32767 : -32768;
        }
      }
    }
    ASSERT_EQ(got, want) << "trial " << trial;
  }
}

}  // namespace
