// A byte buffer with a writer and a reader. Multi-byte fields are big-endian.
//
// Contract:
// - One thread uses a packet at a time; references may be passed between threads.
// - Packet(capacity >= 0, 0) owns a zeroed buffer of `capacity` bytes (a larger request is
//   cut to 65535); writes append from offset 0 and fail (returning false, writing nothing)
//   past the end. The reader of an owning packet reads the bytes written so far. The flags
//   argument is reserved and ignored.
// - Packet(-1, 0) owns nothing: Attach() points the reader at a received buffer in place;
//   the buffer is borrowed and must outlive every read.
// - Reads never go past the end: a read without enough bytes returns 0, consumes nothing
//   and marks the packet failed (Failed()). checkBytesLeft(n) is nonzero when n unread
//   bytes remain.
// - Never blocks, never throws.
#pragma once

#include <CommonDll/Export.h>
#include <CommonDll/RCObject.h>

#include <cstddef>
#include <cstdint>

class COMMONDLL_API Packet : public RCObject {
 public:
  static constexpr int kMaxSize = 65535;

  Packet(int capacity, unsigned int flags);
  ~Packet() override;

  // Reader over borrowed bytes; only for packets built with capacity -1.
  bool Attach(const uint8_t* data, size_t length);

  // The bytes: for an owning packet, the buffer and the number of bytes written;
  // for an attached packet, the received bytes and their count.
  const uint8_t* Buffer() const { return data_; }
  uint8_t* MutableBuffer() { return owned_; }
  uint16_t Length() const { return length_; }
  uint16_t Capacity() const { return capacity_; }

  bool writeUInt8(uint8_t v);
  bool writeUInt16(uint16_t v);
  bool writeUInt32(uint32_t v);
  bool writeByteArray(const void* bytes, uint32_t n);

  uint8_t readUInt8();
  uint16_t readUInt16();
  uint32_t readUInt32();
  // Copies n bytes out; false (nothing copied) when fewer remain.
  bool readByteArray(void* out, uint32_t n);
  bool Skip(uint32_t n);

  int checkBytesLeft(uint32_t n) const { return BytesLeft() >= n ? 1 : 0; }
  uint32_t BytesLeft() const { return static_cast<uint32_t>(length_ - readPos_); }
  const uint8_t* ReadPointer() const { return data_ + readPos_; }
  uint16_t ReadPosition() const { return readPos_; }
  bool Failed() const { return failed_; }

 private:
  uint8_t* owned_ = nullptr;      // owned buffer (capacity >= 0), else null
  const uint8_t* data_ = nullptr; // what the reader reads: owned_ or the attached bytes
  uint16_t capacity_ = 0;
  uint16_t length_ = 0;  // bytes written (owning) or attached
  uint16_t readPos_ = 0;
  bool failed_ = false;
  bool reader_ = false;  // built with capacity -1: reads attached bytes, never writes
};
