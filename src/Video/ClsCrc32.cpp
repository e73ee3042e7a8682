#include "Video/ClsCrc32.h"

#include <zlib.h>

ClsCrc32::~ClsCrc32() = default;

uint32_t ClsCrc32::Compute(const void* data, size_t n) {
  if (!data) return 0;
  // register = ~0; per byte: register = (register >> 8) ^ table[(register ^ b) & 0xFF];
  // result = ~register. The library runs that loop several bytes at a time.
  m_crc = static_cast<uint32_t>(crc32_z(0L, static_cast<const Bytef*>(data), n));
  return m_crc;
}

void ClsCrc32::WriteTrailer(uint32_t crc, uint8_t out[kTrailerBytes]) {
  for (uint32_t i = 0; i < kTrailerBytes; ++i) out[i] = static_cast<uint8_t>(crc >> (8 * i));
}

uint32_t ClsCrc32::ReadTrailer(const uint8_t in[kTrailerBytes]) {
  uint32_t crc = 0;
  for (uint32_t i = 0; i < kTrailerBytes; ++i) crc |= static_cast<uint32_t>(in[i]) << (8 * i);
  return crc;
}
