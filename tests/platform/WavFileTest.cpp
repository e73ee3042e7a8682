/*
 * Checks the WAV writer and parser: a write-then-read round trip with and without a fact chunk,
 * the exact byte layout of an empty file, skipping of unknown chunks, and refusal of malformed
 * input. ValidFile is the baseline that the malformed cases corrupt one field at a time. Its
 * offsets (fmt fields from 20, the data size at 40, samples from 44) are the ones those cases
 * patch.
 */
#include "audio/WavFile.h"

#include "platform/TestUtil.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace platform::audio {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Reads four bytes in host byte order.
uint32_t U32At(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}

// A well-formed 48 kHz stereo file with 2 frames, as raw bytes.
std::string ValidFile() {
  std::string b = "RIFF";
  auto u32 = [&](uint32_t v) { b.append(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](uint16_t v) { b.append(reinterpret_cast<const char*>(&v), 2); };
  // The RIFF size leaves out the 8-byte RIFF header: 36 header bytes after it plus 8 data bytes.
  u32(36 + 8);
  b += "WAVEfmt ";
  u32(16);
  u16(1);
  u16(2);
  u32(48000);
  // Byte rate 48000 × 4 and block align 4, for two 16-bit channels.
  u32(192000);
  u16(4);
  u16(16);
  b += "data";
  u32(8);
  b.append("\x01\x00\x02\x00\x03\x00\x04\x00", 8);
  return b;
}

TEST(WavFileTest, RoundTripKeepsFormatAndSamplesWithAndWithoutFactChunk) {
  test::TempDir dir;
  const std::vector<uint8_t> frames = test::RampFrames(1001, 7);
  for (bool fact : {false, true}) {
    const std::string path = dir.File(fact ? "fact.wav" : "plain.wav");
    WavWriter writer;
    ASSERT_TRUE(writer.Open(path, WavFormat{}, fact, nullptr));
    ASSERT_TRUE(writer.Append(frames.data(), 1000));
    // The 4004-byte body goes in as two appends, 1000 bytes then 3004, so both pieces must end up
    // joined in the file.
    ASSERT_TRUE(writer.Append(frames.data() + 1000, frames.size() - 1000));
    ASSERT_TRUE(writer.Close());
    EXPECT_FALSE(writer.Close());  // nothing open any more

    WavData read;
    std::string error;
    ASSERT_TRUE(ReadWavFile(path, &read, &error)) << error;
    EXPECT_EQ(read.format.channels, 2);
    EXPECT_EQ(read.format.sampleRate, 48000u);
    EXPECT_EQ(read.samples, frames);
    const std::string raw = ReadAll(path);
    // After Close, the RIFF size is patched to the file length less 8.
    EXPECT_EQ(U32At(raw, 4), raw.size() - 8);
    if (fact) {
      EXPECT_EQ(U32At(raw, 44), 1001u);  // frame count
    }
  }
}

TEST(WavFileTest, EmptyRecordingWithFactChunkHasTheDebugFileLayout) {
  test::TempDir dir;
  const std::string path = dir.File("debug.wav");
  WavWriter writer;
  ASSERT_TRUE(writer.Open(path, WavFormat{}, true, nullptr));
  std::string open = ReadAll(path);
  // 12 bytes of RIFF header, 24 of fmt, 12 of fact and 8 of data header.
  ASSERT_EQ(open.size(), 56u);
  EXPECT_EQ(U32At(open, 44), 0xFFFFFFFFu);  // frame count unknown while open
  ASSERT_TRUE(writer.Close());
  const std::string done = ReadAll(path);
  ASSERT_EQ(done.size(), 56u);
  EXPECT_EQ(done.substr(0, 4), "RIFF");
  EXPECT_EQ(U32At(done, 4), 48u);
  EXPECT_EQ(done.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(U32At(done, 16), 16u);
  EXPECT_EQ(done.substr(36, 4), "fact");
  EXPECT_EQ(U32At(done, 44), 0u);
  EXPECT_EQ(done.substr(48, 4), "data");
  EXPECT_EQ(U32At(done, 52), 0u);
}

TEST(WavFileTest, SkipsUnknownChunksWithTheirPadByte) {
  std::string b = ValidFile();
  // An odd-sized unknown chunk with its pad byte before "data".
  const size_t dataAt = b.find("data");
  // A 4-byte id, size 3, three bytes and a pad byte make 12 bytes, so the RIFF size becomes 44 +
  // 12 = 56.
  b.insert(dataAt, std::string("LIST\x03\x00\x00\x00" "abc\x00", 12));
  b.replace(4, 4, std::string("\x38\x00\x00\x00", 4));
  WavData wav;
  std::string error;
  ASSERT_TRUE(ParseWav(b, &wav, &error)) << error;
  EXPECT_EQ(wav.samples.size(), 8u);
  // The fourth 16-bit sample, bytes 04 00, survives the skip.
  EXPECT_EQ(test::SampleAt(wav.samples, 3), 4);
}

TEST(WavFileTest, RejectsMalformedFiles) {
  const std::string good = ValidFile();
  auto with = [&](size_t at, const std::string& bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"not RIFF", with(0, "RIFX")},
      {"not WAVE", with(8, "AVI ")},
      {"no fmt", with(12, "junk")},
      {"fmt too short", with(16, std::string("\x0E\x00\x00\x00", 4))},
      {"float format", with(20, std::string("\x03\x00", 2))},
      {"8-bit", with(34, std::string("\x08\x00", 2))},
      {"zero channels", with(22, std::string("\x00\x00", 2))},
      {"bad block align", with(32, std::string("\x06\x00", 2))},
      {"bad byte rate", with(28, std::string("\x00\x00\x00\x00", 4))},
      {"data past end", with(40, std::string("\x10\x00\x00\x00", 4))},
      {"no data", good.substr(0, 36)},
      {"partial frame", with(40, std::string("\x06\x00\x00\x00", 4)).substr(0, 50)},
  };
  // Each case breaks one rule, for example block align 6 instead of 4, a data size of 16 with only
  // 8 bytes present, or a data size of 6 that is not a whole number of 4-byte frames. Every
  // refusal must also set an error message.
  for (const Case& c : cases) {
    WavData wav;
    std::string error;
    EXPECT_FALSE(ParseWav(c.bytes, &wav, &error)) << c.what;
    EXPECT_FALSE(error.empty()) << c.what;
  }
  WavData wav;
  EXPECT_FALSE(ReadWavFile("/nonexistent/dir/file.wav", &wav, nullptr));
}

}  // namespace
}  // namespace platform::audio
