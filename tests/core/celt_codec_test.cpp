// CELT wrapper: constant-rate frame size, a sine through encoder, payload and decoder, and
// the single process-wide instance.
#include "Audio/AudioPayload.h"
#include "Audio/CELTCodec.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>
#include <vector>

namespace {

using namespace CeltParams;

// A stereo sine: `leftHz` on the left channel, `rightHz` on the right, continuing across
// frames from sample `start`.
void Sine(int16_t* pcm, int start, double leftHz, double rightHz, double amplitude) {
  // Time comes from the absolute sample index `start + i`, so a caller that advances `start` by
  // one frame per call gets a sine whose phase carries on across frames. The cast truncates toward
  // zero, so `amplitude` must stay inside the int16_t range.
  constexpr double kTwoPi = 6.283185307179586;
  for (int i = 0; i < kFrameSamples; ++i) {
    const double t = static_cast<double>(start + i) / kSampleRate;
    pcm[2 * i] = static_cast<int16_t>(amplitude * std::sin(kTwoPi * leftHz * t));
    pcm[2 * i + 1] = static_cast<int16_t>(amplitude * std::sin(kTwoPi * rightHz * t));
  }
}

// Each test takes a fresh encoder and decoder from the one shared codec instance, and TearDown
// hands both back to it.
struct CodecFixture : ::testing::Test {
  void SetUp() override {
    codec = CELTCodec::instance();
    // A null mode means the codec could not set itself up; the message printed is the reason the
    // codec reports, and the fatal assertion keeps the test body from running.
    ASSERT_NE(codec->mode(), nullptr) << codec->modeError();
    encoder = codec->createEncoder();
    decoder = codec->createDecoder();
    ASSERT_NE(encoder, nullptr);
    ASSERT_NE(decoder, nullptr);
  }
  void TearDown() override {
    codec->destroyEncoder(encoder);
    codec->destroyDecoder(decoder);
  }
  CELTCodec* codec = nullptr;
  OpusCustomEncoder* encoder = nullptr;
  OpusCustomDecoder* decoder = nullptr;
};

TEST_F(CodecFixture, ConstantBitRateFrameSizes) {
  struct Case {
    int bitRate;
    int result;
  };
  // Frames longer than a payload's length byte holds are refused.
  const Case cases[] = {{kDefaultBitRate, 140},
                        {32000, CbrFrameBytes(32000)},
                        {96000, CbrFrameBytes(96000)},
                        {128000, CELTCodec::kErrFrameTooLong}};
  // One encoder serves all four rates in turn, so its state carries from one rate to the next.
  std::vector<int16_t> pcm(kFrameValues);
  uint8_t out[kMaxCompressedBytes];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bitRate);
    // Frames 0 and 1 are silent, and frames 2 to 5 get amplitudes of 2000, 3000, 4000 and 5000. At
    // a constant bit rate, every frame must still give exactly `c.result` bytes, or the refusal
    // code for 128000.
    for (int frame = 0; frame < 6; ++frame) {
      // Silence, a tone and a loud tone must all come out the same size.
      Sine(pcm.data(), frame * kFrameSamples, 440, 1500, frame < 2 ? 0 : 1000.0 * frame);
      EXPECT_EQ(codec->encodeFrame(encoder, pcm.data(), c.bitRate, out), c.result);
    }
  }
}

// Root mean square of one channel of an interleaved stereo frame, where `channel` 0 is left and 1
// is right.
double Rms(const int16_t* pcm, int channel) {
  double sum = 0;
  for (int i = 0; i < kFrameSamples; ++i) sum += double(pcm[2 * i + channel]) * pcm[2 * i + channel];
  return std::sqrt(sum / kFrameSamples);
}

// Counts the sign changes between neighbouring samples of one channel. A zero sample counts as
// non-negative.
int ZeroCrossings(const int16_t* pcm, int channel) {
  int crossings = 0;
  for (int i = 1; i < kFrameSamples; ++i) {
    if ((pcm[2 * (i - 1) + channel] < 0) != (pcm[2 * i + channel] < 0)) ++crossings;
  }
  return crossings;
}

// Runs the full path: encoder, then length-prefixed entries, then payload writer, payload reader,
// entry walker and decoder. It checks pitch and level per channel.
TEST_F(CodecFixture, SineSurvivesEncoderPayloadAndDecoder) {
  constexpr double kAmplitude = 8000;
  constexpr double kLeftHz = 500, kRightHz = 1000;
  constexpr int kPayloads = 6;
  int16_t pcm[kFrameValues];
  int sample = 0;
  // `sample` moves on by one frame for each encoded frame, so the sine runs on without a break
  // across all six payloads.
  for (int p = 0; p < kPayloads; ++p) {
    // Sender: three frames into one payload.
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 0; f < 3; ++f, sample += kFrameSamples) {
      Sine(pcm, sample, kLeftHz, kRightHz, kAmplitude);
      // Byte 0 of each entry is kept for the length prefix, and the encoder writes just after it.
      std::vector<uint8_t> entry(1 + kMaxCompressedBytes);
      const int length = codec->encodeFrame(encoder, pcm, kDefaultBitRate, entry.data() + 1);
      ASSERT_GT(length, 0);
      // The length fits in one byte because encodeFrame refuses any frame longer than a length
      // byte holds.
      entry[0] = static_cast<uint8_t>(length);
      entry.resize(1 + length);
      frames.push_back(std::move(entry));
    }
    uint8_t payload[AudioPayload::kMaxPayloadBytes];
    const auto written =
        AudioPayload::WritePayload(AudioPayload::kCodecCelt, 0, p * 3, frames, payload);
    // Two bytes come before the entries, and each entry is 1 length byte plus the 140 bytes the
    // default rate gives. So the total is 2 + 3 * 141 = 425.
    ASSERT_EQ(written.length, 1 + 1 + 3 * 141u);

    // Receiver: header, walk, decode.
    AudioPayload::PayloadHeader header;
    ASSERT_TRUE(AudioPayload::ReadPayloadHeader(payload, written.length, &header));
    // The sequence is the index of the payload's first frame, so payloads carry 0, 3, 6 and so on.
    EXPECT_EQ(header.sequence, static_cast<uint32_t>(p * 3));
    AudioPayload::FrameEntryWalker walker(payload + header.entriesOffset - 1,
                                          written.length - header.entriesOffset + 1);
    std::span<const uint8_t> frame;
    int decoded = 0;
    while (walker.Next(&frame)) {
      ASSERT_EQ(codec->decodeFrame(decoder, frame.data(), static_cast<int>(frame.size()), pcm),
                kFrameSamples);
      // The first payload's three frames are still decoded, which builds up decoder state, but
      // they are not checked.
      if (p == 0) continue;  // let the codec settle
      for (int ch = 0; ch < 2; ++ch) {
        SCOPED_TRACE(ch);
        const double hz = ch == 0 ? kLeftHz : kRightHz;
        // A sine crosses zero twice per cycle, so a frame of N samples at rate R should show about
        // 2 * hz * N / R crossings. For the left channel that is 1000 * N / R.
        const int expected = static_cast<int>(2 * hz * kFrameSamples / kSampleRate);
        EXPECT_NEAR(ZeroCrossings(pcm, ch), expected, 2);
        // A sine of amplitude 8000 has an RMS of 8000 / sqrt(2), about 5657, and the test allows
        // 20 percent either way.
        EXPECT_NEAR(Rms(pcm, ch), kAmplitude / std::sqrt(2.0), 0.2 * kAmplitude / std::sqrt(2.0));
      }
      ++decoded;
    }
    // kConsumed says the walker stopped exactly at the payload's end, with no bytes left over or
    // cut short.
    EXPECT_EQ(walker.end(), AudioPayload::WalkEnd::kConsumed);
    // Payload 0 is skipped by the `continue` before `++decoded`, so it counts 0 frames; every
    // later payload counts all 3.
    EXPECT_EQ(decoded, p == 0 ? 0 : 3);
  }
}

// Null encoder or decoder handles give OPUS_BAD_ARG. The check on `pcm[0]` shows that the refused
// decode wrote nothing into the output.
TEST_F(CodecFixture, RefusesMissingCodecObjects) {
  int16_t pcm[kFrameValues] = {};
  pcm[0] = 1234;
  uint8_t out[kMaxCompressedBytes];
  EXPECT_EQ(codec->encodeFrame(nullptr, pcm, kDefaultBitRate, out), OPUS_BAD_ARG);
  EXPECT_EQ(codec->decodeFrame(nullptr, out, 140, pcm), OPUS_BAD_ARG);
  EXPECT_EQ(pcm[0], 1234);
  // A lost frame (no data) is concealed, not an error.
  EXPECT_EQ(codec->decodeFrame(decoder, nullptr, 0, pcm), kFrameSamples);
}

// Eight threads are held at a countdown barrier and then all call `instance()` together, so the
// first use of the singleton is raced.
TEST(CeltInstance, ConcurrentFirstUseYieldsOneInstance) {
  constexpr int kThreads = 8;
  std::atomic<int> waiting{kThreads};
  std::vector<CELTCodec*> seen(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread counts itself in and then spins until every thread has arrived. This releases
      // them as close together as possible.
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      seen[i] = CELTCodec::instance();
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_NE(seen[0], nullptr);
  for (CELTCodec* codec : seen) EXPECT_EQ(codec, seen[0]);
  // A call made after the race still returns the same pointer.
  EXPECT_EQ(seen[0], CELTCodec::instance());
  EXPECT_NE(seen[0]->mode(), nullptr);
}

}  // namespace
