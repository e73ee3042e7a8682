/*
 * Encodes and decodes the audio payload byte layout on top of FrameStream, a cursor over a
 * borrowed buffer that either writes or reads. WritePayload puts the header byte in out[0], then
 * writes the sequence varint and the frame entries through a stream over the rest of out.
 * ReadPayloadHeader and FrameEntryWalker read the same bytes back through reading streams. Streams
 * carry on after a failure: a failed write is counted in overflow, a failed read returns 0, and
 * both clear ok, so callers check once at the end.
 */
#include "Audio/AudioPayload.h"

#include <algorithm>
#include <cstring>
#include <limits>

FrameStream FrameStream::ForWriting(uint8_t* data, uint32_t capacity) {
  // A null buffer gets size 0, so every write on it overflows instead of touching memory.
  return FrameStream(data, nullptr, data ? capacity : 0);
}

FrameStream FrameStream::ForReading(const uint8_t* data, uint32_t size) {
  return FrameStream(nullptr, data, data ? size : 0);
}

void FrameStream::writeByte(uint8_t b) {
  if (out_ && position_ < size_) {
    out_[position_++] = b;
    return;
  }
  overflow_ += 1;
  ok_ = false;
}

void FrameStream::writeVarUInt(uint32_t v) {
  // The shortest form is chosen, matching VarUIntSize: for example 300 is below 1 << 14, so it
  // becomes 0x81 (0x80 | 300 >> 8) then 0x2C (the low byte, 44).
  if (v < (1u << 7)) {
    writeByte(static_cast<uint8_t>(v));
  } else if (v < (1u << 14)) {
    writeByte(static_cast<uint8_t>(0x80 | (v >> 8)));
    writeByte(static_cast<uint8_t>(v));
  } else if (v < (1u << 21)) {
    writeByte(static_cast<uint8_t>(0xC0 | (v >> 16)));
    writeByte(static_cast<uint8_t>(v >> 8));
    writeByte(static_cast<uint8_t>(v));
  } else if (v < (1u << 28)) {
    writeByte(static_cast<uint8_t>(0xE0 | (v >> 24)));
    writeByte(static_cast<uint8_t>(v >> 16));
    writeByte(static_cast<uint8_t>(v >> 8));
    writeByte(static_cast<uint8_t>(v));
  } else {
    // Values from 1 << 28 up do not fit in a prefix's spare bits, so 0xF0 leaves them empty and
    // all 32 bits follow.
    writeByte(0xF0);
    writeByte(static_cast<uint8_t>(v >> 24));
    writeByte(static_cast<uint8_t>(v >> 16));
    writeByte(static_cast<uint8_t>(v >> 8));
    writeByte(static_cast<uint8_t>(v));
  }
}

void FrameStream::writeBytes(const uint8_t* bytes, uint32_t n, uint32_t available) {
  const uint32_t left = remaining();
  // An entry that does not fit stores none of its bytes, only zeros over the space left, and
  // position jumps to the end so later writes also overflow; e.g. 10 bytes with 4 left zero those
  // 4 and add 6 to overflow.
  if (!out_ || n > left) {
    if (out_ && left > 0) std::memset(out_ + position_, 0, left);
    position_ = size_;
    overflow_ += n - left;
    ok_ = false;
    return;
  }
  // A null source or a short list gets zeros for the missing frame bytes, so the entry still has
  // the length its length byte claims.
  const uint32_t copied = bytes ? std::min(available, n) : 0;
  if (copied > 0) std::memcpy(out_ + position_, bytes, copied);
  if (copied < n) std::memset(out_ + position_ + copied, 0, n - copied);
  position_ += n;
}

uint8_t FrameStream::readByte() {
  if (in_ && position_ < size_) return in_[position_++];
  ok_ = false;
  return 0;
}

int32_t FrameStream::readVarInt() {
  // Complement prefixes are counted in a loop, not by recursion, so a long run of them in
  // hostile input costs no stack. Every pass consumes a byte or fails (a failed read yields
  // 0, a one-byte form), so the loop ends.
  bool complement = false;
  uint32_t v = 0;
  for (;;) {
    const uint8_t b = readByte();
    // Reading 0x81 0x2C takes the two-byte branch: (0x01 << 8) | 0x2C = 300.
    if ((b & 0x80) == 0x00) {
      v = b;
    } else if ((b & 0xC0) == 0x80) {
      v = static_cast<uint32_t>(b & 0x3F) << 8;
      v |= readByte();
    } else if ((b & 0xE0) == 0xC0) {
      v = static_cast<uint32_t>(b & 0x1F) << 16;
      v |= static_cast<uint32_t>(readByte()) << 8;
      v |= readByte();
    } else if ((b & 0xF0) == 0xE0) {
      v = static_cast<uint32_t>(b & 0x0F) << 24;
      v |= static_cast<uint32_t>(readByte()) << 16;
      v |= static_cast<uint32_t>(readByte()) << 8;
      v |= readByte();
    } else if ((b & 0xFC) == 0xF0 || (b & 0xFC) == 0xF4) {
      // The 9-byte form carries 8 bytes; only the last 4 (the low 32 bits) are kept.
      if ((b & 0xFC) == 0xF4) {
        for (int i = 0; i < 4; ++i) readByte();
      }
      v = static_cast<uint32_t>(readByte()) << 24;
      v |= static_cast<uint32_t>(readByte()) << 16;
      v |= static_cast<uint32_t>(readByte()) << 8;
      v |= readByte();
    } else if ((b & 0xFC) == 0xF8) {
      complement = !complement;
      continue;
    } else {
      // The low two bits give ~0 for 0xFC through ~3 for 0xFF, which are -1 through -4 after the
      // int32 cast.
      v = ~static_cast<uint32_t>(b & 0x03);
    }
    break;
  }
  // The flag flips once per 0xF8-style prefix, so two prefixes cancel out.
  return static_cast<int32_t>(complement ? ~v : v);
}

std::span<const uint8_t> FrameStream::readBytes(uint32_t n) {
  // A short read does not advance, so position stays at the start of the failed bytes.
  if (!in_ || n > remaining()) {
    ok_ = false;
    return {};
  }
  std::span<const uint8_t> bytes(in_ + position_, n);
  position_ += n;
  return bytes;
}

namespace AudioPayload {

namespace {

uint32_t ClampSize(size_t n) {
  // Sizes beyond 32 bits are capped so the stream's size never wraps.
  return static_cast<uint32_t>(std::min<size_t>(n, std::numeric_limits<uint32_t>::max()));
}

template <class Frames>
WriteResult WriteImpl(uint8_t codecType, uint8_t target, uint32_t sequence, const Frames& frames,
                      std::span<uint8_t> out) {
  WriteResult result;
  uint32_t headerBytes = 0;
  if (!out.empty()) {
    out[0] = MakeHeader(codecType, target);
    headerBytes = 1;
  } else {
    result.overflow += 1;
  }
  // An empty out gets a null stream instead of data() + 1, so the sequence and every entry count
  // as overflow along with the missing header byte.
  FrameStream stream = FrameStream::ForWriting(out.empty() ? nullptr : out.data() + 1,
                                               ClampSize(out.size() - headerBytes));
  stream.writeVarUInt(sequence);
  for (const auto& frame : frames) {
    // Frames with a zero length byte are skipped because a zero length byte in the payload ends
    // the entry list for readers.
    if (frame.empty() || frame[0] == 0) continue;
    const uint8_t length = frame[0];
    stream.writeByte(length);
    // The copy stops at the bytes the frame holds after its length byte; the rest of L is written
    // as zeros.
    stream.writeBytes(frame.data() + 1, length, ClampSize(frame.size() - 1));
  }
  // Overflowed bytes are not counted here, so length never exceeds out.size().
  result.length = headerBytes + stream.position();
  result.overflow += stream.overflow();
  return result;
}

}  // namespace

uint32_t VarUIntSize(uint32_t v) {
  if (v < (1u << 7)) return 1;
  if (v < (1u << 14)) return 2;
  if (v < (1u << 21)) return 3;
  if (v < (1u << 28)) return 4;
  return 5;
}

WriteResult WritePayload(uint8_t codecType, uint8_t target, uint32_t sequence,
                         std::span<const std::span<const uint8_t>> frames, std::span<uint8_t> out) {
  return WriteImpl(codecType, target, sequence, frames, out);
}

WriteResult WritePayload(uint8_t codecType, uint8_t target, uint32_t sequence,
                         const std::vector<std::vector<uint8_t>>& frames, std::span<uint8_t> out) {
  return WriteImpl(codecType, target, sequence, frames, out);
}

bool ReadPayloadHeader(const uint8_t* data, size_t length, PayloadHeader* out) {
  if (!out) return false;
  *out = PayloadHeader{};
  if (!data || length == 0) return false;
  out->header = data[0];
  out->codecType = CodecTypeOf(data[0]);
  out->target = TargetOf(data[0]);
  FrameStream stream = FrameStream::ForReading(data + 1, ClampSize(length - 1));
  out->sequence = static_cast<uint32_t>(stream.readVarInt());
  out->sequenceOk = stream.ok();
  // A failed read does not advance, so entriesOffset never passes length.
  out->entriesOffset = 1 + stream.position();
  return true;
}

// The stream starts right after the first byte, so entries are read from there; with length 0 the
// stream is empty and the first Next ends with kNoEntry.
FrameEntryWalker::FrameEntryWalker(const uint8_t* data, size_t length)
    : stream_(FrameStream::ForReading(data && length > 0 ? data + 1 : nullptr,
                                      length > 0 ? ClampSize(length - 1) : 0)) {}

bool FrameEntryWalker::Next(std::span<const uint8_t>* frame) {
  // Once the walk has ended, every call returns false without reading.
  if (end_ != WalkEnd::kNone) return false;
  // Running out after at least one length byte is a clean end; running out before any length byte
  // falls through to kNoEntry, an end-of-spurt marker.
  if (lengthBytes_ > 0 && stream_.remaining() == 0) {
    end_ = WalkEnd::kConsumed;
    return false;
  }
  const uint8_t length = stream_.readByte();
  if (!stream_.ok()) {
    end_ = WalkEnd::kNoEntry;
    return false;
  }
  lengthBytes_ += 1;
  if (length == 0) {
    end_ = WalkEnd::kZeroLength;
    return false;
  }
  // The span points into the walked bytes and stays valid only as long as they do.
  const std::span<const uint8_t> bytes = stream_.readBytes(length);
  if (!stream_.ok()) {
    end_ = WalkEnd::kTruncated;
    return false;
  }
  frames_ += 1;
  if (frame) *frame = bytes;
  return true;
}

}  // namespace AudioPayload
