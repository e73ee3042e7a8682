// Media packets: build and parse round trips, malformed bodies, the split of a frame payload
// into pieces, and the CRC-32 of the frame trailer.
#include "AudioPacket.h"
#include "Video/ClsCrc32.h"
#include "VideoPacket.h"
#include "VideoPiecePacket.h"

#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Packet.h>

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Takes ownership of one packet reference.
Bytes Serialise(Packet* packet) {
  // A null packet is reported and gives an empty byte vector, so the caller's later checks fail
  // instead of crashing.
  EXPECT_NE(packet, nullptr);
  if (!packet) return {};
  Bytes bytes(packet->Buffer(), packet->Buffer() + packet->Length());
  // Copies the bytes out before dropping the reference the builder handed over.
  packet->RemoveReference();
  return bytes;
}

template <class P>
bool Parse(P* parsed, const Bytes& bytes) {
  // The reader reads from the caller's bytes, so those bytes must outlive any parsed packet that
  // borrows from them.
  Packet reader(-1, 0);
  if (!reader.Attach(bytes.data(), bytes.size())) return false;
  // parserPacket reports success as nonzero.
  return parsed->parserPacket(&reader) != 0;
}

Bytes Counting(uint32_t n, uint8_t start = 0) {
  Bytes bytes(n);
  // Bytes run start, start+1, …, wrapping after 255, so a misplaced byte shows up as a mismatch.
  std::iota(bytes.begin(), bytes.end(), start);
  return bytes;
}

TEST(WirePacket, AudioRoundTrip) {
  const Bytes payload = Counting(426);
  const Bytes wire = Serialise(AudioPacket::Build(payload.data(), 426));
  // Assuming a 6-byte header, the payload sits at offset 10: header, then the 4-byte length, then
  // 426 bytes.
  ASSERT_EQ(wire.size(), BinaryPacket::kHeaderSize + 4 + 426);
  uint16_t type = 0;
  ASSERT_TRUE(BinaryPacket::PeekType(wire.data(), wire.size(), &type));
  EXPECT_EQ(type, AudioPacket::kType);
  // The length field is big-endian right after the header.
  EXPECT_EQ((Bytes(wire.begin() + 6, wire.begin() + 10)), (Bytes{0, 0, 0x01, 0xAA}));

  AudioPacket parsed;
  ASSERT_TRUE(Parse(&parsed, wire));
  EXPECT_EQ(parsed.Type(), AudioPacket::kType);
  ASSERT_EQ(parsed.PayloadLength(), 426u);
  // The parsed audio payload points into the received buffer rather than a copy, so it is only
  // valid while wire is alive.
  EXPECT_EQ(parsed.Payload(), wire.data() + 10);  // borrowed in place
  EXPECT_EQ(Bytes(parsed.Payload(), parsed.Payload() + 426), payload);

  // A payload one byte over the limit makes Build return null.
  EXPECT_EQ(AudioPacket::Build(payload.data(), AudioPacket::kMaxPayloadBytes + 1), nullptr);
}

TEST(WirePacket, VideoRoundTrip) {
  const Bytes payload = Counting(VideoPacket::kMaxWholePayload, 7);
  const Bytes wire = Serialise(VideoPacket::Build(true, 70000, 69990, payload.data(), 529));
  // The video fixed part is 13 bytes: key flag, 4-byte iSeqNum, 4-byte KeySeqNum and 4-byte
  // length.
  ASSERT_EQ(wire.size(), BinaryPacket::kHeaderSize + 13 + 529);
  VideoPacket parsed;
  ASSERT_TRUE(Parse(&parsed, wire));
  EXPECT_EQ(parsed.Type(), VideoPacket::kType);
  EXPECT_EQ(parsed.keyFlag(), 1);
  EXPECT_EQ(parsed.iSeqNum(), 70000u);
  EXPECT_EQ(parsed.KeySeqNum(), 69990u);
  ASSERT_EQ(parsed.PayloadLength(), 529u);
  EXPECT_EQ(Bytes(parsed.Payload(), parsed.Payload() + 529), payload);
  // 529 is the largest whole-frame payload; one more byte is refused.
  EXPECT_EQ(VideoPacket::Build(false, 1, 1, payload.data(), 530), nullptr);
}

TEST(WirePacket, PieceRoundTripOwnsItsBytes) {
  const Bytes piece = Counting(100, 3);
  Bytes wire = Serialise(VideoPiecePacket::Build(false, 9, 4, 3, 2, piece.data(), 100));
  // A piece adds two bytes to the video fixed part, cPieceSum and the piece index, for 15.
  ASSERT_EQ(wire.size(), BinaryPacket::kHeaderSize + 15 + 100);
  VideoPiecePacket parsed;
  ASSERT_TRUE(Parse(&parsed, wire));
  // Overwriting the source buffer after parsing proves the piece copied its data, unlike audio.
  std::fill(wire.begin(), wire.end(), 0xEE);  // the received buffer goes away
  EXPECT_EQ(parsed.Type(), VideoPiecePacket::kType);
  EXPECT_FALSE(parsed.IsKey());
  EXPECT_EQ(parsed.iSeqNum(), 9u);
  EXPECT_EQ(parsed.KeySeqNum(), 4u);
  EXPECT_EQ(parsed.cPieceSum(), 3);
  EXPECT_EQ(parsed.PieceIndex(), 2);
  ASSERT_EQ(parsed.PieceLength(), 100u);
  ASSERT_NE(parsed.PieceData(), nullptr);
  EXPECT_EQ(Bytes(parsed.PieceData(), parsed.PieceData() + 100), piece);
}

enum class Kind { kAudio, kVideo, kPiece };

// One malformed or edge-case body, with the packet type to stamp in the header and whether parsing
// should succeed.
struct BodyCase {
  const char* name;
  Kind kind;
  uint16_t type;
  Bytes body;
  bool parses;
};

bool ParseBody(const BodyCase& c, const Bytes& wire) {
  switch (c.kind) {
    case Kind::kAudio: {
      AudioPacket p;
      return Parse(&p, wire);
    }
    case Kind::kVideo: {
      VideoPacket p;
      return Parse(&p, wire);
    }
    case Kind::kPiece: {
      VideoPiecePacket p;
      const bool ok = Parse(&p, wire);
      if (!ok) {
        // A piece that fails to parse must leave PieceData null, so nothing leaks.
        EXPECT_EQ(p.PieceData(), nullptr) << "a failed piece allocates nothing";
      }
      return ok;
    }
  }
  return false;
}

TEST(WirePacket, BodiesAgainstTheirFixedPartAndDeclaredLength) {
  // Key flag 1 followed by iSeqNum 5 and KeySeqNum 5, each as four big-endian bytes.
  const Bytes videoFixed = {1, 0, 0, 0, 5, 0, 0, 0, 5};  // key, iSeqNum, KeySeqNum
  auto video = [&](Bytes tail) {
    Bytes body = videoFixed;
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
  };
  auto piece = [&](Bytes tail) {
    Bytes body = videoFixed;
    body.push_back(2);  // cPieceSum
    body.push_back(1);  // index
    body.insert(body.end(), tail.begin(), tail.end());
    return body;
  };
  // The audio cases show that trailing bytes after the declared payload are accepted while a
  // declared length past the body is not; the 12- and 14-byte bodies stop inside the 4-byte length
  // field.
  const BodyCase cases[] = {
      {"audio empty payload", Kind::kAudio, 1, {0, 0, 0, 0}, true},
      {"audio type 2", Kind::kAudio, 2, {0, 0, 0, 2, 0xAB, 0xCD}, true},
      {"audio trailing bytes", Kind::kAudio, 1, {0, 0, 0, 1, 0xAB, 0xCD}, true},
      {"audio 3-byte body", Kind::kAudio, 1, {0, 0, 0}, false},
      {"audio length beyond body", Kind::kAudio, 1, {0, 0, 0, 5, 1, 2, 3, 4}, false},
      {"audio huge length", Kind::kAudio, 1, {0xFF, 0xFF, 0xFF, 0xFF, 1}, false},
      {"video exact", Kind::kVideo, 3, video({0, 0, 0, 2, 9, 9}), true},
      {"video 12-byte body", Kind::kVideo, 3, video({0, 0, 0}), false},
      {"video length beyond body", Kind::kVideo, 3, video({0, 0, 0, 3, 9, 9}), false},
      {"piece exact", Kind::kPiece, 4, piece({0, 0, 0, 2, 9, 9}), true},
      {"piece empty", Kind::kPiece, 4, piece({0, 0, 0, 0}), true},
      {"piece 14-byte body", Kind::kPiece, 4, piece({0, 0, 0}), false},
      {"piece length beyond body", Kind::kPiece, 4, piece({0, 0, 2, 0, 9}), false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    // makePacket reserves a body of the given size and stamps c.type into the header.
    Packet* packet = BinaryPacket::makePacket(-1, 1, c.type, static_cast<uint32_t>(c.body.size()));
    ASSERT_NE(packet, nullptr);
    // An empty body has nothing to write, so the write is skipped.
    ASSERT_TRUE(c.body.empty() || packet->writeByteArray(c.body.data(), c.body.size()));
    const Bytes wire = Serialise(packet);
    EXPECT_EQ(ParseBody(c, wire), c.parses);
    // A header cut short never parses.
    EXPECT_FALSE(ParseBody(c, Bytes(wire.begin(), wire.begin() + 5)));
  }
}

struct SplitCase {
  uint32_t length;
  VideoFramePlan::Kind kind;
  uint32_t pieces;
  uint32_t lastPiece;
};

TEST(WireVideoSplit, FramePayloadSizes) {
  using K = VideoFramePlan::Kind;
  // Each piece holds 529 bytes except the last, so 530 gives 529+1 and 1059 gives 529+529+1; up to
  // 529 stays whole and zero pieces are planned.
  const SplitCase cases[] = {
      {0, K::kWhole, 0, 0},
      {529, K::kWhole, 0, 0},
      {530, K::kPieces, 2, 1},
      {1058, K::kPieces, 2, 529},
      {1059, K::kPieces, 3, 1},
      {VideoPiecePacket::kMaxFramePayload, K::kPieces, 255, 529},
      {VideoPiecePacket::kMaxFramePayload + 1, K::kTooLarge, 0, 0},
  };
  for (const SplitCase& c : cases) {
    SCOPED_TRACE(c.length);
    // Piece indices run from 1 to pieceCount, not from 0.
    const VideoFramePlan plan = PlanVideoFrame(c.length);
    EXPECT_EQ(plan.kind, c.kind);
    EXPECT_EQ(plan.pieceCount, c.pieces);
    if (c.kind != K::kPieces) continue;
    uint32_t total = 0;
    for (uint32_t i = 1; i <= plan.pieceCount; ++i) {
      const uint32_t n = VideoFramePlan::PieceLength(c.length, i);
      EXPECT_EQ(n, i < plan.pieceCount ? VideoPiecePacket::kPieceBytes : c.lastPiece);
      // Each offset is the sum of the lengths before it, so the pieces tile the frame with no gap
      // or overlap.
      EXPECT_EQ(VideoFramePlan::PieceOffset(i), total);
      total += n;
    }
    EXPECT_EQ(total, c.length);
  }
}

TEST(WireVideoSplit, PiecesCarryTheFrameInOrder) {
  const Bytes frame = Counting(1059, 1);
  Bytes joined;
  for (uint32_t index = 1; index <= 3; ++index) {
    VideoPiecePacket piece;
    // The serialised bytes are a temporary; reading PieceData after it is gone relies on pieces
    // owning their data.
    ASSERT_TRUE(Parse(&piece, Serialise(BuildVideoFramePiece(true, 12, 12, frame.data(), 1059, index))));
    EXPECT_TRUE(piece.IsKey());
    EXPECT_EQ(piece.iSeqNum(), 12u);
    EXPECT_EQ(piece.cPieceSum(), 3);
    EXPECT_EQ(piece.PieceIndex(), index);
    joined.insert(joined.end(), piece.PieceData(), piece.PieceData() + piece.PieceLength());
  }
  EXPECT_EQ(joined, frame);
  // Index 0, an index past the piece count and a frame small enough to go whole all give null.
  EXPECT_EQ(BuildVideoFramePiece(true, 12, 12, frame.data(), 1059, 0), nullptr);
  EXPECT_EQ(BuildVideoFramePiece(true, 12, 12, frame.data(), 1059, 4), nullptr);
  EXPECT_EQ(BuildVideoFramePiece(true, 12, 12, frame.data(), 529, 1), nullptr);  // goes whole
}

TEST(WireCrc32, KnownValuesNullAndEmpty) {
  ClsCrc32 crc;
  // These are the standard CRC-32 check values for "abc" and "123456789".
  EXPECT_EQ(crc.Compute("abc", 3), 0x352441C2u);
  EXPECT_EQ(crc.Compute("123456789", 9), 0xCBF43926u);
  // Null data returns 0 and leaves the running value from the previous call untouched.
  EXPECT_EQ(crc.Compute(nullptr, 5), 0u);
  EXPECT_EQ(crc.Value(), 0xCBF43926u) << "null data changes nothing";
  // Zero length also returns 0.
  EXPECT_EQ(crc.Compute("abc", 0), 0u);

  uint8_t trailer[ClsCrc32::kTrailerBytes];
  ClsCrc32::WriteTrailer(0x352441C2u, trailer);
  // The trailer holds the CRC least significant byte first.
  EXPECT_EQ((Bytes(trailer, trailer + 4)), (Bytes{0xC2, 0x41, 0x24, 0x35}));
  EXPECT_EQ(ClsCrc32::ReadTrailer(trailer), 0x352441C2u);
}

}  // namespace
