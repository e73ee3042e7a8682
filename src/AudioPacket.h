// AudioPacket: one encoded-audio payload on a logic channel.
//
// Body after the 6-byte packet header (multi-byte fields big-endian, as the support library
// writes them):
//   u32      payload length N
//   N bytes  the encoded-audio payload (Audio/AudioPayload.h)
// The module sends type 1; type 2 is accepted on receipt and handled exactly like type 1.
// The parser does not check the type: the receiving channel does.
//
// Contract: one thread uses an object at a time; nothing blocks or throws. After a
// successful parse the payload pointer borrows the parsed packet's buffer and is valid only
// while that buffer lives. Parsing never reads outside the packet's bytes.
#pragma once

#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Packet.h>

#include <cstdint>

class AudioPacket : public BinaryPacket {
 public:
  static constexpr uint16_t kType = 1;
  static constexpr uint16_t kTypeAlternate = 2;
  static constexpr uint32_t kFixedBodyBytes = 4;
  // Largest payload one packet can carry.
  static constexpr uint32_t kMaxPayloadBytes =
      Packet::kMaxSize - BinaryPacket::kHeaderSize - kFixedBodyBytes;

  AudioPacket() = default;
  ~AudioPacket() override;

  // Reads the header, then the body; nonzero on success, 0 when the packet is malformed
  // (bad header, body shorter than 4 bytes, or a declared length beyond the bytes left).
  uint16_t parserPacket(Packet* packet) override;

  uint32_t PayloadLength() const { return m_payloadLength; }
  const uint8_t* Payload() const { return m_payload; }

  // A new serialised packet of type 1 carrying `payload` (one reference, the caller's), or
  // null when the payload is too large for one packet or the library has no memory.
  static Packet* Build(const uint8_t* payload, uint32_t length);

 private:
  uint32_t m_payloadLength = 0;
  const uint8_t* m_payload = nullptr;  // borrowed from the parsed packet's buffer
};
