// RIFF/WAVE files of 16-bit PCM.
//
// Contract:
// - ReadWavFile / ParseWav accept 16-bit integer PCM (format tag 1, or the extensible tag
//   0xFFFE with the PCM sub-format) of 1 to 8 channels at any rate, skip unknown chunks
//   (with their pad byte), and reject anything else with a reason: no RIFF/WAVE header, a
//   chunk that runs past the end of the file, a missing or short "fmt " chunk, a missing
//   "data" chunk, a data size that is not a whole number of frames, or a block align or
//   byte rate that contradicts the channels and rate. The samples are returned as raw
//   little-endian bytes. They read the whole file into memory (callers load at open time,
//   never on a real-time thread).
// - WavWriter writes the header at Open ("RIFF", "fmt " of 16 bytes, optionally "fact",
//   then "data"), appends samples with Append, and at Close writes the final sizes (and the
//   frame count into "fact"). While open the "fact" value is 0xFFFFFFFF and both sizes are
//   0. An existing file is replaced. All calls are from one thread; every call does file
//   I/O and may block, so real-time threads hand their bytes to another thread to write.
// - Nothing throws; failures return false and set the error text.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace platform::audio {

struct WavFormat {
  uint16_t channels = 2;
  uint32_t sampleRate = 48000;
  uint16_t bitsPerSample = 16;
};

struct WavData {
  WavFormat format;
  std::vector<uint8_t> samples;  // interleaved little-endian 16-bit samples
};

bool ParseWav(std::string_view bytes, WavData* out, std::string* error);
bool ReadWavFile(const std::string& path, WavData* out, std::string* error);

class WavWriter {
 public:
  WavWriter() = default;
  ~WavWriter();
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;

  bool Open(const std::string& path, const WavFormat& format, bool withFactChunk,
            std::string* error);
  bool Append(const uint8_t* data, size_t bytes);
  // Writes the final sizes and closes the file. False when no file is open or a write
  // failed.
  bool Close();
  bool IsOpen() const { return file_ != nullptr; }
  uint64_t DataBytes() const { return dataBytes_; }

 private:
  std::FILE* file_ = nullptr;
  WavFormat format_;
  bool withFact_ = false;
  bool failed_ = false;
  uint64_t dataBytes_ = 0;
};

}  // namespace platform::audio
