/*
 * Splits a large video frame payload into numbered pieces, builds each piece packet and parses
 * received ones. PlanVideoFrame decides whether a payload goes whole, in pieces or not at all.
 * BuildVideoFramePiece takes the piece count from that plan and slices the frame with PieceOffset
 * and PieceLength, and VideoPiecePacket::Build writes the fields after the header. parserPacket
 * reads them back in the same order and copies the piece bytes into a buffer it owns.
 */
#include "VideoPiecePacket.h"

#include <algorithm>
#include <cstring>
#include <new>

VideoPiecePacket::~VideoPiecePacket() = default;

uint16_t VideoPiecePacket::parserPacket(Packet* packet) {
  // Every field is cleared first, so a failed parse never leaves values from an earlier packet.
  m_key = 0;
  m_iSeqNum = 0;
  m_KeySeqNum = 0;
  m_cPieceSum = 0;
  m_pieceIndex = 0;
  m_pieceLength = 0;
  m_piece.reset();
  if (!packet || BinaryPacket::parserPacket(packet) == 0) return 0;
  if (!packet->checkBytesLeft(kFixedBodyBytes)) return 0;
  m_key = packet->readUInt8();
  m_iSeqNum = packet->readUInt32();
  m_KeySeqNum = packet->readUInt32();
  m_cPieceSum = packet->readUInt8();
  m_pieceIndex = packet->readUInt8();
  const uint32_t length = packet->readUInt32();
  // A declared length larger than the remaining body fails here, before any allocation.
  const int left = packet->checkBytesLeft(length);
  if (!left) return 0;
  if (length > 0) {
    // A failed nothrow allocation gives null, so the parse returns 0 instead of throwing.
    std::unique_ptr<uint8_t[]> piece(new (std::nothrow) uint8_t[length]);
    if (!piece || !packet->readByteArray(piece.get(), length)) return 0;
    m_piece = std::move(piece);
  }
  m_pieceLength = length;
  return static_cast<uint16_t>(left);
}

Packet* VideoPiecePacket::Build(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, uint8_t cPieceSum,
                                uint8_t index, const uint8_t* piece, uint32_t length) {
  // A null piece is accepted only when it is empty.
  if (length > kPieceBytes || (!piece && length > 0)) return nullptr;
  // The body is the 15 fixed bytes plus the piece, so a full piece needs 529 + 15 = 544 body
  // bytes.
  Packet* packet = BinaryPacket::makePacket(-1, 1, kType, length + kFixedBodyBytes);
  if (!packet) return nullptr;
  const bool written = packet->writeUInt8(key ? 1 : 0) && packet->writeUInt32(iSeqNum) &&
                       packet->writeUInt32(KeySeqNum) && packet->writeUInt8(cPieceSum) &&
                       packet->writeUInt8(index) && packet->writeUInt32(length) &&
                       (length == 0 || packet->writeByteArray(piece, length));
  if (!written) {
    // Drops the only reference, so a half-written packet is destroyed, not leaked.
    packet->RemoveReference();
    return nullptr;
  }
  return packet;
}

uint32_t VideoFramePlan::PieceLength(uint32_t frameLength, uint32_t index) {
  if (index == 0) return 0;
  // Computed in 64 bits so a large index cannot wrap; for a 530-byte frame, index 2 gives offset
  // 529 and length min(1, 529) = 1.
  const uint64_t offset = static_cast<uint64_t>(index - 1) * VideoPiecePacket::kPieceBytes;
  if (offset >= frameLength) return 0;
  return static_cast<uint32_t>(
      std::min<uint64_t>(frameLength - offset, VideoPiecePacket::kPieceBytes));
}

VideoFramePlan PlanVideoFrame(uint32_t length) {
  VideoFramePlan plan;
  if (length <= VideoPacket::kMaxWholePayload) return plan;
  if (length > VideoPiecePacket::kMaxFramePayload) {
    plan.kind = VideoFramePlan::Kind::kTooLarge;
    return plan;
  }
  plan.kind = VideoFramePlan::Kind::kPieces;
  // Rounds up: 530 bytes give (530 + 528) / 529 = 2 pieces.
  plan.pieceCount = (length + VideoPiecePacket::kPieceBytes - 1) / VideoPiecePacket::kPieceBytes;
  return plan;
}

Packet* BuildVideoFramePiece(bool key, uint32_t iSeqNum, uint32_t KeySeqNum, const uint8_t* frame,
                             uint32_t frameLength, uint32_t index) {
  const VideoFramePlan plan = PlanVideoFrame(frameLength);
  if (plan.kind != VideoFramePlan::Kind::kPieces || !frame || index == 0 ||
      index > plan.pieceCount) {
    return nullptr;
  }
  // The plan caps pieceCount at 255, so the casts to one byte lose nothing.
  return VideoPiecePacket::Build(key, iSeqNum, KeySeqNum, static_cast<uint8_t>(plan.pieceCount),
                                 static_cast<uint8_t>(index), frame + VideoFramePlan::PieceOffset(index),
                                 VideoFramePlan::PieceLength(frameLength, index));
}
