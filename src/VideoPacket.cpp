/*
 * Reads and writes a video packet body, which is a key flag byte, two 32-bit sequence numbers, a
 * 32-bit length and that many payload bytes. parserPacket reads it after the base parse, and Build
 * writes it into a fresh packet.
 */
#include "VideoPacket.h"

VideoPacket::~VideoPacket() = default;

uint16_t VideoPacket::parserPacket(Packet* packet) {
  // The fields are reset first, so a failed parse leaves zeros rather than the previous packet's
  // values.
  m_key = 0;
  m_iSeqNum = 0;
  m_KeySeqNum = 0;
  m_payloadLength = 0;
  m_payload = nullptr;
  if (!packet || BinaryPacket::parserPacket(packet) == 0) return 0;
  if (!packet->checkBytesLeft(kFixedBodyBytes)) return 0;
  m_key = packet->readUInt8();
  m_iSeqNum = packet->readUInt32();
  m_KeySeqNum = packet->readUInt32();
  const uint32_t length = packet->readUInt32();
  // The declared length must fit the bytes left before the payload is taken.
  const int left = packet->checkBytesLeft(length);
  if (!left) return 0;
  m_payloadLength = length;
  m_payload = packet->ReadPointer();
  packet->Skip(length);
  return static_cast<uint16_t>(left);
}

Packet* VideoPacket::Build(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, const uint8_t* payload,
                           uint32_t length) {
  // This check runs before anything is allocated.
  if (length > kMaxWholePayload || (!payload && length > 0)) return nullptr;
  Packet* packet = BinaryPacket::makePacket(-1, 1, kType, length + kFixedBodyBytes);
  if (!packet) return nullptr;
  const bool written = packet->writeUInt8(key ? 1 : 0) && packet->writeUInt32(iSeqNum) &&
                       packet->writeUInt32(KeySeqNum) && packet->writeUInt32(length) &&
                       (length == 0 || packet->writeByteArray(payload, length));
  if (!written) {
    // The reference is released on a failed write, so a half-written packet is never returned.
    packet->RemoveReference();
    return nullptr;
  }
  return packet;
}
