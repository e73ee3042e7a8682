// Remote speakers: the registry, the receive step (paused, unknown and foreign-codec
// payloads), the loss statistics windows, and a real encode -> payload -> receive -> mix
// round trip.
#include "Audio/AudioOutput.h"
#include "Audio/AudioOutputSpeech.h"
#include "Audio/AudioPayload.h"
#include "Audio/AudioState.h"
#include "Audio/CELTCodec.h"
#include "Audio/RemoteAudioOutput.h"

#include <CommonDll/Clock.h>

#include <gtest/gtest.h>

#include "core/audio_test_output.h"

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace {

using audio_test::kValues;
using audio_test::TestOutput;

// Records every call of the wave tap installed through AudioState::waveTap. The tap is a plain
// function pointer with no context, so the log is static, and SetUp clears it before each test.
struct TapLog {
  static inline std::vector<int> byteCounts;
  static inline std::vector<int16_t> firstValues;
  // Keeps only the byte count and the first sample of each call. The two leading int32_t arguments
  // are ignored.
  static void Tap(int32_t, int32_t, const int16_t* samples, int byteCount) {
    byteCounts.push_back(byteCount);
    firstValues.push_back(samples[0]);
  }
};

// A payload of the given frames.
std::vector<uint8_t> Payload(uint8_t codecType, uint32_t sequence,
                             const std::vector<std::vector<uint8_t>>& frames) {
  // Each frame becomes a list made of a one-byte length, the frame size cast to uint8_t, followed
  // by the frame's bytes.
  std::vector<std::vector<uint8_t>> lists;
  for (const auto& f : frames) {
    std::vector<uint8_t> l{static_cast<uint8_t>(f.size())};
    l.insert(l.end(), f.begin(), f.end());
    lists.push_back(l);
  }
  // The buffer is sized for the largest payload and then cut down to the length that WritePayload
  // reports.
  std::vector<uint8_t> out(AudioPayload::kMaxPayloadBytes);
  const auto r = AudioPayload::WritePayload(codecType, 0, sequence, lists, out);
  out.resize(r.length);
  return out;
}

class RemoteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The manual clock is installed before the loss statistics are reset, so everything in the
    // test reads the manual time rather than real time.
    Clock::Install(&clock);
    RemoteAudioRegistry::ClearAll();
    ResetAudioLossStats();
    AudioState& state = AudioState::Get();
    // The global output is swapped under state.lock so that received payloads create their sources
    // in the test's output. TearDown puts back the saved one.
    MutexLocker guard(&state.lock);
    saved = state.output;
    state.output = output;
    // Room volumes start empty in every test. The tone test sets the volume of its own room.
    state.roomVolumes.clear();
    TapLog::byteCounts.clear();
    TapLog::firstValues.clear();
  }
  void TearDown() override {
    RemoteAudioRegistry::ClearAll();
    AudioState& state = AudioState::Get();
    // Cleared so that TapLog::Tap cannot be called by a later test.
    state.waveTap = nullptr;
    {
      MutexLocker guard(&state.lock);
      state.output = saved;
    }
    Clock::Install(nullptr);
  }
  void Receive(int32_t room, int32_t uin, const std::vector<uint8_t>& payload) {
    ReceiveAudioPayload(room, uin, payload.data(), payload.size());
  }

  // Starts at 5000 ms and moves only through Advance.
  ManualClock clock{5000};
  std::shared_ptr<TestOutput> output = std::make_shared<TestOutput>();
  std::shared_ptr<AudioOutput> saved;
  // A single three-byte frame. The loss and registry tests never check its contents as audio.
  const std::vector<std::vector<uint8_t>> oneFrame{{1, 2, 3}};
};

TEST_F(RemoteTest, LossStatisticsPerSequenceStep) {
  // The first payload counts one good. Each later step d from the last sequence counts as follows:
  // d = 3 counts nothing, d = 1 or 2 counts one good, d = 6 counts 2 lost, d = 21 counts 9 lost,
  // and d = 22 or a backward step counts 1 lost. For example, {0, 50, 40} is a jump followed by a
  // backward step, which gives 2 lost.
  struct Case {
    const char* name;
    std::vector<uint32_t> sequences;
    uint32_t good;
    uint32_t lost;
  } cases[] = {
      {"first payload with sequence 0", {0}, 1, 0},
      {"consecutive payloads of three frames count nothing", {0, 3, 6, 9}, 1, 0},
      {"steps of up to two frames count good", {0, 1, 2, 4}, 4, 0},
      {"a gap of one payload of three frames", {0, 3, 9}, 1, 2},
      {"a jump of 100 frames", {0, 100}, 1, 1},
      {"a sequence lower than the last", {0, 50, 40}, 1, 1 + 1},
      {"a step of 21 frames counts half the missing frames", {0, 21}, 1, 9},
      {"a step of 22 frames counts as a jump", {0, 22}, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty registry and zeroed statistics, so no sequence carries over
    // from the previous case.
    RemoteAudioRegistry::ClearAll();
    ResetAudioLossStats();
    RemoteAudioRegistry::Add(1, 2);
    for (uint32_t s : c.sequences) Receive(1, 2, Payload(0, s, oneFrame));
    const AudioLossStats stats = GetAudioLossStats();
    EXPECT_EQ(stats.good, c.good);
    EXPECT_EQ(stats.lost, c.lost);
  }
}

TEST_F(RemoteTest, LossRatioIsPublishedWhenTheWindowCloses) {
  RemoteAudioRegistry::Add(1, 2);
  Receive(1, 2, Payload(0, 3, oneFrame));  // d = 3 from 0: nothing counted
  Receive(1, 2, Payload(0, 9, oneFrame));  // d = 6: lost 2
  EXPECT_EQ(GetAudioLossRatio(), 0.0f);
  // The clock is now 35000, which is exactly 30 s after the start at 5000.
  clock.Advance(30000);  // exactly 30 s: the window is still open
  Receive(1, 2, Payload(0, 10, oneFrame));  // good 1
  EXPECT_EQ(GetAudioLossRatio(), 0.0f);
  clock.Advance(1);
  Receive(1, 2, Payload(0, 11, oneFrame));  // closes the window: 2 lost of 3
  // The ratio is lost / (good + lost) over the closed window: 2 / (1 + 2).
  EXPECT_FLOAT_EQ(GetAudioLossRatio(), 2.0f / 3.0f);
  const AudioLossStats stats = GetAudioLossStats();
  // The payload that closes the window, a step of 1, is counted as the one good of the new window,
  // and the new window starts at that payload's time.
  EXPECT_EQ(stats.good, 1u);
  EXPECT_EQ(stats.lost, 0u);
  EXPECT_EQ(stats.windowStartMs, clock.NowMs());
  // No traffic: the ratio keeps its value.
  clock.Advance(100000);
  EXPECT_FLOAT_EQ(GetAudioLossRatio(), 2.0f / 3.0f);
}

TEST_F(RemoteTest, DroppedPayloadsNeverReachTheOutput) {
  AudioState::Get().waveTap = &TapLog::Tap;
  RemoteAudioRegistry::Add(1, 2);
  // SetPaused returns true only for a speaker that has a record.
  ASSERT_TRUE(RemoteAudioRegistry::SetPaused(1, 2, true));
  EXPECT_TRUE(RemoteAudioRegistry::IsPaused(1, 2));
  Receive(1, 2, Payload(0, 0, oneFrame));
  // The paused speaker's tap gets a single zero byte.
  EXPECT_EQ(TapLog::byteCounts, std::vector<int>{1});
  EXPECT_EQ(TapLog::firstValues, std::vector<int16_t>{0});

  // uin 3 has no record in room 1, so nothing is created.
  Receive(1, 3, Payload(0, 0, oneFrame));  // no record
  Receive(1, 2, {});                        // nothing at all
  ASSERT_TRUE(RemoteAudioRegistry::SetPaused(1, 2, false));
  // Codec types 2 to 7 are all dropped, even for a known, unpaused speaker.
  for (uint8_t codec = 2; codec < 8; ++codec) Receive(1, 2, Payload(codec, 0, oneFrame));
  // None of the dropped payloads made a source, and none was counted good, the paused one
  // included.
  EXPECT_EQ(output->userCount(), 0u);
  EXPECT_EQ(GetAudioLossStats().good, 0u);
  EXPECT_FALSE(RemoteAudioRegistry::SetPaused(5, 5, true));
  EXPECT_FALSE(RemoteAudioRegistry::IsPaused(5, 5));

  // After unpausing, a codec-0 payload for the same speaker creates its single source.
  Receive(1, 2, Payload(0, 0, oneFrame));
  EXPECT_EQ(output->userCount(), 1u);
}

TEST_F(RemoteTest, PayloadTooShortForItsSequenceMakesTheSourceButQueuesNothing) {
  const RemoteAudioOutputPtr record = RemoteAudioRegistry::Add(1, 2);
  // The first byte is the codec type, 0, as in the payloads built by Payload.
  Receive(1, 2, {0x00, 0xC1, 0x02});  // a 3-byte sequence cut after its second byte
  auto* speech = dynamic_cast<AudioOutputSpeech*>(output->findUser(record.get()));
  ASSERT_NE(speech, nullptr);
  // The source exists, but its jitter buffer holds no packet.
  EXPECT_EQ(speech->jitterAvailable(), 0);
  // lastSequence is still updated, to 0x010200, from the cut sequence.
  EXPECT_EQ(record->lastSequence.load(), 0x010200u);
}

TEST_F(RemoteTest, ClearRoomRemovesOnlyThatRoomsSpeakersAndSources) {
  for (int32_t room : {7, 8}) {
    for (int32_t uin : {1, 2}) {
      RemoteAudioRegistry::Add(room, uin);
      Receive(room, uin, Payload(0, 0, oneFrame));
    }
  }
  // Each of the four speakers got one source from its payload.
  ASSERT_EQ(output->userCount(), 4u);
  const RemoteAudioOutputPtr kept = RemoteAudioRegistry::Find(8, 1);
  const RemoteAudioOutputPtr gone = RemoteAudioRegistry::Find(7, 1);
  RemoteAudioRegistry::ClearRoom(7);
  EXPECT_EQ(RemoteAudioRegistry::Size(), 2u);
  EXPECT_EQ(RemoteAudioRegistry::Find(7, 1), nullptr);
  EXPECT_EQ(RemoteAudioRegistry::Find(8, 2)->room, 8u);
  EXPECT_EQ(output->userCount(), 2u);
  EXPECT_NE(output->findUser(kept.get()), nullptr);
  EXPECT_EQ(output->findUser(gone.get()), nullptr);
  // A record taken out stays valid for whoever still holds it.
  EXPECT_EQ(gone->uin, 1u);

  // Removing a single record also drops its source from the output.
  RemoteAudioRegistry::Remove(8, 1);
  EXPECT_EQ(output->userCount(), 1u);
  RemoteAudioRegistry::ClearAll();
  EXPECT_TRUE(RemoteAudioRegistry::Empty());
  EXPECT_EQ(output->userCount(), 0u);
}

// Adding an existing pair again builds a new record. The old record's source is dropped, and the
// new one gets a source only when a payload arrives.
TEST_F(RemoteTest, AddReplacesTheRecordAndItsSource) {
  const RemoteAudioOutputPtr first = RemoteAudioRegistry::Add(1, 2);
  Receive(1, 2, Payload(0, 0, oneFrame));
  ASSERT_NE(output->findUser(first.get()), nullptr);
  const RemoteAudioOutputPtr second = RemoteAudioRegistry::Add(1, 2);
  EXPECT_NE(first, second);
  EXPECT_EQ(RemoteAudioRegistry::Find(1, 2), second);
  EXPECT_EQ(output->userCount(), 0u);
}

// Goertzel power of one channel at `hz`.
double PowerAt(const std::vector<int16_t>& left, double hz) {
  // Angle per sample at 48 kHz, for example 2π·1000/48000 ≈ 0.131 rad for the 1 kHz tone.
  const double w = 2 * std::numbers::pi * hz / 48000.0;
  double s1 = 0, s2 = 0;
  for (int16_t v : left) {
    // Goertzel recurrence s = x + 2cos(w)·s1 − s2. After the loop, s1 and s2 hold the last two
    // states.
    const double s = v + 2 * std::cos(w) * s1 - s2;
    s2 = s1;
    s1 = s;
  }
  // Squared magnitude of the signal's component at w, built from the last two states.
  return s1 * s1 + s2 * s2 - 2 * std::cos(w) * s1 * s2;
}

TEST_F(RemoteTest, EncodedToneSurvivesTheReceivePathAndTheMix) {
  constexpr double kHz = 1000.0;
  constexpr int kPeak = 8000;
  CELTCodec* codec = CELTCodec::instance();
  OpusCustomEncoder* enc = codec->createEncoder();
  ASSERT_NE(enc, nullptr);
  RemoteAudioOutputPtr record = RemoteAudioRegistry::Add(3, 4);
  constexpr int kPayloads = 10;
  for (int p = 0; p < kPayloads; ++p) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 3; ++f) {
      std::vector<int16_t> pcm(kValues);
      for (int i = 0; i < 960; ++i) {
        // The frame index 3p + f advances time by 960 samples per frame, so the sine stays
        // continuous across frames and payloads.
        const double t = ((3 * p + f) * 960 + i) / 48000.0;
        pcm[2 * i] = pcm[2 * i + 1] =
            static_cast<int16_t>(kPeak * std::sin(2 * std::numbers::pi * kHz * t));
      }
      uint8_t out[CeltParams::kMaxCompressedBytes];
      const int len = codec->encodeFrame(enc, pcm.data(), 56000, out);
      ASSERT_GT(len, 0);
      frames.emplace_back(out, out + len);
    }
    // Sequences step by 3, one step per payload of three frames, which the loss statistics count
    // as nothing lost.
    Receive(3, 4, Payload(0, 3 * p, frames));
  }
  codec->destroyEncoder(enc);
  // SetUp cleared the room volumes, so room 3 is given a volume of 1.0 before mixing.
  AudioState::Get().SetRoomVolume(3, 1.0f);

  std::vector<int16_t> left;
  std::vector<int16_t> mix(kValues);
  for (int f = 0; f < 3 * kPayloads; ++f) {
    ASSERT_TRUE(output->mixFrame(mix.data(), kValues)) << f;
    if (f < 4) continue;  // past the fade-in and the codec's start-up
    // Even indices hold the left channel of the interleaved stereo mix.
    for (uint32_t i = 0; i < kValues; i += 2) left.push_back(mix[i]);
  }
  double sumSq = 0;
  for (int16_t v : left) sumSq += static_cast<double>(v) * v;
  const double rms = std::sqrt(sumSq / left.size());
  // The RMS of a sine with peak 8000 is 8000/√2 ≈ 5657. The result must lie within 15 % of that.
  EXPECT_NEAR(rms, kPeak / std::sqrt(2.0), kPeak / std::sqrt(2.0) * 0.15);
  // The tone's frequency dominates its neighbours.
  const double at = PowerAt(left, kHz);
  // The tone's power must be more than 100 times the power at 700 Hz and at 1400 Hz.
  EXPECT_GT(at, 100 * PowerAt(left, 700.0));
  EXPECT_GT(at, 100 * PowerAt(left, 1400.0));
  // levelPeak rises once decoded audio is mixed.
  EXPECT_GT(record->levelPeak.load(), 0.1f);
}

}  // namespace
