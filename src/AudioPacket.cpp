/*
 * Reads and writes the length-prefixed audio body that follows the packet header.
 */
#include "AudioPacket.h"

AudioPacket::~AudioPacket() = default;

uint16_t AudioPacket::parserPacket(Packet* packet) {
  // Cleared first, so a failed parse never leaves a pointer from an earlier packet.
  m_payloadLength = 0;
  m_payload = nullptr;
  if (!packet || BinaryPacket::parserPacket(packet) == 0) return 0;
  if (!packet->checkBytesLeft(kFixedBodyBytes)) return 0;
  const uint32_t length = packet->readUInt32();
  const int left = packet->checkBytesLeft(length);
  if (!left) return 0;
  m_payloadLength = length;
  // Borrows the packet's buffer; Skip then moves past the payload so that later reads start after
  // it.
  m_payload = packet->ReadPointer();
  packet->Skip(length);
  return static_cast<uint16_t>(left);
}

Packet* AudioPacket::Build(const uint8_t* payload, uint32_t length) {
  // A null payload is allowed only with length 0, which builds a packet holding just the length
  // field.
  if (length > kMaxPayloadBytes || (!payload && length > 0)) return nullptr;
  Packet* packet = BinaryPacket::makePacket(-1, 1, kType, length + kFixedBodyBytes);
  if (!packet) return nullptr;
  if (!packet->writeUInt32(length) || (length > 0 && !packet->writeByteArray(payload, length))) {
    // A failed write drops the new packet's only reference before returning null.
    packet->RemoveReference();
    return nullptr;
  }
  return packet;
}
