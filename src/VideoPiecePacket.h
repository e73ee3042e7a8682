// VideoPiecePacket: one numbered piece of an encoded video frame whose payload is larger
// than one VideoPacket carries, and the split of a frame payload into pieces.
//
// Body after the 6-byte packet header (multi-byte fields big-endian):
//   u8       key flag, the same in every piece of a frame (nonzero = key)
//   u32      iSeqNum, the frame's sequence number, the same in every piece
//   u32      KeySeqNum, the frame's key sequence number, the same in every piece
//   u8       cPieceSum: number of pieces of the frame
//   u8       piece index: 1 for the first piece, up to cPieceSum for the last
//   u32      piece length n: 529 in every piece but the last, which carries the rest
//   n bytes  the frame payload bytes from offset (index - 1) * 529
// Piece count and index are single bytes, so a frame payload has at most 255 pieces, that is
// at most 255 * 529 = 134,895 bytes; larger frames cannot be numbered and are refused by
// PlanVideoFrame. The parser does not check the type (4): the receiving channel does.
//
// Contract: one thread uses an object at a time; nothing blocks or throws. The parsed piece
// owns a copy of its bytes (allocated by parserPacket, released by the destructor), so it
// may outlive the received buffer. Parsing never reads outside the packet's bytes.
#pragma once

#include "VideoPacket.h"

#include <CommonDll/BinaryPacket.h>
#include <CommonDll/Packet.h>

#include <cstdint>
#include <memory>

class VideoPiecePacket : public BinaryPacket {
 public:
  static constexpr uint16_t kType = 4;
  static constexpr uint32_t kFixedBodyBytes = 15;
  static constexpr uint32_t kPieceBytes = VideoPacket::kMaxWholePayload;  // 529
  static constexpr uint32_t kMaxPieces = 255;
  static constexpr uint32_t kMaxFramePayload = kPieceBytes * kMaxPieces;  // 134,895

  VideoPiecePacket() = default;
  ~VideoPiecePacket() override;

  // Reads the header, then the body, and copies the piece bytes into a buffer of its own;
  // nonzero on success, 0 when the packet is malformed (bad header, body shorter than 15
  // bytes, or a declared length beyond the bytes left; then nothing is allocated).
  uint16_t parserPacket(Packet* packet) override;

  uint8_t keyFlag() const { return m_key; }
  bool IsKey() const { return m_key != 0; }
  uint32_t iSeqNum() const { return m_iSeqNum; }
  uint32_t KeySeqNum() const { return m_KeySeqNum; }
  uint8_t cPieceSum() const { return m_cPieceSum; }
  uint8_t PieceIndex() const { return m_pieceIndex; }
  uint32_t PieceLength() const { return m_pieceLength; }
  // The owned piece bytes; null before a successful parse and for an empty piece.
  const uint8_t* PieceData() const { return m_piece.get(); }

  // A new serialised packet of type 4 carrying `length` bytes of one piece (one reference,
  // the caller's), or null when the piece exceeds kPieceBytes or the library has no memory.
  static Packet* Build(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, uint8_t cPieceSum,
                       uint8_t index, const uint8_t* piece, uint32_t length);

 private:
  uint8_t m_key = 0;
  uint32_t m_iSeqNum = 0;
  uint32_t m_KeySeqNum = 0;
  uint8_t m_cPieceSum = 0;
  uint8_t m_pieceIndex = 0;
  uint32_t m_pieceLength = 0;
  std::unique_ptr<uint8_t[]> m_piece;  // owned copy of the piece bytes
};

// How one frame payload travels.
struct VideoFramePlan {
  enum class Kind {
    kWhole,     // one VideoPacket (payload of at most 529 bytes)
    kPieces,    // pieceCount VideoPiecePackets
    kTooLarge,  // more than 255 pieces: cannot be numbered, not sent
  };
  Kind kind = Kind::kWhole;
  uint32_t pieceCount = 0;  // 2..255 for kPieces, else 0

  // Offset and length of piece `index` (1-based) of a frame payload of `frameLength` bytes.
  static uint32_t PieceOffset(uint32_t index) {
    return (index - 1) * VideoPiecePacket::kPieceBytes;
  }
  static uint32_t PieceLength(uint32_t frameLength, uint32_t index);
};

// Chooses whole or pieces for a frame payload of `length` bytes: exactly 529 bytes is one
// VideoPacket, 530 bytes are two pieces of 529 and 1, 134,895 bytes are 255 pieces, and
// anything larger is kTooLarge.
VideoFramePlan PlanVideoFrame(uint32_t length);

// Builds piece `index` (1-based) of the frame payload `frame` of `frameLength` bytes, with the
// piece count of PlanVideoFrame. Null when the plan is not kPieces, the index is out of range
// or the library has no memory.
Packet* BuildVideoFramePiece(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, const uint8_t* frame,
                             uint32_t frameLength, uint32_t index);
