// The common header of every media packet, and the base of the packet classes.
//
// Serialised header (6 bytes, big-endian):
//   offset 0  u8   magic 0xA7
//   offset 1  u8   version (1)
//   offset 2  u16  packet type
//   offset 4  u16  body length: the exact number of bytes that follow the header
// A datagram whose magic, version or body length does not match is not ours and fails to
// parse. The type is not checked here; the packet's receiver checks it.
//
// Contract: one thread uses an object at a time; never blocks, never throws.
#pragma once

#include <CommonDll/Export.h>
#include <CommonDll/Packet.h>

#include <cstddef>
#include <cstdint>

class COMMONDLL_API BinaryPacket {
 public:
  static constexpr uint8_t kMagic = 0xA7;
  static constexpr uint16_t kVersion = 1;
  static constexpr uint32_t kHeaderSize = 6;

  BinaryPacket() = default;
  virtual ~BinaryPacket();

  // A new packet (one reference, the caller's) holding the header for `type` with room for
  // exactly `bodyLength` more bytes, or null when the total exceeds 65535 bytes or the
  // version is not 1. `capacity` -1 asks for the exact size; a larger value reserves that
  // many bytes in all.
  static Packet* makePacket(int capacity, uint16_t version, uint16_t type, uint32_t bodyLength);

  // Reads and checks the header; 1 when it is good (Type() and BodyLength() are then set,
  // the reader stands at the body), 0 when it is bad. Derived classes call this first.
  virtual uint16_t parserPacket(Packet* packet);

  // The type at offset 2 of serialised bytes, without parsing; false when too short.
  static bool PeekType(const uint8_t* data, size_t length, uint16_t* type);

  uint16_t Type() const { return type_; }
  uint16_t BodyLength() const { return bodyLength_; }

 private:
  uint16_t type_ = 0;
  uint16_t bodyLength_ = 0;
};
