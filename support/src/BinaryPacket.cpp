// The common media packet header: magic, version, type and body length.
#include <CommonDll/BinaryPacket.h>

#include <cstring>

BinaryPacket::~BinaryPacket() = default;

// Returns nullptr for a version other than kVersion or a body too large to fit after the header;
// otherwise allocates with new a Packet sized to the larger of capacity and header plus body,
// capped at Packet::kMaxSize. It then writes magic, version, type and body length big-endian,
// leaving the body for the caller to append.
Packet* BinaryPacket::makePacket(int capacity, uint16_t version, uint16_t type,
                                 uint32_t bodyLength) {
  if (version != kVersion) return nullptr;
  if (bodyLength > static_cast<uint32_t>(Packet::kMaxSize) - kHeaderSize) return nullptr;
  const int total = static_cast<int>(kHeaderSize + bodyLength);
  int size = capacity > total ? capacity : total;
  if (size > Packet::kMaxSize) size = Packet::kMaxSize;
  Packet* packet = new Packet(size, 0);
  packet->writeUInt8(kMagic);
  packet->writeUInt8(static_cast<uint8_t>(version));
  packet->writeUInt16(type);
  packet->writeUInt16(static_cast<uint16_t>(bodyLength));
  return packet;
}

// Returns 1 and stores type and length only when magic and version match and the declared body
// length equals exactly the bytes left after the header. One byte of trailing data fails the
// check, and the stored fields stay as they were.
uint16_t BinaryPacket::parserPacket(Packet* packet) {
  if (packet == nullptr || !packet->checkBytesLeft(kHeaderSize)) return 0;
  const uint8_t magic = packet->readUInt8();
  const uint8_t version = packet->readUInt8();
  const uint16_t type = packet->readUInt16();
  const uint16_t bodyLength = packet->readUInt16();
  if (magic != kMagic || version != kVersion || bodyLength != packet->BytesLeft()) return 0;
  type_ = type;
  bodyLength_ = bodyLength;
  return 1;
}

// Reads only bytes 2 and 3 as a big-endian type, without checking magic or version; for example,
// data 00 00 01 02 gives type 0x0102.
bool BinaryPacket::PeekType(const uint8_t* data, size_t length, uint16_t* type) {
  if (data == nullptr || type == nullptr || length < 4) return false;
  uint8_t bytes[2];
  std::memcpy(bytes, data + 2, sizeof bytes);
  *type = static_cast<uint16_t>((bytes[0] << 8) | bytes[1]);
  return true;
}
