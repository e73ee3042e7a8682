// TestRecording: the debug WAV file every audio input owns. It is opened when the input is
// constructed and finalised when the input is destroyed; nothing appends samples, so the
// file ends up as a well-formed WAV file with an empty data chunk:
//
//   offset  0 "RIFF", 4 size of the rest (48 once finalised, 0 while open), 8 "WAVE",
//          12 "fmt ", 16 16, 20 PCM format (tag 1, channels, rate, byte rate, block align,
//             bits), 36 "fact", 40 4, 44 sample count (0xFFFFFFFF while open, 0 after),
//          48 "data", 52 0.                                           (56 bytes, little-endian)
//
// Contract:
// - The path comes from a process-wide setting (SetDebugRecordingPath); by default
//   $XDG_RUNTIME_DIR, else $XDG_CACHE_HOME, else /tmp, followed by "/avmodule-mic.wav". An
//   existing file is replaced; a symbolic link at the path is not followed (the open fails).
// - open/close run on the thread that constructs or destroys the input (the host's thread);
//   they do file I/O and may block briefly. A failed open leaves the writer closed and the
//   input fully usable.
// - Result codes: kOk, kFailed (a file call failed), kNotInitialised (close without an
//   open file).
#pragma once

#include <cstdint>
#include <string>

class TestRecording {
 public:
  enum Result { kOk = 0, kFailed = -1, kNotInitialised = -2 };

  struct Format {
    uint16_t channels = 2;
    uint32_t sampleRate = 48000;
    uint16_t bitsPerSample = 16;
  };

  TestRecording() = default;
  ~TestRecording();  // closes an open file
  TestRecording(const TestRecording&) = delete;
  TestRecording& operator=(const TestRecording&) = delete;

  // Creates the file at DebugRecordingPath() and writes the header.
  Result open(const Format& format);
  // Finalises the sizes and closes the file.
  Result close();
  bool isOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The debug-recording path setting. Any thread (guarded internally).
std::string DebugRecordingPath();
// Sets the path; an empty path restores the default.
void SetDebugRecordingPath(const std::string& path);
