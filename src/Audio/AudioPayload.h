// The encoded-audio payload: one unit of encoded audio as it travels inside an AudioPacket.
//
// Layout:
//   byte 0      header: bits 7-5 codec type (0 = CELT), bits 4-0 target field (sent as 0)
//   bytes 1..   sequence number of the first frame, a variable-length integer (below)
//   then        frame entries: a length byte L (1-255) followed by L bytes of one CELT frame.
// There is no frame count and no terminator: a reader walks entries until the bytes end. A
// zero length byte, or a payload that ends before its first entry, marks the end of the list
// (the end of the speaker's talk spurt). A payload is at most 1024 bytes.
//
// Variable-length integer (the writer always picks the shortest unsigned form):
//   0xxxxxxx              1 byte   low 7 bits
//   10xxxxxx b            2 bytes  low 6 bits << 8 | b
//   110xxxxx b b          3 bytes  low 5 bits << 16 | next 2 bytes
//   1110xxxx b b b        4 bytes  low 4 bits << 24 | next 3 bytes
//   111100xx b b b b      5 bytes  next 4 bytes, most significant first
//   111101xx b*8          9 bytes  64-bit value; the reader keeps the low 32 bits
//   111110xx <varint>     1 + n    bitwise complement of the integer that follows
//   111111xx              1 byte   complement of the low 2 bits (-1 .. -4)
//
// Contract:
// - Everything here is plain computation over caller-owned buffers: any thread, never
//   blocks, never allocates, never throws (usable on the real-time audio threads).
// - Readers never read outside the bytes they are given; bytes missing at the end read as 0
//   and clear the stream's ok flag. Writers never write past their capacity; what does not
//   fit is counted in the overflow count.
// - FrameStream objects are local to one call and used by one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace AudioPayload {

// Codec types of the header byte.
constexpr uint8_t kCodecCelt = 0;
// Largest payload: the header byte plus a 1023-byte stream.
constexpr uint32_t kMaxPayloadBytes = 1024;
constexpr uint32_t kMaxStreamBytes = kMaxPayloadBytes - 1;
// Longest variable-length integer the writer produces.
constexpr uint32_t kMaxVarUIntBytes = 5;

constexpr uint8_t MakeHeader(uint8_t codecType, uint8_t target) {
  return static_cast<uint8_t>(((codecType & 0x07) << 5) | (target & 0x1F));
}
constexpr uint8_t CodecTypeOf(uint8_t header) { return static_cast<uint8_t>(header >> 5); }
constexpr uint8_t TargetOf(uint8_t header) { return static_cast<uint8_t>(header & 0x1F); }

}  // namespace AudioPayload

// A bounded byte stream over a borrowed buffer, for writing or for reading.
class FrameStream {
 public:
  // A stream that writes into `capacity` bytes at `data`.
  static FrameStream ForWriting(uint8_t* data, uint32_t capacity);
  // A stream that reads `size` bytes at `data`.
  static FrameStream ForReading(const uint8_t* data, uint32_t size);

  // Writing. Past the end nothing is stored: the bytes are counted in overflow and ok is
  // cleared.
  void writeByte(uint8_t b);
  void writeVarUInt(uint32_t v);
  // Writes n bytes when they fit: the first `available` (at most n) copied from `bytes`, the
  // rest as zeros. When they do not fit, fills the space left with zeros, counts the bytes
  // that did not fit in overflow and clears ok.
  void writeBytes(const uint8_t* bytes, uint32_t n, uint32_t available);
  void writeBytes(const uint8_t* bytes, uint32_t n) { writeBytes(bytes, n, n); }

  // Reading. Past the end the result is 0 and ok is cleared.
  uint8_t readByte();
  // Reads one variable-length integer through readByte; missing bytes read as 0. Returns the
  // low 32 bits of the value (complement forms give negative values).
  int32_t readVarInt();
  // The next n bytes, or an empty span without advancing (ok cleared) when fewer remain.
  std::span<const uint8_t> readBytes(uint32_t n);

  uint32_t size() const { return size_; }
  uint32_t position() const { return position_; }
  uint32_t remaining() const { return size_ - position_; }
  uint32_t overflow() const { return overflow_; }
  bool ok() const { return ok_; }

 private:
  FrameStream(uint8_t* out, const uint8_t* in, uint32_t size) : out_(out), in_(in), size_(size) {}

  uint8_t* out_;        // the buffer when writing, else null
  const uint8_t* in_;   // the buffer when reading, else null
  uint32_t size_;       // capacity when writing, readable bytes when reading
  uint32_t position_ = 0;
  uint32_t overflow_ = 0;
  bool ok_ = true;
};

namespace AudioPayload {

// Number of bytes writeVarUInt uses for v (1-5).
uint32_t VarUIntSize(uint32_t v);

struct WriteResult {
  uint32_t length = 0;    // payload bytes written: header + stream position
  uint32_t overflow = 0;  // bytes that did not fit
};

// Builds a payload into `out` (normally kMaxPayloadBytes long): header byte, then a stream
// over the rest of `out` holding the sequence and one entry per frame. Each frame is a byte
// list whose first byte is the frame length L and whose next bytes are the frame; frames
// whose length byte is 0 (or that are empty) are skipped. Frame bytes the list does not
// hold are written as zeros. An overflowed payload is still usable as far as it was written.
WriteResult WritePayload(uint8_t codecType, uint8_t target, uint32_t sequence,
                         std::span<const std::span<const uint8_t>> frames, std::span<uint8_t> out);
WriteResult WritePayload(uint8_t codecType, uint8_t target, uint32_t sequence,
                         const std::vector<std::vector<uint8_t>>& frames, std::span<uint8_t> out);

struct PayloadHeader {
  uint8_t header = 0;
  uint8_t codecType = 0;      // header bits 7-5
  uint8_t target = 0;         // header bits 4-0
  uint32_t sequence = 0;      // low 32 bits of the variable-length integer
  bool sequenceOk = false;    // false when the payload ended inside the sequence
  uint32_t entriesOffset = 0; // offset of the first frame entry (== length when there is none)
};

// Reads the header byte and the sequence. False only when there is no header byte (length 0
// or null data); a payload too short for its sequence reads the missing bytes as 0, clears
// sequenceOk and still succeeds.
bool ReadPayloadHeader(const uint8_t* data, size_t length, PayloadHeader* out);

// Why a walk over frame entries stopped.
enum class WalkEnd {
  kNone,         // not at the end yet
  kConsumed,     // the last entry ended exactly at the end of the bytes
  kZeroLength,   // a zero length byte: end of list
  kNoEntry,      // no byte left where the first length byte belongs: end of list
  kTruncated,    // a length byte announces more bytes than are left
};

// Walks the frame entries of a byte list whose first byte is a header byte (skipped) and
// whose rest are frame entries. The frames are views into the walked bytes.
class FrameEntryWalker {
 public:
  FrameEntryWalker(const uint8_t* data, size_t length);

  // The next frame; false at the end of the list (see end()).
  bool Next(std::span<const uint8_t>* frame);

  WalkEnd end() const { return end_; }
  // True when the walk stopped at an end-of-list marker (zero length or no entry at all).
  bool EndsSpurt() const { return end_ == WalkEnd::kZeroLength || end_ == WalkEnd::kNoEntry; }
  // Length bytes read so far, a final zero included.
  uint32_t LengthBytesRead() const { return lengthBytes_; }
  uint32_t FramesRead() const { return frames_; }

 private:
  FrameStream stream_;
  WalkEnd end_ = WalkEnd::kNone;
  uint32_t lengthBytes_ = 0;
  uint32_t frames_ = 0;
};

}  // namespace AudioPayload
