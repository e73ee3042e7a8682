// Fuzz target: VideoPacket parsing of arbitrary bytes.
// A parse either fails or yields a payload inside the input; payloads a VideoPacket may carry
// (at most 529 bytes) rebuild into a packet that parses to the same fields.
#include "FuzzCheck.h"
#include "VideoPacket.h"

#include <CommonDll/Packet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packet reader(-1, 0);
  if (!reader.Attach(data, size)) return 0;
  VideoPacket packet;
  if (packet.parserPacket(&reader) == 0) return 0;

  const uint32_t length = packet.PayloadLength();
  FUZZ_CHECK(size >= BinaryPacket::kHeaderSize + VideoPacket::kFixedBodyBytes + length);
  FUZZ_CHECK(packet.Payload() == data + BinaryPacket::kHeaderSize + VideoPacket::kFixedBodyBytes);
  FUZZ_CHECK(packet.IsKey() == (data[BinaryPacket::kHeaderSize] != 0));

  Packet* rebuilt = VideoPacket::Build(packet.IsKey(), packet.iSeqNum(), packet.KeySeqNum(),
                                       packet.Payload(), length);
  if (length > VideoPacket::kMaxWholePayload) {
    FUZZ_CHECK(rebuilt == nullptr);
    return 0;
  }
  FUZZ_CHECK(rebuilt != nullptr);
  Packet again(-1, 0);
  FUZZ_CHECK(again.Attach(rebuilt->Buffer(), rebuilt->Length()));
  VideoPacket reparsed;
  FUZZ_CHECK(reparsed.parserPacket(&again) != 0);
  FUZZ_CHECK(reparsed.Type() == VideoPacket::kType);
  FUZZ_CHECK(reparsed.IsKey() == packet.IsKey());
  FUZZ_CHECK(reparsed.iSeqNum() == packet.iSeqNum());
  FUZZ_CHECK(reparsed.KeySeqNum() == packet.KeySeqNum());
  FUZZ_CHECK(reparsed.PayloadLength() == length);
  FUZZ_CHECK(length == 0 || std::memcmp(reparsed.Payload(), packet.Payload(), length) == 0);
  rebuilt->RemoveReference();
  return 0;
}
