// Fuzz target: AudioPacket parsing of arbitrary bytes.
// A parse either fails or yields a payload inside the input, and a packet rebuilt from the
// parsed payload parses to the same payload.
#include "AudioPacket.h"
#include "FuzzCheck.h"

#include <CommonDll/Packet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Packet reader(-1, 0);
  if (!reader.Attach(data, size)) return 0;
  AudioPacket packet;
  if (packet.parserPacket(&reader) == 0) return 0;

  const uint32_t length = packet.PayloadLength();
  FUZZ_CHECK(size >= BinaryPacket::kHeaderSize + AudioPacket::kFixedBodyBytes + length);
  FUZZ_CHECK(packet.Payload() == data + BinaryPacket::kHeaderSize + AudioPacket::kFixedBodyBytes);

  Packet* rebuilt = AudioPacket::Build(packet.Payload(), length);
  FUZZ_CHECK(rebuilt != nullptr);
  Packet again(-1, 0);
  FUZZ_CHECK(again.Attach(rebuilt->Buffer(), rebuilt->Length()));
  AudioPacket reparsed;
  FUZZ_CHECK(reparsed.parserPacket(&again) != 0);
  FUZZ_CHECK(reparsed.Type() == AudioPacket::kType);
  FUZZ_CHECK(reparsed.PayloadLength() == length);
  FUZZ_CHECK(length == 0 || std::memcmp(reparsed.Payload(), packet.Payload(), length) == 0);
  rebuilt->RemoveReference();
  return 0;
}
