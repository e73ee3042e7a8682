/*
 * Wrapping copies into, out of and over the fixed ring: each call splits at the ring's end,
 * handling the part up to the end first and the rest from byte 0.
 */
#include "audio/AudioRing.h"

#include <algorithm>
#include <cstring>

namespace platform::audio {

void AudioRing::CopyIn(uint32_t offset, const uint8_t* src, uint32_t bytes) {
  // Example: offset kRingBytes - 4 with 10 bytes puts 4 bytes at the end and 6 at the start;
  // callers keep offset and length inside Valid's range.
  const uint32_t first = std::min(bytes, kRingBytes - offset);
  std::memcpy(bytes_.data() + offset, src, first);
  if (bytes > first) std::memcpy(bytes_.data(), src + first, bytes - first);
}

void AudioRing::CopyOut(uint32_t offset, uint8_t* dst, uint32_t bytes) const {
  const uint32_t first = std::min(bytes, kRingBytes - offset);
  std::memcpy(dst, bytes_.data() + offset, first);
  if (bytes > first) std::memcpy(dst + first, bytes_.data(), bytes - first);
}

void AudioRing::Clear(uint32_t offset, uint32_t bytes) {
  const uint32_t first = std::min(bytes, kRingBytes - offset);
  std::memset(bytes_.data() + offset, 0, first);
  if (bytes > first) std::memset(bytes_.data(), 0, bytes - first);
}

void AudioRing::ClearAll() { std::fill(bytes_.begin(), bytes_.end(), uint8_t{0}); }

}  // namespace platform::audio
