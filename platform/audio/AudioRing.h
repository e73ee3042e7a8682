// A one-second byte ring with wrapping copies, shared by the device implementations.
//
// Contract: no locking of its own; the owning device guards it with its lock. Copies never
// allocate. Offsets must be below kRingBytes and lengths at most kRingBytes (checked by
// Valid, which callers use to reject bad arguments before copying).
#pragma once

#include "audio/AudioDevice.h"

#include <cstdint>
#include <vector>

namespace platform::audio {

class AudioRing {
 public:
  AudioRing() : bytes_(kRingBytes, 0) {}

  static bool Valid(uint32_t offset, uint32_t bytes) {
    return offset < kRingBytes && bytes <= kRingBytes;
  }
  void CopyIn(uint32_t offset, const uint8_t* src, uint32_t bytes);
  void CopyOut(uint32_t offset, uint8_t* dst, uint32_t bytes) const;
  void Clear(uint32_t offset, uint32_t bytes);
  void ClearAll();

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace platform::audio
