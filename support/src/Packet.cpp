// Byte buffer with a big-endian writer and a bounds-checked reader.
#include <CommonDll/Packet.h>

#include <cstring>

// A negative capacity makes a reader with no buffer of its own, to be pointed at outside bytes by
// Attach. Otherwise the capacity is clamped to kMaxSize and a zero-filled buffer is owned.
// Capacity 0 leaves no buffer, so every non-empty write fails.
Packet::Packet(int capacity, unsigned int /*flags*/) {
  if (capacity < 0) {
    reader_ = true;
    return;
  }
  if (capacity > kMaxSize) capacity = kMaxSize;
  capacity_ = static_cast<uint16_t>(capacity);
  if (capacity_ > 0) owned_ = new uint8_t[capacity_]();
  data_ = owned_;
}

Packet::~Packet() { delete[] owned_; }

// Only reader packets accept this. The bytes are borrowed, not copied, so they must outlive the
// reads. The read position and the failure flag start over.
bool Packet::Attach(const uint8_t* data, size_t length) {
  if (!reader_ || length > static_cast<size_t>(kMaxSize) || (data == nullptr && length > 0)) {
    return false;
  }
  data_ = data;
  length_ = static_cast<uint16_t>(length);
  readPos_ = 0;
  failed_ = false;
  return true;
}

// All-or-nothing append at length_: when n exceeds the room left, nothing is written. Reader
// packets own no buffer, so every non-empty write fails.
bool Packet::writeByteArray(const void* bytes, uint32_t n) {
  if (n == 0) return true;
  if (owned_ == nullptr || bytes == nullptr || n > static_cast<uint32_t>(capacity_ - length_)) {
    return false;
  }
  std::memcpy(owned_ + length_, bytes, n);
  length_ = static_cast<uint16_t>(length_ + n);
  return true;
}

bool Packet::writeUInt8(uint8_t v) { return writeByteArray(&v, 1); }

// Most significant byte first: 0x1234 is written as 12 34.
bool Packet::writeUInt16(uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return writeByteArray(bytes, sizeof bytes);
}

bool Packet::writeUInt32(uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
                            static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
  return writeByteArray(bytes, sizeof bytes);
}

// A short read copies nothing, leaves the position and sets failed_, which stays set until Attach.
// The readUIntN helpers return 0 on failure, so a 0 is only told apart through that flag.
bool Packet::readByteArray(void* out, uint32_t n) {
  if (n == 0) return true;
  if (out == nullptr || BytesLeft() < n) {
    failed_ = true;
    return false;
  }
  std::memcpy(out, data_ + readPos_, n);
  readPos_ = static_cast<uint16_t>(readPos_ + n);
  return true;
}

bool Packet::Skip(uint32_t n) {
  if (BytesLeft() < n) {
    failed_ = true;
    return false;
  }
  readPos_ = static_cast<uint16_t>(readPos_ + n);
  return true;
}

uint8_t Packet::readUInt8() {
  uint8_t b = 0;
  return readByteArray(&b, 1) ? b : 0;
}

uint16_t Packet::readUInt16() {
  uint8_t b[2];
  if (!readByteArray(b, sizeof b)) return 0;
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

uint32_t Packet::readUInt32() {
  uint8_t b[4];
  if (!readByteArray(b, sizeof b)) return 0;
  return (static_cast<uint32_t>(b[0]) << 24) | (static_cast<uint32_t>(b[1]) << 16) |
         (static_cast<uint32_t>(b[2]) << 8) | static_cast<uint32_t>(b[3]);
}
