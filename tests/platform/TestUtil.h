// Helpers shared by the platform tests: temporary files and sample access.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

namespace platform::audio::test {

// A private directory under /tmp, removed with everything in it.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/avplatform-test.XXXXXX";
    const char* made = mkdtemp(pattern);
    path_ = made != nullptr ? made : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline int16_t SampleAt(const std::vector<uint8_t>& bytes, size_t index) {
  int16_t v;
  std::memcpy(&v, bytes.data() + index * 2, 2);
  return v;
}

// Interleaved stereo frames whose left sample is the frame index plus `base` and whose right
// sample is its negation, so any reordering or gap shows.
inline std::vector<uint8_t> RampFrames(uint32_t frames, int base) {
  std::vector<uint8_t> bytes(frames * 4);
  for (uint32_t i = 0; i < frames; ++i) {
    const int16_t l = static_cast<int16_t>((base + static_cast<int>(i)) % 30000 + 1);
    const int16_t r = static_cast<int16_t>(-l);
    std::memcpy(bytes.data() + i * 4, &l, 2);
    std::memcpy(bytes.data() + i * 4 + 2, &r, 2);
  }
  return bytes;
}

}  // namespace platform::audio::test
