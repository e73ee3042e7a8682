// ClsCrc32: the CRC-32 of IEEE 802.3 (reflected polynomial 0xEDB88320, register preset to
// 0xFFFFFFFF, result inverted) that a video frame payload carries as its 4-byte trailer,
// least significant byte first. The CRC of the three bytes "abc" is 0x352441C2.
//
// Contract: an instance keeps its running register, so one instance serves one thread at a
// time (the sender's under the camera capture lock, the receiver's under the engine's video
// lock). Compute never blocks, never allocates and never throws. The computation is the
// compression library's (its standard table, several bytes per step).
#pragma once

#include <cstddef>
#include <cstdint>

class ClsCrc32 {
 public:
  static constexpr uint32_t kTrailerBytes = 4;

  ClsCrc32() = default;
  virtual ~ClsCrc32();
  ClsCrc32(const ClsCrc32&) = delete;
  ClsCrc32& operator=(const ClsCrc32&) = delete;

  // The CRC-32 of n bytes at data. Null data gives 0 and changes nothing; n = 0 gives 0.
  uint32_t Compute(const void* data, size_t n);

  // The result of the last Compute with non-null data (0 before the first).
  uint32_t Value() const { return m_crc; }

  // The 4-byte trailer of `crc`, least significant byte first, and back.
  static void WriteTrailer(uint32_t crc, uint8_t out[kTrailerBytes]);
  static uint32_t ReadTrailer(const uint8_t in[kTrailerBytes]);

 private:
  uint32_t m_crc = 0;  // running register: the last result
};
