/*
 * Tests Packet's big-endian writer and reader over a bounded buffer, and BinaryPacket's fixed
 * header built on top of it. A Packet created with capacity -1 is a reader: it rejects writes and
 * reads memory passed to Attach. A positive capacity gives an owning buffer, and writes past its
 * end fail. Failed reads return 0 or false, consume nothing and set Failed().
 * BinaryPacket::makePacket returns a packet with the 6-byte header already written and room for
 * the declared body; parserPacket checks such a header on a received packet and leaves the reader
 * at the body.
 */
#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Packet.h>

#include <gtest/gtest.h>

#include <functional>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the bytes written so far, Length(), not the whole capacity.
Bytes BytesOf(const Packet& packet) {
  return Bytes(packet.Buffer(), packet.Buffer() + packet.Length());
}

TEST(PacketTest, WritesBigEndianAndReadsBackTheSameValues) {
  // Heap-allocated so that RemoveReference can release it; it starts with a count of 1.
  Packet* packet = new Packet(16, 0);
  ASSERT_TRUE(packet->writeUInt8(0x12));
  ASSERT_TRUE(packet->writeUInt16(0x3456));
  ASSERT_TRUE(packet->writeUInt32(0x789ABCDE));
  ASSERT_TRUE(packet->writeByteArray("xy", 2));
  // Multi-byte values are written most significant byte first, so 0x3456 becomes 0x34, 0x56.
  EXPECT_EQ(BytesOf(*packet),
            (Bytes{0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 'x', 'y'}));

  EXPECT_EQ(packet->readUInt8(), 0x12);
  EXPECT_EQ(packet->readUInt16(), 0x3456);
  EXPECT_EQ(packet->readUInt32(), 0x789ABCDEu);
  char xy[2] = {};
  EXPECT_TRUE(packet->readByteArray(xy, 2));
  EXPECT_EQ(xy[0], 'x');
  EXPECT_EQ(xy[1], 'y');
  EXPECT_EQ(packet->BytesLeft(), 0u);
  EXPECT_FALSE(packet->Failed());
  packet->RemoveReference();
}

TEST(PacketTest, WritePastCapacityFailsAndWritesNothing) {
  Packet packet(3, 0);
  // Four bytes do not fit in 3, and nothing is written, so Length stays 0. After the 2-byte write
  // only 1 byte is left: the next 2-byte writes fail and the final 1-byte write fills the buffer
  // exactly.
  EXPECT_FALSE(packet.writeUInt32(1));
  EXPECT_EQ(packet.Length(), 0);
  EXPECT_TRUE(packet.writeUInt16(0xABCD));
  EXPECT_FALSE(packet.writeUInt16(1));
  EXPECT_FALSE(packet.writeByteArray("ab", 2));
  EXPECT_TRUE(packet.writeUInt8(0xEF));
  EXPECT_EQ(BytesOf(packet), (Bytes{0xAB, 0xCD, 0xEF}));

  // Capacity -1 makes a reader packet, which rejects writes.
  Packet reader(-1, 0);
  EXPECT_FALSE(reader.writeUInt8(1));
}

TEST(PacketTest, ReadWithoutEnoughBytesReturnsZeroConsumesNothingAndFails) {
  struct Case {
    const char* name;
    size_t available;
    std::function<uint32_t(Packet&)> read;
  };
  // Each case asks for exactly one byte more than is attached.
  const Case cases[] = {
      {"u8 of 0", 0, [](Packet& p) { return p.readUInt8(); }},
      {"u16 of 1", 1, [](Packet& p) { return p.readUInt16(); }},
      {"u32 of 3", 3, [](Packet& p) { return p.readUInt32(); }},
      {"array 5 of 4", 4,
       [](Packet& p) {
         uint8_t out[5];
         return p.readByteArray(out, 5) ? 1u : 0u;
       }},
      {"skip 3 of 2", 2, [](Packet& p) { return p.Skip(3) ? 1u : 0u; }},
  };
  // Every byte is 0xFF, so a read that took any byte would return non-zero; a result of 0 shows
  // nothing was read.
  const uint8_t data[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet packet(-1, 0);
    ASSERT_TRUE(packet.Attach(data + 1, c.available));
    EXPECT_EQ(c.read(packet), 0u);
    EXPECT_TRUE(packet.Failed());
    // ReadPosition still at 0 shows the failed read consumed nothing.
    EXPECT_EQ(packet.ReadPosition(), 0);
    // checkBytesLeft(n) returns 1 while n bytes remain and 0 for n + 1.
    EXPECT_EQ(packet.checkBytesLeft(static_cast<uint32_t>(c.available)), 1);
    EXPECT_EQ(packet.checkBytesLeft(static_cast<uint32_t>(c.available + 1)), 0);
  }
}

TEST(PacketTest, AttachOnlyForReaderPacketsAndWithinTheSizeLimit) {
  const uint8_t data[2] = {1, 2};
  Packet owning(8, 0);
  // Only reader packets accept Attach; an owning packet keeps its own buffer.
  EXPECT_FALSE(owning.Attach(data, 2));

  Packet reader(-1, 0);
  std::vector<uint8_t> big(Packet::kMaxSize + 1);
  EXPECT_FALSE(reader.Attach(big.data(), big.size()));
  // kMaxSize is the largest view accepted. Attaching again replaces the previous view, so the next
  // read sees the bytes {1, 2} as 0x0102.
  EXPECT_TRUE(reader.Attach(big.data(), Packet::kMaxSize));
  EXPECT_EQ(reader.Length(), Packet::kMaxSize);
  EXPECT_TRUE(reader.Attach(data, 2));
  EXPECT_EQ(reader.readUInt16(), 0x0102);
}

TEST(BinaryPacketTest, MakePacketSizesAndLimits) {
  struct Case {
    int capacity;
    uint16_t version;
    uint32_t body;
    int expectedCapacity;  // 0: no packet
  };
  // The header is 6 bytes, as a body of 0 gives capacity 6. A capacity of -1 or one too small (3)
  // becomes header + body, e.g. 6 + 10 = 16, while a larger one (100) is kept. The total may not
  // exceed 65535: 6 + 65529 fits, but 6 + 65530 and the largest 32-bit body do not. Versions 0 and
  // 2 are refused.
  const Case cases[] = {
      {-1, 1, 0, 6},          {-1, 1, 10, 16},        {100, 1, 10, 100},
      {3, 1, 10, 16},         {-1, 1, 65529, 65535},  {-1, 1, 65530, 0},
      {-1, 1, 0xFFFFFFFFu, 0}, {-1, 2, 10, 0},        {-1, 0, 10, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << " version " << c.version
                                    << " body " << c.body);
    Packet* packet = BinaryPacket::makePacket(c.capacity, c.version, 3, c.body);
    if (c.expectedCapacity == 0) {
      EXPECT_EQ(packet, nullptr);
      continue;
    }
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->Capacity(), c.expectedCapacity);
    // The packet comes back with the header written and the write position just after it.
    EXPECT_EQ(packet->Length(), BinaryPacket::kHeaderSize);
    EXPECT_EQ(packet->ReferenceCount(), 1);
    packet->RemoveReference();
  }
}

TEST(BinaryPacketTest, MadePacketParsesBackWithItsTypeAndBody) {
  Packet* made = BinaryPacket::makePacket(-1, 1, 0x0104, 6);
  ASSERT_NE(made, nullptr);
  ASSERT_TRUE(made->writeUInt32(0xCAFEF00D));
  ASSERT_TRUE(made->writeUInt16(0x0BAD));
  // Capacity is 6 + 6 = 12, and the two writes fill the 6-byte body, so one more byte fails.
  EXPECT_FALSE(made->writeUInt8(0));  // exactly the body length fits
  // The header bytes follow the inputs: version 0x01, type 0x0104 as 0x01 0x04, and body length 6
  // as 0x00 0x06, followed by the body.
  EXPECT_EQ(BytesOf(*made), (Bytes{0xA7, 0x01, 0x01, 0x04, 0x00, 0x06, 0xCA, 0xFE, 0xF0, 0x0D,
                                   0x0B, 0xAD}));

  uint16_t peeked = 0;
  // PeekType reads the type straight from raw bytes, with no Packet involved.
  ASSERT_TRUE(BinaryPacket::PeekType(made->Buffer(), made->Length(), &peeked));
  EXPECT_EQ(peeked, 0x0104);

  Packet received(-1, 0);
  ASSERT_TRUE(received.Attach(made->Buffer(), made->Length()));
  BinaryPacket header;
  // Non-zero means accepted; the reader is left at the first body byte, so 6 bytes remain.
  EXPECT_NE(header.parserPacket(&received), 0);
  EXPECT_EQ(header.Type(), 0x0104);
  EXPECT_EQ(header.BodyLength(), 6);
  EXPECT_EQ(received.BytesLeft(), 6u);
  EXPECT_EQ(received.readUInt32(), 0xCAFEF00Du);
  EXPECT_EQ(received.readUInt16(), 0x0BAD);
  made->RemoveReference();
}

TEST(BinaryPacketTest, RejectsHeadersThatAreNotOurs) {
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Each case differs from a valid frame with a 2-byte body in one place; the declared body length
  // must match the bytes after the header exactly, whether the body is longer or shorter.
  const Case cases[] = {
      {"wrong magic", {0xA6, 0x01, 0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}},
      {"wrong version", {0xA7, 0x02, 0x00, 0x01, 0x00, 0x02, 0xAA, 0xBB}},
      {"body longer than declared", {0xA7, 0x01, 0x00, 0x01, 0x00, 0x01, 0xAA, 0xBB}},
      {"body shorter than declared", {0xA7, 0x01, 0x00, 0x01, 0x00, 0x03, 0xAA, 0xBB}},
      {"short header", {0xA7, 0x01, 0x00, 0x01, 0x00}},
      {"empty", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Packet received(-1, 0);
    ASSERT_TRUE(received.Attach(c.bytes.data(), c.bytes.size()));
    BinaryPacket header;
    EXPECT_EQ(header.parserPacket(&received), 0);
  }
  BinaryPacket header;
  // A null packet also yields 0.
  EXPECT_EQ(header.parserPacket(nullptr), 0);
}

TEST(BinaryPacketTest, PeekTypeNeedsTheTypeField) {
  const uint8_t bytes[4] = {0xA7, 0x01, 0x00, 0x03};
  uint16_t type = 0xFFFF;
  // The type occupies bytes 2 and 3, so 3 bytes are too few; on failure the output is left
  // untouched.
  EXPECT_FALSE(BinaryPacket::PeekType(bytes, 3, &type));
  EXPECT_EQ(type, 0xFFFF);
  EXPECT_TRUE(BinaryPacket::PeekType(bytes, 4, &type));
  EXPECT_EQ(type, 3);
}

}  // namespace
