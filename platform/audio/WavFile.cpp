/*
 * Reads and writes 16-bit PCM WAVE files. ParseWav walks the RIFF chunks of an in-memory file and
 * checks the format fields against each other, and ReadWavFile loads a whole file and hands it to
 * ParseWav. WavWriter writes a header with placeholder sizes at Open, streams samples with Append
 * and patches the sizes at Close. Multi-byte fields go through the little-endian load and store
 * helpers, so byte order does not depend on the host.
 */
#include "audio/WavFile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace platform::audio {
namespace {

constexpr uint16_t kFormatPcm = 1;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Largest data chunk a RIFF file can describe; also bounds what the writer accepts.
constexpr uint64_t kMaxDataBytes = 0xFFFFFFFFull - 64;

// Builds the value from single bytes, low byte first; the memcpy avoids casting an unaligned char
// pointer.
uint16_t Load16(const char* p) {
  uint8_t b[2];
  std::memcpy(b, p, 2);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}

uint32_t Load32(const char* p) {
  uint8_t b[4];
  std::memcpy(b, p, 4);
  return static_cast<uint32_t>(b[0]) | (static_cast<uint32_t>(b[1]) << 8) |
         (static_cast<uint32_t>(b[2]) << 16) | (static_cast<uint32_t>(b[3]) << 24);
}

void Store16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void Store32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Sets the error only when the caller passed a place for it and returns false, so each check can
// be a single return.
bool Fail(std::string* error, const char* text) {
  if (error != nullptr) *error = text;
  return false;
}

}  // namespace

bool ParseWav(std::string_view bytes, WavData* out, std::string* error) {
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return Fail(error, "not a RIFF/WAVE file");
  }
  bool haveFormat = false;
  bool haveData = false;
  WavData result;
  uint16_t blockAlign = 0;
  uint32_t byteRate = 0;
  size_t pos = 12;
  while (pos + 8 <= bytes.size()) {
    const std::string_view id = bytes.substr(pos, 4);
    const uint32_t size = Load32(bytes.data() + pos + 4);
    pos += 8;
    // Compared against the bytes left rather than pos + size, so a huge size cannot overflow the
    // sum.
    if (size > bytes.size() - pos) return Fail(error, "chunk runs past the end of the file");
    const char* body = bytes.data() + pos;
    if (id == "fmt ") {
      if (size < 16) return Fail(error, "fmt chunk too short");
      uint16_t tag = Load16(body);
      result.format.channels = Load16(body + 2);
      result.format.sampleRate = Load32(body + 4);
      byteRate = Load32(body + 8);
      blockAlign = Load16(body + 12);
      result.format.bitsPerSample = Load16(body + 14);
      if (tag == kFormatExtensible) {
        // cbSize(2) validBits(2) channelMask(4) subFormat GUID(16): PCM is 1 in its first
        // two bytes.
        if (size < 40) return Fail(error, "extensible fmt chunk too short");
        // Offset 24 is the 16 base bytes plus cbSize, validBits and channelMask; the sub-format's
        // first two bytes replace the tag for the PCM check.
        tag = Load16(body + 24);
      }
      if (tag != kFormatPcm) return Fail(error, "not integer PCM");
      haveFormat = true;
    } else if (id == "data") {
      // A later data or fmt chunk overwrites an earlier one, so the last of each wins.
      result.samples.assign(body, body + size);
      haveData = true;
    }
    // Odd-sized chunks are followed by a pad byte; pos may land past the end, which only ends the
    // loop, and fewer than 8 trailing bytes are ignored.
    pos += size + (size & 1u);
  }
  if (!haveFormat) return Fail(error, "no fmt chunk");
  if (!haveData) return Fail(error, "no data chunk");
  const WavFormat& f = result.format;
  if (f.bitsPerSample != 16) return Fail(error, "not 16 bits per sample");
  if (f.channels == 0 || f.channels > 8) return Fail(error, "unsupported channel count");
  if (f.sampleRate == 0) return Fail(error, "zero sample rate");
  // Example: stereo at 48000 Hz needs block align 4 and byte rate 192000.
  if (blockAlign != f.channels * 2u) return Fail(error, "block align contradicts channels");
  if (byteRate != f.sampleRate * blockAlign) return Fail(error, "byte rate contradicts rate");
  if (result.samples.size() % blockAlign != 0) {
    return Fail(error, "data is not a whole number of frames");
  }
  *out = std::move(result);
  return true;
}

bool ReadWavFile(const std::string& path, WavData* out, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot open file");
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Only a stream error fails here; reaching the end of the file is expected.
  if (in.bad()) return Fail(error, "cannot read file");
  return ParseWav(bytes, out, error);
}

WavWriter::~WavWriter() { Close(); }

bool WavWriter::Open(const std::string& path, const WavFormat& format, bool withFactChunk,
                     std::string* error) {
  // Reopening first finalises any file still open.
  Close();
  if (format.channels == 0 || format.bitsPerSample != 16 || format.sampleRate == 0) {
    return Fail(error, "unsupported format");
  }
  file_ = std::fopen(path.c_str(), "wb");
  if (file_ == nullptr) return Fail(error, "cannot create file");
  format_ = format;
  withFact_ = withFactChunk;
  failed_ = false;
  dataBytes_ = 0;
  // 44 header bytes, or 56 with the 12-byte fact chunk.
  uint8_t header[56];
  size_t n = 0;
  auto tag = [&](const char* t) {
    std::memcpy(header + n, t, 4);
    n += 4;
  };
  auto u32 = [&](uint32_t v) {
    Store32(header + n, v);
    n += 4;
  };
  auto u16 = [&](uint16_t v) {
    Store16(header + n, v);
    n += 2;
  };
  const uint16_t blockAlign = static_cast<uint16_t>(format.channels * 2);
  tag("RIFF");
  u32(0);
  tag("WAVE");
  tag("fmt ");
  u32(16);
  u16(kFormatPcm);
  u16(format.channels);
  u32(format.sampleRate);
  u32(format.sampleRate * blockAlign);
  u16(blockAlign);
  u16(16);
  if (withFact_) {
    tag("fact");
    u32(4);
    u32(0xFFFFFFFFu);
  }
  tag("data");
  u32(0);
  // On a failed header the file is closed and file_ stays null, so Append and Close return false.
  if (std::fwrite(header, 1, n, file_) != n || std::fflush(file_) != 0) {
    std::fclose(file_);
    file_ = nullptr;
    return Fail(error, "cannot write header");
  }
  return true;
}

bool WavWriter::Append(const uint8_t* data, size_t bytes) {
  if (file_ == nullptr || failed_) return false;
  // Once a write fails or the size limit is hit, failed_ stays set until the next Open and every
  // Append returns false.
  if (dataBytes_ + bytes > kMaxDataBytes) {
    failed_ = true;
    return false;
  }
  if (bytes != 0 && std::fwrite(data, 1, bytes, file_) != bytes) {
    failed_ = true;
    return false;
  }
  dataBytes_ += bytes;
  return true;
}

bool WavWriter::Close() {
  if (file_ == nullptr) return false;
  bool ok = !failed_;
  const size_t headerBytes = withFact_ ? 56 : 44;
  const uint32_t data = static_cast<uint32_t>(dataBytes_);
  // A data chunk of odd length gets a pad byte, which counts in the RIFF size.
  if ((data & 1u) != 0) {
    const uint8_t pad = 0;
    ok = std::fwrite(&pad, 1, 1, file_) == 1 && ok;
  }
  uint8_t value[4];
  auto patch = [&](long offset, uint32_t v) {
    Store32(value, v);
    return std::fseek(file_, offset, SEEK_SET) == 0 && std::fwrite(value, 1, 4, file_) == 4;
  };
  // Example without fact: 1001 data bytes give 36 + 1001 + 1 = 1038.
  const uint32_t riffSize = static_cast<uint32_t>(headerBytes - 8 + data + (data & 1u));
  // ok sits on the right of each &&, so every later patch still runs after a failure and Close
  // reports the failure at the end.
  ok = patch(4, riffSize) && ok;
  if (withFact_) {
    // The fact value sits at byte 44, after the 12-byte RIFF header, the 24-byte fmt chunk and the
    // fact id and size; stereo with 1000 data bytes gives 250 frames.
    const uint32_t frames = data / (format_.channels * 2u);
    ok = patch(44, frames) && ok;
  }
  // The data size field is the last four header bytes: offset 40, or 52 with fact.
  ok = patch(static_cast<long>(headerBytes - 4), data) && ok;
  ok = std::fclose(file_) == 0 && ok;
  file_ = nullptr;
  return ok;
}

}  // namespace platform::audio
