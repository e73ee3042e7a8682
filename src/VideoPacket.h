// VideoPacket: one whole encoded video frame on a logic channel (frame payloads of at most
// 529 bytes; larger frames travel as VideoPiecePackets).
//
// Body after the 6-byte packet header (multi-byte fields big-endian):
//   u8       key flag: 1 for a key frame, else 0 (a reader treats any nonzero value as key)
//   u32      iSeqNum: sequence number of the frame
//   u32      KeySeqNum: sequence number of the most recent key frame
//   u32      frame payload length N
//   N bytes  frame payload: the encoded frame followed by its CRC-32, least significant
//            byte first (Video/ClsCrc32.h)
// The parser does not check the type (3): the receiving channel does.
//
// Contract: one thread uses an object at a time; nothing blocks or throws. After a
// successful parse the payload pointer borrows the parsed packet's buffer and is valid only
// while that buffer lives. Parsing never reads outside the packet's bytes.
#pragma once

#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Packet.h>

#include <cstdint>

class VideoPacket : public BinaryPacket {
 public:
  static constexpr uint16_t kType = 3;
  static constexpr uint32_t kFixedBodyBytes = 13;
  // Largest frame payload sent whole; larger ones are split into pieces of this size.
  static constexpr uint32_t kMaxWholePayload = 529;

  VideoPacket() = default;
  ~VideoPacket() override;

  // Reads the header, then the body; nonzero on success, 0 when the packet is malformed
  // (bad header, body shorter than 13 bytes, or a declared length beyond the bytes left).
  uint16_t parserPacket(Packet* packet) override;

  uint8_t keyFlag() const { return m_key; }
  bool IsKey() const { return m_key != 0; }
  uint32_t iSeqNum() const { return m_iSeqNum; }
  uint32_t KeySeqNum() const { return m_KeySeqNum; }
  uint32_t PayloadLength() const { return m_payloadLength; }
  const uint8_t* Payload() const { return m_payload; }

  // A new serialised packet of type 3 carrying the whole frame payload (one reference, the
  // caller's); the key byte is 1 when `key` is true. Null when the payload exceeds
  // kMaxWholePayload or the library has no memory.
  static Packet* Build(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, const uint8_t* payload,
                       uint32_t length);

 private:
  uint8_t m_key = 0;
  uint32_t m_iSeqNum = 0;
  uint32_t m_KeySeqNum = 0;
  uint32_t m_payloadLength = 0;
  const uint8_t* m_payload = nullptr;  // borrowed from the parsed packet's buffer
};
