// Fuzz target: VideoPiecePacket parsing of arbitrary bytes.
// A parse either fails having allocated nothing, or yields an owned copy of the piece bytes
// of the input; pieces a frame may carry (at most 529 bytes) rebuild into a packet that
// parses to the same fields.
#include "FuzzCheck.h"
#include "VideoPiecePacket.h"

#include <CommonDll/Packet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packet reader(-1, 0);
  if (!reader.Attach(data, size)) return 0;
  VideoPiecePacket piece;
  if (piece.parserPacket(&reader) == 0) {
    FUZZ_CHECK(piece.PieceData() == nullptr);
    return 0;
  }

  const uint32_t length = piece.PieceLength();
  const size_t offset = BinaryPacket::kHeaderSize + VideoPiecePacket::kFixedBodyBytes;
  FUZZ_CHECK(size >= offset + length);
  FUZZ_CHECK((length == 0) == (piece.PieceData() == nullptr));
  FUZZ_CHECK(length == 0 || std::memcmp(piece.PieceData(), data + offset, length) == 0);

  Packet* rebuilt = VideoPiecePacket::Build(piece.IsKey(), piece.iSeqNum(), piece.KeySeqNum(),
                                            piece.cPieceSum(), piece.PieceIndex(),
                                            piece.PieceData(), length);
  if (length > VideoPiecePacket::kPieceBytes) {
    FUZZ_CHECK(rebuilt == nullptr);
    return 0;
  }
  FUZZ_CHECK(rebuilt != nullptr);
  Packet again(-1, 0);
  FUZZ_CHECK(again.Attach(rebuilt->Buffer(), rebuilt->Length()));
  VideoPiecePacket reparsed;
  FUZZ_CHECK(reparsed.parserPacket(&again) != 0);
  FUZZ_CHECK(reparsed.Type() == VideoPiecePacket::kType);
  FUZZ_CHECK(reparsed.IsKey() == piece.IsKey());
  FUZZ_CHECK(reparsed.iSeqNum() == piece.iSeqNum());
  FUZZ_CHECK(reparsed.KeySeqNum() == piece.KeySeqNum());
  FUZZ_CHECK(reparsed.cPieceSum() == piece.cPieceSum());
  FUZZ_CHECK(reparsed.PieceIndex() == piece.PieceIndex());
  FUZZ_CHECK(reparsed.PieceLength() == length);
  FUZZ_CHECK(length == 0 || std::memcmp(reparsed.PieceData(), piece.PieceData(), length) == 0);
  rebuilt->RemoveReference();
  return 0;
}
