/*
 * Creates the debug WAV file and finalises its header. open truncates the file and writes a
 * 56-byte header with placeholder sizes at offset 0; close patches the RIFF size and the fact
 * sample count, then closes the descriptor. The path comes from one process-wide setting guarded
 * by g_pathMutex. Each object owns only its descriptor fd_, which is -1 whenever no file is open.
 */
#include "Audio/TestRecording.h"

#include <CommonDll/AssertLogger.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

constexpr size_t kHeaderBytes = 56;
constexpr off_t kRiffSizeOffset = 4;
constexpr off_t kFactValueOffset = 44;
// 48 is the number of bytes after the RIFF size field when the data chunk stays empty.
constexpr uint32_t kFinalRiffSize = kHeaderBytes - 8;  // nothing follows the data header

std::mutex g_pathMutex;
std::string g_path;  // guarded by g_pathMutex; empty: the default

// Bytes are stored lowest first, so the header is little-endian whatever the host's byte order.
void Store16(uint8_t* p, uint16_t v) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
  std::memcpy(p, bytes, 2);
}

void Store32(uint8_t* p, uint32_t v) {
  const uint8_t bytes[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                            static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
  std::memcpy(p, bytes, 4);
}

// pwrite writes at the given offset, so the header and the later patches never depend on the file
// position. A short write resumes where it stopped and EINTR retries. Any other error returns
// false, leaving errno for the caller's log.
bool WriteAllAt(int fd, const uint8_t* data, size_t bytes, off_t offset) {
  while (bytes > 0) {
    const ssize_t n = ::pwrite(fd, data, bytes, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    bytes -= static_cast<size_t>(n);
    offset += n;
  }
  return true;
}

std::string DefaultPath() {
  for (const char* variable : {"XDG_RUNTIME_DIR", "XDG_CACHE_HOME"}) {
    const char* dir = std::getenv(variable);
    // The first variable that is set and non-empty wins; an empty value counts as unset.
    if (dir != nullptr && dir[0] != '\0') return std::string(dir) + "/avmodule-mic.wav";
  }
  return "/tmp/avmodule-mic.wav";
}

}  // namespace

std::string DebugRecordingPath() {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  return g_path.empty() ? DefaultPath() : g_path;
}

void SetDebugRecordingPath(const std::string& path) {
  std::lock_guard<std::mutex> lock(g_pathMutex);
  g_path = path;
}

TestRecording::~TestRecording() { close(); }

TestRecording::Result TestRecording::open(const Format& format) {
  // Reopening finalises and closes the previous file first.
  if (fd_ >= 0) close();
  const std::string path = DebugRecordingPath();
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    g_Logger.LogAssert("TestRecording: cannot create %s (%s)", path.c_str(), std::strerror(errno));
    return kFailed;
  }
  // Example: 2 channels of 16 bits give 4 bytes per block, and at 48000 Hz a byte rate of 192000.
  const uint16_t blockAlign = static_cast<uint16_t>(format.channels * format.bitsPerSample / 8);
  uint8_t header[kHeaderBytes];
  std::memcpy(header + 0, "RIFF", 4);
  Store32(header + 4, 0);
  std::memcpy(header + 8, "WAVE", 4);
  std::memcpy(header + 12, "fmt ", 4);
  Store32(header + 16, 16);
  Store16(header + 20, 1);  // PCM
  Store16(header + 22, format.channels);
  Store32(header + 24, format.sampleRate);
  Store32(header + 28, format.sampleRate * blockAlign);
  Store16(header + 32, blockAlign);
  Store16(header + 34, format.bitsPerSample);
  std::memcpy(header + 36, "fact", 4);
  Store32(header + 40, 4);
  Store32(header + 44, 0xFFFFFFFFu);
  std::memcpy(header + 48, "data", 4);
  Store32(header + 52, 0);
  if (!WriteAllAt(fd_, header, sizeof header, 0)) {
    g_Logger.LogAssert("TestRecording: cannot write %s (%s)", path.c_str(), std::strerror(errno));
    return kFailed;  // the caller's close releases the file
  }
  return kOk;
}

TestRecording::Result TestRecording::close() {
  // A second close, or the destructor after an explicit close, returns here and touches nothing.
  if (fd_ < 0) return kNotInitialised;
  uint8_t value[4];
  Store32(value, kFinalRiffSize);
  bool ok = WriteAllAt(fd_, value, 4, kRiffSizeOffset);
  Store32(value, 0);
  // Each step runs even after an earlier one failed. The descriptor is always closed and reset, so
  // a failed close still leaves the writer closed.
  ok = WriteAllAt(fd_, value, 4, kFactValueOffset) && ok;
  ok = ::close(fd_) == 0 && ok;
  fd_ = -1;
  return ok ? kOk : kFailed;
}
