// The WAV analyser of the reference host: RIFF parsing, levels, frequency and the timing
// marks / drop-out detection behind the demo's latency figures.
#include "WavAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kRate = 48000;

void PutU32(std::vector<uint8_t>* b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutU16(std::vector<uint8_t>* b, uint16_t v) {
  b->push_back(static_cast<uint8_t>(v));
  b->push_back(static_cast<uint8_t>(v >> 8));
}
void PutTag(std::vector<uint8_t>* b, const char* tag) {
  for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(tag[i]));
}

struct Fmt {
  uint16_t format = 1, channels = 2, bits = 16;
  uint32_t rate = kRate;
};

// A RIFF image: fmt, an odd-sized LIST chunk (padded), then data. dataSize overrides the
// declared data size (an unfinished recording's placeholder).
std::vector<uint8_t> Image(const Fmt& f, const std::vector<int16_t>& interleaved,
                           bool oddChunk = true, uint32_t dataSize = 0,
                           size_t cutBytes = 0) {
  std::vector<uint8_t> b;
  PutTag(&b, "RIFF");
  PutU32(&b, 0xFFFFFFFF);
  PutTag(&b, "WAVE");
  PutTag(&b, "fmt ");
  PutU32(&b, 16);
  PutU16(&b, f.format);
  PutU16(&b, f.channels);
  PutU32(&b, f.rate);
  PutU32(&b, f.rate * f.channels * f.bits / 8);
  PutU16(&b, static_cast<uint16_t>(f.channels * f.bits / 8));
  PutU16(&b, f.bits);
  if (oddChunk) {
    PutTag(&b, "LIST");
    PutU32(&b, 3);
    b.insert(b.end(), {'a', 'b', 'c', 0});
  }
  PutTag(&b, "data");
  PutU32(&b, dataSize != 0 ? dataSize : static_cast<uint32_t>(interleaved.size() * 2));
  for (int16_t v : interleaved) PutU16(&b, static_cast<uint16_t>(v));
  b.resize(b.size() - cutBytes);
  return b;
}

TEST(WavParse, ReadsMonoAndStereoAcrossOtherChunksAndUnfinishedHeaders) {
  wav::Audio a;
  std::string error;
  const std::vector<int16_t> stereo = {100, 300, -200, -400, 32767, 32767};
  auto image = Image(Fmt{}, stereo);
  ASSERT_TRUE(wav::Parse(image.data(), image.size(), &a, &error)) << error;
  EXPECT_EQ(a.sampleRate, kRate);
  EXPECT_EQ(a.channels, 2);
  EXPECT_EQ(a.mono, (std::vector<int16_t>{200, -300, 32767}));

  Fmt mono;
  mono.channels = 1;
  mono.rate = 16000;
  image = Image(mono, {5, -6, 7}, false);
  ASSERT_TRUE(wav::Parse(image.data(), image.size(), &a, &error)) << error;
  EXPECT_EQ(a.sampleRate, 16000u);
  EXPECT_EQ(a.mono, (std::vector<int16_t>{5, -6, 7}));

  // Placeholder size and a half-written last frame: the whole frames that are there.
  image = Image(Fmt{}, stereo, true, 0xFFFFFFFF, 3);
  ASSERT_TRUE(wav::Parse(image.data(), image.size(), &a, &error)) << error;
  EXPECT_EQ(a.mono, (std::vector<int16_t>{200, -300}));
}

TEST(WavParse, RefusesWhatIsNot16BitPcm) {
  Fmt floatFormat;
  floatFormat.format = 3;
  Fmt eightBit;
  eightBit.bits = 8;
  Fmt threeChannels;
  threeChannels.channels = 3;
  const std::vector<std::vector<uint8_t>> bad = {
      Image(floatFormat, {1, 2}), Image(eightBit, {1, 2}), Image(threeChannels, {1, 2, 3}),
      std::vector<uint8_t>{'R', 'I', 'F', 'F'},
      [] {  // no data chunk
        auto b = Image(Fmt{}, {});
        b.resize(b.size() - 8);
        return b;
      }(),
      [] {  // an odd-sized last chunk without its pad byte, and no data
        auto b = Image(Fmt{}, {});
        b.resize(b.size() - 8);
        b.resize(b.size() - 1);
        return b;
      }(),
      [] {  // RIFX: not little-endian RIFF
        auto b = Image(Fmt{}, {1, 2});
        b[3] = 'X';
        return b;
      }()};
  for (size_t i = 0; i < bad.size(); ++i) {
    wav::Audio a;
    a.sampleRate = 99;
    std::string error;
    EXPECT_FALSE(wav::Parse(bad[i].data(), bad[i].size(), &a, &error)) << "case " << i;
    EXPECT_FALSE(error.empty()) << "case " << i;
    EXPECT_EQ(a.sampleRate, 99u) << "case " << i;
  }
}

// A tone like the virtual microphone's: round(peak sin(2 pi f n / rate)); with marks the
// first 10 ms of every second (counted from frame 0 of the tone) are silent. The tone
// starts `lead` frames into the signal.
std::vector<int16_t> Tone(double hz, int peak, double seconds, bool marks, size_t lead = 0) {
  std::vector<int16_t> s(lead, 0);
  const size_t n = static_cast<size_t>(seconds * kRate);
  for (size_t i = 0; i < n; ++i) {
    const bool silent = marks && i % kRate < kRate / 100;
    s.push_back(silent ? 0
                       : static_cast<int16_t>(std::lround(
                             peak * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate))));
  }
  return s;
}

TEST(WavLevels, RmsAndPeakInDbfs) {
  const auto tone = Tone(440, 8192, 1, false);
  EXPECT_NEAR(wav::RmsDbfs(tone, 0, tone.size()), -15.05, 0.05);
  EXPECT_NEAR(wav::PeakDbfs(tone, 0, tone.size()), -12.04, 0.05);
  const std::vector<int16_t> full(100, -32768);
  EXPECT_NEAR(wav::RmsDbfs(full, 0, 100), 0.0, 1e-9);
  const std::vector<int16_t> silence(100, 0);
  EXPECT_EQ(wav::RmsDbfs(silence, 0, 100), -120.0);
  EXPECT_EQ(wav::PeakDbfs(silence, 0, 100), -120.0);
  EXPECT_EQ(wav::RmsDbfs(tone, 10, 10), -120.0);  // empty span
  // end past the signal is clamped: the level of the last 480 frames
  EXPECT_NEAR(wav::RmsDbfs(tone, tone.size() - 480, tone.size() + 1000), -15.05, 0.1);
}

TEST(WavFrequency, FindsTheStrongestToneToOneHertz) {
  for (double hz : {97.0, 440.0, 660.0, 1234.0, 3999.0}) {
    const auto s = Tone(hz, 8192, 1.5, true);
    EXPECT_NEAR(wav::DominantFrequency(s, kRate, 0, s.size()), hz, 1.0) << hz;
  }
  // The louder of two voices wins; a short span or silence gives 0.
  auto mix = Tone(660, 8000, 1, false);
  const auto quiet = Tone(440, 2000, 1, false);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] = static_cast<int16_t>(mix[i] + quiet[i]);
  EXPECT_NEAR(wav::DominantFrequency(mix, kRate, 0, mix.size()), 660, 1.0);
  EXPECT_EQ(wav::DominantFrequency(mix, kRate, 0, 100), 0.0);
  EXPECT_EQ(wav::DominantFrequency(std::vector<int16_t>(kRate, 0), kRate, 0, kRate), 0.0);
}

TEST(WavGaps, MarksAreFoundWhereTheToneHadThemAndDropOutsApart) {
  const size_t lead = 12345;  // the listener's speakers ran before the speaker was heard
  for (double hz : {100.0, 440.0, 660.0}) {
    auto s = Tone(hz, 8192, 5.3, true, lead);
    // A 40 ms drop-out at 2.5 s and a lone 10 ms one at 3.4 s, off the marks' beat.
    std::fill_n(s.begin() + lead + 2 * kRate + kRate / 2, kRate / 25, 0);
    std::fill_n(s.begin() + lead + 3 * kRate + 2 * kRate / 5, kRate / 100, 0);
    const wav::GapReport r = wav::FindGaps(s, kRate, true);
    ASSERT_TRUE(r.toneFound) << hz;
    EXPECT_NEAR(r.toneRmsDbfs, -15.05, 0.5) << hz;
    // The first mark sits at the tone's frame 0, before anything loud: not inside the tone.
    ASSERT_EQ(r.markOnsets.size(), 5u) << hz;
    for (size_t k = 0; k < r.markOnsets.size(); ++k) {
      EXPECT_NEAR(static_cast<double>(r.markOnsets[k]), lead + (k + 1) * double{kRate}, 48)
          << hz << " mark " << k;
    }
    EXPECT_EQ(r.gapCount, 2u) << hz;
    EXPECT_NEAR(static_cast<double>(r.longestGapFrames), kRate / 25, 4 * 48) << hz;
    EXPECT_NEAR(static_cast<double>(r.longestGapStart), lead + 2.5 * kRate, 3 * 48) << hz;

    // Without marks expected, every mark is a gap too.
    const wav::GapReport plain = wav::FindGaps(s, kRate, false);
    EXPECT_TRUE(plain.markOnsets.empty());
    EXPECT_EQ(plain.gapCount, 7u) << hz;
  }
}

TEST(WavGaps, SilenceAndAnEvenToneHaveNeitherMarksNorGaps) {
  const wav::GapReport silent = wav::FindGaps(std::vector<int16_t>(kRate, 3), kRate, true);
  EXPECT_FALSE(silent.toneFound);
  const auto tone = Tone(1000, 300, 3, false);  // quiet but well above the floor
  const wav::GapReport r = wav::FindGaps(tone, kRate, true);
  EXPECT_TRUE(r.toneFound);
  EXPECT_TRUE(r.markOnsets.empty());
  EXPECT_EQ(r.gapCount, 0u);
  EXPECT_EQ(r.longestGapFrames, 0u);
}

}  // namespace
