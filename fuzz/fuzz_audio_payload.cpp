// Fuzz target: the encoded-audio payload reader: the header and its variable-length
// sequence, and the walk over the frame entries.
// Every view stays inside the input, the walk accounts for the bytes it consumed, and a
// payload written back from what was read reads back the same (when it fits).
#include "Audio/AudioPayload.h"
#include "FuzzCheck.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

using namespace AudioPayload;

namespace {

constexpr size_t kMaxFrames = 512;  // more than a 1024-byte payload can hold (2 bytes each)

struct Walked {
  std::array<std::span<const uint8_t>, kMaxFrames> entries;  // [length byte, frame bytes]
  size_t count = 0;
  WalkEnd end = WalkEnd::kNone;
  bool overflowed = false;
};

Walked Walk(const uint8_t* list, size_t length) {
  Walked walked;
  FrameEntryWalker walker(list, length);
  std::span<const uint8_t> frame;
  size_t consumed = 0;
  while (walker.Next(&frame)) {
    FUZZ_CHECK(!frame.empty());
    FUZZ_CHECK(frame.data() > list && frame.data() + frame.size() <= list + length);
    FUZZ_CHECK(frame.data()[-1] == frame.size());
    consumed += 1 + frame.size();
    if (walked.count < kMaxFrames) {
      walked.entries[walked.count++] = std::span<const uint8_t>(frame.data() - 1, frame.size() + 1);
    } else {
      walked.overflowed = true;
    }
  }
  walked.end = walker.end();
  FUZZ_CHECK(walked.end != WalkEnd::kNone);
  FUZZ_CHECK(walker.FramesRead() <= walker.LengthBytesRead());
  FUZZ_CHECK(length == 0 || consumed <= length - 1);
  if (walked.end == WalkEnd::kConsumed) FUZZ_CHECK(consumed == length - 1);
  return walked;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The variable-length integer on its own.
  FrameStream stream = FrameStream::ForReading(data, static_cast<uint32_t>(size > 0xFFFFFFFFu ? 0xFFFFFFFFu : size));
  stream.readVarInt();
  FUZZ_CHECK(stream.position() <= stream.size());
  FUZZ_CHECK(stream.ok() || stream.position() == stream.size());

  PayloadHeader header;
  if (!ReadPayloadHeader(data, size, &header)) {
    FUZZ_CHECK(size == 0);
    return 0;
  }
  FUZZ_CHECK(header.entriesOffset >= 1 && header.entriesOffset <= size);
  FUZZ_CHECK(header.sequenceOk || header.entriesOffset == size);
  FUZZ_CHECK(header.codecType == data[0] >> 5 && header.target == (data[0] & 0x1F));

  // Playback walks the byte list [header byte, entries].
  const uint8_t* list = data + header.entriesOffset - 1;
  const size_t listLength = size - header.entriesOffset + 1;
  const Walked walked = Walk(list, listLength);
  if (walked.overflowed) return 0;

  // Write what was read back into a payload and read it again.
  std::array<uint8_t, kMaxPayloadBytes> out;
  const WriteResult written =
      WritePayload(header.codecType, header.target, header.sequence,
                   std::span<const std::span<const uint8_t>>(walked.entries.data(), walked.count),
                   out);
  FUZZ_CHECK(written.length <= kMaxPayloadBytes);
  if (written.overflow > 0) return 0;
  PayloadHeader again;
  FUZZ_CHECK(ReadPayloadHeader(out.data(), written.length, &again));
  FUZZ_CHECK(again.header == header.header);
  FUZZ_CHECK(again.sequence == header.sequence && again.sequenceOk);
  FUZZ_CHECK(again.entriesOffset == 1 + VarUIntSize(header.sequence));
  const Walked rewalked =
      Walk(out.data() + again.entriesOffset - 1, written.length - again.entriesOffset + 1);
  FUZZ_CHECK(rewalked.count == walked.count);
  for (size_t i = 0; i < walked.count; ++i) {
    FUZZ_CHECK(rewalked.entries[i].size() == walked.entries[i].size());
    FUZZ_CHECK(std::memcmp(rewalked.entries[i].data(), walked.entries[i].data(),
                           walked.entries[i].size()) == 0);
  }
  return 0;
}
