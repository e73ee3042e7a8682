// A remote speaker's playback source fed with real CELT payloads: jitter-buffer spans, the
// talk-spurt hold-back, fades and the end of a spurt.
#include "Audio/AudioOutputSpeech.h"
#include "Audio/AudioState.h"
#include "Audio/CELTCodec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

namespace {

// Interleaved stereo: 960 sample pairs, which is one frame of 20 ms at 48 kHz.
constexpr uint32_t kValues = 1920;

// The frame number offsets the time, so consecutive frames join into one sine. For example, frame
// 2 starts at sample 1920, t = 0.04 s. Both channels get the same value.
std::vector<int16_t> Tone(int frame, double hz = 440.0, int peak = 8000) {
  std::vector<int16_t> pcm(kValues);
  for (int i = 0; i < 960; ++i) {
    const double t = (frame * 960 + i) / 48000.0;
    const auto v = static_cast<int16_t>(peak * std::sin(2 * std::numbers::pi * hz * t));
    pcm[2 * i] = v;
    pcm[2 * i + 1] = v;
  }
  return pcm;
}

// Encoded frames of a continuous tone, and their reference decoding by a fresh decoder.
struct Speaker {
  // Encodes 12 consecutive frames with a single encoder. Each frame is decoded in order by a
  // decoder that has seen only the frames before it, which is the output expected from a source
  // that plays the frames in order.
  Speaker() {
    CELTCodec* codec = CELTCodec::instance();
    OpusCustomEncoder* enc = codec->createEncoder();
    OpusCustomDecoder* dec = codec->createDecoder();
    for (int f = 0; f < 12; ++f) {
      uint8_t out[CeltParams::kMaxCompressedBytes];
      const int len = codec->encodeFrame(enc, Tone(f).data(), 56000, out);
      frames.emplace_back(out, out + len);
      std::vector<int16_t> pcm(kValues);
      codec->decodeFrame(dec, out, len, pcm.data());
      decoded.push_back(pcm);
    }
    codec->destroyEncoder(enc);
    codec->destroyDecoder(dec);
  }
  // The intake's byte list for frames [first, first + count), with an end marker if asked.
  std::vector<uint8_t> Entries(int first, int count, bool endMarker = false) const {
    // Starts with the 0 byte that every accepted case in the validation test begins with. Each
    // entry is a one-byte length followed by its bytes, and the end marker is a 0 length.
    std::vector<uint8_t> data{0};
    for (int f = first; f < first + count; ++f) {
      data.push_back(static_cast<uint8_t>(frames[f].size()));
      data.insert(data.end(), frames[f].begin(), frames[f].end());
    }
    if (endMarker) data.push_back(0);
    return data;
  }
  std::vector<std::vector<uint8_t>> frames;
  std::vector<std::vector<int16_t>> decoded;
};

const Speaker& TheSpeaker() {
  // A function-local static, so the 12 frames are encoded once and shared by every test.
  static const Speaker speaker;
  return speaker;
}

class SpeechTest : public ::testing::Test {
 protected:
  SpeechTest() : record(std::make_shared<RemoteAudioOutput>(1u, 2u)) {
    // Sets the shared AudioState value for every test in this fixture. The fixture does not
    // restore it.
    AudioState::Get().jitterMargin = 1;
  }
  std::unique_ptr<AudioOutputSpeech> Make() {
    return std::make_unique<AudioOutputSpeech>(0, record, 48000);
  }
  // Applies the gain for each value index. static_cast truncates toward zero, so the result
  // matches the source's fade only if the source truncates the same way.
  static std::vector<int16_t> Faded(const std::vector<int16_t>& frame, bool in) {
    std::vector<int16_t> out(kValues);
    for (uint32_t i = 0; i < kValues; ++i) {
      const float g = in ? AudioOutputSpeech::FadeIn(static_cast<int>(i))
                         : AudioOutputSpeech::FadeOut(static_cast<int>(i));
      out[i] = static_cast<int16_t>(frame[i] * g);
    }
    return out;
  }
  static std::vector<int16_t> Frame(const AudioOutputSpeech& s) {
    // The first kValues of the buffer, which hold the frame written by the last fillFrame.
    return std::vector<int16_t>(s.buffer.begin(), s.buffer.begin() + kValues);
  }

  RemoteAudioOutputPtr record;
};

TEST(SpeechWindows, FadeInRisesFromZeroAndFadeOutFallsToZero) {
  EXPECT_EQ(AudioOutputSpeech::FadeIn(0), 0.0f);
  EXPECT_EQ(AudioOutputSpeech::FadeOut(1919), 0.0f);
  EXPECT_LT(AudioOutputSpeech::FadeIn(1919), 1.0f);
  EXPECT_GT(AudioOutputSpeech::FadeIn(1919), 0.999f);
  // The windows mirror each other: FadeIn(i) equals FadeOut(1919 − i), so index 700 pairs with
  // 1219.
  EXPECT_FLOAT_EQ(AudioOutputSpeech::FadeIn(700), AudioOutputSpeech::FadeOut(1919 - 700));
}

TEST_F(SpeechTest, PayloadValidation) {
  const std::vector<uint8_t> frame = TheSpeaker().Entries(0, 1);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool accepted;
  } cases[] = {
      {"one entry", {0, 3, 1, 2, 3}, true},
      {"one entry and the end marker", {0, 3, 1, 2, 3, 0}, true},
      {"length beyond the bytes left", {0, 5, 1, 2}, false},
      {"a second length beyond the bytes left", {0, 1, 9, 4, 1}, false},
      {"only the first byte", {0}, false},
      {"a real frame", frame, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto speech = Make();
    EXPECT_EQ(speech->addFrames(c.data, 0), c.accepted);
    // An accepted call queues exactly one packet, however many entries it carries.
    EXPECT_EQ(speech->jitterAvailable(), c.accepted ? 1 : 0);
  }
}

TEST_F(SpeechTest, PacketsOfThreeFramesPlayBackToBackAndTheFirstFrameIsFadedIn) {
  const Speaker& sp = TheSpeaker();
  auto speech = Make();
  for (int p = 0; p < 3; ++p) ASSERT_TRUE(speech->addFrames(sp.Entries(3 * p, 3), 3 * p));
  for (int f = 0; f < 9; ++f) {
    SCOPED_TRACE(f);
    ASSERT_TRUE(speech->fillFrame(kValues));
    EXPECT_EQ(speech->missed(), 0);
    // Only frame 0 of the spurt is faded in. Frames 1 to 8 match the reference decoding exactly.
    EXPECT_EQ(Frame(*speech), f == 0 ? Faded(sp.decoded[0], true) : sp.decoded[f]);
  }
  // The buffer still holds frame 8 after the last fill.
  EXPECT_EQ(Frame(*speech)[0], sp.decoded[8][0]);
  EXPECT_GT(record->levelPeak.load(), 0.0f);
}

TEST_F(SpeechTest, EndMarkerEndsTheSpurtFadedOut) {
  const Speaker& sp = TheSpeaker();
  auto speech = Make();
  ASSERT_TRUE(speech->addFrames(sp.Entries(0, 1, /*endMarker=*/true), 0));
  // The last frame of a packet that carries the end marker ends the spurt. It is the first
  // frame played too, so only the fade-out applies.
  EXPECT_FALSE(speech->fillFrame(kValues));
  EXPECT_EQ(Frame(*speech), Faded(sp.decoded[0], false));
}

// Once the queue is empty, two fills repeat the last frame and return true. The third fill fades
// that frame out and returns false, and missed() reaches 3.
TEST_F(SpeechTest, ThreeMissingFramesEndTheSpurtAndRepeatTheLastFrame) {
  const Speaker& sp = TheSpeaker();
  auto speech = Make();
  ASSERT_TRUE(speech->addFrames(sp.Entries(0, 3), 0));
  for (int f = 0; f < 3; ++f) ASSERT_TRUE(speech->fillFrame(kValues));
  const std::vector<int16_t> last = Frame(*speech);
  ASSERT_EQ(last, sp.decoded[2]);
  EXPECT_TRUE(speech->fillFrame(kValues));
  EXPECT_EQ(Frame(*speech), last);
  EXPECT_TRUE(speech->fillFrame(kValues));
  EXPECT_EQ(Frame(*speech), last);
  EXPECT_FALSE(speech->fillFrame(kValues));
  EXPECT_EQ(Frame(*speech), Faded(last, false));
  EXPECT_EQ(speech->missed(), 3);
}

TEST_F(SpeechTest, NewSpurtIsHeldBackWhileFewerPacketsThanUsualAreQueued) {
  const Speaker& sp = TheSpeaker();
  struct Case {
    int queued;
    int held;
  } cases[] = {{1, 19}, {2, 19}, {3, 0}, {4, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.queued);
    // Set before the source is made. With this value, one or two queued packets give 19 silent
    // fills that leave the queue untouched before the faded-in first frame. Three or more packets
    // play at once.
    record->availablePeak = 3.7f;
    auto speech = Make();
    for (int p = 0; p < c.queued; ++p) ASSERT_TRUE(speech->addFrames(sp.Entries(3 * p, 3), 3 * p));
    for (int f = 0; f < c.held; ++f) {
      ASSERT_TRUE(speech->fillFrame(kValues));
      ASSERT_EQ(Frame(*speech), std::vector<int16_t>(kValues, 0)) << f;
      ASSERT_EQ(speech->jitterAvailable(), c.queued);
    }
    ASSERT_TRUE(speech->fillFrame(kValues));
    EXPECT_EQ(Frame(*speech), Faded(sp.decoded[0], true));
  }
}

// The packet with sequence 6 arrives before sequence 3, yet frames 1 to 8 still come out in order.
// Frame 0 is faded in, so it is not compared.
TEST_F(SpeechTest, ReorderedPacketsPlayInSequenceOrder) {
  const Speaker& sp = TheSpeaker();
  auto speech = Make();
  ASSERT_TRUE(speech->addFrames(sp.Entries(0, 3), 0));
  ASSERT_TRUE(speech->addFrames(sp.Entries(6, 3), 6));
  ASSERT_TRUE(speech->addFrames(sp.Entries(3, 3), 3));
  for (int f = 0; f < 9; ++f) {
    ASSERT_TRUE(speech->fillFrame(kValues));
    if (f > 0) {
      EXPECT_EQ(Frame(*speech), sp.decoded[f]) << f;
    }
  }
}

// Counts the calls to the loopback deliver function installed by the test.
int g_delivers = 0;
void CountDeliver() { ++g_delivers; }

TEST_F(SpeechTest, OnlyTheLoopbackSpeakerPullsTheLoopbackQueue) {
  const RemoteAudioRegistry::LoopbackDeliverFn saved = RemoteAudioRegistry::LoopbackDeliver();
  RemoteAudioRegistry::SetLoopbackDeliver(&CountDeliver);
  struct Case {
    RemoteAudioOutputPtr record;
    int delivers;
  } cases[] = {{record, 0}, {RemoteAudioRegistry::LoopbackRecord(), 2}};
  for (const Case& c : cases) {
    g_delivers = 0;
    AudioOutputSpeech speech(0, c.record, 48000);
    EXPECT_EQ(speech.name, c.record->name);
    speech.fillFrame(kValues);
    speech.fillFrame(kValues);
    EXPECT_EQ(g_delivers, c.delivers);
  }
  // Puts back the deliver function that was installed before the test.
  RemoteAudioRegistry::SetLoopbackDeliver(saved);
  EXPECT_EQ(RemoteAudioRegistry::LoopbackRecord()->name, u"Loopy");
}

}  // namespace
