// Encoded-audio payload: the variable-length integer, payload writing and reading, and the
// walk over frame entries.
#include "Audio/AudioPayload.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace AudioPayload;

// Encodes v into a scratch buffer and returns only the bytes the stream advanced over.
Bytes WriteVar(uint32_t v) {
  uint8_t buffer[8] = {};
  FrameStream stream = FrameStream::ForWriting(buffer, sizeof(buffer));
  stream.writeVarUInt(v);
  EXPECT_TRUE(stream.ok());
  return Bytes(buffer, buffer + stream.position());
}

struct VarIntCase {
  Bytes bytes;
  int32_t value;
  // Set when the stream ran out before the integer was complete.
  bool ok;             // false when the input ended inside the integer
  bool writerProduces; // the writer's shortest form of (uint32_t)value is exactly `bytes`
};

TEST(WireVarInt, EncodesShortestFormAndDecodesEveryForm) {
  const VarIntCase cases[] = {
      {{0x00}, 0, true, true},
      {{0x7F}, 0x7F, true, true},
      {{0x80, 0x80}, 0x80, true, true},
      {{0xBF, 0xFF}, 0x3FFF, true, true},
      {{0xC0, 0x40, 0x00}, 0x4000, true, true},
      {{0xDF, 0xFF, 0xFF}, 0x1FFFFF, true, true},
      {{0xE0, 0x20, 0x00, 0x00}, 0x200000, true, true},
      {{0xEF, 0xFF, 0xFF, 0xFF}, (1 << 28) - 1, true, true},
      {{0xF0, 0x10, 0x00, 0x00, 0x00}, 1 << 28, true, true},
      {{0xF0, 0xFF, 0xFF, 0xFF, 0xFF}, -1, true, true},  // 0xFFFFFFFF
      // Forms only a reader meets.
      {{0xF4, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02}, 2, true, false},
      {{0xF8, 0x05}, ~5, true, false},
      {{0xF8, 0xF8, 0x05}, 5, true, false},
      {{0xFE}, ~2, true, false},
      {{0xFC}, -1, true, false},
      {{0xFF}, -4, true, false},
      // Truncated input: missing bytes read as 0.
      {{0x9F}, 0x1F00, false, false},
      {{0xE0, 0x01}, 0x10000, false, false},
      {{0xF8}, ~0, false, false},
      {{0xF4, 0x01, 0x02}, 0, false, false},
      {{}, 0, false, false},
  };
  for (const VarIntCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.bytes));
    FrameStream in = FrameStream::ForReading(c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    EXPECT_EQ(in.readVarInt(), c.value);
    EXPECT_EQ(in.ok(), c.ok);
    // Even on truncated input the position stops at the end of the input, never beyond it.
    EXPECT_EQ(in.position(), c.bytes.size());
    if (c.writerProduces) {
      // The writer must reproduce the exact bytes, and VarUIntSize must predict their count.
      EXPECT_EQ(WriteVar(static_cast<uint32_t>(c.value)), c.bytes);
      EXPECT_EQ(VarUIntSize(static_cast<uint32_t>(c.value)), c.bytes.size());
    }
  }
}

// 1 << 20 complement prefixes followed by 5: an even number of complements gives back 5.
TEST(WireVarInt, LongComplementRunCostsNoStack) {
  // Hostile input: a megabyte of complement prefixes ends without recursion.
  Bytes bytes(1 << 20, 0xF8);
  bytes.push_back(0x05);
  FrameStream in = FrameStream::ForReading(bytes.data(), static_cast<uint32_t>(bytes.size()));
  EXPECT_EQ(in.readVarInt(), 5);  // an even number of complements
  EXPECT_TRUE(in.ok());
}

TEST(WireFrameStream, WritingPastTheEndCountsOverflowAndKeepsTheBuffer) {
  uint8_t buffer[4] = {0xAA, 0xAA, 0xAA, 0xAA};
  FrameStream out = FrameStream::ForWriting(buffer, 2);
  // 0x4000 takes three bytes; the two that fit are written and the third is counted in overflow.
  out.writeVarUInt(0x4000);  // 3 bytes into 2
  EXPECT_FALSE(out.ok());
  EXPECT_EQ(out.position(), 2u);
  EXPECT_EQ(out.overflow(), 1u);
  // The leading bytes of the three-byte form landed even though the write as a whole failed.
  EXPECT_EQ(buffer[0], 0xC0);
  EXPECT_EQ(buffer[1], 0x40);
  EXPECT_EQ(buffer[2], 0xAA);  // nothing past the capacity

  const uint8_t frame[3] = {1, 2, 3};
  FrameStream partial = FrameStream::ForWriting(buffer, 4);
  partial.writeByte(9);
  // 1 + 3 bytes fill the 4-byte capacity exactly, so the stream is still ok.
  partial.writeBytes(frame, 3);  // fits exactly
  EXPECT_TRUE(partial.ok());
  // writeBytes is all or nothing: the three bytes that do not fit are counted, and none is
  // written.
  partial.writeBytes(frame, 3);  // no room: counted, nothing written
  EXPECT_EQ((Bytes(buffer, buffer + 4)), (Bytes{9, 1, 2, 3}));
  EXPECT_EQ(partial.overflow(), 3u);
  EXPECT_FALSE(partial.ok());
}

TEST(WireFrameStream, ReadBytesFailsWithoutAdvancing) {
  const uint8_t bytes[3] = {1, 2, 3};
  FrameStream in = FrameStream::ForReading(bytes, 3);
  // Two of three bytes are available; the next request for two finds only one and returns empty.
  EXPECT_EQ(in.readBytes(2).size(), 2u);
  EXPECT_TRUE(in.readBytes(2).empty());
  EXPECT_FALSE(in.ok());
  // The failed readBytes leaves the position at 2, so the one remaining byte can still be read.
  EXPECT_EQ(in.position(), 2u);
  EXPECT_EQ(in.readByte(), 3);
  // Reading past the end gives 0.
  EXPECT_EQ(in.readByte(), 0);
}

// A frame list entry: its length byte followed by that many fill bytes.
Bytes Frame(uint8_t length, uint8_t fill) {
  Bytes frame(1 + length, fill);
  frame[0] = length;
  return frame;
}

TEST(WirePayload, ThreeFramesAtSequence300Make426Bytes) {
  // 3 × (1 + 140) = 423 bytes of entries, plus the header byte and the two-byte sequence, gives
  // 426.
  const std::vector<Bytes> frames = {Frame(140, 0x11), Frame(140, 0x22), Frame(140, 0x33)};
  uint8_t out[kMaxPayloadBytes];
  const WriteResult written = WritePayload(kCodecCelt, 0, 300, frames, out);
  ASSERT_EQ(written.length, 426u);
  EXPECT_EQ(written.overflow, 0u);
  // The header byte is the codec shifted left by 5 ORed with the target, so codec kCodecCelt with
  // target 0 gives 0x00.
  EXPECT_EQ(out[0], 0x00);
  // 300 is 0x12C: the two-byte form puts 0x80 | 0x01 first, then 0x2C.
  EXPECT_EQ(out[1], 0x81);
  EXPECT_EQ(out[2], 0x2C);

  PayloadHeader header;
  ASSERT_TRUE(ReadPayloadHeader(out, written.length, &header));
  EXPECT_EQ(header.codecType, kCodecCelt);
  EXPECT_EQ(header.sequence, 300u);
  EXPECT_TRUE(header.sequenceOk);
  // Entries start after the header byte and the two sequence bytes.
  EXPECT_EQ(header.entriesOffset, 3u);

  // Playback walks [header byte, entries].
  FrameEntryWalker walker(out + header.entriesOffset - 1, written.length - header.entriesOffset + 1);
  std::span<const uint8_t> frame;
  for (const Bytes& expected : frames) {
    ASSERT_TRUE(walker.Next(&frame));
    EXPECT_EQ(Bytes(frame.begin(), frame.end()), Bytes(expected.begin() + 1, expected.end()));
  }
  // Once the bytes run out exactly, Next fails with kConsumed, which is not a talk-spurt end.
  EXPECT_FALSE(walker.Next(&frame));
  EXPECT_EQ(walker.end(), WalkEnd::kConsumed);
  EXPECT_FALSE(walker.EndsSpurt());
}

TEST(WirePayload, HeaderFieldsAndSequenceOnlyPayload) {
  uint8_t out[kMaxPayloadBytes];
  // No frames: only the header byte and the sequence, which fits in one byte, are written.
  const WriteResult written = WritePayload(1, 0x1F, 5, std::vector<Bytes>{}, out);
  ASSERT_EQ(written.length, 2u);
  PayloadHeader header;
  ASSERT_TRUE(ReadPayloadHeader(out, written.length, &header));
  // 1 << 5 is 0x20; ORed with target 0x1F gives 0x3F, and codec and target read back from it.
  EXPECT_EQ(header.header, 0x3F);
  EXPECT_EQ(header.codecType, 1);
  EXPECT_EQ(header.target, 0x1F);
  EXPECT_EQ(header.sequence, 5u);
  EXPECT_EQ(header.entriesOffset, 2u);

  // No frame: the end of the talk spurt.
  const uint8_t list[1] = {static_cast<uint8_t>(header.target)};
  // The walker skips its first byte as the header byte, so a one-byte list holds no entry.
  FrameEntryWalker walker(list, 1);
  // With no entry at all the walker ends with kNoEntry, which marks the end of the talk spurt.
  EXPECT_FALSE(walker.Next(nullptr));
  EXPECT_EQ(walker.end(), WalkEnd::kNoEntry);
  EXPECT_TRUE(walker.EndsSpurt());
}

TEST(WirePayload, ShortSequenceReadsZerosAndStillSucceeds) {
  // 0x40 is codec 2 with target 0; 0x9F opens a two-byte sequence whose second byte is missing.
  const uint8_t payload[2] = {0x40, 0x9F};
  PayloadHeader header;
  ASSERT_TRUE(ReadPayloadHeader(payload, 2, &header));
  EXPECT_EQ(header.codecType, 2);
  // The missing byte reads as 0, giving 0x1F00, and header reading still succeeds with sequenceOk
  // false.
  EXPECT_EQ(header.sequence, 0x1F00u);
  EXPECT_FALSE(header.sequenceOk);
  EXPECT_EQ(header.entriesOffset, 2u);
  // Zero length and null data both fail outright.
  EXPECT_FALSE(ReadPayloadHeader(payload, 0, &header));
  EXPECT_FALSE(ReadPayloadHeader(nullptr, 2, &header));
}

TEST(WirePayload, OverflowIsCountedAndPayloadKeptAsFarAsWritten) {
  // 8 frames need 1 + 2 + 8 * 141 = 1131 bytes; zero-length frames are skipped.
  std::vector<Bytes> frames(8, Frame(140, 0x5A));
  // A lone zero-length byte, which the writer drops, inserted among the eight real frames.
  frames.insert(frames.begin() + 3, Bytes{0});
  uint8_t out[kMaxPayloadBytes];
  const WriteResult written = WritePayload(kCodecCelt, 0, 300, frames, out);
  // The writer stops at the capacity and reports everything that did not fit as overflow.
  EXPECT_EQ(written.length, kMaxPayloadBytes);
  EXPECT_EQ(written.overflow, 1131u - kMaxPayloadBytes);
  // The eighth entry's length byte made it; the space after it is zero-filled.
  const uint32_t eighth = 3 + 7 * 141;
  EXPECT_EQ(out[eighth], 140);
  // The 140 frame bytes do not fit, so per the all-or-nothing writeBytes none is written and the
  // tail stays zero.
  for (uint32_t i = eighth + 1; i < kMaxPayloadBytes; ++i) ASSERT_EQ(out[i], 0) << i;

  // A frame list shorter than its length byte is padded with zeros.
  const WriteResult padded = WritePayload(kCodecCelt, 0, 0, std::vector<Bytes>{{3, 7}}, out);
  // The frame's length byte says 3 but only one data byte follows; two zero bytes pad it, for 1 +
  // 1 + 1 + 3 = 6.
  EXPECT_EQ(padded.length, 6u);
  EXPECT_EQ((Bytes(out, out + 6)), (Bytes{0, 0, 3, 7, 0, 0}));
}

struct WalkCase {
  const char* name;
  // The list under test gets a 0x00 header byte put in front of these entries.
  Bytes entries;  // after the header byte
  std::vector<uint32_t> frameLengths;
  WalkEnd end;
  // Length bytes the walker consumed, including a zero end marker and the length byte of a
  // truncated entry.
  uint32_t lengthBytes;
};

// A zero length byte ends the walk even when more bytes follow, and a length past the remaining
// bytes ends it as truncated.
TEST(WirePayload, WalkingFrameEntries) {
  const WalkCase cases[] = {
      {"one frame", {3, 'a', 'b', 'c'}, {3}, WalkEnd::kConsumed, 1},
      {"end marker", {3, 'a', 'b', 'c', 0}, {3}, WalkEnd::kZeroLength, 2},
      {"zero first", {0, 2, 'x', 'y'}, {}, WalkEnd::kZeroLength, 1},
      {"no entry", {}, {}, WalkEnd::kNoEntry, 0},
      {"truncated", {5, 'a', 'b'}, {}, WalkEnd::kTruncated, 1},
      {"truncated second", {1, 'a', 2, 'b'}, {1}, WalkEnd::kTruncated, 2},
      {"two frames", {1, 'a', 2, 'b', 'c'}, {1, 2}, WalkEnd::kConsumed, 2},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes list{0x00};
    list.insert(list.end(), c.entries.begin(), c.entries.end());
    FrameEntryWalker walker(list.data(), list.size());
    std::vector<uint32_t> lengths;
    std::span<const uint8_t> frame;
    while (walker.Next(&frame)) {
      // Each frame span must lie inside the list, since the walker returns views into it.
      ASSERT_GE(frame.data(), list.data());
      ASSERT_LE(frame.data() + frame.size(), list.data() + list.size());
      lengths.push_back(static_cast<uint32_t>(frame.size()));
    }
    EXPECT_EQ(lengths, c.frameLengths);
    EXPECT_EQ(walker.end(), c.end);
    EXPECT_EQ(walker.LengthBytesRead(), c.lengthBytes);
    EXPECT_FALSE(walker.Next(&frame));  // stays at the end
  }
  // A null list with zero length behaves like a list with no entry.
  FrameEntryWalker empty(nullptr, 0);
  EXPECT_FALSE(empty.Next(nullptr));
  EXPECT_EQ(empty.end(), WalkEnd::kNoEntry);
}

}  // namespace
